// The fixed parts of a one-pixel draw that the Vulkan harnesses share: the render pass of a cleared
// R32G32B32A32_SFLOAT target left ready for the readback copy, and a pipeline of one triangle over it.
#pragma once

#include <vulkan/vulkan.h>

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

}  // namespace talvex::testing
