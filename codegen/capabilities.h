// Per-target capability words of every IR opcode, and the register counts.
#pragma once

#include <array>
#include <cstdint>

#include "base/target_settings.h"
#include "codegen/ir_opcodes.h"

namespace talvex {

// Every target's column holds a word per opcode and three reserved words after the last one, read as 0.
inline constexpr std::uint32_t kCapabilityWords = kIrOpcodeCount + 3;

using CapabilityColumn = std::array<std::uint32_t, kCapabilityWords>;

// By CodegenTarget, from the opcode table.
inline constexpr std::array<CapabilityColumn, kCodegenTargetCount> kCapabilityTable = [] {
  // The braces zero the whole table and the inner loop stops at kIrOpcodeCount, so the three words
  // after the last opcode stay 0 in every column. It is built at compile time, which lets the
  // arm64 files check their opcodes with static_assert.
  std::array<CapabilityColumn, kCodegenTargetCount> table{};
  for (std::uint32_t t = 0; t < kCodegenTargetCount; ++t) {
    for (std::uint32_t op = 0; op < kIrOpcodeCount; ++op) table[t][op] = kIrOpcodeDefinitions[op].capability[t];
  }
  return table;
}();

// Opcodes outside the table read as unsupported.
constexpr std::uint32_t capability(CodegenTarget target, std::uint32_t op) {
  // The bound is kCapabilityWords and not kIrOpcodeCount: the three reserved words are read from
  // the table as 0, and from kIrOpcodeCount + 3 up the answer is kCapUnsupported. An out-of-range
  // target is answered the same way, before it can index the table.
  const auto t = static_cast<std::uint32_t>(target);
  if (op >= kCapabilityWords || t >= kCodegenTargetCount) return kCapUnsupported;
  return kCapabilityTable[t][op];
}

// isaLevel matters on x86 only.
constexpr bool isOpSupported(CodegenTarget target, std::uint32_t op, std::uint32_t isaLevel) {
  std::uint32_t word = capability(target, op);
  if (word & kCapUnsupported) return false;
  // The SSE4.1 bit narrows support on x86 alone; for the other targets the level is not looked at,
  // which is why their wrappers below can pass 0.
  if (target == CodegenTarget::X86 && (word & kCapSse41) && !allowsSse41(isaLevel)) return false;
  return true;
}

// isaLevel bit 0 is the 64-bit argument convention on x86.
constexpr std::uint32_t registerCount(CodegenTarget target, std::uint32_t isaLevel) {
  switch (target) {
    // Bit 0 alone decides: isaLevel 3 gives 16 registers, isaLevel 2 gives 8.
    case CodegenTarget::X86: return (isaLevel & 1) ? 16 : 8;
    // The arm64 allocator has its own constant of this value, kRegisters, so the two must change
    // together.
    case CodegenTarget::Arm64: return 32;
    case CodegenTarget::Dxbc: return 4096;
    // Glsl, Metal and Spirv end here, as does a target without a case.
    default: return 65536;
  }
}

constexpr std::uint32_t capabilityX86(std::uint32_t op) { return capability(CodegenTarget::X86, op); }
constexpr std::uint32_t capabilityArm64(std::uint32_t op) { return capability(CodegenTarget::Arm64, op); }
constexpr std::uint32_t capabilityDxbc(std::uint32_t op) { return capability(CodegenTarget::Dxbc, op); }
constexpr std::uint32_t capabilityGlsl(std::uint32_t op) { return capability(CodegenTarget::Glsl, op); }
constexpr std::uint32_t capabilityMetal(std::uint32_t op) { return capability(CodegenTarget::Metal, op); }
constexpr std::uint32_t capabilitySpirv(std::uint32_t op) { return capability(CodegenTarget::Spirv, op); }
constexpr bool isOpSupportedX86(std::uint32_t op, std::uint32_t isaLevel) {
  return isOpSupported(CodegenTarget::X86, op, isaLevel);
}
constexpr bool isOpSupportedArm64(std::uint32_t op) { return isOpSupported(CodegenTarget::Arm64, op, 0); }
constexpr bool isOpSupportedDxbc(std::uint32_t op) { return isOpSupported(CodegenTarget::Dxbc, op, 0); }
constexpr bool isOpSupportedGlsl(std::uint32_t op) { return isOpSupported(CodegenTarget::Glsl, op, 0); }
constexpr bool isOpSupportedMetal(std::uint32_t op) { return isOpSupported(CodegenTarget::Metal, op, 0); }
constexpr bool isOpSupportedSpirv(std::uint32_t op) { return isOpSupported(CodegenTarget::Spirv, op, 0); }
constexpr std::uint32_t registerCountX86(std::uint32_t isaLevel) { return registerCount(CodegenTarget::X86, isaLevel); }
constexpr std::uint32_t registerCountArm64() { return registerCount(CodegenTarget::Arm64, 0); }
constexpr std::uint32_t registerCountDxbc() { return registerCount(CodegenTarget::Dxbc, 0); }
constexpr std::uint32_t registerCountGlsl() { return registerCount(CodegenTarget::Glsl, 0); }
constexpr std::uint32_t registerCountMetal() { return registerCount(CodegenTarget::Metal, 0); }
constexpr std::uint32_t registerCountSpirv() { return registerCount(CodegenTarget::Spirv, 0); }

}  // namespace talvex
