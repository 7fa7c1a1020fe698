// Pixel functions linked on the Vulkan engines: each program of the table goes through the exports as the
// pixel function of a function node, its module passes spirv-val and runs on lavapipe, and the written
// lanes are compared with values worked out by hand and with what the OpenGL path draws for the same node.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/codegen_program_writer.h"
#include "support/pixel_functions.h"
#include "support/spirv_reader.h"
#include "support/vulkan_harness.h"

namespace talvex {
namespace {

using fixture::addOne;
using fixture::Bytes;
using fixture::floatInput;
using fixture::KeyedInput;
using fixture::keyedFloat;
using fixture::LinkedShader;
using fixture::setTo;
using fixture::TestHost;
using testing::floatBits;
using testing::kNo;
using testing::ProgramWriter;

// The engines whose pixel functions become SPIR-V modules; 18 is the one the tables link on.
constexpr std::uint32_t kVulkanEngines[] = {18, 31, 1, 23};
constexpr std::uint32_t kOpenGlEngine = 12;

// A 2 x 2 RGBA8 image whose first row lies at coordinate y = 0: texel (x, y) = (51 (x + 2y), 64, 128, 255).
std::array<std::uint8_t, 4> texel(std::uint32_t x, std::uint32_t y) {
  return {static_cast<std::uint8_t>(51 * (x + 2 * y)), 64, 128, 255};
}

testing::VulkanTexture vulkanImage() {
  testing::VulkanTexture t;
  t.width = t.height = 2;
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 0; x < 2; ++x)
      for (std::uint8_t c : texel(x, y)) t.texels.push_back(c);
  return t;
}

testing::GlImage glImage() {
  testing::GlImage image;
  image.width = image.height = 2;
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 0; x < 2; ++x)
      for (std::uint8_t c : texel(x, y)) image.texels.push_back(c / 255.0f);
  return image;
}

// The uniform members a Vulkan engine fills: the seed first when the blob uses it, then one member per
// binding word (its slot in the low half, its lanes in bits 16 to 23) holding that slot's words.
std::vector<testing::VulkanUniform> uniformsOf(const LinkedShader& s, const std::vector<KeyedInput>& inputs,
                                               std::uint32_t seed = 0) {
  std::vector<testing::VulkanUniform> out;
  if (s.blob.usesSeed) out.push_back({1, {seed}});
  const auto values = fixture::linkedRunInput(s, inputs).values;
  for (std::uint32_t i = 0; i < s.blob.uniformCount; ++i) {
    std::uint32_t word = 0;
    std::memcpy(&word, s.blob.bytes.data() + s.blob.tableOffset + 4 * i, 4);
    testing::VulkanUniform u;
    u.lanes = (word >> 16) & 0xFF;
    u.words.assign(u.lanes, 0);
    const auto slot = values.find({testing::BindingSource::File0, word & 0xFFFF});
    if (slot != values.end())
      for (std::uint32_t l = 0; l < u.lanes && l < 4; ++l) u.words[l] = slot->second[l];
    out.push_back(u);
  }
  return out;
}

struct VulkanRun {
  LinkedShader shader;
  testing::SpirvModuleView module;
  testing::VulkanPixel pixel;
};

// Validates the module of a linked blob and draws it.
VulkanRun drawLinked(const LinkedShader& shader, const std::vector<KeyedInput>& inputs,
                     const std::vector<testing::VulkanTexture>& textures = {}) {
  VulkanRun r;
  r.shader = shader;
  EXPECT_EQ(r.shader.link.status, LinkerStatus_Ok);
  EXPECT_TRUE(r.shader.found);
  if (!r.shader.found) return r;
  r.module = testing::readSpirvBlob(r.shader.blob.bytes);
  EXPECT_TRUE(r.module.whole);
  EXPECT_EQ(testing::validateSpirv(r.module.words), "");
  testing::VulkanDraw draw;
  draw.uniforms = uniformsOf(r.shader, inputs);
  draw.textures = textures;
  r.pixel = testing::drawSpirvPixel(r.module, draw);
  EXPECT_EQ(r.pixel.error, "");
  return r;
}

VulkanRun linkAndDraw(std::uint32_t engine, const ProgramWriter& p, const std::vector<KeyedInput>& inputs,
                      const std::vector<Bytes>& images = {}, const std::vector<testing::VulkanTexture>& textures = {}) {
  TestHost host(true, engine);
  EXPECT_EQ(host.pushMemory(fixture::writeAssembly(fixture::pixelFunctionAssembly(p, inputs, images))), LinkerStatus_Ok);
  return drawLinked(fixture::linkShader(host), inputs, textures);
}

// The same node on the OpenGL engine.
testing::GlRunResult linkAndDrawGl(const ProgramWriter& p, const std::vector<KeyedInput>& inputs,
                                   const std::vector<Bytes>& images, const std::vector<testing::GlImage>& textures) {
  TestHost host(true, kOpenGlEngine);
  EXPECT_EQ(host.pushMemory(fixture::writeAssembly(fixture::pixelFunctionAssembly(p, inputs, images))), LinkerStatus_Ok);
  const LinkedShader s = fixture::linkShader(host);
  EXPECT_TRUE(s.found);
  testing::GlRunInput input = fixture::linkedRunInput(s, inputs);
  if (!images.empty()) input.images = textures;
  testing::GlRunResult r = testing::runGlslBlob(s.blob, input);
  EXPECT_TRUE(r.ok) << r.error;
  return r;
}

class SpirvGenerator : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!testing::vulkanAvailable(&why)) GTEST_SKIP() << why;
  }
};

std::uint32_t intWord(std::int32_t v) { return static_cast<std::uint32_t>(v); }

constexpr std::uint32_t kSum = 0;  // file-1 variables
constexpr std::uint32_t kCounter = 1;

// counter = 0; until counter >= n { sum += 1; counter += 1 }, at most `limit` passes when it is not 0;
// then (the loop's value, sum).
void countedLoop(ProgramWriter& w, float n, std::uint32_t limit) {
  const std::uint32_t start = setTo(w, kSum, 0.0f);
  const std::uint32_t init = setTo(w, kCounter, 0.0f);
  const std::uint32_t stop =
      w.op(kKindGreaterEqual, kTypeBool, {w.getVariable(1, kTypeFloat, kCounter), w.constantF(n)});
  const std::uint32_t body = w.op(kKindSequence, kTypeFloat, {addOne(w, kSum), addOne(w, kCounter)});
  const std::uint32_t loop = w.loop(kTypeFloat, init, stop, body, limit);
  w.op(kKindConvert13, kTypeFloat2, {w.op(kKindSequence, kTypeFloat, {start, loop}), w.getVariable(1, kTypeFloat, kSum)});
}

struct Case {
  const char* name;
  std::function<void(ProgramWriter&)> build;
  std::vector<float> lanes;  // the written lanes, from x
  std::vector<KeyedInput> inputs = {};
  bool sampled = false;     // the node has the test image
  float tolerance = 0.0f;   // 0: bit for bit on both engines
};

std::vector<Case> valueCases() {
  return {
      {"add", [](ProgramWriter& w) { w.op(kKindAdd, kTypeFloat, {keyedFloat(w, 60), w.constantF(2.25f)}); }, {3.75f},
       {floatInput(60, 1.5f)}},
      {"multiply and subtract",
       [](ProgramWriter& w) {
         w.op(kKindSubtract, kTypeFloat, {w.op(kKindMultiply, kTypeFloat, {keyedFloat(w, 60), w.constantF(-2.5f)}), w.constantF(0.5f)});
       },
       {-8.0f}, {floatInput(60, 3.0f)}},
      // A quotient truncates; a remainder follows the divisor's sign.
      {"integer divide",
       [](ProgramWriter& w) { w.op(kKindDivide, kTypeInt, {w.constant(kTypeInt, {intWord(-7)}), w.constant(kTypeInt, {2})}); },
       {-3.0f}},
      {"integer modulo",
       [](ProgramWriter& w) { w.op(kKindModulo, kTypeInt, {w.constant(kTypeInt, {intWord(-1)}), w.constant(kTypeInt, {3})}); },
       {2.0f}},
      // All ones: -1 as a signed word, 2^32 - 1 (rounded to 2^32) as an unsigned one.
      {"signed input", [](ProgramWriter& w) { w.inputByUid(kTypeInt, 61); }, {-1.0f}, {{61, kTypeInt, {0xFFFFFFFFu, 0, 0, 0}}}},
      {"signed input -7", [](ProgramWriter& w) { w.inputByUid(kTypeInt, 61); }, {-7.0f},
       {{61, kTypeInt, {intWord(-7), 0, 0, 0}}}},
      {"unsigned input", [](ProgramWriter& w) { w.inputByUid(kTypeUint, 61); }, {4294967296.0f},
       {{61, kTypeUint, {0xFFFFFFFFu, 0, 0, 0}}}},
      {"select on a compare",
       [](ProgramWriter& w) {
         const std::uint32_t c = w.op(kKindLess, kTypeBool, {keyedFloat(w, 60), w.constantF(3.0f)});
         w.op(kKindSelect, kTypeFloat, {c, w.constantF(10.0f), w.constantF(20.0f)});
       },
       {10.0f}, {floatInput(60, 2.0f)}},
      {"loop count 3", [](ProgramWriter& w) { countedLoop(w, 3.0f, 0); }, {3.0f, 3.0f}},
      {"a break at 2 of 5", [](ProgramWriter& w) { countedLoop(w, 5.0f, 2); }, {2.0f, 2.0f}},
      // Nearest, repeat: (0.75, 0.25) is texel (1, 0).
      {"sample",
       [](ProgramWriter& w) {
         const std::uint32_t uv = w.op(kKindConvert13, kTypeFloat2, {keyedFloat(w, 60), keyedFloat(w, 62)});
         w.sample(kKindSampleImageAt, kTypeFloat4, uv, 0, 0);
       },
       {51 / 255.0f, 64 / 255.0f, 128 / 255.0f, 1.0f}, {floatInput(60, 0.75f), floatInput(62, 0.25f)}, true, 1e-6f},
  };
}

TEST_F(SpirvGenerator, LinkedValuesMeanTheirInstructionsAndMatchOpenGl) {
  for (const Case& c : valueCases()) {
    SCOPED_TRACE(c.name);
    ProgramWriter w;
    c.build(w);
    const std::vector<Bytes> images = c.sampled ? std::vector<Bytes>{fixture::leafNode(13)} : std::vector<Bytes>{};
    const VulkanRun v = linkAndDraw(18, w, c.inputs, images,
                                    c.sampled ? std::vector<testing::VulkanTexture>{vulkanImage()}
                                              : std::vector<testing::VulkanTexture>{});
    const testing::GlRunResult gl = linkAndDrawGl(w, c.inputs, images, {glImage()});
    if (!v.pixel.error.empty() || !v.shader.found) continue;
    for (std::size_t j = 0; j < c.lanes.size(); ++j) {
      SCOPED_TRACE(j);
      if (c.tolerance == 0.0f) {
        EXPECT_EQ(floatBits(v.pixel.rgba[j]), floatBits(c.lanes[j])) << v.pixel.rgba[j] << " for " << c.lanes[j];
        if (gl.ok) {
          EXPECT_EQ(floatBits(v.pixel.rgba[j]), floatBits(gl.colour[j]));
        }
      } else {
        EXPECT_NEAR(v.pixel.rgba[j], c.lanes[j], c.tolerance);
        if (gl.ok) {
          EXPECT_NEAR(v.pixel.rgba[j], gl.colour[j], c.tolerance);
        }
      }
    }
  }
}

TEST_F(SpirvGenerator, EveryVulkanEngineGivesTheSameBlob) {
  ProgramWriter w;
  const std::uint32_t uv = w.op(kKindConvert13, kTypeFloat2, {keyedFloat(w, 60), w.constantF(0.25f)});
  w.op(kKindAdd, kTypeFloat4, {w.sample(kKindSampleImageAt, kTypeFloat4, uv, 0, 0), w.constantV({1.0f, 2.0f, 3.0f, 4.0f})});
  const std::vector<KeyedInput> inputs = {floatInput(60, 0.25f)};
  const std::vector<Bytes> images = {fixture::leafNode(13)};
  std::vector<std::vector<std::uint8_t>> blobs;
  for (std::uint32_t engine : kVulkanEngines) {
    SCOPED_TRACE(engine);
    const VulkanRun r = linkAndDraw(engine, w, inputs, images, {vulkanImage()});
    ASSERT_TRUE(r.shader.found);
    // A SPIR-V 1.2 module behind its sub-header.
    ASSERT_GE(r.module.words.size(), 5u);
    EXPECT_EQ(r.module.words[0], 0x07230203u);
    EXPECT_EQ(r.module.words[1], 0x00010200u);
    EXPECT_EQ(r.module.subHeader[2], 1u);
    // Texel (0, 0) plus the constants.
    EXPECT_NEAR(r.pixel.rgba[0], 1.0f, 1e-6f);
    EXPECT_NEAR(r.pixel.rgba[3], 5.0f, 1e-6f);
    blobs.push_back(r.shader.blob.bytes);
  }
  for (std::size_t i = 1; i < blobs.size(); ++i) EXPECT_EQ(blobs[i], blobs[0]) << "engine " << kVulkanEngines[i];
}

TEST_F(SpirvGenerator, AConstantInputIsNoUniform) {
  ProgramWriter w;
  w.op(kKindMultiply, kTypeFloat, {keyedFloat(w, 80), w.constantF(2.0f)});
  TestHost host(true, 18);
  ASSERT_EQ(host.pushMemory(fixture::writeAssembly(fixture::pixelFunctionAssembly(w, {floatInput(80, 1.0f)}))), LinkerStatus_Ok);
  const std::uint32_t value[4] = {floatBits(2.5f), 0, 0, 0};
  ASSERT_EQ(talvexLinkerConstifyInput(host.handle, 80, reinterpret_cast<const std::uint8_t*>(value)), LinkerStatus_Ok);
  const VulkanRun r = drawLinked(fixture::linkShader(host), {});
  ASSERT_TRUE(r.shader.found);
  EXPECT_EQ(r.shader.blob.uniformCount, 0u);
  EXPECT_EQ(r.module.subHeader[1], 0u);  // no uniform block
  EXPECT_EQ(r.pixel.rgba[0], 5.0f);
}

// A program the decoder cannot read links as the constant 0; the handle then links the next push.
TEST_F(SpirvGenerator, ADamagedProgramIsTheZeroShader) {
  TestHost host(true, 18);
  ProgramWriter w;
  w.op(kKindAdd, kTypeFloat, {w.constantF(1.0f), w.constantF(2.0f)});
  ASSERT_EQ(host.pushMemory(fixture::writeAssembly(fixture::damagedPixelFunctionAssembly(w))), LinkerStatus_Ok);
  const VulkanRun zero = drawLinked(fixture::linkShader(host), {});
  EXPECT_EQ((std::vector<float>(zero.pixel.rgba, zero.pixel.rgba + 4)), std::vector<float>(4, 0.0f));

  ASSERT_EQ(host.pushMemory(fixture::writeAssembly(fixture::pixelFunctionAssembly(w, std::vector<KeyedInput>{}))), LinkerStatus_Ok);
  EXPECT_EQ(drawLinked(fixture::linkShader(host), {}).pixel.rgba[0], 3.0f);
}

// More keyed inputs than the uniform block's struct can list fail the link with the format limit: 65,534
// members make its instruction 65,536 words long. The handle links what it is given next.
TEST_F(SpirvGenerator, MoreUniformsThanAStructHoldsFailTheLink) {
  auto sumOfInputs = [](std::uint32_t n, std::vector<KeyedInput>& inputs) {
    ProgramWriter w;
    std::uint32_t sum = w.constantF(0.5f);
    for (std::uint32_t k = 0; k < n; ++k) {
      inputs.push_back(floatInput(100 + k, 1.0f));
      sum = w.op(kKindAdd, kTypeFloat, {sum, keyedFloat(w, 100 + k)});
    }
    return w;
  };
  TestHost host(true, 18);
  std::vector<KeyedInput> many;
  const ProgramWriter big = sumOfInputs(65534, many);
  ASSERT_EQ(host.pushMemory(fixture::writeAssembly(fixture::pixelFunctionAssembly(big, many))), LinkerStatus_Ok);
  fixture::expectFormatLimit(host);

  // 40 inputs: 0.5 + 40.
  std::vector<KeyedInput> few;
  const ProgramWriter small = sumOfInputs(40, few);
  ASSERT_EQ(host.pushMemory(fixture::writeAssembly(fixture::pixelFunctionAssembly(small, few))), LinkerStatus_Ok);
  EXPECT_EQ(drawLinked(fixture::linkShader(host), few).pixel.rgba[0], 40.5f);
}

}  // namespace
}  // namespace talvex
