/*
 * Ends a Metal function: the shared GPU base prepares the records, an emitter opens on the output,
 * the records are replayed into it and the outcome is settled.
 */
#include "codegen/gpu/metal_code_generator.h"

#include "writers/metal/metal_emitter.h"

namespace talvex {

MetalCodeGenerator::MetalCodeGenerator(IrModule& module, GeneratorContext context, std::uint32_t,
                                       std::uint32_t engineId)
    : GpuCodeGenerator(module, context, kMetalTarget, engineId) {}

void MetalCodeGenerator::finishCode(BufferView& out) {
  prepareFinishGpu();
  MetalEmitter emitter;
  ShaderWriteStatus status = initMetalEmitter(emitter, 0, out, summary_, module_);
  // No record is replayed into an emitter that did not start.
  if (status == ShaderWriteStatus::Ok) {
    MetalRecordWriter writer(emitter);
    replayInstructions(module_, gpuTarget().registerCount, writer);
  }
  // Runs on both paths; a status from the start outranks the one returned here.
  const ShaderWriteStatus finished = destroyMetalEmitter(emitter);
  if (status == ShaderWriteStatus::Ok) status = finished;
  settleShaderStatusGpu(status);
}

void allocateRegistersMetal(GpuAllocationState& state) { allocateRegistersGpu(state); }
std::uint32_t nextFreeSpillSlotMetal(GpuAllocationState& state) { return nextFreeSpillSlotGpu(state); }

}  // namespace talvex
