// The CPU generators' math approximations written out in f32, one operation per IR record and in the same
// order (this file is built without floating-point contraction), so generated code can be compared with
// them bit for bit.
#pragma once

#include <cstdint>

namespace talvex::testing {

// SimdConstantTable rows the approximations read (lane 0; row 11 is per lane).
float simdRowLane(std::uint32_t row, std::uint32_t lane);

// How the x86 generator takes the integer part: ROUNDPS toward zero with SSE4.1, else CVTTPS2DQ and back.
enum class X86IntegerPart : std::uint8_t { Truncate, ConvertTwice };

// sin(2 pi y) after reducing x + 2 pi phase - pi to a quarter period: cos x for phase 0.5, sin x for 0.25.
float referenceSinCos(float x, float phase, X86IntegerPart integerPart);
// The x86 member for one lane: kind 0 cosine, 1 sine, other kinds the interleaved pair (lane's phase).
float referenceSinCosX86(float x, std::uint32_t kind, std::uint32_t lane, bool sse41);

// The SSE instructions' own rules where they differ from the C library's.
float sseMin(float a, float b);       // MINPS: a < b ? a : b
std::int32_t sseTruncate(float a);    // CVTTPS2DQ: 0x80000000 for NaN and out of range

}  // namespace talvex::testing
