// Draws one pixel with a fragment shader on the CPU Vulkan device (lavapipe) into a 1x1
// R32G32B32A32_SFLOAT target and reads it back. The vertex shader gives location 0 the same coordinate
// at all three vertices, so the interpolated input is exact; a uniform buffer found by its decorations
// is filled with the given 16-byte registers.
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

PixelResult drawPixelOnLavapipe(const std::vector<std::uint8_t>& fragmentSpirv, float u, float v,
                                const std::vector<std::array<std::uint32_t, 4>>& uniformRegisters);

}  // namespace talvex::testing
