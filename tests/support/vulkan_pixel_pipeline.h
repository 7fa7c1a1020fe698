// The fixed parts of a one-pixel draw that the Vulkan harnesses share: the render pass of a cleared
// R32G32B32A32_SFLOAT target left ready for the readback copy, a pipeline of one triangle over it, and the
// upload of a texture from its staging buffer.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

namespace talvex::testing {

// A Vulkan structure with its type set and everything else zero.
template <class T>
T vkStructure(VkStructureType type) {
  T t{};
  t.sType = type;
  return t;
}

inline constexpr VkFormat kPixelTargetFormat = VK_FORMAT_R32G32B32A32_SFLOAT;

// VK_NULL_HANDLE when the device refuses.
VkRenderPass createPixelRenderPass(VkDevice device);
VkPipeline createPixelPipeline(VkDevice device, VkPipelineLayout layout, VkRenderPass pass, VkShaderModule vertex,
                               VkShaderModule fragment);
// Records the copy of a whole width x height image from staging, leaving it ready for fragment shaders.
void recordTextureUpload(VkCommandBuffer cmd, VkBuffer staging, VkImage image, std::uint32_t width, std::uint32_t height);

}  // namespace talvex::testing
