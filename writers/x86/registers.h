// Register numbers of the x86 writer and the per-convention table of the general registers it uses.
#pragma once

#include <array>
#include <cstdint>

namespace talvex {

// Hardware numbers; 8 and up need a REX bit and exist in 64-bit code only.
enum X64Register : std::uint8_t {
  kX64Rax = 0,
  kX64Rcx = 1,
  kX64Rdx = 2,
  kX64Rbx = 3,
  kX64Rsp = 4,
  kX64Rbp = 5,
  kX64Rsi = 6,
  kX64Rdi = 7,
  kX64R8 = 8,
  kX64R9 = 9,
  kX64R10 = 10,
};

// What each column of a convention row holds in the generated code.
enum X64Column : std::uint32_t {
  kX64ColConstantBlock = 0,  // argument 1: SIMD table rows from byte 32, random words from byte 960
  kX64ColArguments = 1,      // argument 2: constant buffer, slot data, seed, pixel vector
  kX64ColConstantBuffer = 2,
  kX64ColSlotData = 3,
  kX64ColTexture = 4,        // the current 64-byte texture descriptor
  kX64ColTexels = 5,         // texel data of the current texture
  kX64ColScratch = 6,        // texel index, break condition
  kX64ColUnused = 7,
};

using AbiRegisterRow = std::array<std::uint8_t, 8>;
using AbiRegisterTable = std::array<AbiRegisterRow, 4>;

// Rows 0 and 2 are 32-bit (fastcall-like: ECX, EDX), 1 System V x86-64, 3 Windows x64. Every register
// here other than the two arguments is either caller-saved in its convention or saved by the prologue.
inline constexpr AbiRegisterTable kAbiRegisterTable = {{
    {kX64Rcx, kX64Rdx, kX64Rax, kX64Rbx, kX64Rsi, kX64Rdi, kX64Rbp, kX64Rbp},
    {kX64Rdi, kX64Rsi, kX64Rax, kX64Rcx, kX64R9, kX64R10, kX64Rbp, kX64Rbp},
    {kX64Rcx, kX64Rdx, kX64Rax, kX64Rbx, kX64Rsi, kX64Rdi, kX64Rbp, kX64Rbp},
    {kX64Rcx, kX64Rdx, kX64Rax, kX64R8, kX64R9, kX64R10, kX64Rbp, kX64Rbp},
}};

inline constexpr std::uint32_t kX64ConventionRows = 4;
inline constexpr std::uint32_t kX64WindowsRow = 3;

// The generator's target descriptor: level 1 allows SSE4.1, row selects the convention.
struct X64Target {
  std::uint32_t level = 0;
  std::uint32_t row = 1;
};

// From the link's instruction-set word: bit 8 the level, the low byte the row.
constexpr X64Target makeX64Target(std::uint32_t isaLevel) {
  return X64Target{(isaLevel >> 8) & 1, isaLevel & 0xFF};
}

constexpr bool is64BitX64(std::uint32_t row) { return (row & 1) != 0; }
constexpr std::uint32_t xmmCountX64(std::uint32_t row) { return is64BitX64(row) ? 16 : 8; }
constexpr std::uint8_t abiRegisterX64(std::uint32_t row, X64Column column) {
  return kAbiRegisterTable[row & 3][column];
}

}  // namespace talvex
