// Draws one pixel with a fragment shader on the CPU Vulkan device (lavapipe) into a 1x1
// R32G32B32A32_SFLOAT target and reads it back. The vertex shader gives location 0 the same coordinate
// at all three vertices, so the interpolated input is exact. The resources are found by their decorations:
// the uniform buffer is filled with the given 16-byte registers, and the samplers and textures, each kind
// numbered in binding order (s0, s1, ... and t0, t1, ...), get the given modes and images.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace talvex::testing {

struct PixelResult {
  std::string error;  // empty when the pixel was drawn
  std::array<std::uint32_t, 4> bits{};
};

// One mip level of 32-bit floats: four channels, or one for a grey image.
struct LavapipeTexture {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  bool grey = false;
  std::vector<float> texels;  // rows from texture coordinate v = 0
};

struct LavapipeDraw {
  float u = 0.0f;
  float v = 0.0f;
  std::vector<std::array<std::uint32_t, 4>> registers;  // cb0
  std::vector<std::uint32_t> samplerModes;               // s#: linear + 2 x clamp-to-edge
  std::vector<LavapipeTexture> textures;                 // t#
};

// The sampler modes a blob's flags declare, s0 first: its set mode bits in order.
std::vector<std::uint32_t> samplerModesOfBlobFlags(std::uint32_t flags);

PixelResult drawPixelOnLavapipe(const std::vector<std::uint8_t>& fragmentSpirv, const LavapipeDraw& draw);
PixelResult drawPixelOnLavapipe(const std::vector<std::uint8_t>& fragmentSpirv, float u, float v,
                                const std::vector<std::array<std::uint32_t, 4>>& uniformRegisters);

}  // namespace talvex::testing
