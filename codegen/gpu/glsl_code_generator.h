// The generator of the OpenGL engines: the GPU lowering, written out by the GLSL writer as a GLSL 3.30
// fragment shader in a shader blob.
#pragma once

#include <cstdint>

#include "codegen/gpu/gpu_code_generator.h"

namespace talvex {

class GlslCodeGenerator final : public GpuCodeGenerator {
 public:
  // isaLevel is unused: every OpenGL engine gets the same text.
  GlslCodeGenerator(IrModule& module, GeneratorContext context, std::uint32_t isaLevel, std::uint32_t engineId);

  // A shader that needs more names than the text has fails the function (the link reports the format
  // limit); one the writer has no sound text for is faulted and must be replaced by the constant 0.
  void finishCode(BufferView& out) override;
};

void allocateRegistersGlsl(GpuAllocationState& state);
std::uint32_t nextFreeSpillSlotGlsl(GpuAllocationState& state);

}  // namespace talvex
