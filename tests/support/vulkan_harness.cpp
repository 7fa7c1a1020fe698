/*
 * Draws one pixel with a SPIR-V fragment module on a CPU-type Vulkan device and reads its 16 bytes
 * of colour back. The process-wide Device is opened once and carries either an error or what a
 * draw needs, including the assembled vertex shader. Each drawSpirvPixel call checks that error,
 * then the module's uniform layout and texture count against the input. It builds its objects in a
 * local Draw that destroys them when the call returns, records uploads, draw and copy into one
 * command buffer, submits it and waits. A mutex lets one draw run at a time.
 */
#include "support/vulkan_harness.h"

#include <vulkan/vulkan.h>

#include <cstring>
#include <memory>
#include <mutex>

#include <spirv-tools/libspirv.h>

#include "support/vulkan_pixel_pipeline.h"

namespace talvex::testing {

namespace {

// Positions from the vertex index cover the pixel; the coordinate comes from a push constant.
constexpr const char* kVertexShader = R"(
OpCapability Shader
OpMemoryModel Logical GLSL450
OpEntryPoint Vertex %main "main" %idx %pos %uv
OpDecorate %idx BuiltIn VertexIndex
OpDecorate %pos BuiltIn Position
OpDecorate %uv Location 1
OpDecorate %pc Block
OpMemberDecorate %pc 0 Offset 0
%void = OpTypeVoid
%fn = OpTypeFunction %void
%f = OpTypeFloat 32
%i = OpTypeInt 32 1
%v2 = OpTypeVector %f 2
%v4 = OpTypeVector %f 4
%pc = OpTypeStruct %v2
%ppc = OpTypePointer PushConstant %pc
%pcv = OpVariable %ppc PushConstant
%pv2 = OpTypePointer PushConstant %v2
%pi = OpTypePointer Input %i
%idx = OpVariable %pi Input
%pv4o = OpTypePointer Output %v4
%pos = OpVariable %pv4o Output
%pv2o = OpTypePointer Output %v2
%uv = OpVariable %pv2o Output
%c0 = OpConstant %i 0
%c1 = OpConstant %i 1
%c2 = OpConstant %i 2
%f0 = OpConstant %f 0
%f1 = OpConstant %f 1
%main = OpFunction %void None %fn
%l = OpLabel
%vi = OpLoad %i %idx
%b0 = OpBitwiseAnd %i %vi %c1
%b1 = OpBitwiseAnd %i %vi %c2
%x0 = OpShiftLeftLogical %i %b0 %c2
%y0 = OpShiftLeftLogical %i %b1 %c1
%xf = OpConvertSToF %f %x0
%yf = OpConvertSToF %f %y0
%x = OpFSub %f %xf %f1
%y = OpFSub %f %yf %f1
%p = OpCompositeConstruct %v4 %x %y %f0 %f1
OpStore %pos %p
%ptr = OpAccessChain %pv2 %pcv %c0
%c = OpLoad %v2 %ptr
OpStore %uv %c
OpReturn
OpFunctionEnd
)";

// The result is shown as its number: VK_ERROR_DEVICE_LOST from a submit reads "vkQueueSubmit
// failed: -4".
std::string vkError(const char* what, VkResult r) { return std::string(what) + " failed: " + std::to_string(r); }

// An empty error means that open() reached its end; the other members are ready for a draw only
// then.
struct Device {
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  std::uint32_t family = 0;
  VkPhysicalDeviceMemoryProperties memory{};
  std::vector<std::uint32_t> vertexWords;
  std::string error;

  // open() returns at its first failure, which leaves the later handles null; the destructor tests
  // for that.
  Device() { error = open(); }
  ~Device() {
    if (device) vkDestroyDevice(device, nullptr);
    if (instance) vkDestroyInstance(instance, nullptr);
  }

  std::string open() {
    auto app = vkStructure<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    // The float controls properties queried below are core from 1.2, so no extension has to be
    // enabled for them.
    app.apiVersion = VK_API_VERSION_1_2;
    auto ici = vkStructure<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    ici.pApplicationInfo = &app;
    if (VkResult r = vkCreateInstance(&ici, nullptr, &instance); r != VK_SUCCESS) return vkError("vkCreateInstance", r);
    std::uint32_t n = 0;
    vkEnumeratePhysicalDevices(instance, &n, nullptr);
    std::vector<VkPhysicalDevice> all(n);
    vkEnumeratePhysicalDevices(instance, &n, all.data());
    for (VkPhysicalDevice p : all) {
      VkPhysicalDeviceProperties props;
      vkGetPhysicalDeviceProperties(p, &props);
      // There is no break, so the last matching device wins. If none matches, physical stays null
      // and is reported below.
      if (props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU && props.apiVersion >= VK_API_VERSION_1_2) physical = p;
    }
    if (!physical) return "no CPU-type Vulkan 1.2 device";
    auto floats = vkStructure<VkPhysicalDeviceFloatControlsProperties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FLOAT_CONTROLS_PROPERTIES);
    auto props2 = vkStructure<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
    // Chained through pNext, floats is filled by the same call that fills props2.
    props2.pNext = &floats;
    vkGetPhysicalDeviceProperties2(physical, &props2);
    // Without this property a float32 result may lose the sign of a zero, or an Inf or NaN, and
    // the pixel would not show what the shader computes.
    if (!floats.shaderSignedZeroInfNanPreserveFloat32) return "the device does not preserve signed zero, Inf and NaN";
    // Kept for memoryType(), which searches it for each allocation.
    vkGetPhysicalDeviceMemoryProperties(physical, &memory);
    std::uint32_t families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, nullptr);
    std::vector<VkQueueFamilyProperties> fam(families);
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, fam.data());
    // The count is an index that no family has, so it marks "not found" until the loop replaces
    // it.
    family = families;
    for (std::uint32_t f = 0; f < families; ++f) {
      if (fam[f].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
        family = f;
        break;
      }
    }
    if (family == families) return "no graphics queue";
    const float priority = 1.0f;
    auto qci = vkStructure<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
    qci.queueFamilyIndex = family;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    auto dci = vkStructure<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    if (VkResult r = vkCreateDevice(physical, &dci, nullptr, &device); r != VK_SUCCESS) return vkError("vkCreateDevice", r);
    vkGetDeviceQueue(device, family, 0, &queue);
    // This environment gives SPIR-V 1.3, which a Vulkan 1.2 device accepts.
    spv_context context = spvContextCreate(SPV_ENV_VULKAN_1_1);
    spv_binary binary = nullptr;
    spv_diagnostic diagnostic = nullptr;
    const spv_result_t assembled =
        spvTextToBinary(context, kVertexShader, std::strlen(kVertexShader), &binary, &diagnostic);
    std::string out;
    if (assembled == SPV_SUCCESS) {
      // Copied out because the binary is destroyed below.
      vertexWords.assign(binary->code, binary->code + binary->wordCount);
    } else {
      out = std::string("vertex shader: ") + (diagnostic ? diagnostic->error : "");
    }
    // On success the diagnostic may be null, on failure the binary; both destroy calls accept
    // null, so one path serves both.
    spvBinaryDestroy(binary);
    spvDiagnosticDestroy(diagnostic);
    spvContextDestroy(context);
    return out;
  }

  // Returns the first memory type that bits allows and that has all the flags in want. Bit i of
  // bits stands for type i: with bits 0b0110 and type 2 the only host-visible one, a host-visible
  // request skips types 0 and 1 and returns 2. A want of 0 takes the first allowed type.
  // UINT32_MAX means none fits.
  std::uint32_t memoryType(std::uint32_t bits, VkMemoryPropertyFlags want) const {
    for (std::uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
      if ((bits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & want) == want) return i;
    }
    return UINT32_MAX;
  }
};

// Kept for the whole process: tearing the instance down unloads the driver, whose exit leaves a few
// blocks behind that the leak checker can no longer trace.
Device& device() {
  // The static is initialised once even when first calls race; later callers share the same
  // Device, its error included.
  static Device* d = new Device;
  return *d;
}

// Every object of one draw, destroyed together.
struct Draw {
  // A reference, so the Device must outlive the Draw.
  Device& d;
  std::vector<VkBuffer> buffers;
  std::vector<VkImage> images;
  std::vector<VkImageView> views;
  std::vector<VkSampler> samplers;
  std::vector<VkDeviceMemory> memories;
  std::vector<VkShaderModule> modules;
  std::vector<VkDescriptorSetLayout> setLayouts;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkRenderPass pass = VK_NULL_HANDLE;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkCommandPool commands = VK_NULL_HANDLE;

  explicit Draw(Device& device) : d(device) {}
  // Users go before what they use: the command pool first, as its buffer refers to the rest, views
  // before their images, and memory last, after the images and buffers bound to it. Waiting for
  // idle keeps the device from still using an object while it is destroyed. An early return leaves
  // later handles null, hence the tests. The descriptor sets are not listed because they go with
  // their pool.
  ~Draw() {
    VkDevice v = d.device;
    vkDeviceWaitIdle(v);
    if (commands) vkDestroyCommandPool(v, commands, nullptr);
    if (pipeline) vkDestroyPipeline(v, pipeline, nullptr);
    if (framebuffer) vkDestroyFramebuffer(v, framebuffer, nullptr);
    if (pass) vkDestroyRenderPass(v, pass, nullptr);
    if (layout) vkDestroyPipelineLayout(v, layout, nullptr);
    if (pool) vkDestroyDescriptorPool(v, pool, nullptr);
    for (auto x : setLayouts) vkDestroyDescriptorSetLayout(v, x, nullptr);
    for (auto x : modules) vkDestroyShaderModule(v, x, nullptr);
    for (auto x : samplers) vkDestroySampler(v, x, nullptr);
    for (auto x : views) vkDestroyImageView(v, x, nullptr);
    for (auto x : images) vkDestroyImage(v, x, nullptr);
    for (auto x : buffers) vkDestroyBuffer(v, x, nullptr);
    for (auto x : memories) vkFreeMemory(v, x, nullptr);
  }

  // Only allocates: the caller makes the actual bind call. Each resource gets an allocation of its
  // own, so it is bound at offset 0. The memory is recorded in memories, which owns it; out is
  // just a copy of the handle.
  bool bind(VkMemoryRequirements req, VkMemoryPropertyFlags flags, VkDeviceMemory& out) {
    auto mai = vkStructure<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    mai.allocationSize = req.size;
    mai.memoryTypeIndex = d.memoryType(req.memoryTypeBits, flags);
    if (mai.memoryTypeIndex == UINT32_MAX || vkAllocateMemory(d.device, &mai, nullptr, &out) != VK_SUCCESS) return false;
    memories.push_back(out);
    return true;
  }

  // A host-visible buffer holding bytes (or size zero bytes).
  VkBuffer buffer(VkBufferUsageFlags usage, const void* bytes, std::size_t size, VkDeviceMemory* memoryOut = nullptr) {
    auto bci = vkStructure<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    // Vulkan forbids buffers of size zero, so small requests are raised to 16 bytes.
    bci.size = size < 16 ? 16 : size;
    bci.usage = usage;
    VkBuffer b = VK_NULL_HANDLE;
    if (vkCreateBuffer(d.device, &bci, nullptr, &b) != VK_SUCCESS) return VK_NULL_HANDLE;
    buffers.push_back(b);
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(d.device, b, &req);
    VkDeviceMemory m;
    // Coherent memory needs no flush after the write below and no invalidate before drawSpirvPixel
    // reads its result.
    if (!bind(req, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, m)) return VK_NULL_HANDLE;
    vkBindBufferMemory(d.device, b, m, 0);
    void* p = nullptr;
    vkMapMemory(d.device, m, 0, VK_WHOLE_SIZE, 0, &p);
    // The raised size is cleared, not just the requested one: with 4 bytes given, 12 zero bytes
    // follow them. Without bytes, the buffer stays all zero.
    std::memset(p, 0, static_cast<std::size_t>(bci.size));
    if (bytes) std::memcpy(p, bytes, size);
    vkUnmapMemory(d.device, m);
    // Lets the caller map the buffer again later; the Draw still frees the memory.
    if (memoryOut) *memoryOut = m;
    return b;
  }

  VkImage image(VkFormat format, std::uint32_t w, std::uint32_t h, VkImageUsageFlags usage) {
    auto ici = vkStructure<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    ici.imageType = VK_IMAGE_TYPE_2D;
    ici.format = format;
    ici.extent = {w, h, 1};
    ici.mipLevels = 1;
    ici.arrayLayers = 1;
    ici.samples = VK_SAMPLE_COUNT_1_BIT;
    ici.tiling = VK_IMAGE_TILING_OPTIMAL;
    ici.usage = usage;
    // The contents and layout start undefined, so an upload or a render pass has to move the image
    // to a usable layout before it is read.
    ici.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkImage img = VK_NULL_HANDLE;
    if (vkCreateImage(d.device, &ici, nullptr, &img) != VK_SUCCESS) return VK_NULL_HANDLE;
    images.push_back(img);
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(d.device, img, &req);
    VkDeviceMemory m;
    // The host never maps an image here, so no property is asked for and the first type the image
    // allows is taken.
    if (!bind(req, 0, m)) return VK_NULL_HANDLE;
    vkBindImageMemory(d.device, img, m, 0);
    return img;
  }

  VkImageView view(VkImage img, VkFormat format) {
    auto vci = vkStructure<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    vci.image = img;
    vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vci.format = format;
    vci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView v = VK_NULL_HANDLE;
    vkCreateImageView(d.device, &vci, nullptr, &v);
    views.push_back(v);
    return v;
  }
};

// Places one uniform of 32-bit lanes behind the size bytes used so far, returns its offset and
// moves size to its end. Alignment is 4 for one lane, 8 for two and 16 otherwise. With size 4 and
// three lanes, (4 + 15) / 16 * 16 gives offset 16, and size becomes 28. A single lane after that
// lands at 28, directly behind the three.
std::uint32_t std140(std::uint32_t& size, std::uint32_t lanes) {
  const std::uint32_t align = lanes == 1 ? 4 : lanes == 2 ? 8 : 16;
  const std::uint32_t offset = (size + align - 1) / align * align;
  size = offset + 4 * lanes;
  return offset;
}

// drawSpirvPixel holds this for its whole call, because Vulkan requires the caller to synchronise
// use of a shared queue.
std::mutex& drawMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

// The software driver keeps a few blocks of its own to the end: not ours to report.
extern "C" const char* __lsan_default_suppressions() { return "leak:libvulkan_lvp.so\n"; }

// The first call opens the device. On success why is overwritten with an empty string.
bool vulkanAvailable(std::string* why) {
  Device& d = device();
  if (why) *why = d.error;
  return d.error.empty();
}

// A detected failure comes back as text in error, so rgba counts only when error is empty.
VulkanPixel drawSpirvPixel(const SpirvModuleView& module, const VulkanDraw& input) {
  std::lock_guard<std::mutex> lock(drawMutex());
  VulkanPixel out;
  Device& d = device();
  if (!d.error.empty()) {
    out.error = d.error;
    return out;
  }
  // The layout from the lanes alone, which the module must agree with.
  std::vector<std::uint8_t> block;
  std::uint32_t size = 0;
  std::map<std::uint32_t, std::uint32_t> offsets;
  for (std::uint32_t m = 0; m < input.uniforms.size(); ++m) {
    const VulkanUniform& u = input.uniforms[m];
    offsets[m] = std140(size, u.lanes);
    // Zero-fills alignment gaps as well as the new lanes. For uniforms of one and two lanes, the
    // offsets are 0 and 8 and the block is 16 bytes long.
    block.resize(size, 0);
    // Lanes without a given word stay zero, and words beyond the lanes are ignored.
    for (std::uint32_t j = 0; j < u.lanes && j < u.words.size(); ++j) std::memcpy(&block[offsets[m] + 4 * j], &u.words[j], 4);
  }
  // 35 is the result id under which the uniform struct is looked up, so this depends on the
  // generator's id numbering. Member offsets and total size must both match, or the shader would
  // read the block's bytes from other places than they were written to. Without uniforms, both
  // sides must be empty and zero.
  if (offsets != module.memberOffsets(35) || size != module.subHeader[1]) {
    out.error = "the module's uniform layout differs from std140 by lanes";
    return out;
  }
  const std::uint32_t textureCount = module.blobWords[2];
  // The loops below index textureViews up to textureCount, so the two counts have to be equal.
  if (input.textures.size() != textureCount) {
    out.error = "the draw gives " + std::to_string(input.textures.size()) + " textures, the blob " +
                std::to_string(textureCount);
    return out;
  }
  std::vector<std::uint32_t> modes;  // sampler modes the module declares, from their bindings
  // Opcode 59 is OpVariable, whose operands begin with the result type and the result id. The
  // first 33 is a type id that picks the sampler variables; the second is SPIR-V's Binding
  // decoration. Samplers are bound behind the textures, so with 2 textures a binding of 5 means
  // mode 3.
  for (const auto* var : module.all(59)) {
    if (var->operands[0] != 33) continue;
    auto binding = module.decoration(var->operands[1], 33);
    if (binding.size() == 1 && binding[0] >= textureCount) modes.push_back(binding[0] - textureCount);
  }

  // Declared after the lock, so its destructor, which waits for the device, still runs with the
  // lock held.
  Draw draw(d);
  VkDevice dev = d.device;
  auto smi = vkStructure<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
  VkShaderModule vertex = VK_NULL_HANDLE, fragment = VK_NULL_HANDLE;
  // codeSize is in bytes, while the vector counts 32-bit words.
  smi.codeSize = 4 * d.vertexWords.size();
  smi.pCode = d.vertexWords.data();
  if (vkCreateShaderModule(dev, &smi, nullptr, &vertex) != VK_SUCCESS) return {"vertex module", {}};
  draw.modules.push_back(vertex);
  smi.codeSize = 4 * module.words.size();
  smi.pCode = module.words.data();
  if (VkResult r = vkCreateShaderModule(dev, &smi, nullptr, &fragment); r != VK_SUCCESS) {
    return {vkError("vkCreateShaderModule", r), {}};
  }
  draw.modules.push_back(fragment);

  auto cpi = vkStructure<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
  cpi.queueFamilyIndex = d.family;
  vkCreateCommandPool(dev, &cpi, nullptr, &draw.commands);
  auto cbi = vkStructure<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
  cbi.commandPool = draw.commands;
  cbi.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  cbi.commandBufferCount = 1;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  vkAllocateCommandBuffers(dev, &cbi, &cb);
  auto begin = vkStructure<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  // Recording opens before the pipeline exists because the texture copies must come ahead of the
  // render pass in this same buffer.
  vkBeginCommandBuffer(cb, &begin);

  // Textures, uploaded through staging buffers.
  std::vector<VkImageView> textureViews;
  for (const VulkanTexture& t : input.textures) {
    // One byte per texel for grey, four otherwise, so a 4 x 2 texture needs 8 or 32 bytes in
    // texels.
    const VkFormat format = t.grey ? VK_FORMAT_R8_UNORM : VK_FORMAT_R8G8B8A8_UNORM;
    VkImage img = draw.image(format, t.width, t.height, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    VkBuffer staging = draw.buffer(VK_BUFFER_USAGE_TRANSFER_SRC_BIT, t.texels.data(), t.texels.size());
    if (!img || !staging) return {"texture resources", {}};
    // The copy runs only at submit, so the staging buffer has to live until then; draw keeps it.
    recordTextureUpload(cb, staging, img, t.width, t.height);
    textureViews.push_back(draw.view(img, format));
  }
  std::vector<VkSampler> samplers;
  for (std::uint32_t mode : modes) {
    auto sci = vkStructure<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
    // Bit 0 of the mode selects linear filtering and bit 1 clamping: mode 1 is linear with repeat,
    // mode 2 nearest with clamp.
    sci.magFilter = sci.minFilter = (mode & 1) ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    sci.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    sci.addressModeU = sci.addressModeV = sci.addressModeW =
        (mode & 2) ? VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE : VK_SAMPLER_ADDRESS_MODE_REPEAT;
    // The images have a single mip level, and this holds sampling to it.
    sci.maxLod = 0.0f;
    VkSampler s = VK_NULL_HANDLE;
    vkCreateSampler(dev, &sci, nullptr, &s);
    draw.samplers.push_back(s);
    samplers.push_back(s);
  }

  // Set 0: textures and samplers; set 1: the uniform block.
  std::vector<VkDescriptorSetLayoutBinding> set0;
  // The bindings repeat the module's own numbering, and gaps are allowed: 2 textures with modes 0
  // and 3 give bindings 0, 1, 2 and 5.
  for (std::uint32_t t = 0; t < textureCount; ++t) {
    set0.push_back({t, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr});
  }
  for (std::uint32_t mode : modes) {
    set0.push_back({textureCount + mode, VK_DESCRIPTOR_TYPE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr});
  }
  const bool uniforms = !input.uniforms.empty();
  VkDescriptorSetLayoutBinding set1{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
  VkDescriptorSetLayout layouts[2] = {};
  auto dli = vkStructure<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
  dli.bindingCount = static_cast<std::uint32_t>(set0.size());
  dli.pBindings = set0.data();
  vkCreateDescriptorSetLayout(dev, &dli, nullptr, &layouts[0]);
  draw.setLayouts.push_back(layouts[0]);
  // Set 1 is created even without uniforms, then with no bindings, because the pipeline layout and
  // the bind call both name two sets.
  dli.bindingCount = uniforms ? 1 : 0;
  dli.pBindings = &set1;
  vkCreateDescriptorSetLayout(dev, &dli, nullptr, &layouts[1]);
  draw.setLayouts.push_back(layouts[1]);
  // Fixed capacities for one draw. A module with more textures or samplers than this can fail at
  // the allocation below, so raise them together with such limits.
  VkDescriptorPoolSize sizes[3] = {{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 16},
                                   {VK_DESCRIPTOR_TYPE_SAMPLER, 8},
                                   {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2}};
  auto dpi = vkStructure<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
  dpi.maxSets = 2;
  dpi.poolSizeCount = 3;
  dpi.pPoolSizes = sizes;
  vkCreateDescriptorPool(dev, &dpi, nullptr, &draw.pool);
  auto dsa = vkStructure<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
  dsa.descriptorPool = draw.pool;
  dsa.descriptorSetCount = 2;
  dsa.pSetLayouts = layouts;
  VkDescriptorSet sets[2] = {};
  if (vkAllocateDescriptorSets(dev, &dsa, sets) != VK_SUCCESS) return {"descriptor sets", {}};
  // Sized up front: the writes keep pointers into this vector until vkUpdateDescriptorSets, and
  // growing it would move the elements.
  std::vector<VkDescriptorImageInfo> imageInfos(textureCount + modes.size());
  std::vector<VkWriteDescriptorSet> writes;
  for (std::uint32_t t = 0; t < textureCount; ++t) {
    // Must name the layout the image is in when it is sampled, so the upload has to end in this
    // one.
    imageInfos[t] = {VK_NULL_HANDLE, textureViews[t], VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    auto w = vkStructure<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    w.dstSet = sets[0];
    w.dstBinding = t;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    w.pImageInfo = &imageInfos[t];
    writes.push_back(w);
  }
  for (std::size_t k = 0; k < modes.size(); ++k) {
    // The slot follows the order in modes, the binding the mode's value: with 2 textures and mode
    // 3 alone, slot 2 serves binding 5.
    imageInfos[textureCount + k] = {samplers[k], VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
    auto w = vkStructure<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    w.dstSet = sets[0];
    w.dstBinding = textureCount + modes[k];
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
    w.pImageInfo = &imageInfos[textureCount + k];
    writes.push_back(w);
  }
  // Declared outside the branch because the write holds its address until the update call.
  VkDescriptorBufferInfo uniformInfo{};
  if (uniforms) {
    uniformInfo.buffer = draw.buffer(VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, block.data(), block.size());
    uniformInfo.range = VK_WHOLE_SIZE;
    auto w = vkStructure<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    w.dstSet = sets[1];
    w.dstBinding = 0;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    w.pBufferInfo = &uniformInfo;
    writes.push_back(w);
  }
  vkUpdateDescriptorSets(dev, static_cast<std::uint32_t>(writes.size()), writes.data(), 0, nullptr);

  // Eight bytes for the two floats of the coordinate, matching the one vec2 at offset 0 in the
  // vertex shader's push constant block.
  VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT, 0, 8};
  auto pli = vkStructure<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
  pli.setLayoutCount = 2;
  pli.pSetLayouts = layouts;
  pli.pushConstantRangeCount = 1;
  pli.pPushConstantRanges = &push;
  vkCreatePipelineLayout(dev, &pli, nullptr, &draw.layout);

  // The one-pixel target and its readback buffer.
  const VkFormat targetFormat = kPixelTargetFormat;
  VkImage target = draw.image(targetFormat, 1, 1, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
  VkDeviceMemory readMemory = VK_NULL_HANDLE;
  // The 16 bytes have to cover one texel of kPixelTargetFormat; the same amount is copied to
  // out.rgba at the end.
  VkBuffer readback = draw.buffer(VK_BUFFER_USAGE_TRANSFER_DST_BIT, nullptr, 16, &readMemory);
  if (!target || !readback) return {"target resources", {}};
  VkImageView targetView = draw.view(target, targetFormat);
  draw.pass = createPixelRenderPass(dev);
  auto fbi = vkStructure<VkFramebufferCreateInfo>(VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO);
  fbi.renderPass = draw.pass;
  fbi.attachmentCount = 1;
  fbi.pAttachments = &targetView;
  fbi.width = fbi.height = fbi.layers = 1;
  vkCreateFramebuffer(dev, &fbi, nullptr, &draw.framebuffer);

  draw.pipeline = createPixelPipeline(dev, draw.layout, draw.pass, vertex, fragment);
  if (!draw.pipeline) return {"the pipeline was refused", {}};

  VkClearValue clear{};
  // Where the pass clears and no fragment is written, -99 remains, which tells a missing draw from
  // a shader result of 0.
  clear.color.float32[0] = clear.color.float32[1] = clear.color.float32[2] = clear.color.float32[3] = -99.0f;
  auto rbi = vkStructure<VkRenderPassBeginInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO);
  rbi.renderPass = draw.pass;
  rbi.framebuffer = draw.framebuffer;
  rbi.renderArea = {{0, 0}, {1, 1}};
  rbi.clearValueCount = 1;
  rbi.pClearValues = &clear;
  vkCmdBeginRenderPass(cb, &rbi, VK_SUBPASS_CONTENTS_INLINE);
  vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, draw.pipeline);
  vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, draw.layout, 0, 2, sets, 0, nullptr);
  const float uv[2] = {input.u, input.v};
  vkCmdPushConstants(cb, draw.layout, VK_SHADER_STAGE_VERTEX_BIT, 0, 8, uv);
  // The vertex shader computes x = 4 * (i & 1) - 1 and y = 2 * (i & 2) - 1, so indices 0 to 2 give
  // (-1, -1), (3, -1) and (-1, 3), a single triangle over the whole -1 to 1 square. All three
  // corners carry the same coordinate, so interpolation leaves u and v unchanged at the pixel.
  vkCmdDraw(cb, 3, 1, 0, 0);
  vkCmdEndRenderPass(cb);
  VkBufferImageCopy copy{};
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageExtent = {1, 1, 1};
  // No barrier here changes the target's layout, so the render pass must leave it in
  // TRANSFER_SRC_OPTIMAL.
  vkCmdCopyImageToBuffer(cb, target, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback, 1, &copy);
  vkEndCommandBuffer(cb);
  auto submit = vkStructure<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &cb;
  if (VkResult r = vkQueueSubmit(d.queue, 1, &submit, VK_NULL_HANDLE); r != VK_SUCCESS) return {vkError("vkQueueSubmit", r), {}};
  // Takes the place of a fence: the copy into the readback buffer must have finished before its
  // memory is read.
  vkQueueWaitIdle(d.queue);
  void* p = nullptr;
  vkMapMemory(dev, readMemory, 0, VK_WHOLE_SIZE, 0, &p);
  std::memcpy(out.rgba, p, 16);
  vkUnmapMemory(dev, readMemory);
  return out;
}

}  // namespace talvex::testing
