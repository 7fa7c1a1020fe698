/*
 * Ends a function for OpenGL: registers are allocated first, then the IR records are replayed
 * through a writer into the GLSL emitter, and one combined status is settled in the base class.
 */
#include "codegen/gpu/glsl_code_generator.h"

#include "writers/glsl/glsl_emitter.h"

namespace talvex {

GlslCodeGenerator::GlslCodeGenerator(IrModule& module, GeneratorContext context, std::uint32_t,
                                     std::uint32_t engineId)
    : GpuCodeGenerator(module, context, kGlslTarget, engineId) {}

void GlslCodeGenerator::finishCode(BufferView& out) {
  prepareFinishGpu();
  GlslEmitter emitter;
  ShaderWriteStatus status = initGlslEmitter(emitter, 0, out, summary_, module_);
  if (status == ShaderWriteStatus::Ok) {
    GlslRecordWriter writer(emitter);
    replayInstructions(module_, gpuTarget().registerCount, writer);
  }
  const ShaderWriteStatus finished = destroyGlslEmitter(emitter);
  // The earlier status wins: a failed init keeps its kind, whatever closing the emitter reports.
  if (status == ShaderWriteStatus::Ok) status = finished;
  settleShaderStatusGpu(status);
}

void allocateRegistersGlsl(GpuAllocationState& state) { allocateRegistersGpu(state); }
std::uint32_t nextFreeSpillSlotGlsl(GpuAllocationState& state) { return nextFreeSpillSlotGpu(state); }

}  // namespace talvex
