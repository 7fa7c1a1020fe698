// What a pixel function's random values are, worked out from their meaning: the state a pixel starts
// from and one step of selector 1's generator.
#pragma once

#include <bit>
#include <cstdint>

namespace talvex::testing {

// The seed mixed with the bits of the pixel's coordinate, one at a time.
inline std::uint32_t pixelRandomState(std::uint32_t seed, float u, float v) {
  auto mix = [](std::uint32_t h) {
    h += h << 10;
    return h ^ (h >> 6);
  };
  std::uint32_t h = mix(mix(mix(seed) + std::bit_cast<std::uint32_t>(u)) + std::bit_cast<std::uint32_t>(v));
  h += h << 3;
  h ^= h >> 11;
  return h + (h << 15);
}

inline std::uint32_t nextPixelRandomState(std::uint32_t s) { return s * 0x4937573Bu + 0xC7C1u; }
// The value in [0, 1) of a state: 23 of its bits as a mantissa.
inline float pixelRandomValue(std::uint32_t s) {
  return std::bit_cast<float>(((s << 8) >> 9) | 0x3F800000u) - 1.0f;
}

}  // namespace talvex::testing
