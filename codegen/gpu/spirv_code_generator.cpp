/*
 * Ends a Vulkan function by replaying its allocated records into a SPIR-V emitter, after the
 * shared GPU base has prepared them.
 */
#include "codegen/gpu/spirv_code_generator.h"

#include "codegen/gpu/lowering_idioms.h"
#include "writers/spirv/emitter.h"

namespace talvex {

// The GPU lowering's record forms hold on the SPIR-V column too.
static_assert(isOpSupportedSpirv(kIrSelect) && isOpSupportedSpirv(kIrNegate) && isOpSupportedSpirv(kIrAbs) &&
              isOpSupportedSpirv(kIrNot) && isOpSupportedSpirv(kIrLn) && isOpSupportedSpirv(kIrExp2) &&
              isOpSupportedSpirv(kIrImul) && isOpSupportedSpirv(kIrUintBitsToFloat));

SpirvCodeGenerator::SpirvCodeGenerator(IrModule& module, GeneratorContext context, std::uint32_t,
                                       std::uint32_t engineId)
    : GpuCodeGenerator(module, context, kSpirvTarget, engineId) {}

void SpirvCodeGenerator::finishCode(BufferView& out) {
  // Has to come first: the emitter takes the summary and the replay takes the registers that this
  // step fills in.
  prepareFinishGpu();
  SpirvEmitter emitter;
  initSpirvEmitter(emitter, SpirvTarget{engineId()}, out, summary_, module_);
  SpirvRecordWriter writer(emitter);
  replayInstructions(module_, gpuTarget().registerCount, writer);
  // Only the format limit marks the function as failed; another status leaves failed_ as it was.
  if (destroySpirvEmitter(emitter) == SpirvStatus::FormatLimit) failed_ = true;
  // Set after a failure too; a later finish sees it and restarts the generator.
  finished_ = true;
}

void allocateRegistersSpirv(GpuAllocationState& state) { allocateRegistersGpu(state); }
std::uint32_t nextFreeSpillSlotSpirv(GpuAllocationState& state) { return nextFreeSpillSlotGpu(state); }

}  // namespace talvex
