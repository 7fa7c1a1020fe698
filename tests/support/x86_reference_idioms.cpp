/*
 * Computes floor, log, exp, exp2, pow and atan2 one f32 operation at a time, with coefficients
 * from lane 0 of kSimdConstantTable. Cases are chosen by all-ones or all-zero masks instead of
 * branches, so both sides are computed and one is kept. Pow is built from log and exp, and exp and
 * exp2 share the floor. Each operation rounds, so regrouping a sum or product can change the last
 * bits and break the comparison.
 */
#include "support/x86_reference_idioms.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>

#include "codegen/simd_constant_table.h"

namespace talvex::testing {
namespace {

float row(std::uint32_t r) { return std::bit_cast<float>(kSimdConstantTable[r].lanes[0]); }
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }
float fromBits(std::uint32_t b) { return std::bit_cast<float>(b); }
std::uint32_t mask(bool b) { return b ? ~0u : 0u; }
float select(std::uint32_t m, float a, float b) { return fromBits((m & bits(a)) | (~m & bits(b))); }
std::int32_t cvtt(float x) {
  // Written as a negated range test so that NaN fails it too. The lower bound is the next float
  // below -2^31, which lets -2^31 itself through.
  if (!(x > -2147483904.0f && x < 2147483648.0f)) return INT32_MIN;
  return static_cast<std::int32_t>(x);
}
float sseMinF(float a, float b) { return a < b ? a : b; }
float sseMaxF(float a, float b) { return a > b ? a : b; }
float negate(float x) { return fromBits(bits(x) ^ 0x80000000u); }
float absolute(float x) { return fromBits(bits(x) & 0x7FFFFFFFu); }

}  // namespace

float referenceFloorX86(float x, bool sse41) {
  if (sse41) return std::floor(x);
  const float t = static_cast<float>(cvtt(x));
  // Truncation rounds negative fractions up, so one is taken off there: -1.5 truncates to -1,
  // which is above x, and becomes -2.
  return t - fromBits(mask(x < t) & bits(1.0f));
}

float referenceLogX86(float x) {
  const std::uint32_t pos = mask(0.0f < x);
  const float m = fromBits((bits(x) & kSimdConstantTable[48].lanes[0]) | bits(row(49)));
  // The shift leaves the exponent field, 130 for 8.0f. A negative x would bring its sign bit
  // along, but the mask at the end discards that result.
  const float e = static_cast<float>(static_cast<std::int32_t>(bits(x) >> 23)) - row(56);
  const float u = row(5) - m;
  float q = row(36);
  for (std::uint32_t r = 35; r >= 28; --r) q = u * q + row(r);
  q = u * q + row(5);
  const float l = q * negate(u) + e * row(46);
  // Zero, negative and NaN inputs all give +0.
  return fromBits(bits(l) & pos);
}

float referenceExpX86(float x, bool sse41) {
  const float n = referenceFloorX86(x * row(39), sse41);
  // The multiple of n comes off in two parts, and the order of the subtractions affects the
  // rounding.
  const float r = (x - n * row(37)) - n * row(38);
  float p = row(45);
  for (std::uint32_t k = 44; k >= 40; --k) p = r * p + row(k);
  p = r * p + row(5);
  p = r * p + row(5);
  const float b = n + row(57);
  // Builds a power of two by writing the integer into the exponent field: 130 << 23 is 8.0f.
  const float e = fromBits(static_cast<std::uint32_t>(cvtt(b)) << 23);
  float y = e * p;
  y = select(mask(0.0f < b), y, 0.0f);
  // Comes after the test for b <= 0, so row 50 wins whenever n is above row 57.
  return select(mask(row(57) < n), row(50), y);
}

float referenceExp2X86(float x, bool sse41) {
  // The maximum goes first because it returns its second operand for NaN, which turns a NaN x into
  // the negated row 56.
  x = sseMinF(sseMaxF(x, negate(row(56))), row(56));
  const float n = referenceFloorX86(x, sse41);
  const float f = x - n;
  const float e = fromBits(kSimdConstantTable[50].lanes[0] & ((static_cast<std::uint32_t>(cvtt(n)) << 23) + bits(row(5))));
  const float t = f * row(46);
  float p = row(27);
  for (std::uint32_t r : {26u, 25u, 24u, 23u, 4u, 5u, 5u}) p = t * p + row(r);
  return e * p;
}

float referencePowX86(float a, float b, bool sse41) {
  const float A = absolute(a);
  const float e = referenceExpX86(referenceLogX86(A) * b, sse41);
  // Compares values, not sign bits, so -0 does not count as negative.
  const std::uint32_t neg = mask(a != A);
  const std::int32_t bi = cvtt(b);
  const std::uint32_t isInt = mask(b == static_cast<float>(bi));
  const std::int32_t h = cvtt(b / row(6));
  const std::uint32_t odd = ~mask(static_cast<std::uint32_t>(bi) == static_cast<std::uint32_t>(h) + static_cast<std::uint32_t>(h));
  float r = select(neg & (isInt & odd), negate(e), e);
  // A negative base with a fractional exponent gives 0, as for -2 and 0.5; an odd integer exponent
  // has flipped the sign just before.
  r = select(neg & ~isInt, 0.0f, r);
  return select(mask(A == 0.0f), 0.0f, r);
}

float referenceAtan2X86(float a, float b) {
  const std::uint32_t c = mask(absolute(a) < absolute(b));
  const float m1 = 0.0f - row(5);
  float off = select(c, row(15), row(13)) * select(mask(b < 0.0f), m1, row(5));
  off = select(mask(a < 0.0f) | c, off, 0.0f);
  // The operand of larger magnitude is the divisor, which keeps the quotient within -1 to 1.
  const float den = select(c, b, a);
  const float num = select(c, a * m1, b);
  const std::uint32_t nz = mask(den != 0.0f);
  const float t = num / den;
  const float u = absolute(t);
  const float u2 = u * u;
  const float p = ((u * row(19) + u2 * row(20)) + (u * u2) * row(21)) + (u2 * u2) * row(22);
  const float s = select(mask(0.0f < t), p, p * m1);
  // When both inputs are 0 the division gave NaN, and this mask replaces it with 0.
  return select(nz, s + off, 0.0f);
}

}  // namespace talvex::testing
