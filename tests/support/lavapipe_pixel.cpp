/*
 * Draws one pixel with a given SPIR-V fragment shader on a CPU Vulkan device and returns the 16
 * bytes of the colour target. drawPixelOnLavapipe compiles the vertex shader in the parent, then
 * forks; the child runs drawInThisProcess and sends bits and error text back through a pipe.
 * Inside the child, resourceBindings finds what the shader binds, runAsWritten adds strict float
 * rules to the module, and a Vulkan object owns the handles so that an early return releases them.
 * Failures travel as text in PixelResult::error, which is empty after a successful draw.
 */
#include "support/lavapipe_pixel.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vulkan/vulkan.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include "support/dxbc_consumers.h"
#include "support/vulkan_pixel_pipeline.h"
#include "support/temp_files.h"

namespace talvex::testing {
namespace {

// Limit in milliseconds for one wait on the pipe, restarted after each successful read. The child
// writes nothing until its draw is over, so the first wait covers the whole draw.
constexpr int kDrawTimeoutMs = 20000;

// Three vertices at (-1,-1), (3,-1) and (-1,3) form one triangle that covers the whole viewport,
// so no vertex buffer is needed. The three vertices output the same pushed coordinate, so
// interpolation hands the fragment shader that value wherever the pixel centre lies.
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
  // The outcome is kept for the life of the process, a failure included: later calls report the
  // same text without running the compiler again. The temporary directory is local to this lambda,
  // so the compiled file is read before it ends.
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

// The descriptor bindings of the fragment shader's resources, from its decorations.
struct ResourceBindings {
  int uniform = -1;                     // the first Uniform-class variable
  std::vector<std::uint32_t> samplers;  // in binding order: s0, s1, ...
  std::vector<std::uint32_t> textures;  // t0, t1, ...
  bool ok = true;
};

// Walks the SPIR-V instruction stream once, collecting bindings, types and variables by id, and
// sorts out samplers from textures afterwards. Sorting by binding number gives the register order:
// textures bound at 5 and 3 come out as {3, 5}, so t0 is binding 3. `ok` turns false when the byte
// count or an instruction length does not fit.
ResourceBindings resourceBindings(const std::vector<std::uint8_t>& spirv) {
  ResourceBindings out;
  if (spirv.size() < 20 || spirv.size() % 4) {
    out.ok = false;
    return out;
  }
  std::vector<std::uint32_t> w(spirv.size() / 4);
  std::memcpy(w.data(), spirv.data(), spirv.size());
  std::map<std::uint32_t, std::uint32_t> binding, opcodeOf, pointee;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> variables;  // id, pointer type, of the two classes
  // The module header takes five words, which is also why fewer than 20 bytes are refused. The
  // high half of an instruction's first word is its length in words, the low half its opcode; a
  // length of 0 would keep the loop in place, so it ends the parse.
  for (std::size_t i = 5; i < w.size();) {
    const std::uint32_t count = w[i] >> 16, op = w[i] & 0xFFFF;
    if (count == 0 || i + count > w.size()) {
      out.ok = false;
      return out;
    }
    if (op == 71 && count >= 4 && w[i + 2] == 33) binding[w[i + 1]] = w[i + 3];  // OpDecorate id Binding n
    if ((op == 25 || op == 26) && count >= 2) opcodeOf[w[i + 1]] = op;           // OpTypeImage, OpTypeSampler
    if (op == 32 && count >= 4) pointee[w[i + 1]] = w[i + 3];                    // OpTypePointer
    // A module's decorations precede its variables, so the binding is already known here. A
    // uniform variable without one leaves -1, and a later Uniform variable may still fill the
    // slot.
    if (op == 59 && count >= 4 && w[i + 3] == 2 && out.uniform < 0) {            // OpVariable Uniform
      out.uniform = binding.count(w[i + 2]) ? static_cast<int>(binding[w[i + 2]]) : -1;
    }
    if (op == 59 && count >= 4 && w[i + 3] == 0) variables.emplace_back(w[i + 2], w[i + 1]);  // UniformConstant
    i += count;
  }
  // Goes from variable to pointer type to pointed-to type. A variable whose type is neither a
  // plain image nor a plain sampler, such as an array of them, matches neither opcode and is left
  // out of both lists.
  for (const auto& [id, pointer] : variables) {
    if (!binding.count(id)) continue;
    const std::uint32_t op = opcodeOf[pointee[pointer]];
    if (op == 26) out.samplers.push_back(binding[id]);
    if (op == 25) out.textures.push_back(binding[id]);
  }
  std::sort(out.samplers.begin(), out.samplers.end());
  std::sort(out.textures.begin(), out.textures.end());
  return out;
}

// Bit i of `bits` says whether the resource accepts memory type i, and the type must also have the
// wanted properties in full. With bits 0b110 the search passes over type 0 and takes the first of
// types 1 and 2 that has them.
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
  // The textures, their staging buffers and the samplers.
  std::vector<VkImage> textures;
  std::vector<VkImageView> textureViews;
  std::vector<VkBuffer> staging;
  std::vector<VkDeviceMemory> textureMemory;
  std::vector<VkSampler> samplers;

  // Starts with a wait, because objects in use by submitted work must not be destroyed. Vulkan
  // ignores null handles in its destroy and free calls, so a draw abandoned halfway needs no
  // special path. Command buffers go with their pool and descriptor sets with theirs; the device
  // goes after its objects and the instance last.
  ~Vulkan() {
    if (device) {
      vkDeviceWaitIdle(device);
      for (VkSampler x : samplers) vkDestroySampler(device, x, nullptr);
      for (VkImageView x : textureViews) vkDestroyImageView(device, x, nullptr);
      for (VkImage x : textures) vkDestroyImage(device, x, nullptr);
      for (VkBuffer x : staging) vkDestroyBuffer(device, x, nullptr);
      for (VkDeviceMemory x : textureMemory) vkFreeMemory(device, x, nullptr);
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

  // Allocates memory of the size the buffer requires, which may exceed the size it was created
  // with, and attaches it at offset 0. The caller stores the returned handle in this object so the
  // destructor frees it; a null result means the allocation failed.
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

  // The bytes are copied into a word vector because Vulkan takes the code as 32-bit words, and a
  // byte vector promises no such alignment through its type. codeSize stays in bytes.
  VkShaderModule module(const std::vector<std::uint8_t>& spirv) {
    std::vector<std::uint32_t> words(spirv.size() / 4);
    std::memcpy(words.data(), spirv.data(), words.size() * 4);
    VkShaderModuleCreateInfo s{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, words.size() * 4, words.data()};
    VkShaderModule out = VK_NULL_HANDLE;
    vkCreateShaderModule(device, &s, nullptr, &out);
    return out;
  }
};

// Fills instance, gpu, family, device and queue, in that order, as each step needs the ones before
// it. On failure it sets `error` and returns false, leaving what was already created to the
// destructor of vk.
bool openDevice(Vulkan& vk, std::string& error) {
  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  // Version 1.1 makes vkGetPhysicalDeviceProperties2 a core function, which the float-controls
  // query below relies on.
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
    // Keeps the last CPU device in the list, so a hardware GPU on the same machine is passed over
    // and results do not depend on it.
    if (p.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) vk.gpu = g;
  }
  if (!vk.gpu) {
    error = "no CPU Vulkan device";
    return false;
  }
  VkPhysicalDeviceFloatControlsProperties floats{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FLOAT_CONTROLS_PROPERTIES};
  VkPhysicalDeviceProperties2 properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &floats};
  vkGetPhysicalDeviceProperties2(vk.gpu, &properties);
  // runAsWritten declares this behaviour in the fragment module, and a module may do that only
  // where the device supports it. Without it the draw is refused instead of returning bits with
  // altered zeros or NaNs.
  if (!floats.shaderSignedZeroInfNanPreserveFloat32) {
    error = "the device does not preserve signed zero, Inf and NaN";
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
  const char* const extensions[] = {"VK_KHR_shader_float_controls"};
  d.enabledExtensionCount = 1;
  d.ppEnabledExtensionNames = extensions;
  if (vkCreateDevice(vk.gpu, &d, nullptr, &vk.device) != VK_SUCCESS) {
    error = "no Vulkan device";
    return false;
  }
  vkGetDeviceQueue(vk.device, vk.family, 0, &vk.queue);
  return true;
}

// Texture t# from its staging copy, recorded into cmd; false when the device refuses it.
bool uploadTexture(Vulkan& vk, VkCommandBuffer cmd, const LavapipeTexture& t) {
  const VkFormat format = t.grey ? VK_FORMAT_R32_SFLOAT : VK_FORMAT_R32G32B32A32_SFLOAT;
  VkImageCreateInfo ic{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ic.imageType = VK_IMAGE_TYPE_2D;
  ic.format = format;
  ic.extent = {t.width, t.height, 1};
  ic.mipLevels = ic.arrayLayers = 1;
  ic.samples = VK_SAMPLE_COUNT_1_BIT;
  ic.tiling = VK_IMAGE_TILING_OPTIMAL;
  ic.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  VkImage image = VK_NULL_HANDLE;
  if (vkCreateImage(vk.device, &ic, nullptr, &image) != VK_SUCCESS) return false;
  // New handles are stored in vk as soon as they exist, so a refusal further down still releases
  // them. The staging buffer and its memory also have to live until the submitted copy has run,
  // long after this function returns.
  vk.textures.push_back(image);
  VkMemoryRequirements r;
  vkGetImageMemoryRequirements(vk.device, image, &r);
  VkMemoryAllocateInfo a{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, r.size,
                         memoryType(vk.gpu, r.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)};
  VkDeviceMemory memory = VK_NULL_HANDLE;
  if (vkAllocateMemory(vk.device, &a, nullptr, &memory) != VK_SUCCESS) return false;
  vk.textureMemory.push_back(memory);
  vkBindImageMemory(vk.device, image, memory, 0);

  std::vector<float> texels = t.texels;
  // Fits the data to the image: missing texels become 0 and surplus floats are dropped, which
  // keeps the copy below within both buffers. A 2 by 2 colour texture needs 16 floats, or 64
  // bytes; the same size in grey needs 4 floats, or 16 bytes.
  texels.resize(std::size_t{t.width} * t.height * (t.grey ? 1 : 4), 0.0f);
  const VkDeviceSize size = 4 * texels.size();
  VkBuffer staging = vk.buffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
  if (!staging) return false;
  vk.staging.push_back(staging);
  // Host-coherent memory makes the mapped write visible to the device without an explicit flush.
  VkDeviceMemory stagingMemory = vk.bind(staging, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  if (!stagingMemory) return false;
  vk.textureMemory.push_back(stagingMemory);
  void* p = nullptr;
  vkMapMemory(vk.device, stagingMemory, 0, size, 0, &p);
  std::memcpy(p, texels.data(), size);
  vkUnmapMemory(vk.device, stagingMemory);

  // Recorded while no render pass is open, since Vulkan does not allow a buffer-to-image copy
  // inside one. The image has to end up in the shader-read layout that the descriptor names later.
  recordTextureUpload(cmd, staging, image, t.width, t.height);
  VkImageViewCreateInfo vc{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  vc.image = image;
  vc.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vc.format = format;
  vc.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  VkImageView view = VK_NULL_HANDLE;
  if (vkCreateImageView(vk.device, &vc, nullptr, &view) != VK_SUCCESS) return false;
  vk.textureViews.push_back(view);
  return true;
}

// Sampler mode m: linear filtering when bit 0 is set, clamp-to-edge addressing when bit 1 is, else repeat.
VkSampler createSampler(Vulkan& vk, std::uint32_t mode) {
  // Mode 0 is nearest with repeat, 1 linear with repeat, 2 nearest with clamp, 3 linear with
  // clamp. A null return means the device refused the sampler; one that was created belongs to vk.
  VkSamplerCreateInfo sc{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  sc.magFilter = sc.minFilter = (mode & 1) ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  sc.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  sc.addressModeU = sc.addressModeV = sc.addressModeW =
      (mode & 2) ? VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE : VK_SAMPLER_ADDRESS_MODE_REPEAT;
  VkSampler sampler = VK_NULL_HANDLE;
  if (vkCreateSampler(vk.device, &sc, nullptr, &sampler) == VK_SUCCESS) vk.samplers.push_back(sampler);
  return sampler;
}

// A Shader Model 4 shader without the refactoring-allowed flag is run as written, with IEEE results: NaN,
// infinities and the sign of zero, and no fused operations. vkd3d-compiler says neither in the SPIR-V it
// writes, and lavapipe then folds x * 0 to 0 for a NaN x and drops signs of zero; the fragment shader is
// given the float-controls mode and a NoContraction decoration on every float arithmetic result.
constexpr std::uint32_t kOpExtension = 10, kOpEntryPoint = 15, kOpExecutionMode = 16, kOpCapability = 17;
constexpr std::uint32_t kOpDecorate = 71, kCapabilityPreserve = 4466, kModePreserve = 4461, kNoContraction = 42;
// OpFNegate, OpFAdd, OpFSub, OpFMul, OpFDiv, OpFRem, OpFMod, OpVectorTimesScalar, OpDot.
constexpr std::uint32_t kFloatArithmetic[] = {127, 129, 131, 133, 136, 140, 141, 142, 148};

// The module's sections before its types: capabilities to names, then the decorations (71-75).
bool declaresBeforeCode(std::uint32_t op) { return op < 19 || (op >= 71 && op <= 75); }

// Scans the module for three insertion points and the ids of its float arithmetic results, then
// rebuilds it with the additions between the copied pieces. SPIR-V fixes the order of a module's
// sections, so each addition has to land in its own. The header is copied unchanged: no new ids
// are introduced, so its id bound still holds. A module that is too short, malformed or already
// declares the capability comes back as it was.
std::vector<std::uint8_t> runAsWritten(const std::vector<std::uint8_t>& spirv) {
  std::vector<std::uint32_t> in(spirv.size() / 4);
  std::memcpy(in.data(), spirv.data(), in.size() * 4);
  if (in.size() < 5) return spirv;
  // Word offsets into `in`: the end of the last capability, the end of the last entry point or
  // execution mode, and the start of the first instruction that belongs to neither the preamble
  // nor the decorations. Zero in the last two means not found.
  std::size_t afterCapabilities = 5, afterModes = 0, beforeTypes = 0;
  std::uint32_t entry = 0;
  std::vector<std::uint32_t> exact;
  for (std::size_t at = 5; at < in.size();) {
    const std::uint32_t op = in[at] & 0xFFFF, count = in[at] >> 16;
    if (count == 0 || count > in.size() - at) return spirv;
    if (op == kOpCapability) {
      if (count == 2 && in[at + 1] == kCapabilityPreserve) return spirv;
      afterCapabilities = at + count;
    }
    if (op == kOpEntryPoint && count >= 3) entry = in[at + 2];
    if (op == kOpEntryPoint || op == kOpExecutionMode) afterModes = at + count;
    if (beforeTypes == 0 && !declaresBeforeCode(op)) beforeTypes = at;
    // Word 1 of these instructions is the result type and word 2 the result id, which is what a
    // decoration names.
    if (count >= 3 && std::find(std::begin(kFloatArithmetic), std::end(kFloatArithmetic), op) != std::end(kFloatArithmetic))
      exact.push_back(in[at + 2]);
    at += count;
  }
  // Without an entry point there is nothing to attach the mode to. A beforeTypes still at 0 is
  // also below afterModes, so a module without types or code leaves here too.
  if (afterModes == 0 || beforeTypes < afterModes) return spirv;
  const char name[] = "SPV_KHR_float_controls";
  // One word for opcode and length, then the name with its terminating zero, padded to whole
  // words. The name takes 23 bytes, so (23 + 3) / 4 = 6 words plus 1 makes 7.
  std::vector<std::uint32_t> extension((sizeof name + 3) / 4 + 1, 0);
  extension[0] = static_cast<std::uint32_t>(extension.size()) << 16 | kOpExtension;
  std::memcpy(extension.data() + 1, name, sizeof name);
  auto from = [&](std::size_t a, std::size_t b) {
    return std::pair{in.begin() + static_cast<std::ptrdiff_t>(a), in.begin() + static_cast<std::ptrdiff_t>(b)};
  };
  std::vector<std::uint32_t> out(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(afterCapabilities));
  // Output order: header and capabilities, the new capability, the extension, the old text up to
  // the execution modes, the new mode for 32-bit floats, names and decorations, the new
  // decorations, then the rest. The additions come to 2 + 7 + 4 words plus 3 per arithmetic
  // result, so three results add 22 words, or 88 bytes.
  out.insert(out.end(), {2u << 16 | kOpCapability, kCapabilityPreserve});
  out.insert(out.end(), extension.begin(), extension.end());
  auto [a, b] = from(afterCapabilities, afterModes);
  out.insert(out.end(), a, b);
  out.insert(out.end(), {4u << 16 | kOpExecutionMode, entry, kModePreserve, 32u});
  std::tie(a, b) = from(afterModes, beforeTypes);
  out.insert(out.end(), a, b);
  for (std::uint32_t id : exact) out.insert(out.end(), {3u << 16 | kOpDecorate, id, kNoContraction});
  std::tie(a, b) = from(beforeTypes, in.size());
  out.insert(out.end(), a, b);
  std::vector<std::uint8_t> bytes(out.size() * 4);
  std::memcpy(bytes.data(), out.data(), bytes.size());
  return bytes;
}

// Runs the whole draw from device to readback, with one command buffer that holds texture uploads,
// render pass and copy in that order. `vk` is declared before the work starts and releases its
// handles on whichever return is taken, after the bits have been copied into result.
PixelResult drawInThisProcess(const std::vector<std::uint8_t>& vertexCode, const std::vector<std::uint8_t>& fragmentSpirv,
                              const LavapipeDraw& draw) {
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
  // One pixel of four 32-bit lanes takes 16 bytes. Coherent memory lets the host read it after the
  // queue is idle without invalidating the mapping.
  vk.readback = vk.buffer(16, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
  vk.readbackMemory = vk.bind(vk.readback, host);

  vk.pass = createPixelRenderPass(dev);
  VkFramebufferCreateInfo fb{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
  fb.renderPass = vk.pass;
  fb.attachmentCount = 1;
  fb.pAttachments = &vk.view;
  fb.width = fb.height = fb.layers = 1;
  vkCreateFramebuffer(dev, &fb, nullptr, &vk.framebuffer);

  VkCommandPoolCreateInfo cp{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, vk.family};
  vkCreateCommandPool(dev, &cp, nullptr, &vk.commands);
  VkCommandBufferAllocateInfo ca{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, vk.commands,
                                 VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  vkAllocateCommandBuffers(dev, &ca, &cmd);
  VkCommandBufferBeginInfo bb{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  // Recording opens this early because uploadTexture adds its copies to cmd while the descriptors
  // are being collected.
  vkBeginCommandBuffer(cmd, &bb);

  // The shader's resources, each filled as the draw says.
  const ResourceBindings bindings = resourceBindings(fragmentSpirv);
  if (!bindings.ok) {
    result.error = "unreadable SPIR-V";
    return result;
  }
  // The loops below pair the k-th binding with the k-th mode or texture of the draw, so equal
  // counts keep those lookups in range.
  if (bindings.samplers.size() != draw.samplerModes.size() || bindings.textures.size() != draw.textures.size()) {
    result.error = "the shader has " + std::to_string(bindings.samplers.size()) + " samplers and " +
                   std::to_string(bindings.textures.size()) + " textures, the draw " +
                   std::to_string(draw.samplerModes.size()) + " and " + std::to_string(draw.textures.size());
    return result;
  }
  std::vector<VkDescriptorSetLayoutBinding> layoutBindings;
  std::vector<VkDescriptorImageInfo> imageInfos;
  // The descriptor writes keep pointers into this vector. Reserving the final size up front means
  // push_back does not reallocate and leave those pointers dangling.
  imageInfos.reserve(bindings.samplers.size() + bindings.textures.size());
  std::vector<VkWriteDescriptorSet> writes;
  // Adds the layout entry and the matching write together, so the two lists cannot disagree on
  // binding or type. The returned reference lasts until the next call, as writes may grow; the
  // callers fill in their pointer at once.
  auto addWrite = [&](std::uint32_t binding, VkDescriptorType type) -> VkWriteDescriptorSet& {
    layoutBindings.push_back({binding, type, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr});
    VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstBinding = binding;
    w.descriptorCount = 1;
    w.descriptorType = type;
    writes.push_back(w);
    return writes.back();
  };
  for (std::size_t k = 0; k < bindings.samplers.size(); ++k) {
    const VkSampler sampler = createSampler(vk, draw.samplerModes[k]);
    if (!sampler) {
      result.error = "sampler refused";
      return result;
    }
    imageInfos.push_back({sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED});
    addWrite(bindings.samplers[k], VK_DESCRIPTOR_TYPE_SAMPLER).pImageInfo = &imageInfos.back();
  }
  for (std::size_t k = 0; k < bindings.textures.size(); ++k) {
    if (!uploadTexture(vk, cmd, draw.textures[k])) {
      result.error = "texture refused";
      return result;
    }
    imageInfos.push_back({VK_NULL_HANDLE, vk.textureViews.back(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL});
    addWrite(bindings.textures[k], VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE).pImageInfo = &imageInfos.back();
  }
  // Declared outside the branch because its address is stored in a write that is used further
  // down.
  VkDescriptorBufferInfo bi{};
  if (bindings.uniform >= 0) {
    // A register is four 32-bit words, so three registers make 48 bytes. A buffer may not have
    // size 0, so a draw without registers still supplies one, which the memset leaves at zero.
    const VkDeviceSize size = 16 * (draw.registers.empty() ? 1 : draw.registers.size());
    vk.uniforms = vk.buffer(size, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
    vk.uniformMemory = vk.bind(vk.uniforms, host);
    void* p = nullptr;
    vkMapMemory(dev, vk.uniformMemory, 0, size, 0, &p);
    std::memset(p, 0, size);
    if (!draw.registers.empty()) std::memcpy(p, draw.registers.data(), 16 * draw.registers.size());
    vkUnmapMemory(dev, vk.uniformMemory);
    bi = {vk.uniforms, 0, size};
    addWrite(static_cast<std::uint32_t>(bindings.uniform), VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER).pBufferInfo = &bi;
  }
  // Created even when the shader binds nothing, since the pipeline layout refers to it in either
  // case. An empty layout then needs no pool or set, and `set` stays null.
  VkDescriptorSetLayoutCreateInfo sl{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  sl.bindingCount = static_cast<std::uint32_t>(layoutBindings.size());
  sl.pBindings = layoutBindings.data();
  vkCreateDescriptorSetLayout(dev, &sl, nullptr, &vk.setLayout);
  VkDescriptorSet set = VK_NULL_HANDLE;
  if (!writes.empty()) {
    // Room for a single set with one uniform buffer, four samplers and 128 sampled images; a
    // shader's resources have to fit within these numbers.
    const VkDescriptorPoolSize ps[3] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1},
                                        {VK_DESCRIPTOR_TYPE_SAMPLER, 4},
                                        {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 128}};
    VkDescriptorPoolCreateInfo dp{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr, 0, 1, 3, ps};
    vkCreateDescriptorPool(dev, &dp, nullptr, &vk.pool);
    VkDescriptorSetAllocateInfo da{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr, vk.pool, 1, &vk.setLayout};
    if (vkAllocateDescriptorSets(dev, &da, &set) != VK_SUCCESS) {
      result.error = "descriptor set refused";
      return result;
    }
    // The set can be allocated only once the layout is complete, so the destination is filled in
    // after the writes were collected.
    for (VkWriteDescriptorSet& w : writes) w.dstSet = set;
    vkUpdateDescriptorSets(dev, static_cast<std::uint32_t>(writes.size()), writes.data(), 0, nullptr);
  }
  // Eight bytes hold the vec2 that the vertex shader reads as its coordinate; the range must match
  // the block declared there.
  VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT, 0, 8};
  VkPipelineLayoutCreateInfo pl{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  pl.setLayoutCount = 1;
  pl.pSetLayouts = &vk.setLayout;
  pl.pushConstantRangeCount = 1;
  pl.pPushConstantRanges = &push;
  vkCreatePipelineLayout(dev, &pl, nullptr, &vk.layout);

  vk.vertex = vk.module(vertexCode);
  // Bindings were read from the module before this rewrite. They still apply, because the rewrite
  // adds instructions without changing ids or existing decorations.
  vk.fragment = vk.module(runAsWritten(fragmentSpirv));
  if (!vk.vertex || !vk.fragment) {
    result.error = "shader module refused";
    return result;
  }
  vk.pipeline = createPixelPipeline(dev, vk.layout, vk.pass, vk.vertex, vk.fragment);
  if (!vk.pipeline) {
    result.error = "pipeline refused";
    return result;
  }

  // Unwritten lanes keep a pattern no shader here computes.
  VkClearValue clear{};
  for (float& c : clear.color.float32) c = -12345.0f;
  VkRenderPassBeginInfo rb{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, vk.pass, vk.framebuffer, {{0, 0}, {1, 1}}, 1, &clear};
  vkCmdBeginRenderPass(cmd, &rb, VK_SUBPASS_CONTENTS_INLINE);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, vk.pipeline);
  if (set) vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, vk.layout, 0, 1, &set, 0, nullptr);
  const float coordinate[2] = {draw.u, draw.v};
  vkCmdPushConstants(cmd, vk.layout, VK_SHADER_STAGE_VERTEX_BIT, 0, 8, coordinate);
  vkCmdDraw(cmd, 3, 1, 0, 0);
  vkCmdEndRenderPass(cmd);
  VkBufferImageCopy copy{};
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageExtent = {1, 1, 1};
  // No barrier is recorded here, so the render pass itself has to leave the image in the
  // transfer-source layout named by this copy.
  vkCmdCopyImageToBuffer(cmd, vk.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, vk.readback, 1, &copy);
  vkEndCommandBuffer(cmd);
  VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  si.commandBufferCount = 1;
  si.pCommandBuffers = &cmd;
  // Waiting for the idle queue replaces a fence: once it returns, the copy has finished and the
  // readback memory may be read.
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
PixelResult drawPixelOnLavapipe(const std::vector<std::uint8_t>& fragmentSpirv, const LavapipeDraw& draw) {
  PixelResult result;
  // Done before the fork so that the cached result stays in the parent; compiled in the child, it
  // would be lost with it and built again for the next draw.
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
    const PixelResult r = drawInThisProcess(vertexCode, fragmentSpirv, draw);
    const std::uint32_t n = static_cast<std::uint32_t>(r.error.size());
    // Message layout: 16 bytes of pixel, a 4-byte text length, then the error text. A refused
    // pipeline sends 16 + 4 + 16 = 36 bytes, a successful draw just 20.
    bool ok = write(fds[1], r.bits.data(), 16) == 16 && write(fds[1], &n, 4) == 4;
    if (n) ok = ok && write(fds[1], r.error.data(), n) == static_cast<ssize_t>(n);
    // Leaves without running exit handlers or static destructors inherited from the parent, which
    // include the leak check at the end of a sanitized process.
    _exit(ok ? 0 : 1);
  }
  // The parent's copy of the write end must be closed, or read would not report end of file after
  // the child exits.
  close(fds[1]);
  if (child < 0) {
    close(fds[0]);
    result.error = "fork failed";
    return result;
  }
  // A shader whose loop never ends keeps the child drawing: it is stopped after a generous time.
  std::string bytes;
  char buffer[4096];
  bool timedOut = false;
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, kDrawTimeoutMs) <= 0) {
      timedOut = true;
      kill(child, SIGKILL);
      break;
    }
    const ssize_t got = read(fds[0], buffer, sizeof buffer);
    // Zero is end of file, meaning the child has closed its end by exiting. One read may return
    // part of the message, so the pieces are gathered until then.
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  close(fds[0]);
  int status = 0;
  // Reaps the child on both paths, the killed one included, so that no zombie remains in a long
  // test run.
  waitpid(child, &status, 0);
  if (timedOut) {
    result.error = "the draw did not end";
    return result;
  }
  // A driver crash shows up as a signal instead of a normal exit, and a broken write as status 1.
  // The size test guards the fixed 20-byte head that is unpacked next.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || bytes.size() < 20) {
    result.error = "the drawing process failed";
    return result;
  }
  std::memcpy(result.bits.data(), bytes.data(), 16);
  // Everything after the head is the error text, so a 20-byte message gives an empty string and
  // marks success.
  result.error = bytes.substr(20);
  return result;
}

// Shorthand for a shader without textures or samplers. One that declares either is answered with
// the count mismatch error.
PixelResult drawPixelOnLavapipe(const std::vector<std::uint8_t>& fragmentSpirv, float u, float v,
                                const std::vector<std::array<std::uint32_t, 4>>& uniformRegisters) {
  LavapipeDraw draw;
  draw.u = u;
  draw.v = v;
  draw.registers = uniformRegisters;
  return drawPixelOnLavapipe(fragmentSpirv, draw);
}

// Turns a bit set into the list of sampler modes in ascending order, the order in which a draw
// assigns them to s0, s1 and so on. Flags 0b1010 give {1, 3}: s0 is linear with repeat, s1 linear
// with clamp. Bits above the lowest four are ignored.
std::vector<std::uint32_t> samplerModesOfBlobFlags(std::uint32_t flags) {
  std::vector<std::uint32_t> modes;
  for (std::uint32_t m = 0; m < 4; ++m) {
    if (flags >> m & 1) modes.push_back(m);
  }
  return modes;
}

}  // namespace talvex::testing
