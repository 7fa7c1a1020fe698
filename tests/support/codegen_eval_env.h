// What the evaluators of programs and of IR read and write: arguments, inputs by uid, the slot files,
// the seed, a test image and the caps that end runaway loops.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <map>
#include <vector>

namespace talvex::testing {

// A texture of the CPU software sampler: its 64-byte descriptor and its texel bytes.
struct EvalTexture {
  std::array<std::uint8_t, 64> descriptor{};
  std::vector<std::uint8_t> texels;
};

struct EvalEnvironment {
  std::array<std::uint32_t, 16> arguments{};                  // slot file 0, one word per slot
  std::map<std::uint32_t, std::array<std::uint32_t, 4>> inputs;  // keyed inputs by uid
  std::vector<std::uint32_t> files[4];                        // slot words of files 1-3 (file 0 unused)
  std::uint32_t seed = 0;
  std::uint32_t passCap = 64;      // passes of a loop without limit whose break never holds
  std::uint64_t stepCap = 1u << 22;  // records the IR evaluator runs before giving up
  std::vector<EvalTexture> textures;  // by texture number (selectImage, fetchImage, descriptor loads)
};

// Slot words, grown with zeros on demand.
std::uint32_t readSlot(EvalEnvironment& env, std::uint32_t file, std::uint32_t word);
void writeSlot(EvalEnvironment& env, std::uint32_t file, std::uint32_t word, std::uint32_t value);

// The test image: four channels at coordinate (x, y), the same for every image number, filtering and
// addressing mode bits changing it so that both are visible in results.
std::array<float, 4> sampleTestImage(std::uint32_t image, std::uint32_t mode, float x, float y);

// The random state a pixel starts from: the one-at-a-time hash of the seed and the pixel coordinate words.
constexpr std::uint32_t oneAtATime(std::uint32_t h, std::uint32_t x, std::uint32_t y) {
  auto mix = [](std::uint32_t v) {
    v += v << 10;
    return v ^ (v >> 6);
  };
  h = mix(h);
  h = mix(h + x);
  h = mix(h + y);
  h += h << 3;
  h ^= h >> 11;
  return h + (h << 15);
}

// The value in [0, 1) a random state gives: 24 bits scaled (selector 0) or 23 mantissa bits.
inline float randomValue(std::uint32_t state, std::uint32_t selector) {
  const std::uint32_t shifted = state << 8;
  if (selector == 0) return static_cast<float>(shifted >> 8) * 0x1p-24f;
  return std::bit_cast<float>((shifted >> 9) | 0x3F800000u) - 1.0f;
}

}  // namespace talvex::testing
