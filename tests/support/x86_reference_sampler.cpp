/*
 * Samples a texture in plain scalar code and builds the textures and header words to test with. A
 * sample scales the coordinates by the descriptor's sizes, takes integer parts, limits them, turns
 * them into texel indices by the engine's layout, fetches one or four texels, blends and scales.
 * The descriptor offsets written by makeTestTexture are those the sampler reads, so both must
 * change together. Engine id selects the texel layout, the channel order and one of the scales.
 */
#include "support/x86_reference_sampler.h"

#include <bit>
#include <cstring>

#include "codegen/cpu_code_generator.h"
#include "codegen/simd_constant_table.h"

namespace talvex::testing {
namespace {

bool cpuEngine(std::uint32_t e) { return e == 16 || e == 19 || e == 22 || e == 27; }
float row(std::uint32_t r) { return std::bit_cast<float>(kSimdConstantTable[r].lanes[0]); }
std::uint32_t u32At(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
std::int32_t cvtt(float x) {
  if (!(x > -2147483904.0f && x < 2147483648.0f)) return INT32_MIN;
  return static_cast<std::int32_t>(x);
}
float sseMin(float a, float b) { return a < b ? a : b; }
float sseMax(float a, float b) { return a > b ? a : b; }

// Integer part: truncation, one less where the sign bit is set.
std::int32_t integerPart(float p) {
  const std::int32_t sign = static_cast<std::int32_t>(std::bit_cast<std::uint32_t>(p)) >> 31;
  // This is not floor for whole negative values: 2.5 gives 2 and -0.25 gives -1, but -2.0 gives
  // -3. The unsigned sum lets INT32_MIN wrap without undefined behaviour.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(cvtt(p)) + static_cast<std::uint32_t>(sign));
}

std::uint32_t texelIndex(const EvalTexture& t, std::uint32_t engineId, std::uint32_t x, std::uint32_t y) {
  const std::uint64_t shift = u32At(t.descriptor.data() + 48) | (static_cast<std::uint64_t>(u32At(t.descriptor.data() + 52)) << 32);
  // C++ leaves a 32-bit shift by more than 31 undefined, so such counts give 0 here.
  auto shl = [&](std::uint32_t v) { return shift > 31 ? 0u : v << shift; };
  // Texels lie in tiles 4 wide and 16 high, 64 to a tile. With shift 3, x = 5 and y = 18 give 1 |
  // 8 | 64 | 128 = 201, where the row-by-row layout below gives 149.
  if (cpuEngine(engineId)) return (x & 3) | ((y & 15) << 2) | ((x & ~3u) << 4) | shl(y & ~15u);
  return x | shl(y);
}

std::array<float, 4> fetch(const EvalTexture& t, const ReferenceSampleMode& m, std::uint32_t index) {
  // Texel size in bytes: a colour texel of class 1 takes 4 << 1 = 8. Class 2 colour fills the
  // 16-byte buffer, so the class must not exceed 2.
  const std::uint32_t size = (m.colour ? 4u : 1u) << m.channelClass;
  std::uint8_t bytes[16] = {};
  const std::uint64_t at = static_cast<std::uint64_t>(index) * size;
  // Bytes past the end of the texel data read as 0.
  for (std::uint32_t k = 0; k < size; ++k) bytes[k] = at + k < t.texels.size() ? t.texels[at + k] : 0;
  std::array<float, 4> v{0, 0, 0, 0};
  const std::uint32_t n = m.colour ? 4 : 1;
  for (std::uint32_t j = 0; j < n; ++j) {
    if (m.channelClass == 0) v[j] = static_cast<float>(bytes[j]);
    if (m.channelClass == 1) v[j] = static_cast<float>(bytes[2 * j] | (bytes[2 * j + 1] << 8));
    if (m.channelClass == 2) std::memcpy(&v[j], bytes + 4 * j, 4);
  }
  // Only 8-bit colour texels have lanes 0 and 2 exchanged, and only on these two engines.
  if (m.colour && m.channelClass == 0 && (m.engineId == 12 || m.engineId == 15)) std::swap(v[0], v[2]);
  return v;
}

}  // namespace

std::array<float, 4> referenceSampleX86(const EvalTexture& t, const ReferenceSampleMode& m, float x, float y) {
  float sx, sy;
  std::memcpy(&sx, t.descriptor.data() + 16, 4);
  std::memcpy(&sy, t.descriptor.data() + 20, 4);
  const std::int32_t limX = static_cast<std::int32_t>(u32At(t.descriptor.data() + 32));
  const std::int32_t limY = static_cast<std::int32_t>(u32At(t.descriptor.data() + 36));
  float px = x * sx, py = y * sy;
  if (m.linear) {
    // Moves the position back by half a texel, so that a sample at a texel's centre gets that
    // texel at full weight.
    px = px - row(4);
    py = py - row(4);
  }
  std::int32_t ix[2] = {integerPart(px), integerPart(px)};
  std::int32_t iy[2] = {integerPart(py), integerPart(py)};
  float fx = 0, fy = 0;
  if (m.linear) {
    // The weight follows from integerPart: at px = -1.0 the index is -2 and fx is 1, so the blend
    // still lands wholly on texel -1.
    fx = px - static_cast<float>(ix[0]);
    fy = py - static_cast<float>(iy[0]);
    ix[1] = ix[0] + 1;
    iy[1] = iy[0] + 1;
  }
  auto limit = [&](std::int32_t v, std::int32_t lim) {
    if (m.clamp) {
      if (m.sse41) {
        v = std::min(std::max(v, 0), lim);
      } else {
        // Clamps in float and converts back, so very large indices round on the way, unlike in the
        // integer form.
        v = cvtt(sseMin(sseMax(static_cast<float>(v), 0.0f), static_cast<float>(lim)));
      }
    }
    // With a limit of 7 the mask wraps 8 to 0 and -1 to 7; after a clamp it changes nothing. Both
    // hold only when the limit is a power of two less one.
    return static_cast<std::uint32_t>(v) & static_cast<std::uint32_t>(lim);
  };
  const std::uint32_t x0 = limit(ix[0], limX), x1 = limit(ix[1], limX);
  const std::uint32_t y0 = limit(iy[0], limY), y1 = limit(iy[1], limY);
  std::array<float, 4> result = fetch(t, m, texelIndex(t, m.engineId, x0, y0));
  if (m.linear) {
    const std::array<float, 4> t1 = fetch(t, m, texelIndex(t, m.engineId, x1, y0));
    const std::array<float, 4> t2 = fetch(t, m, texelIndex(t, m.engineId, x1, y1));
    // The corners run around the square, so t3 lies below the first texel and pairs with gx in the
    // bottom row.
    const std::array<float, 4> t3 = fetch(t, m, texelIndex(t, m.engineId, x0, y1));
    const float gx = row(5) - fx;
    for (std::uint32_t j = 0; j < 4; ++j) {
      const float top = result[j] * gx + t1[j] * fx;
      const float bottom = t3[j] * gx + t2[j] * fx;
      result[j] = top * (row(5) - fy) + bottom * fy;
    }
  }
  // Float channels are returned unscaled.
  if (m.channelClass == 2) return result;
  const float scale = m.channelClass == 0 ? row(8) : cpuEngine(m.engineId) ? row(10) : row(9);
  for (float& v : result) v = v * scale;
  return result;
}

EvalTexture makeTestTexture(std::uint32_t engineId, bool colour, std::uint32_t channelClass, std::uint32_t width,
                            std::uint32_t height, std::uint32_t seed) {
  EvalTexture t;
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  std::memcpy(t.descriptor.data() + 16, &w, 4);
  std::memcpy(t.descriptor.data() + 20, &h, 4);
  // The sampler reads the first two limits; the same pair is stored again in the next eight bytes.
  const std::uint32_t limits[4] = {width - 1, height - 1, width - 1, height - 1};
  std::memcpy(t.descriptor.data() + 32, limits, 16);
  // Finds the smallest shift whose power of two reaches the width: 8 gives 3.
  std::uint32_t shift = 0;
  while ((1u << shift) < width) ++shift;
  std::memcpy(t.descriptor.data() + 48, &shift, 4);
  (void)engineId;
  const std::uint32_t size = (colour ? 4u : 1u) << channelClass;
  t.texels.resize(static_cast<std::size_t>(width) * height * size);
  std::uint32_t s = seed * 2654435761u + 1;
  for (std::size_t k = 0; k < t.texels.size(); ++k) {
    s = s * 1664525u + 1013904223u;
    // Takes the top byte because the low bits of such a generator repeat after short periods.
    t.texels[k] = static_cast<std::uint8_t>(s >> 24);
  }
  if (channelClass == 2) {
    // Float channels: small finite values.
    for (std::size_t k = 0; k + 4 <= t.texels.size(); k += 4) {
      // Uses the first byte of each group of four, giving values from -8 to 23.875 in steps of
      // 0.125.
      const float v = static_cast<float>(t.texels[k]) * 0.125f - 8.0f;
      std::memcpy(t.texels.data() + k, &v, 4);
    }
  }
  return t;
}

std::uint32_t imageHeaderForTexelClass(std::uint32_t engineId, bool colour, std::uint32_t channelClass) {
  // Tries the values 0 to 3 in bits 20 and 21 and returns the first header that texelClassOf puts
  // in the wanted class, or kNoImageHeader when none fits.
  for (std::uint32_t f = 0; f < 4; ++f) {
    const std::uint32_t header = (f << 20) | (colour ? 1u : 0u);
    if (texelClassOf(engineId, header) == channelClass) return header;
  }
  return kNoImageHeader;
}

}  // namespace talvex::testing
