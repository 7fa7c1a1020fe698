/*
 * Ends a function for Direct3D 11: after the shared GPU preparation, it replays the IR records
 * through a sink into the DXBC emitter, which writes to the caller's buffer, and turns the
 * emitter's final status into the generator's failed or faulted flag.
 */
#include "codegen/gpu/dxbc_code_generator.h"

#include "codegen/gpu/lowering_idioms.h"
#include "writers/dxbc/emitter.h"

namespace talvex {
namespace {

constexpr GpuTarget kDxbcTarget{CodegenTarget::Dxbc, registerCountDxbc(), &kDxbcIdiomTable};

static_assert(capabilityDxbc(kIrAbs) & kCapFolded);
static_assert(capabilityDxbc(kIrNegate) & kCapFolded);
static_assert(registerCountDxbc() == kDxbcMaxTemps);

}  // namespace

DxbcCodeGenerator::DxbcCodeGenerator(IrModule& module, GeneratorContext context, std::uint32_t,
                                     std::uint32_t engineId)
    : GpuCodeGenerator(module, context, kDxbcTarget, engineId) {}

void DxbcCodeGenerator::finishCode(BufferView& out) {
  prepareFinishGpu();
  DxbcEmitter emitter;
  initDxbcEmitter(emitter, &gpuTarget(), out, summary_, module_);
  if (emitter.status == DxbcStatus::Written) {
    DxbcRecordSink sink(emitter);
    replayInstructions(module_, gpuTarget().registerCount, sink);
  }
  // Runs even when initialisation failed and nothing was replayed: this final status alone sets
  // the flags below.
  const DxbcStatus status = destroyDxbcEmitter(emitter);
  if (status == DxbcStatus::FormatLimit) failed_ = true;
  if (status == DxbcStatus::InternalError) faulted_ = true;
  finished_ = true;
}

void allocateRegistersDxbc(GpuAllocationState& state) { allocateRegistersGpu(state); }

}  // namespace talvex
