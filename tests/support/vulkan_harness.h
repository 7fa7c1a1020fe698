// The Vulkan engine for SPIR-V shader blobs, on the CPU-type device (lavapipe): it binds what the blob
// declares (set 0: textures at 0..T-1, one sampler per mode at T + mode; set 1 binding 0: the uniform
// block), draws one pixel whose coordinate (location 1) is the same at every vertex, and reads the colour
// back from an R32G32B32A32_SFLOAT target.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/spirv_reader.h"

namespace talvex::testing {

struct VulkanTexture {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  bool grey = false;                // R8 (one channel) instead of RGBA8
  std::vector<std::uint8_t> texels;  // rows from the top, 1 or 4 bytes a texel
};

// One uniform member's value as its words (a bool is the uint 0 or 1) and its lanes,
// in member order (seed first when the blob uses it).
struct VulkanUniform {
  std::uint32_t lanes = 1;
  std::vector<std::uint32_t> words;
};

struct VulkanDraw {
  float u = 0.0f;
  float v = 0.0f;
  std::vector<VulkanUniform> uniforms;
  std::vector<VulkanTexture> textures;
};

struct VulkanPixel {
  std::string error;  // empty when the draw ran
  float rgba[4] = {0, 0, 0, 0};
};

// Whether a CPU-type Vulkan device with signed-zero/Inf/NaN preservation exists; why not when it does not.
bool vulkanAvailable(std::string* why = nullptr);
// Runs the module of a blob. The uniform layout the harness derives (std140 by lanes) must equal the
// module's member offsets and the sub-header size, or the draw reports the difference as its error.
VulkanPixel drawSpirvPixel(const SpirvModuleView& module, const VulkanDraw& draw);

}  // namespace talvex::testing
