// The x86 software sampler written out in f32 and integers, in the generated code's order of operations
// (built without floating-point contraction): the reference that sampled values are compared with bit for
// bit. Textures are EvalTexture records: descriptor fields at bytes 16 (scale), 32 (limits), 48 (shift).
#pragma once

#include <array>
#include <cstdint>

#include "support/codegen_eval_env.h"

namespace talvex::testing {

struct ReferenceSampleMode {
  std::uint32_t engineId = 19;
  bool colour = true;
  std::uint32_t channelClass = 0;  // 0 8-bit, 1 16-bit, 2 float
  bool linear = false;
  bool clamp = false;
  bool sse41 = true;
};

// The four lanes of the sampler's result before a node takes its mean or its grey layout.
std::array<float, 4> referenceSampleX86(const EvalTexture& texture, const ReferenceSampleMode& mode, float x, float y);

// A texture of width x height texels (powers of two) laid out for the engine (tiles of 4 x 16 on the CPU
// engines, rows elsewhere) with texel bytes from a seed.
EvalTexture makeTestTexture(std::uint32_t engineId, bool colour, std::uint32_t channelClass, std::uint32_t width,
                            std::uint32_t height, std::uint32_t seed);

// The image header word that gives a texel class on an engine, kNoImageHeader when none does.
inline constexpr std::uint32_t kNoImageHeader = ~0u;
std::uint32_t imageHeaderForTexelClass(std::uint32_t engineId, bool colour, std::uint32_t channelClass);

}  // namespace talvex::testing
