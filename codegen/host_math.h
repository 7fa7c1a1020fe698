// Sine and cosine for the CPU generators, which have no instruction for them: a reduction to a quarter
// period and an odd polynomial of degree 7, one IR record per step in a fixed order (results are reproduced
// bit for bit only in this order). The two steps that differ per processor class are parameters.
#pragma once

#include <cstdint>

#include "codegen/code_generator.h"

namespace talvex {

// SIMD table rows of the approximation.
inline constexpr std::uint32_t kSinCosRowQuarter = 3;      // 0.25: sine phase, quarter-period offset
inline constexpr std::uint32_t kSinCosRowHalf = 4;         // 0.5: cosine phase
inline constexpr std::uint32_t kSinCosRowOne = 5;
inline constexpr std::uint32_t kSinCosRowInterleaved = 11;  // 0.5, 0.25, 0.5, 0.25
inline constexpr std::uint32_t kSinCosRowInvTwoPi = 12;
inline constexpr std::uint32_t kSinCosRowC1 = 14;  // 2 pi
inline constexpr std::uint32_t kSinCosRowC3 = 16;
inline constexpr std::uint32_t kSinCosRowC5 = 17;
inline constexpr std::uint32_t kSinCosRowC7 = 18;

enum class AbsoluteValueStep : std::uint8_t {
  ShiftPair,  // shiftLeft 1 then shiftRightLogical 1: clears the sign bit
  AbsOpcode,  // one `abs` record
};
enum class IntegerPartStep : std::uint8_t {
  Trunc,          // one `trunc` record
  ConvertTwice,   // floatToInt then intToFloat
};
struct SinCosClassSteps {
  AbsoluteValueStep absolute;
  IntegerPartStep integerPart;
};

// The phase row of a kind: 0 cosine, 1 sine, anything else the interleaved pair.
constexpr std::uint32_t sinCosPhaseRow(std::uint32_t kind) {
  return kind == 0 ? kSinCosRowHalf : kind == 1 ? kSinCosRowQuarter : kSinCosRowInterleaved;
}

// sin(2 pi y) of the reduced x + 2 pi phase - pi, at the given width; returns the last record.
std::uint32_t approximateSinCos(CodeGenerator& generator, std::uint32_t width, std::uint32_t phaseRow,
                                SinCosClassSteps steps, std::uint32_t x);

}  // namespace talvex
