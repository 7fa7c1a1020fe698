// The code generator of x86 hosts: lowers embedded functions into IR that avoids what SSE2 (and, below
// level 1, SSE4.1) lacks, samples images in software from raw texel memory, allocates XMM registers and
// drives the x86 writer.
#pragma once

#include <cstdint>

#include "codegen/cpu_code_generator.h"
#include "codegen/x86/register_allocator.h"
#include "writers/x86/registers.h"

namespace talvex {

class X86CodeGenerator final : public CpuCodeGenerator {
 public:
  // isaLevel as the link's target settings hold it: bit 8 allows SSE4.1, the low byte is the convention
  // row. Without the context's link no input is constant and every image reference is a new texture.
  X86CodeGenerator(IrModule& module, GeneratorContext context, std::uint32_t isaLevel, std::uint32_t engineId);

  void finishCode(BufferView& out) override;

  void restartGeneratorX86();

  X64Target descriptor() const { return descriptor_; }
  std::uint32_t registerCountX86() const { return registerCount_; }
  const X86AllocationState& allocation() const { return allocation_; }

 private:
  std::uint32_t lowerSelect(std::uint32_t mask, std::uint32_t a, std::uint32_t b, std::uint32_t type) override;
  std::uint32_t lowerNot(std::uint32_t x) override;
  std::uint32_t lowerNegate(std::uint32_t x) override;
  std::uint32_t lowerAbs(std::uint32_t x) override;
  std::uint32_t lowerFloor(std::uint32_t x) override;
  std::uint32_t lowerTrunc(std::uint32_t x) override;
  std::uint32_t lowerCeil(std::uint32_t x) override;
  std::uint32_t lowerSinCos(std::uint32_t mode, std::uint32_t x) override;
  std::uint32_t lowerSinCosPair(std::uint32_t x) override;
  std::uint32_t lowerLog(std::uint32_t x) override;
  std::uint32_t lowerLog2(std::uint32_t x) override;
  std::uint32_t lowerExp(std::uint32_t x, std::uint32_t type) override;
  std::uint32_t lowerExp2(std::uint32_t x) override;
  std::uint32_t lowerPow(std::uint32_t a, std::uint32_t b, std::uint32_t type) override;
  std::uint32_t lowerModulo(std::uint32_t a, std::uint32_t b, bool integer) override;
  std::uint32_t lowerAtan2(std::uint32_t a, std::uint32_t b) override;
  std::uint32_t lowerRandom(std::uint32_t component, std::uint32_t scale) override;
  std::uint32_t lowerVariableGet(const Instruction& ins, std::uint32_t component, std::uint32_t file) override;
  std::uint32_t lowerVariableSet(const Instruction& ins, std::uint32_t component, std::uint32_t file) override;

  X64Target descriptor_;
  std::uint32_t registerCount_;
  X86AllocationState allocation_;
};

}  // namespace talvex
