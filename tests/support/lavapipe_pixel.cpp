#include "support/lavapipe_pixel.h"

#include <sys/wait.h>
#include <unistd.h>
#include <vulkan/vulkan.h>

#include <cstring>
#include <mutex>

#include "support/dxbc_consumers.h"
#include "support/vulkan_pixel_pipeline.h"
#include "support/temp_files.h"

namespace talvex::testing {
namespace {

constexpr const char* kVertexShader = R"(#version 450
layout(location = 0) out vec2 coord;
layout(push_constant) uniform Coordinate { vec2 c; } pc;
void main() {
  vec2 corners[3] = vec2[](vec2(-1.0, -1.0), vec2(3.0, -1.0), vec2(-1.0, 3.0));
  gl_Position = vec4(corners[gl_VertexIndex], 0.0, 1.0);
  coord = pc.c;
}
)";

// The vertex shader, compiled once per process.
const std::vector<std::uint8_t>& vertexSpirv(std::string& error) {
  static std::vector<std::uint8_t> spirv;
  static std::string failure;
  static std::once_flag once;
  std::call_once(once, [] {
    fixture::TempDir dir;
    const std::string source = dir.write("pixel.vert", std::vector<std::uint8_t>(kVertexShader, kVertexShader + std::strlen(kVertexShader)));
    const std::string out = dir.join("pixel.spv");
    const ToolRun run = runProgram("glslangValidator -V -o " + out + " " + source);
    if (run.exitCode != 0) {
      failure = "glslangValidator: " + run.output;
      return;
    }
    spirv = readBinaryFile(out);
  });
  error = failure;
  return spirv;
}

// The descriptor binding of the first Uniform-class variable, or -1.
int uniformBinding(const std::vector<std::uint8_t>& spirv) {
  if (spirv.size() < 20 || spirv.size() % 4) return -1;
  std::vector<std::uint32_t> w(spirv.size() / 4);
  std::memcpy(w.data(), spirv.data(), spirv.size());
  std::vector<int> binding;
  int found = -1;
  for (std::size_t i = 5; i < w.size();) {
    const std::uint32_t count = w[i] >> 16, op = w[i] & 0xFFFF;
    if (count == 0 || i + count > w.size()) return -1;
    if (op == 71 && count >= 4 && w[i + 2] == 33) {  // OpDecorate id Binding n
      if (binding.size() <= w[i + 1]) binding.resize(w[i + 1] + 1, -1);
      binding[w[i + 1]] = static_cast<int>(w[i + 3]);
    }
    if (op == 59 && count >= 4 && w[i + 3] == 2 && found < 0) {  // OpVariable type id Uniform
      const std::uint32_t id = w[i + 2];
      found = id < binding.size() ? binding[id] : -1;
    }
    i += count;
  }
  return found;
}

std::uint32_t memoryType(VkPhysicalDevice gpu, std::uint32_t bits, VkMemoryPropertyFlags want) {
  VkPhysicalDeviceMemoryProperties p;
  vkGetPhysicalDeviceMemoryProperties(gpu, &p);
  for (std::uint32_t i = 0; i < p.memoryTypeCount; ++i) {
    if ((bits >> i & 1) && (p.memoryTypes[i].propertyFlags & want) == want) return i;
  }
  return 0;
}

// Everything one draw creates, destroyed in reverse.
struct Vulkan {
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice gpu = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  std::uint32_t family = 0;
  VkImage image = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  VkBuffer readback = VK_NULL_HANDLE, uniforms = VK_NULL_HANDLE;
  VkDeviceMemory imageMemory = VK_NULL_HANDLE, readbackMemory = VK_NULL_HANDLE, uniformMemory = VK_NULL_HANDLE;
  VkRenderPass pass = VK_NULL_HANDLE;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  VkShaderModule vertex = VK_NULL_HANDLE, fragment = VK_NULL_HANDLE;
  VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkCommandPool commands = VK_NULL_HANDLE;

  ~Vulkan() {
    if (device) {
      vkDeviceWaitIdle(device);
      vkDestroyCommandPool(device, commands, nullptr);
      vkDestroyPipeline(device, pipeline, nullptr);
      vkDestroyPipelineLayout(device, layout, nullptr);
      vkDestroyDescriptorPool(device, pool, nullptr);
      vkDestroyDescriptorSetLayout(device, setLayout, nullptr);
      vkDestroyShaderModule(device, vertex, nullptr);
      vkDestroyShaderModule(device, fragment, nullptr);
      vkDestroyFramebuffer(device, framebuffer, nullptr);
      vkDestroyRenderPass(device, pass, nullptr);
      vkDestroyImageView(device, view, nullptr);
      vkDestroyImage(device, image, nullptr);
      vkDestroyBuffer(device, readback, nullptr);
      vkDestroyBuffer(device, uniforms, nullptr);
      vkFreeMemory(device, imageMemory, nullptr);
      vkFreeMemory(device, readbackMemory, nullptr);
      vkFreeMemory(device, uniformMemory, nullptr);
      vkDestroyDevice(device, nullptr);
    }
    if (instance) vkDestroyInstance(instance, nullptr);
  }

  VkDeviceMemory bind(VkBuffer buffer, VkMemoryPropertyFlags want) {
    VkMemoryRequirements r;
    vkGetBufferMemoryRequirements(device, buffer, &r);
    VkMemoryAllocateInfo a{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, r.size, memoryType(gpu, r.memoryTypeBits, want)};
    VkDeviceMemory m = VK_NULL_HANDLE;
    if (vkAllocateMemory(device, &a, nullptr, &m) == VK_SUCCESS) vkBindBufferMemory(device, buffer, m, 0);
    return m;
  }

  VkBuffer buffer(VkDeviceSize size, VkBufferUsageFlags usage) {
    VkBufferCreateInfo b{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    b.size = size;
    b.usage = usage;
    VkBuffer out = VK_NULL_HANDLE;
    vkCreateBuffer(device, &b, nullptr, &out);
    return out;
  }

  VkShaderModule module(const std::vector<std::uint8_t>& spirv) {
    std::vector<std::uint32_t> words(spirv.size() / 4);
    std::memcpy(words.data(), spirv.data(), words.size() * 4);
    VkShaderModuleCreateInfo s{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, words.size() * 4, words.data()};
    VkShaderModule out = VK_NULL_HANDLE;
    vkCreateShaderModule(device, &s, nullptr, &out);
    return out;
  }
};

bool openDevice(Vulkan& vk, std::string& error) {
  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.apiVersion = VK_API_VERSION_1_1;
  VkInstanceCreateInfo ci{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  ci.pApplicationInfo = &app;
  if (vkCreateInstance(&ci, nullptr, &vk.instance) != VK_SUCCESS) {
    error = "no Vulkan instance";
    return false;
  }
  std::uint32_t n = 0;
  vkEnumeratePhysicalDevices(vk.instance, &n, nullptr);
  std::vector<VkPhysicalDevice> gpus(n);
  vkEnumeratePhysicalDevices(vk.instance, &n, gpus.data());
  for (VkPhysicalDevice g : gpus) {
    VkPhysicalDeviceProperties p;
    vkGetPhysicalDeviceProperties(g, &p);
    if (p.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) vk.gpu = g;
  }
  if (!vk.gpu) {
    error = "no CPU Vulkan device";
    return false;
  }
  std::uint32_t families = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(vk.gpu, &families, nullptr);
  std::vector<VkQueueFamilyProperties> fp(families);
  vkGetPhysicalDeviceQueueFamilyProperties(vk.gpu, &families, fp.data());
  for (std::uint32_t i = 0; i < families; ++i) {
    if (fp[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
      vk.family = i;
      break;
    }
  }
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo q{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, vk.family, 1, &priority};
  VkDeviceCreateInfo d{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  d.queueCreateInfoCount = 1;
  d.pQueueCreateInfos = &q;
  if (vkCreateDevice(vk.gpu, &d, nullptr, &vk.device) != VK_SUCCESS) {
    error = "no Vulkan device";
    return false;
  }
  vkGetDeviceQueue(vk.device, vk.family, 0, &vk.queue);
  return true;
}

PixelResult drawInThisProcess(const std::vector<std::uint8_t>& vertexCode, const std::vector<std::uint8_t>& fragmentSpirv,
                              float u, float v, const std::vector<std::array<std::uint32_t, 4>>& uniformRegisters) {
  PixelResult result;
  Vulkan vk;
  if (!openDevice(vk, result.error)) return result;
  VkDevice dev = vk.device;
  constexpr VkFormat kFormat = kPixelTargetFormat;

  VkImageCreateInfo ic{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ic.imageType = VK_IMAGE_TYPE_2D;
  ic.format = kFormat;
  ic.extent = {1, 1, 1};
  ic.mipLevels = ic.arrayLayers = 1;
  ic.samples = VK_SAMPLE_COUNT_1_BIT;
  ic.tiling = VK_IMAGE_TILING_OPTIMAL;
  ic.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  vkCreateImage(dev, &ic, nullptr, &vk.image);
  VkMemoryRequirements ir;
  vkGetImageMemoryRequirements(dev, vk.image, &ir);
  VkMemoryAllocateInfo ia{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, ir.size,
                          memoryType(vk.gpu, ir.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)};
  vkAllocateMemory(dev, &ia, nullptr, &vk.imageMemory);
  vkBindImageMemory(dev, vk.image, vk.imageMemory, 0);
  VkImageViewCreateInfo vc{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  vc.image = vk.image;
  vc.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vc.format = kFormat;
  vc.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCreateImageView(dev, &vc, nullptr, &vk.view);

  const VkMemoryPropertyFlags host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  vk.readback = vk.buffer(16, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
  vk.readbackMemory = vk.bind(vk.readback, host);

  vk.pass = createPixelRenderPass(dev);
  VkFramebufferCreateInfo fb{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
  fb.renderPass = vk.pass;
  fb.attachmentCount = 1;
  fb.pAttachments = &vk.view;
  fb.width = fb.height = fb.layers = 1;
  vkCreateFramebuffer(dev, &fb, nullptr, &vk.framebuffer);

  // The uniform buffer, when the shader has one.
  const int binding = uniformBinding(fragmentSpirv);
  VkDescriptorSet set = VK_NULL_HANDLE;
  VkDescriptorSetLayoutBinding lb{static_cast<std::uint32_t>(binding < 0 ? 0 : binding),
                                  VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
  VkDescriptorSetLayoutCreateInfo sl{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  sl.bindingCount = binding < 0 ? 0 : 1;
  sl.pBindings = &lb;
  vkCreateDescriptorSetLayout(dev, &sl, nullptr, &vk.setLayout);
  if (binding >= 0) {
    const VkDeviceSize size = 16 * (uniformRegisters.empty() ? 1 : uniformRegisters.size());
    vk.uniforms = vk.buffer(size, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
    vk.uniformMemory = vk.bind(vk.uniforms, host);
    void* p = nullptr;
    vkMapMemory(dev, vk.uniformMemory, 0, size, 0, &p);
    std::memset(p, 0, size);
    if (!uniformRegisters.empty()) std::memcpy(p, uniformRegisters.data(), 16 * uniformRegisters.size());
    vkUnmapMemory(dev, vk.uniformMemory);
    VkDescriptorPoolSize ps{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1};
    VkDescriptorPoolCreateInfo dp{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr, 0, 1, 1, &ps};
    vkCreateDescriptorPool(dev, &dp, nullptr, &vk.pool);
    VkDescriptorSetAllocateInfo da{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr, vk.pool, 1, &vk.setLayout};
    vkAllocateDescriptorSets(dev, &da, &set);
    VkDescriptorBufferInfo bi{vk.uniforms, 0, size};
    VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstSet = set;
    w.dstBinding = lb.binding;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    w.pBufferInfo = &bi;
    vkUpdateDescriptorSets(dev, 1, &w, 0, nullptr);
  }
  VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT, 0, 8};
  VkPipelineLayoutCreateInfo pl{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  pl.setLayoutCount = 1;
  pl.pSetLayouts = &vk.setLayout;
  pl.pushConstantRangeCount = 1;
  pl.pPushConstantRanges = &push;
  vkCreatePipelineLayout(dev, &pl, nullptr, &vk.layout);

  vk.vertex = vk.module(vertexCode);
  vk.fragment = vk.module(fragmentSpirv);
  if (!vk.vertex || !vk.fragment) {
    result.error = "shader module refused";
    return result;
  }
  vk.pipeline = createPixelPipeline(dev, vk.layout, vk.pass, vk.vertex, vk.fragment);
  if (!vk.pipeline) {
    result.error = "pipeline refused";
    return result;
  }

  VkCommandPoolCreateInfo cp{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, vk.family};
  vkCreateCommandPool(dev, &cp, nullptr, &vk.commands);
  VkCommandBufferAllocateInfo ca{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, vk.commands,
                                 VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  vkAllocateCommandBuffers(dev, &ca, &cmd);
  VkCommandBufferBeginInfo bb{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  vkBeginCommandBuffer(cmd, &bb);
  // Unwritten lanes keep a pattern no shader here computes.
  VkClearValue clear{};
  for (float& c : clear.color.float32) c = -12345.0f;
  VkRenderPassBeginInfo rb{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, vk.pass, vk.framebuffer, {{0, 0}, {1, 1}}, 1, &clear};
  vkCmdBeginRenderPass(cmd, &rb, VK_SUBPASS_CONTENTS_INLINE);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, vk.pipeline);
  if (set) vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, vk.layout, 0, 1, &set, 0, nullptr);
  const float coordinate[2] = {u, v};
  vkCmdPushConstants(cmd, vk.layout, VK_SHADER_STAGE_VERTEX_BIT, 0, 8, coordinate);
  vkCmdDraw(cmd, 3, 1, 0, 0);
  vkCmdEndRenderPass(cmd);
  VkBufferImageCopy copy{};
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageExtent = {1, 1, 1};
  vkCmdCopyImageToBuffer(cmd, vk.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, vk.readback, 1, &copy);
  vkEndCommandBuffer(cmd);
  VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  si.commandBufferCount = 1;
  si.pCommandBuffers = &cmd;
  if (vkQueueSubmit(vk.queue, 1, &si, VK_NULL_HANDLE) != VK_SUCCESS || vkQueueWaitIdle(vk.queue) != VK_SUCCESS) {
    result.error = "submit failed";
    return result;
  }
  void* p = nullptr;
  vkMapMemory(dev, vk.readbackMemory, 0, 16, 0, &p);
  std::memcpy(result.bits.data(), p, 16);
  vkUnmapMemory(dev, vk.readbackMemory);
  return result;
}

}  // namespace

// The draw runs in a child process: the driver keeps allocations of its own to the end of the process,
// which the leak checker of the sanitized build would report, and a driver fault stays in the child.
PixelResult drawPixelOnLavapipe(const std::vector<std::uint8_t>& fragmentSpirv, float u, float v,
                                const std::vector<std::array<std::uint32_t, 4>>& uniformRegisters) {
  PixelResult result;
  const std::vector<std::uint8_t>& vertexCode = vertexSpirv(result.error);
  if (!result.error.empty()) return result;
  int fds[2];
  if (pipe(fds) != 0) {
    result.error = "pipe failed";
    return result;
  }
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    const PixelResult r = drawInThisProcess(vertexCode, fragmentSpirv, u, v, uniformRegisters);
    const std::uint32_t n = static_cast<std::uint32_t>(r.error.size());
    bool ok = write(fds[1], r.bits.data(), 16) == 16 && write(fds[1], &n, 4) == 4;
    if (n) ok = ok && write(fds[1], r.error.data(), n) == static_cast<ssize_t>(n);
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  if (child < 0) {
    close(fds[0]);
    result.error = "fork failed";
    return result;
  }
  std::string bytes;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fds[0], buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(got));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || bytes.size() < 20) {
    result.error = "the drawing process failed";
    return result;
  }
  std::memcpy(result.bits.data(), bytes.data(), 16);
  result.error = bytes.substr(20);
  return result;
}

}  // namespace talvex::testing
