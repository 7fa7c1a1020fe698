/*
 * Evaluates sine and cosine through one shared polynomial, with the phase deciding which of the
 * two comes out. The argument is scaled to periods, reduced to its fraction, folded about the half
 * period and shifted to a quarter period either side of zero. The order of operations matters for
 * bit equality.
 */
#include "support/x86_reference_math.h"

#include <bit>
#include <cmath>


namespace talvex::testing {
namespace {

float bits(std::uint32_t b) { return std::bit_cast<float>(b); }

}  // namespace

float simdRowLane(std::uint32_t row, std::uint32_t lane) {
  switch (row) {
    case 3: return 0.25f;
    case 4: return 0.5f;
    case 5: return 1.0f;
    case 11: return (lane & 1) ? 0.25f : 0.5f;
    case 12: return bits(0x3E22F983);
    case 14: return bits(0x40C90FDB);
    case 16: return bits(0x42255DE7);
    case 17: return bits(0x42A335E3);
    case 18: return bits(0x4294463D);
    default: return 0.0f;
  }
}

float sseMin(float a, float b) { return a < b ? a : b; }

std::int32_t sseTruncate(float a) {
  // The lower bound rounds back to -2^31 in f32, so -2^31 takes the early return and still gets
  // its right value.
  if (!(a > -2147483648.0f - 1.0f && a < 2147483648.0f)) return INT32_MIN;
  return static_cast<std::int32_t>(a);
}

float referenceSinCos(float x, float phase, X86IntegerPart integerPart) {
  float t = x * simdRowLane(12, 0);
  float u = t + phase;
  // Shifting left and back clears the sign bit, giving the absolute value.
  float a = bits(std::bit_cast<std::uint32_t>(u) << 1 >> 1);
  float w = integerPart == X86IntegerPart::Truncate ? std::trunc(a) : static_cast<float>(sseTruncate(a));
  float f = a - w;
  float g = simdRowLane(5, 0) - f;
  // For x = 0 and phase 0.5, f and g are both 0.5, so y is 0.25, where the sine peaks: the cosine
  // of 0.
  float m = sseMin(f, g);
  float y = m - simdRowLane(3, 0);
  float y2 = y * y;
  float y3 = y2 * y;
  float p = (y * simdRowLane(14, 0)) - (y3 * simdRowLane(16, 0));
  float y5 = y3 * y2;
  p = p + (y5 * simdRowLane(17, 0));
  float y7 = y5 * y2;
  return p - (y7 * simdRowLane(18, 0));
}

float referenceSinCosX86(float x, std::uint32_t kind, std::uint32_t lane, bool sse41) {
  const float phase = kind == 0 ? simdRowLane(4, 0) : kind == 1 ? simdRowLane(3, 0) : simdRowLane(11, lane);
  return referenceSinCos(x, phase, sse41 ? X86IntegerPart::Truncate : X86IntegerPart::ConvertTwice);
}

}  // namespace talvex::testing
