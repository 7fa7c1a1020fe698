// The code generator of arm64 hosts: the x86 generator's lowering with the choices of a three-operand SIMD
// machine that has a bitwise select, a 32-bit vector multiply, all four rounding modes and the integer
// minimum and maximum. Its differences sit in the arm64 capability column, in the arm64 idiom policy and
// in the CPU target forms (texel fetches name their index lane); it allocates the 32 NEON registers and
// drives the AArch64 writer.
#pragma once

#include <cstdint>

#include "codegen/arm64/register_allocator.h"
#include "codegen/cpu_code_generator.h"

namespace talvex {

class Arm64CodeGenerator final : public CpuCodeGenerator {
 public:
  // isaLevel is kept for the summary's sake; the arm64 lowering reads no level.
  Arm64CodeGenerator(IrModule& module, GeneratorContext context, std::uint32_t isaLevel, std::uint32_t engineId);

  // Allocates, writes the function and closes it. A function the writer cannot write soundly compiles as
  // the constant 0; one beyond a format limit fails the link.
  void finishCode(BufferView& out) override;

  void restartGeneratorArm64();
  const Arm64AllocationState& allocation() const { return allocation_; }

 private:
  // The writer's answer for the records as they stand.
  bool writeFunction(BufferView& out);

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

  Arm64AllocationState allocation_;
};

// A generator for one function, built in place by the caller.
inline Arm64CodeGenerator initArm64CodeGenerator(IrModule& module, GeneratorContext context, std::uint32_t isaLevel,
                                                 std::uint32_t engineId) {
  return Arm64CodeGenerator(module, context, isaLevel, engineId);
}

}  // namespace talvex
