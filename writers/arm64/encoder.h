// Instruction encoders of the AArch64 writer: pure functions that append 32-bit words to a small sink.
// Base words live in the constexpr tables below; the emitter copies a finished sink into its code view and
// records the sink's fixups there.
#pragma once

#include <array>
#include <cstdint>

#include "writers/arm64/registers.h"

namespace talvex {

// The longest sequence written in one go (eight D saves, each through X2) stays below this.
inline constexpr std::uint32_t kA64CodeCapacity = 32;
inline constexpr std::uint32_t kA64CodeFixups = 2;

struct A64CodeFixup {
  std::uint32_t at = 0;  // index of the patched word in the sink
  std::uint32_t kind = 0;
  std::uint64_t value = 0;
};

// Words are left uninitialised: only [0, size) is ever read.
struct A64Code {
  std::uint32_t size = 0;
  std::uint32_t fixupCount = 0;
  A64CodeFixup fixups[kA64CodeFixups];
  std::uint32_t words[kA64CodeCapacity];
};

void putA64Word(A64Code& code, std::uint32_t word) noexcept;
// A fixup on the next word written.
void putA64Fixup(A64Code& code, std::uint32_t kind, std::uint64_t value) noexcept;

// Register fields: Rd/Rt at bit 0, Rn at bit 5, Rm at bit 16.
constexpr std::uint32_t a64Fields(std::uint32_t d, std::uint32_t n, std::uint32_t m) {
  return (d & 31) | (n & 31) << 5 | (m & 31) << 16;
}

inline constexpr std::uint32_t kA64Ret = 0xD65F03C0;
inline constexpr std::uint32_t kA64Nop = 0xD503201F;
inline constexpr std::uint32_t kA64B = 0x14000000;
inline constexpr std::uint32_t kA64Cbz = 0x34000000;
inline constexpr std::uint32_t kA64Cbnz = 0x35000000;
inline constexpr std::uint32_t kA64LdrX = 0xF9400000;   // LDR Xt, [Xn, #8 imm12]
inline constexpr std::uint32_t kA64Movz = 0xD2800000;   // MOVZ Xd, #imm16
inline constexpr std::uint32_t kA64Movk16 = 0xF2A00000; // MOVK Xd, #imm16, LSL #16
inline constexpr std::uint32_t kA64UmovS = 0x0E043C00;  // UMOV Wd, Vn.S[0]; lane << 19
inline constexpr std::uint32_t kA64UmovD = 0x4E083C00;  // UMOV Xd, Vn.D[0]; lane << 20
inline constexpr std::uint32_t kA64InsD = 0x4E081C00;   // INS Vd.D[0], Xn; lane << 20
inline constexpr std::uint32_t kA64DupS = 0x4E040400;   // DUP Vd.4S, Vn.S[0]; lane << 19
inline constexpr std::uint32_t kA64InsS = 0x6E040400;   // INS Vd.S[0], Vn.S[0]; to << 19, from << 13
inline constexpr std::uint32_t kA64Mov16B = 0x4EA01C00; // ORR Vd.16B, Vn.16B, Vm.16B with m = n
inline constexpr std::uint32_t kA64MoviZero = 0x6F00E400;

// Largest ADD/SUB immediate the shifted pair reaches.
inline constexpr std::uint64_t kA64ImmediateLimit = 1u << 24;

// R = R + imm or R - imm for SP or a general register: one word below 4096, else the LSL #12 form then
// the low part, written even when it is 0. Immediates of 2^24 or more write nothing and return false.
bool encodeA64AddImm(A64Code& code, std::uint32_t reg, std::uint64_t imm) noexcept;
bool encodeA64SubImm(A64Code& code, std::uint32_t reg, std::uint64_t imm) noexcept;

// MOVZ Xd, #low16, and MOVK Xd, #high16, LSL #16 when the value needs it; false above 32 bits.
bool encodeA64MoveWide(A64Code& code, std::uint32_t reg, std::uint64_t value) noexcept;

// SIMD load or store of `bytes` (4, 8 or 16) between Vt and [base + offset]. The scaled unsigned offset
// is used only when it holds the offset exactly; any other offset goes through X2 and the register form
// [base, W2, UXTW]. False (nothing written) when the offset does not fit 32 bits.
bool encodeA64SimdTransfer(A64Code& code, bool store, std::uint32_t bytes, std::uint32_t vt, std::uint32_t base,
                           std::uint64_t offset) noexcept;
// The same through an offset the linker writes: the fixup on MOVZ X2, #field, then the register form.
void encodeA64PatchedTransfer(A64Code& code, bool store, std::uint32_t bytes, std::uint32_t vt,
                              std::uint32_t base, std::uint32_t fixupKind, std::uint64_t fixupValue,
                              std::uint32_t field) noexcept;

// Branch reach in bytes: CBZ/CBNZ ±1 MiB, B ±128 MiB.
constexpr bool a64CompareBranchReaches(std::int64_t offset) {
  return offset >= -(std::int64_t{1} << 20) && offset < (std::int64_t{1} << 20) && (offset & 3) == 0;
}
constexpr bool a64BranchReaches(std::int64_t offset) {
  return offset >= -(std::int64_t{1} << 27) && offset < (std::int64_t{1} << 27) && (offset & 3) == 0;
}
// Words of reachable branches (the caller checks the reach first).
constexpr std::uint32_t encodeA64B(std::int64_t offset) {
  return kA64B | (static_cast<std::uint32_t>(offset >> 2) & 0x03FFFFFF);
}
constexpr std::uint32_t encodeA64CompareBranch(std::uint32_t base, std::uint32_t rt, std::int64_t offset) {
  return base | (static_cast<std::uint32_t>(offset >> 2) & 0x7FFFF) << 5 | (rt & 31);
}

}  // namespace talvex
