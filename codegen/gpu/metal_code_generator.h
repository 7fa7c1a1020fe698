// The generator of the Metal engines: the GPU lowering, written out by the Metal writer as a fragment
// function in a shader blob.
#pragma once

#include <cstdint>

#include "codegen/gpu/gpu_code_generator.h"

namespace talvex {

class MetalCodeGenerator final : public GpuCodeGenerator {
 public:
  // isaLevel is unused: every Metal engine gets the same text.
  MetalCodeGenerator(IrModule& module, GeneratorContext context, std::uint32_t isaLevel, std::uint32_t engineId);

  // Declares one constant sampler per sampling mode the lowering met (feature bits 12 to 15) and the
  // node's textures; failure and fault as for the other shader targets.
  void finishCode(BufferView& out) override;
};

void allocateRegistersMetal(GpuAllocationState& state);
std::uint32_t nextFreeSpillSlotMetal(GpuAllocationState& state);

}  // namespace talvex
