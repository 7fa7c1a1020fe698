// The generator of the Vulkan engines: the GPU lowering, written out by the SPIR-V writer as a SPIR-V 1.2
// fragment module in a shader blob.
#pragma once

#include <cstdint>

#include "codegen/gpu/gpu_code_generator.h"

namespace talvex {

inline constexpr GpuTarget kSpirvTarget{CodegenTarget::Spirv, registerCountSpirv()};

class SpirvCodeGenerator final : public GpuCodeGenerator {
 public:
  // isaLevel is unused: every Vulkan engine gets the same module.
  SpirvCodeGenerator(IrModule& module, GeneratorContext context, std::uint32_t isaLevel, std::uint32_t engineId);

  // An instruction past a limit of the binary form fails the function (the link reports the format
  // limit); records the writer cannot write leave the constant-0 shader in the blob.
  void finishCode(BufferView& out) override;
};

void allocateRegistersSpirv(GpuAllocationState& state);
std::uint32_t nextFreeSpillSlotSpirv(GpuAllocationState& state);

}  // namespace talvex
