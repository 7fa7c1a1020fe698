// The generator of the Direct3D 11 engines: the GPU lowering with untyped registers, written out by the
// DXBC writer as a Shader Model 4.0 pixel shader in a checksummed container.
#pragma once

#include <cstdint>

#include "codegen/gpu/gpu_code_generator.h"

namespace talvex {

class DxbcCodeGenerator final : public GpuCodeGenerator {
 public:
  // isaLevel is unused: both Direct3D 11 engines get the same shader.
  DxbcCodeGenerator(IrModule& module, GeneratorContext context, std::uint32_t isaLevel, std::uint32_t engineId);

  // A shader past a Shader Model 4 limit (temps, constant registers, textures) fails the function; one the
  // writer cannot express is faulted and must be replaced by the constant 0.
  void finishCode(BufferView& out) override;
};

// abs and negate get no register: the writer reads them as source modifiers of their float users.
void allocateRegistersDxbc(GpuAllocationState& state);

}  // namespace talvex
