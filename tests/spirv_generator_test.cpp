// Pixel functions linked on the Vulkan engines: each program of the tables goes through the exports as the
// pixel function of a function node, its module passes spirv-val and runs on lavapipe, and the written
// lanes are compared with values worked out by hand and with what the OpenGL path draws for the same node.
// The linked blobs are read back word by word for their structure, and the shared seeded programs compiled
// for both paths give the same pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "codegen/gpu/glsl_code_generator.h"
#include "codegen/gpu/spirv_code_generator.h"
#include "support/codegen_program_writer.h"
#include "support/codegen_random_programs.h"
#include "support/loop_table.h"
#include "support/pixel_function_rows.h"
#include "support/pixel_functions.h"
#include "support/pixel_random_model.h"
#include "support/spirv_reader.h"
#include "support/vulkan_harness.h"
#include "support/unlinked_shader.h"
#include "support/x86_code_block.h"
#include "support/x86_program_bounds.h"
#include "writers/spirv/emitter.h"
#include "writers/spirv/opcodes.h"

namespace talvex {
namespace {

using fixture::addOne;
using fixture::Bytes;
using fixture::floatInput;
using fixture::KeyedInput;
using fixture::keyedFloat;
using fixture::LinkedShader;
using fixture::kCounter;
using fixture::kSum;
using fixture::setTo;
using fixture::TestHost;
using fixture::valueAndSum;
using testing::floatBits;
using testing::kNo;
using testing::ProgramWriter;

// The engines whose pixel functions become SPIR-V modules; 18 is the one the tables link on.
constexpr std::uint32_t kVulkanEngines[] = {18, 31, 1, 23};
constexpr std::uint32_t kOpenGlEngine = 12;

// Argument slots of file 0 and their words, for the rows that read them.
using Arguments = std::vector<std::pair<std::uint32_t, std::array<std::uint32_t, 4>>>;

// What both engines are given for one draw: each keyed input's words at the slot the link gave it, the
// argument slots, the coordinate and the seed.
testing::GlRunInput runInputOf(const LinkedShader& s, const std::vector<KeyedInput>& inputs, const Arguments& arguments,
                               float u = 0.0f, float v = 0.0f, std::uint32_t seed = 0) {
  testing::GlRunInput input = fixture::linkedRunInput(s, inputs);
  for (const auto& [slot, words] : arguments) input.values[{testing::BindingSource::File0, slot}] = words;
  input.uv[0] = u;
  input.uv[1] = v;
  input.seed = seed;
  return input;
}

// The uniform members a Vulkan engine fills: the seed first when the blob uses it, then one member per
// binding word (its source and slot, its lanes in bits 16 to 23) holding that slot's words.
std::vector<testing::VulkanUniform> uniformsOf(const testing::ShaderBlob& blob, const testing::GlRunInput& input) {
  std::vector<testing::VulkanUniform> out;
  if (blob.usesSeed) out.push_back({1, {input.seed}});
  const auto words = testing::bindingWords(blob);
  for (std::uint32_t i = 0; i < words.size(); ++i) {
    testing::VulkanUniform u;
    u.lanes = blob.bytes[blob.tableOffset + 4 * i + 2];
    u.words.assign(u.lanes, 0);
    const auto slot = input.values.find(words[i]);
    if (slot != input.values.end())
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

// Validates the module of a blob and, unless told not to, draws it.
void validateAndDraw(VulkanRun& r, const testing::GlRunInput& input,
                     const std::vector<testing::VulkanTexture>& textures, bool draw = true) {
  r.module = testing::readSpirvBlob(r.shader.blob.bytes);
  EXPECT_TRUE(r.module.whole);
  EXPECT_EQ(testing::validateSpirv(r.module.words), "");
  if (!draw) return;
  testing::VulkanDraw d;
  d.u = input.uv[0];
  d.v = input.uv[1];
  d.uniforms = uniformsOf(r.shader.blob, input);
  d.textures = textures;
  r.pixel = testing::drawSpirvPixel(r.module, d);
  EXPECT_EQ(r.pixel.error, "");
}

VulkanRun drawLinked(const LinkedShader& shader, const std::vector<KeyedInput>& inputs,
                     const std::vector<testing::VulkanTexture>& textures = {}) {
  VulkanRun r;
  r.shader = shader;
  EXPECT_EQ(r.shader.link.status, LinkerStatus_Ok);
  EXPECT_TRUE(r.shader.found);
  if (r.shader.found) validateAndDraw(r, runInputOf(shader, inputs, {}), textures);
  return r;
}

LinkedShader linkOn(std::uint32_t engine, const ProgramWriter& p, const std::vector<KeyedInput>& inputs,
                    const std::vector<Bytes>& images = {}) {
  TestHost host(true, engine);
  EXPECT_EQ(host.pushMemory(fixture::writeAssembly(fixture::pixelFunctionAssembly(p, inputs, images))), LinkerStatus_Ok);
  LinkedShader s = fixture::linkShader(host);
  EXPECT_EQ(s.link.status, LinkerStatus_Ok);
  EXPECT_TRUE(s.found);
  return s;
}

// The images a row's node names, in both engines' forms.
struct Images {
  std::vector<Bytes> nodes;
  std::vector<testing::VulkanTexture> vulkan;
  std::vector<testing::GlImage> gl;
};

// Image k: 2 x 2 RGBA8 whose first row lies at coordinate y = 0, texel (x, y) = (51 (x + 2y) + 34k, 64, 128,
// 255), or its R8 grey twin holding the red channel.
std::array<std::uint8_t, 4> texel(std::uint32_t x, std::uint32_t y, std::uint32_t k) {
  return {static_cast<std::uint8_t>(51 * (x + 2 * y) + 34 * k), 64, 128, 255};
}

Images testImages(const std::vector<bool>& grey) {
  Images out;
  for (bool g : grey) {
    const auto k = static_cast<std::uint32_t>(out.nodes.size());
    testing::VulkanTexture t;
    testing::GlImage image;
    t.width = t.height = image.width = image.height = 2;
    t.grey = image.grey = g;
    for (std::uint32_t y = 0; y < 2; ++y)
      for (std::uint32_t x = 0; x < 2; ++x) {
        const auto c = texel(x, y, k);
        for (std::uint32_t j = 0; j < (g ? 1u : 4u); ++j) {
          t.texels.push_back(c[j]);
          image.texels.push_back(c[j] / 255.0f);
        }
      }
    out.nodes.push_back(fixture::leafNode(g ? 12 : 13));
    out.vulkan.push_back(t);
    out.gl.push_back(image);
  }
  return out;
}

using testing::SpirvInstructionView;
using testing::SpirvModuleView;

std::size_t indexOf(const SpirvModuleView& m, const SpirvInstructionView* i) {
  return static_cast<std::size_t>(i - m.instructions.data());
}

bool isFunctionVariable(const SpirvModuleView& m, std::uint32_t id) {
  const SpirvInstructionView* d = m.definition(id);
  return d != nullptr && d->opcode == spv::Variable && d->operands.size() >= 3 && d->operands[2] == spv::kStorageFunction;
}

// What every linked blob holds: the sub-header, the SPIR-V 1.2 header with its patched bound, "main" behind
// OpFunctionEnd, four zero pad bytes, no placeholder word; one texture variable and one sampler word per
// texture the header counts; every Function variable is read somewhere, and the code after a break sits in
// the block the break falls through to.
void expectFraming(const LinkedShader& s, const SpirvModuleView& m) {
  EXPECT_EQ((std::vector<std::uint32_t>(m.subHeader, m.subHeader + 6)),
            (std::vector<std::uint32_t>{0x44594E53u, m.subHeader[1], m.blobWords[2], 0x4444u, 1, 0}));
  EXPECT_EQ(m.subHeader[6], 4 * m.words.size());
  ASSERT_GE(m.words.size(), 5u);
  EXPECT_EQ((std::vector<std::uint32_t>(m.words.begin(), m.words.begin() + 5)),
            (std::vector<std::uint32_t>{0x07230203u, 0x00010200u, 0x00C0FFEEu, m.bound(), 0}));
  std::uint32_t largest = 0;
  for (const SpirvInstructionView& i : m.instructions)
    if (i.opcode == spv::Label || i.opcode == spv::Variable) largest = std::max(largest, i.operands[i.opcode == spv::Label ? 0 : 1]);
  EXPECT_GT(m.bound(), largest);
  EXPECT_EQ(m.instructions.back().opcode, spv::FunctionEnd);
  EXPECT_EQ(std::string(m.afterModule.begin(), m.afterModule.end()), "main");
  ASSERT_GE(m.tail.size(), 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(m.tail.begin(), m.tail.begin() + 4), std::vector<std::uint8_t>(4, 0));
  EXPECT_EQ(m.blobWords[7], 28 + 4 * m.words.size() + 4);
  for (std::size_t at = 0; at + 4 <= s.blob.bytes.size(); at += 4)
    EXPECT_NE(fixture::u32At(s.blob.bytes, at) & 0xFFFFFFF0u, 0xBADF00D0u) << "placeholder at " << at;
  std::uint32_t textures = 0;
  for (const SpirvInstructionView* var : m.all(spv::Variable)) textures += var->operands[0] == spirvid::kImagePointer;
  EXPECT_EQ(textures, m.blobWords[2]);
  EXPECT_EQ(s.blob.samplerWords.size(), m.blobWords[2]);
  for (const SpirvInstructionView* var : m.all(spv::Variable)) {
    if (!isFunctionVariable(m, var->operands[1])) continue;
    bool read = false;
    for (const SpirvInstructionView* l : m.all(spv::Load)) read |= l->operands[2] == var->operands[1];
    EXPECT_TRUE(read) << "variable " << var->operands[1] << " is never read";
  }
  std::vector<std::uint32_t> merges;
  for (const SpirvInstructionView* l : m.all(spv::LoopMerge)) merges.push_back(l->operands[0]);
  for (const SpirvInstructionView* b : m.all(spv::BranchConditional)) {
    if (std::find(merges.begin(), merges.end(), b->operands[1]) == merges.end()) continue;
    const std::size_t next = indexOf(m, b) + 1;
    ASSERT_LT(next, m.instructions.size());
    EXPECT_EQ(m.instructions[next].opcode, spv::Label);
    EXPECT_EQ(m.instructions[next].operands[0], b->operands[2]);
  }
}

// Links the program on the engine and validates its module, drawing it unless told not to.
VulkanRun linkAndDraw(std::uint32_t engine, const ProgramWriter& p, const std::vector<KeyedInput>& inputs,
                      const Images& images = {}, const Arguments& arguments = {}, std::array<float, 2> uv = {},
                      bool draw = true) {
  VulkanRun r;
  r.shader = linkOn(engine, p, inputs, images.nodes);
  if (!r.shader.found) return r;
  validateAndDraw(r, runInputOf(r.shader, inputs, arguments, uv[0], uv[1]), images.vulkan, draw);
  expectFraming(r.shader, r.module);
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
std::uint32_t keyed(ProgramWriter& w, std::uint32_t uid) { return keyedFloat(w, uid); }

constexpr float kInf = std::numeric_limits<float>::infinity();

struct Case {
  const char* name;
  std::function<void(ProgramWriter&)> build;
  std::vector<float> lanes;  // the written lanes, from x
  std::vector<KeyedInput> inputs = {};
  float tolerance = 0.0f;  // 0: bit for bit on both engines; else absolute, or relative where `relative`
  bool relative = false;
  Arguments arguments = {};
  std::vector<bool> images = {};  // grey or not, by texture
  std::array<float, 2> uv = {0.0f, 0.0f};
  bool drawn = true;  // false: the module is only validated
};

Case caseOf(const fixture::PixelRow& r) {
  return {r.name, r.build, r.lanes, r.inputs, r.tolerance, r.relative, {}, {}, {0.0f, 0.0f}, !r.manyLoops};
}

bool near(float got, float want, const Case& c) {
  if (c.tolerance == 0.0f) return floatBits(got) == floatBits(want);
  const float bound = c.relative ? c.tolerance * std::fabs(want) : c.tolerance;
  return got == want || std::fabs(got - want) <= bound;
}

// Links the row on engine 18 (validated, and drawn on lavapipe) and on the OpenGL engine (drawn on
// llvmpipe); both give the row's lanes, and every Vulkan engine gives the same blob.
void runCase(const Case& c) {
  SCOPED_TRACE(c.name);
  ProgramWriter w;
  c.build(w);
  const Images images = testImages(c.images);
  const VulkanRun v = linkAndDraw(18, w, c.inputs, images, c.arguments, c.uv, c.drawn);
  if (!v.shader.found) return;
  for (std::uint32_t engine : kVulkanEngines) {
    EXPECT_EQ(linkOn(engine, w, c.inputs, images.nodes).blob.bytes, v.shader.blob.bytes) << "engine " << engine;
  }

  const LinkedShader gs = linkOn(kOpenGlEngine, w, c.inputs, images.nodes);
  if (!gs.found) return;
  testing::GlRunInput input = runInputOf(gs, c.inputs, c.arguments, c.uv[0], c.uv[1]);
  input.images = images.gl;
  const testing::GlRunResult gl = testing::runGlslBlob(gs.blob, input);
  ASSERT_TRUE(gl.ok) << gl.error;
  for (std::size_t j = 0; j < c.lanes.size(); ++j) {
    SCOPED_TRACE(j);
    EXPECT_TRUE(near(gl.colour[j], c.lanes[j], c)) << "OpenGL " << gl.colour[j] << " for " << c.lanes[j];
    if (!c.drawn || !v.pixel.error.empty()) continue;
    EXPECT_TRUE(near(v.pixel.rgba[j], c.lanes[j], c)) << "Vulkan " << v.pixel.rgba[j] << " for " << c.lanes[j];
    if (c.tolerance == 0.0f) {
      EXPECT_EQ(floatBits(v.pixel.rgba[j]), floatBits(gl.colour[j]));
    }
  }
}

void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) runCase(c);
}

std::vector<Case> inputCases() {
  std::vector<Case> out = {
      {"add", [](ProgramWriter& w) { w.op(kKindAdd, kTypeFloat, {keyed(w, 60), w.constantF(2.25f)}); }, {3.75f},
       {floatInput(60, 1.5f)}},
      {"multiply and subtract",
       [](ProgramWriter& w) {
         w.op(kKindSubtract, kTypeFloat, {w.op(kKindMultiply, kTypeFloat, {keyed(w, 60), w.constantF(-2.5f)}), w.constantF(0.5f)});
       },
       {-8.0f}, {floatInput(60, 3.0f)}},
      // All ones: -1 as a signed word, 2^32 - 1 (rounded to 2^32) as an unsigned one.
      {"signed input", [](ProgramWriter& w) { w.inputByUid(kTypeInt, 61); }, {-1.0f}, {{61, kTypeInt, {0xFFFFFFFFu, 0, 0, 0}}}},
      {"signed input -7", [](ProgramWriter& w) { w.inputByUid(kTypeInt, 61); }, {-7.0f},
       {{61, kTypeInt, {intWord(-7), 0, 0, 0}}}},
      {"unsigned input", [](ProgramWriter& w) { w.inputByUid(kTypeUint, 61); }, {4294967296.0f},
       {{61, kTypeUint, {0xFFFFFFFFu, 0, 0, 0}}}},
      {"argument slots",
       [](ProgramWriter& w) {
         w.op(kKindConvert13, kTypeFloat3, {w.op(kKindMultiply, kTypeFloat, {w.input(kTypeFloat, 3), w.constantF(2.0f)}),
                                            w.shuffle(kTypeFloat, w.input(kTypeFloat2, 5), 0x55),
                                            w.shuffle(kTypeFloat, w.input(kTypeFloat2, 5), 0x00)});
       },
       {2.5f, -4.0f, 0.75f}, {}, 0, false,
       {{3, {floatBits(1.25f), 0, 0, 0}}, {5, {floatBits(0.75f), floatBits(-4.0f), 0, 0}}}},
      // Keyed members of 1, 3 and 1 lanes sit at std140 offsets 0, 16 and 28 (the harness checks them).
      {"keyed inputs of 1, 3 and 1 lanes",
       [](ProgramWriter& w) {
         const std::uint32_t three = w.inputByUid(kTypeFloat3, 62);
         w.op(kKindConvert13, kTypeFloat4, {keyed(w, 60), w.shuffle(kTypeFloat, three, 0xAA), keyed(w, 64),
                                            w.shuffle(kTypeFloat, three, 0x00)});
       },
       {1.5f, 30.0f, -2.0f, 10.0f},
       {floatInput(60, 1.5f), {62, kTypeFloat3, {floatBits(10.0f), floatBits(20.0f), floatBits(30.0f), 0}},
        floatInput(64, -2.0f)}},
      {"a bool input, true", [](ProgramWriter& w) {
         w.op(kKindSelect, kTypeFloat, {w.inputByUid(kTypeBool, 63), w.constantF(10.0f), w.constantF(20.0f)});
       },
       {10.0f}, {{63, kTypeBool, {1, 0, 0, 0}}}},
      {"a bool input, false", [](ProgramWriter& w) {
         w.op(kKindSelect, kTypeFloat, {w.inputByUid(kTypeBool, 63), w.constantF(10.0f), w.constantF(20.0f)});
       },
       {20.0f}, {{63, kTypeBool, {0, 0, 0, 0}}}},
  };
  // Keyed inputs of 2 to 4 lanes plus constants of as many.
  const std::vector<float> words = {1.0f, 2.0f, 3.0f, 4.0f}, adds = {0.5f, 0.25f, 0.125f, 1.0f};
  for (std::uint32_t lanes = 2; lanes <= 4; ++lanes) {
    KeyedInput in{60, kTypeFloat2 + lanes - 2, {}};
    std::vector<float> sum;
    for (std::uint32_t l = 0; l < lanes; ++l) {
      in.words[l] = floatBits(words[l]);
      sum.push_back(words[l] + adds[l]);
    }
    out.push_back({"a keyed input of several lanes",
                   [lanes](ProgramWriter& w) {
                     const std::uint32_t type = kTypeFloat2 + lanes - 2;
                     const std::uint32_t c = lanes == 2 ? w.constantV({0.5f, 0.25f})
                                             : lanes == 3 ? w.constantV({0.5f, 0.25f, 0.125f})
                                                          : w.constantV({0.5f, 0.25f, 0.125f, 1.0f});
                     w.op(kKindAdd, type, {w.inputByUid(type, 60), c});
                   },
                   sum, {in}});
  }
  return out;
}

std::vector<Case> mathCases() {
  std::vector<Case> out = {
      // A quotient truncates; a remainder follows the divisor's sign.
      {"integer divide",
       [](ProgramWriter& w) { w.op(kKindDivide, kTypeInt, {w.constant(kTypeInt, {intWord(-7)}), w.constant(kTypeInt, {2})}); },
       {-3.0f}},
      {"integer modulo",
       [](ProgramWriter& w) { w.op(kKindModulo, kTypeInt, {w.constant(kTypeInt, {intWord(-1)}), w.constant(kTypeInt, {3})}); },
       {2.0f}},
      {"select on a compare",
       [](ProgramWriter& w) {
         const std::uint32_t c = w.op(kKindLess, kTypeBool, {keyed(w, 60), w.constantF(3.0f)});
         w.op(kKindSelect, kTypeFloat, {c, w.constantF(10.0f), w.constantF(20.0f)});
       },
       {10.0f}, {floatInput(60, 2.0f)}},
  };
  // e^0 is 1; e^100 is past the largest float; e^-100 (3.7e-44) is zero or that denormal.
  const std::array<std::array<float, 3>, 3> exps = {{{0.0f, 1.0f, 4e-6f}, {100.0f, kInf, 0.0f}, {-100.0f, 0.0f, 1e-43f}}};
  for (const auto& [x, r, tolerance] : exps) {
    out.push_back({"exp", [](ProgramWriter& w) { w.op(kKindExp, kTypeFloat, {keyed(w, 60)}); }, {r}, {floatInput(60, x)},
                   tolerance});
  }
  for (const std::vector<fixture::PixelRow>& rows : {fixture::powRows(), fixture::atan2Rows()}) {
    for (const fixture::PixelRow& r : rows) out.push_back(caseOf(r));
  }
  // A lane without a value reads zero, as the root and as an operand.
  out.push_back({"none10 as the root", [](ProgramWriter& w) { w.op(kKindNone10, kTypeFloat4, {}); }, {0.0f, 0.0f, 0.0f, 0.0f}});
  out.push_back({"none10 as an operand",
                 [](ProgramWriter& w) {
                   const std::uint32_t none = w.op(kKindNone10, kTypeFloat, {});
                   w.op(kKindConvert13, kTypeFloat2, {w.op(kKindMultiply, kTypeFloat, {none, keyed(w, 60)}),
                                                      w.op(kKindAdd, kTypeFloat, {none, w.constantF(2.0f)})});
                 },
                 {0.0f, 2.0f}, {floatInput(60, 3.0f)}});
  return out;
}

// Lavapipe stalls compiling 16 or more loops in sequence: those modules are validated, the OpenGL path
// runs them.
std::vector<Case> loopCases() {
  std::vector<Case> out;
  for (const fixture::PixelRow& r : fixture::loopRows()) out.push_back(caseOf(r));
  return out;
}

std::vector<Case> variableCases() {
  std::vector<Case> out = {
      {"file-2 variable written and read",
       [](ProgramWriter& w) {
         const std::uint32_t set = w.setVariable(2, kTypeFloat, keyed(w, 60), 0);
         w.op(kKindSequence, kTypeFloat, {set, w.op(kKindMultiply, kTypeFloat, {w.getVariable(2, kTypeFloat, 0), w.constantF(2.0f)})});
       },
       {6.0f}, {floatInput(60, 3.0f)}},
      {"file-1 variable written and read",
       [](ProgramWriter& w) {
         const std::uint32_t set = w.setVariable(1, kTypeFloat, keyed(w, 60), 0);
         w.op(kKindSequence, kTypeFloat, {set, w.op(kKindMultiply, kTypeFloat, {w.getVariable(1, kTypeFloat, 0), w.constantF(2.0f)})});
       },
       {6.0f}, {floatInput(60, 3.0f)}},
      // acc = 0.5 before the loop, then acc += x for 4 passes: 0.5 + 4 x 1.5.
      {"file-3 accumulator set before its loop",
       [](ProgramWriter& w) {
         const std::uint32_t start = w.setVariable(3, kTypeFloat, w.constantF(0.5f), 0);
         const std::uint32_t step = w.op(kKindAdd, kTypeFloat, {w.getVariable(3, kTypeFloat, 0), keyed(w, 60)});
         const std::uint32_t loop = w.loop(kTypeFloat, kNo, kNo, w.setVariable(3, kTypeFloat, step, 0), 4);
         w.op(kKindSequence, kTypeFloat, {start, loop, w.getVariable(3, kTypeFloat, 0)});
       },
       {6.5f}, {floatInput(60, 1.5f)}},
      // v = (v.x + 1, v.y x 2) three times from (0, 1).
      {"a two-lane variable in a loop",
       [](ProgramWriter& w) {
         const std::uint32_t start = w.setVariable(3, kTypeFloat2, w.constantV({0.0f, 1.0f}), 0);
         const std::uint32_t next =
             w.op(kKindAdd, kTypeFloat2, {w.op(kKindMultiply, kTypeFloat2, {w.getVariable(3, kTypeFloat2, 0), w.constantV({1.0f, 2.0f})}),
                                          w.constantV({1.0f, 0.0f})});
         const std::uint32_t loop = w.loop(kTypeFloat2, kNo, kNo, w.setVariable(3, kTypeFloat2, next, 0), 3);
         w.op(kKindSequence, kTypeFloat2, {start, loop, w.getVariable(3, kTypeFloat2, 0)});
       },
       {3.0f, 8.0f}},
      // v = (0, 0); while counter < 2 (at most 5 passes): counter += 1 and v += (1, 10), the break tested
      // first in every pass, each lane of v stored on its own: (2, 20).
      {"a two-lane variable in a loop with a break",
       [](ProgramWriter& w) {
         const std::uint32_t start = w.op(kKindSequence, kTypeFloat,
                                          {w.setVariable(3, kTypeFloat2, w.constantV({0.0f, 0.0f}), 0), setTo(w, kCounter, 0.0f)});
         const std::uint32_t stop =
             w.op(kKindGreaterEqual, kTypeBool, {w.getVariable(1, kTypeFloat, kCounter), w.constantF(2.0f)});
         const std::uint32_t next = w.op(kKindAdd, kTypeFloat2, {w.getVariable(3, kTypeFloat2, 0), w.constantV({1.0f, 10.0f})});
         const std::uint32_t body = w.op(kKindSequence, kTypeFloat2, {addOne(w, kCounter), w.setVariable(3, kTypeFloat2, next, 0)});
         const std::uint32_t loop = w.loop(kTypeFloat2, kNo, stop, body, 5);
         w.op(kKindSequence, kTypeFloat2, {start, loop, w.getVariable(3, kTypeFloat2, 0)});
       },
       {2.0f, 20.0f}},
  };
  // v = 5; select(x > 0, set v = 1, 2): taken, the select and v are 1; untaken, 2 and the old 5.
  for (float x : {1.0f, -1.0f}) {
    out.push_back({"a conditional write",
                   [](ProgramWriter& w) {
                     const std::uint32_t c = w.op(kKindGreater, kTypeBool, {keyed(w, 60), w.constantF(0.0f)});
                     const std::uint32_t start = setTo(w, kSum, 5.0f);
                     const std::uint32_t write = setTo(w, kSum, 1.0f);
                     valueAndSum(w, start, w.op(kKindSelect, kTypeFloat, {c, write, w.constantF(2.0f)}));
                   },
                   {x > 0 ? 1.0f : 2.0f, x > 0 ? 1.0f : 5.0f}, {floatInput(60, x)}});
  }
  return out;
}

// Sampling: the four modes on colour and grey images, one lane (`sampleImage`) and four (`sampleImageAt`),
// coordinates inside, below zero and past the edge (nearest ones off texel edges). Texel centres sit at
// 0.25 and 0.75; red is 0.2 (x + 2y). Lavapipe filters 8-bit texels to 8 bits: linear rows hold to 1/255.
constexpr float kLinearTolerance = 1.0f / 255 + 1e-6f;

std::vector<Case> sampleCases() {
  constexpr float kG = 64 / 255.0f, kB = 128 / 255.0f;
  struct Row {
    const char* name;
    int mode;  // nearest repeat, linear repeat, nearest clamp, linear clamp
    std::array<float, 2> uv;
    float red;
  };
  const Row rows[] = {
      {"nearest", 0, {0.75f, 0.25f}, 0.2f},
      {"nearest, second row", 0, {0.25f, 0.75f}, 0.4f},
      {"nearest repeat below zero", 0, {-0.25f, 0.25f}, 0.2f},   // wraps to 0.75
      {"nearest repeat past the edge", 0, {1.25f, 0.25f}, 0.0f},  // wraps to 0.25
      {"nearest clamp below zero", 2, {-0.25f, -0.5f}, 0.0f},
      {"nearest clamp past the edge", 2, {1.25f, 0.75f}, 0.6f},
      {"linear half-way", 1, {0.5f, 0.25f}, 0.1f},
      {"linear repeat at the edge", 1, {1.0f, 0.25f}, 0.1f},  // texel 1 and texel 0 again
      {"linear repeat below zero", 1, {-0.25f, 0.25f}, 0.2f},
      {"linear clamp at the edge", 3, {1.0f, 0.25f}, 0.2f},
      {"linear clamp below zero", 3, {-0.25f, 0.25f}, 0.0f},
      {"linear clamp past the edge", 3, {1.25f, 0.5f}, 0.4f},  // between rows 0 and 1 of texel x = 1
  };
  std::vector<Case> out;
  for (const Row& row : rows) {
    for (bool grey : {false, true}) {
      for (std::uint32_t type : {kTypeFloat, kTypeFloat4}) {
        Case c{row.name, [mode = row.mode, type](ProgramWriter& w) {
                 const std::uint32_t uv = w.op(kKindConvert13, kTypeFloat2, {keyed(w, 60), keyed(w, 62)});
                 w.sample(type == kTypeFloat ? kKindSampleImage : kKindSampleImageAt, type, uv, 0, mode);
               },
               {}, {floatInput(60, row.uv[0]), floatInput(62, row.uv[1])}, row.mode & 1 ? kLinearTolerance : 1e-6f};
        c.images = {grey};
        // One lane of a colour image is the mean of its colour channels; four lanes of a grey image are its
        // value three times and 1.
        if (type == kTypeFloat) {
          c.lanes = {grey ? row.red : (row.red + kG + kB) / 3};
        } else {
          c.lanes = grey ? std::vector<float>{row.red, row.red, row.red, 1.0f} : std::vector<float>{row.red, kG, kB, 1.0f};
        }
        out.push_back(c);
      }
    }
  }
  // One image nearest and linear; three textures, each in a mode of its own.
  Case twoModes{"one image in two modes",
                [](ProgramWriter& w) {
                  const std::uint32_t uv = w.op(kKindConvert13, kTypeFloat2, {keyed(w, 60), keyed(w, 62)});
                  w.op(kKindConvert13, kTypeFloat2,
                       {w.sample(kKindSampleImage, kTypeFloat, uv, 0, 0), w.sample(kKindSampleImage, kTypeFloat, uv, 0, 3)});
                },
                {0.0f, 0.05f}, {floatInput(60, 0.375f), floatInput(62, 0.25f)}, kLinearTolerance};
  twoModes.images = {true};
  out.push_back(twoModes);
  Case three{"three textures",
             [](ProgramWriter& w) {
               const std::uint32_t uv = w.op(kKindConvert13, kTypeFloat2, {keyed(w, 60), keyed(w, 62)});
               w.op(kKindConvert13, kTypeFloat3, {w.sample(kKindSampleImage, kTypeFloat, uv, 0, 0),
                                                  w.sample(kKindSampleImage, kTypeFloat, uv, 1, 1),
                                                  w.sample(kKindSampleImage, kTypeFloat, uv, 2, 2)});
             },
             {0.2f, 85 / 255.0f, 119 / 255.0f}, {floatInput(60, 0.75f), floatInput(62, 0.25f)}, kLinearTolerance};
  three.images = {true, true, true};
  out.push_back(three);
  return out;
}

TEST_F(SpirvGenerator, InputsMeanTheirWords) { runCases(inputCases()); }
TEST_F(SpirvGenerator, MathMeansItsInstructions) { runCases(mathCases()); }
TEST_F(SpirvGenerator, LoopsRunTheirPasses) { runCases(loopCases()); }
TEST_F(SpirvGenerator, VariablesKeepTheirValues) { runCases(variableCases()); }

// The loop table that every other target runs, behind writes of the variables' first values (a shader
// variable starts undefined), with file-0 slot 1 as an argument; lavapipe stalls compiling the seventy
// chained loops, whose module is validated only.
TEST_F(SpirvGenerator, TheLoopTableRunsAsOnEveryOtherTarget) {
  namespace lt = testing::loop_table;
  const Arguments slotOne = {{1, {floatBits(lt::kSlotOneValue), 0, 0, 0}}};
  std::size_t drawn = 0;
  for (const lt::Case& c : lt::cases()) {
    if (c.lanes.empty()) continue;  // nothing to write
    SCOPED_TRACE(c.name);
    VulkanRun v;
    v.shader = linkOn(18, lt::behindFirstValues(c), {});
    if (!v.shader.found) continue;
    const bool draw = std::string(c.name).rfind("seventy", 0) != 0;
    validateAndDraw(v, runInputOf(v.shader, {}, slotOne), {}, draw);
    if (!draw || !v.pixel.error.empty()) continue;
    for (std::size_t j = 0; j < c.lanes.size(); ++j)
      EXPECT_EQ(floatBits(v.pixel.rgba[j]), floatBits(c.lanes[j])) << "lane " << j << ": " << v.pixel.rgba[j];
    ++drawn;
  }
  EXPECT_GE(drawn, 16u);
}
TEST_F(SpirvGenerator, SamplesFollowTheirModes) { runCases(sampleCases()); }

// Two random values at 8 (seed, coordinate) pairs: the pixel's state, one step of the generator per value,
// 23 bits of each state as the fraction; the same bits on the OpenGL path.
TEST_F(SpirvGenerator, RandomValuesFollowThePixelsState) {
  ProgramWriter w;
  const std::uint32_t first = w.op(kKindRandom, kTypeFloat, {w.constantF(1.0f)});
  const std::uint32_t second = w.op(kKindRandom, kTypeFloat, {w.constantF(1.0f)});
  w.op(kKindConvert13, kTypeFloat2, {first, second});
  VulkanRun v;
  v.shader = linkOn(18, w, {});
  const LinkedShader gl = linkOn(kOpenGlEngine, w, {});
  ASSERT_TRUE(v.shader.found && gl.found);
  EXPECT_EQ(v.shader.blob.usesSeed, 1u);
  EXPECT_EQ(v.shader.blob.uniformCount, 0u);
  for (const fixture::RandomPixel& p : fixture::kRandomPixels) {
    SCOPED_TRACE(::testing::Message() << p.seed << " (" << p.u << ", " << p.v << ")");
    validateAndDraw(v, runInputOf(v.shader, {}, {}, p.u, p.v, p.seed), {});
    const testing::GlRunResult r = fixture::runLinkedShader(gl.blob, {}, {}, p.u, p.v, p.seed);
    ASSERT_TRUE(r.ok) << r.error;
    const std::uint32_t one = testing::nextPixelRandomState(testing::pixelRandomState(p.seed, p.u, p.v));
    const float expected[2] = {testing::pixelRandomValue(one), testing::pixelRandomValue(testing::nextPixelRandomState(one))};
    for (std::uint32_t j = 0; j < 2; ++j) {
      EXPECT_EQ(floatBits(v.pixel.rgba[j]), floatBits(expected[j])) << "lane " << j;
      EXPECT_EQ(floatBits(r.colour[j]), floatBits(expected[j])) << "lane " << j;
    }
  }
}

// ---- the structure of linked blobs ----

bool hasBlockDecoration(const SpirvModuleView& m) {
  bool block = false;
  for (const SpirvInstructionView* d : m.all(spv::Decorate)) block |= d->operands[0] == 35 && d->operands[1] == 2;
  return block;
}

// The Function variable each OpStore before the loop header writes a value built from `id`.
std::uint32_t variableHolding(const SpirvModuleView& m, std::uint32_t id, std::size_t before) {
  for (const SpirvInstructionView* st : m.all(spv::Store)) {
    if (indexOf(m, st) >= before || !isFunctionVariable(m, st->operands[0])) continue;
    const SpirvInstructionView* value = m.definition(st->operands[1]);
    if (value != nullptr && std::find(value->operands.begin() + 2, value->operands.end(), id) != value->operands.end())
      return st->operands[0];
  }
  return 0;
}

struct StructureRow {
  const char* name;
  std::function<void(ProgramWriter&)> build;
  std::vector<KeyedInput> inputs;
  std::vector<bool> images;
  std::function<void(const LinkedShader&, const SpirvModuleView&, const testing::VulkanPixel&)> check;
};

std::vector<StructureRow> structureRows() {
  auto members = [](std::vector<std::uint32_t> lanes, std::vector<std::uint32_t> offsets, std::uint32_t size) {
    return [=](const LinkedShader& s, const SpirvModuleView& m, const testing::VulkanPixel&) {
      std::map<std::uint32_t, std::uint32_t> expected;
      for (std::uint32_t k = 0; k < offsets.size(); ++k) expected[k] = offsets[k];
      EXPECT_EQ(m.memberOffsets(35), expected);
      EXPECT_EQ(m.subHeader[1], size);
      EXPECT_EQ(s.blob.uniformCount, lanes.size());
      for (std::uint32_t k = 0; k < lanes.size(); ++k) EXPECT_EQ(s.blob.bytes[s.blob.tableOffset + 4 * k + 2], lanes[k]);
      EXPECT_TRUE(hasBlockDecoration(m));
      EXPECT_EQ(m.name(35), "pfx_sl_ubo");
    };
  };
  auto sumOf = [](std::vector<std::uint32_t> types) {
    return [=](ProgramWriter& w) {
      std::uint32_t sum = w.constantF(0.5f);
      for (std::uint32_t k = 0; k < types.size(); ++k)
        sum = w.op(kKindAdd, kTypeFloat, {sum, w.shuffle(kTypeFloat, w.inputByUid(types[k], 60 + 2 * k), 0x00)});
    };
  };
  auto keyedOf = [](std::vector<std::uint32_t> types) {
    std::vector<KeyedInput> out;
    for (std::uint32_t k = 0; k < types.size(); ++k) out.push_back({60 + 2 * k, types[k], {floatBits(1.0f), 0, 0, 0}});
    return out;
  };
  return {
      {"no uniform, no seed", [](ProgramWriter& w) { w.op(kKindAdd, kTypeFloat, {w.input(kTypeFloat2, 8), w.constantF(1.0f)}); },
       {}, {},
       [](const LinkedShader& s, const SpirvModuleView& m, const testing::VulkanPixel&) {
         EXPECT_EQ(m.definition(35), nullptr);
         EXPECT_EQ(m.definition(36), nullptr);
         EXPECT_EQ(m.name(35), "");
         EXPECT_FALSE(hasBlockDecoration(m));
         EXPECT_EQ(m.subHeader[1], 0u);
         EXPECT_EQ(s.blob.usesSeed, 0u);
         EXPECT_EQ(s.blob.uniformCount, 0u);
       }},
      {"seed only", [](ProgramWriter& w) { w.op(kKindRandom, kTypeFloat, {w.constantF(1.0f)}); }, {}, {},
       [](const LinkedShader& s, const SpirvModuleView& m, const testing::VulkanPixel&) {
         ASSERT_NE(m.definition(35), nullptr);
         EXPECT_EQ(m.definition(35)->operands, (std::vector<std::uint32_t>{35, spirvTypeId(kSpirvUint, 1, 0)}));
         EXPECT_EQ(m.memberOffsets(35), (std::map<std::uint32_t, std::uint32_t>{{0, 0}}));
         EXPECT_EQ(m.subHeader[1], 4u);
         EXPECT_EQ(s.blob.usesSeed, 1u);
         EXPECT_EQ(s.blob.uniformCount, 0u);
       }},
      // A scalar after a three-lane member fills its fourth lane.
      {"members of 1, 3 and 1 lanes", sumOf({kTypeFloat, kTypeFloat3, kTypeFloat}), keyedOf({kTypeFloat, kTypeFloat3, kTypeFloat}),
       {}, members({1, 3, 1}, {0, 16, 28}, 32)},
      {"members of 1 and 2 lanes", sumOf({kTypeFloat, kTypeFloat2}), keyedOf({kTypeFloat, kTypeFloat2}), {},
       members({1, 2}, {0, 8}, 16)},
      // Nearest repeat on texture 0, linear clamp on texture 1: samplers at 2 + mode.
      {"textures 0 and 1",
       [](ProgramWriter& w) {
         const std::uint32_t uv = w.input(kTypeFloat2, 8);
         w.op(kKindAdd, kTypeFloat, {w.sample(kKindSampleImage, kTypeFloat, uv, 0, 0), w.sample(kKindSampleImage, kTypeFloat, uv, 1, 3)});
       },
       {}, {false, false},
       [](const LinkedShader& s, const SpirvModuleView& m, const testing::VulkanPixel&) {
         EXPECT_EQ(m.blobWords[2], 2u);
         EXPECT_EQ(m.subHeader[2], 2u);
         std::vector<std::uint32_t> textures, samplers;
         for (const SpirvInstructionView* var : m.all(spv::Variable)) {
           const std::uint32_t type = var->operands[0];
           if (type != spirvid::kImagePointer && type != spirvid::kSamplerPointer) continue;
           EXPECT_EQ(m.decoration(var->operands[1], spv::kDecorationDescriptorSet), std::vector<std::uint32_t>{0});
           const auto binding = m.decoration(var->operands[1], spv::kDecorationBinding);
           ASSERT_EQ(binding.size(), 1u);
           (type == spirvid::kImagePointer ? textures : samplers).push_back(binding[0]);
         }
         EXPECT_EQ(textures, (std::vector<std::uint32_t>{0, 1}));
         EXPECT_EQ(samplers, (std::vector<std::uint32_t>{2, 5}));
         EXPECT_EQ(s.blob.samplerWords, (std::vector<std::uint32_t>{0x05, 0x0A}));
         EXPECT_EQ(m.lastWords(2), (std::vector<std::uint32_t>{0x05, 0x0A}));
       }},
      // 1.5 x 3 in every lane.
      {"only x stored", [](ProgramWriter& w) { w.op(kKindMultiply, kTypeFloat, {keyed(w, 60), w.constantF(3.0f)}); },
       {floatInput(60, 1.5f)}, {},
       [](const LinkedShader&, const SpirvModuleView& m, const testing::VulkanPixel& p) {
         const auto stores = m.all(spv::Store);
         ASSERT_FALSE(stores.empty());
         const SpirvInstructionView* shuffle = m.definition(stores.back()->operands[1]);
         ASSERT_NE(shuffle, nullptr);
         EXPECT_EQ(shuffle->opcode, spv::VectorShuffle);
         EXPECT_EQ(std::vector<std::uint32_t>(shuffle->operands.begin() + 4, shuffle->operands.end()),
                   (std::vector<std::uint32_t>{0, 0, 0, 0}));
         EXPECT_EQ((std::vector<float>(p.rgba, p.rgba + 4)), std::vector<float>(4, 4.5f));
       }},
      // x = 3a read twice without a loop: no variable at all. fle(x, b) keeps its operands in order.
      {"a value used twice, no loop",
       [](ProgramWriter& w) {
         const std::uint32_t x = w.op(kKindMultiply, kTypeFloat, {keyed(w, 60), w.constantF(3.0f)});
         const std::uint32_t le = w.op(kKindLessEqual, kTypeBool, {x, keyed(w, 62)});
         w.op(kKindSelect, kTypeFloat, {le, w.op(kKindAdd, kTypeFloat, {x, x}), w.constantF(-1.0f)});
       },
       {floatInput(60, 0.5f), floatInput(62, 2.0f)}, {},
       [](const LinkedShader&, const SpirvModuleView& m, const testing::VulkanPixel& p) {
         for (const SpirvInstructionView* l : m.all(spv::Load)) EXPECT_FALSE(isFunctionVariable(m, l->operands[2]));
         const auto le = m.all(spv::FOrdLessThanEqual);
         ASSERT_EQ(le.size(), 1u);
         const SpirvInstructionView* a = m.definition(le[0]->operands[2]);
         const SpirvInstructionView* b = m.definition(le[0]->operands[3]);
         ASSERT_TRUE(a && b);
         EXPECT_EQ(a->opcode, spv::FMul);
         ASSERT_EQ(b->opcode, spv::Load);
         const SpirvInstructionView* chain = m.definition(b->operands[2]);
         ASSERT_TRUE(chain && chain->opcode == spv::AccessChain);
         EXPECT_EQ(chain->operands[3], m.constant(spirvTypeId(kSpirvUint, 1, 0), 1));  // member 1, input 62
         EXPECT_EQ(p.rgba[0], 3.0f);
       }},
      // x = 3a, written by the loop's initial instruction, then added twice to the sum in each of 3 passes:
      // x is stored once before the loop header and loaded once inside.
      {"a value from before a loop, read twice inside",
       [](ProgramWriter& w) {
         const std::uint32_t start = setTo(w, kSum, 0.0f);
         const std::uint32_t x = w.op(kKindMultiply, kTypeFloat, {keyed(w, 60), w.constantF(3.0f)});
         const std::uint32_t init = w.setVariable(1, kTypeFloat, x, kCounter);
         const std::uint32_t twice = w.op(kKindAdd, kTypeFloat, {w.op(kKindAdd, kTypeFloat, {w.getVariable(1, kTypeFloat, kSum), x}), x});
         const std::uint32_t loop = w.loop(kTypeFloat, init, kNo, w.setVariable(1, kTypeFloat, twice, kSum), 3);
         w.op(kKindConvert13, kTypeFloat3, {w.op(kKindSequence, kTypeFloat, {start, loop}), w.getVariable(1, kTypeFloat, kSum),
                                            w.getVariable(1, kTypeFloat, kCounter)});
       },
       {floatInput(60, 0.5f)}, {},
       [](const LinkedShader&, const SpirvModuleView& m, const testing::VulkanPixel& p) {
         const auto merges = m.all(spv::LoopMerge);
         ASSERT_EQ(merges.size(), 1u);
         const std::size_t header = indexOf(m, merges[0]);
         const auto products = m.all(spv::FMul);
         ASSERT_EQ(products.size(), 1u);
         const std::uint32_t variable = variableHolding(m, products[0]->operands[1], header);
         ASSERT_NE(variable, 0u);
         std::size_t storesBefore = 0, loadsInside = 0;
         for (const SpirvInstructionView* st : m.all(spv::Store)) storesBefore += st->operands[0] == variable && indexOf(m, st) < header;
         for (const SpirvInstructionView* l : m.all(spv::Load)) loadsInside += l->operands[2] == variable && indexOf(m, l) > header;
         EXPECT_EQ(storesBefore, 1u);
         EXPECT_EQ(loadsInside, 1u);
         // The limit's counter, a one-lane uint, is compared with the folded zero: the uint 0 constant.
         const auto equal = m.all(spv::IEqual);
         ASSERT_EQ(equal.size(), 1u);
         EXPECT_EQ(equal[0]->operands[3], m.constant(spirvTypeId(kSpirvUint, 1, 0), 0));
         EXPECT_EQ(p.rgba[1], 9.0f);
       }},
      // b = 3a is live where the loop starts and never read after it: its variable and store are gone.
      {"a register stored at a loop boundary, never read",
       [](ProgramWriter& w) {
         const std::uint32_t b = w.op(kKindMultiply, kTypeFloat, {keyed(w, 60), w.constantF(3.0f)});
         const std::uint32_t start = w.op(kKindSequence, kTypeFloat, {setTo(w, kSum, 0.0f), w.setVariable(1, kTypeFloat, b, kCounter)});
         valueAndSum(w, start, w.loop(kTypeFloat, kNo, kNo, addOne(w, kSum), 2));
       },
       {floatInput(60, 0.5f)}, {},
       [](const LinkedShader&, const SpirvModuleView& m, const testing::VulkanPixel& p) {
         // Checked by the framing: every Function variable left is read.
         EXPECT_EQ(p.rgba[1], 2.0f);
         (void)m;
       }},
  };
}

TEST_F(SpirvGenerator, LinkedBlobsHaveTheirStructure) {
  for (const StructureRow& row : structureRows()) {
    SCOPED_TRACE(row.name);
    ProgramWriter w;
    row.build(w);
    const VulkanRun v = linkAndDraw(18, w, row.inputs, testImages(row.images));
    if (!v.shader.found) continue;
    row.check(v.shader, v.module, v.pixel);
  }
}

// ---- random programs ----

// A finished generator's blob, read back with its binding words (still named by source and id).
template <class Generator>
testing::ShaderBlob compiledBlob(const Program& program, std::uint32_t engine, bool& clean) {
  testing::X86CodeBlock block;
  clean = testing::compileUnlinked<Generator>(program, engine, block);
  testing::ShaderBlob blob;
  blob.bytes = block.bytes();
  blob.fixups.assign(block.block.fixups.begin(), block.block.fixups.end());
  clean &= testing::readShaderBlob(blob, fixture::u32At(blob.bytes, 4), true);
  return blob;
}

// Kinds each driver computes with its own functions: the two paths may differ by an ulp or two there.
constexpr std::uint32_t kDriverMath[] = {kKindLog, kKindLog2, kKindExp, kKindExp2, kKindSin, kKindCos, kKindTan,
                                         kKindAtan2, kKindFromPolar, kKindSqrt, kKindPow};

// The shared seeded programs whose loops all end: each SPIR-V module validates and draws on lavapipe, and
// gives what the same program's GLSL shader draws on llvmpipe, bit for bit unless it went through an
// approximated operation or the driver's own functions (then within a relative tolerance). Programs of 16
// or more loops stall lavapipe's compiler; they are validated only.
TEST_F(SpirvGenerator, RandomProgramsMatchTheOpenGlPath) {
  std::uint32_t drawn = 0, exact = 0;
  for (std::uint32_t seed = 1; seed <= 48; ++seed) {
    SCOPED_TRACE(seed);
    const testing::RandomProgram rp = testing::makeRandomProgram(seed);
    const Program program = testing::decodeBytes(rp.bytes);
    if (testing::programWorkBound(program) == testing::kUnbounded) continue;
    bool spirvClean = false, glslClean = false;
    const testing::ShaderBlob spirv = compiledBlob<SpirvCodeGenerator>(program, 18, spirvClean);
    const testing::ShaderBlob glsl = compiledBlob<GlslCodeGenerator>(program, kOpenGlEngine, glslClean);
    ASSERT_TRUE(spirvClean && glslClean);
    testing::GlRunInput input;
    for (std::uint32_t slot = 0; slot < rp.env.arguments.size(); ++slot)
      input.values[{testing::BindingSource::File0, slot}] = {rp.env.arguments[slot], 0, 0, 0};
    for (const auto& [uid, words] : rp.env.inputs) input.values[{testing::BindingSource::Keyed, uid}] = words;
    input.seed = rp.env.seed;
    VulkanRun v;
    v.shader.blob = spirv;
    v.shader.found = true;
    std::size_t loops = 0;
    bool driverMath = false;
    for (const Instruction& ins : program.instructions) {
      loops += ins.kind == kKindLoop;
      driverMath |= std::find(std::begin(kDriverMath), std::end(kDriverMath), ins.kind) != std::end(kDriverMath);
    }
    const float tolerance = std::max(rp.tolerance, driverMath ? 4e-6f : 0.0f);
    ASSERT_EQ(spirv.textureCount, glsl.textureCount);
    const Images images = testImages(std::vector<bool>(spirv.textureCount, false));
    input.images = images.gl;
    validateAndDraw(v, input, images.vulkan, loops < 16);
    const testing::GlRunResult gl = testing::runGlslBlob(glsl, input);
    ASSERT_TRUE(gl.ok) << gl.error;
    if (loops >= 16 || !v.pixel.error.empty()) continue;
    ++drawn;
    bool same = true;
    for (std::uint32_t j = 0; j < 4; ++j) {
      const float a = v.pixel.rgba[j], b = gl.colour[j];
      same &= floatBits(a) == floatBits(b);
      if (tolerance == 0.0f || std::isnan(a) || std::isinf(a)) {
        EXPECT_EQ(floatBits(a), floatBits(b)) << "lane " << j << ": " << a << " against " << b;
      } else {
        EXPECT_NEAR(a, b, tolerance * std::max(1.0f, std::fabs(b))) << "lane " << j;
      }
    }
    exact += same;
  }
  EXPECT_GE(drawn, 24u);
  // The drivers' functions rarely differ: on Mesa 22.3 all but one program (ln 5, by an ulp) agree in
  // every bit; at most four may differ.
  EXPECT_GE(exact + 4, drawn);
}

TEST_F(SpirvGenerator, EveryVulkanEngineGivesTheSameBlob) {
  ProgramWriter w;
  const std::uint32_t uv = w.op(kKindConvert13, kTypeFloat2, {keyed(w, 60), w.constantF(0.25f)});
  w.op(kKindAdd, kTypeFloat4, {w.sample(kKindSampleImageAt, kTypeFloat4, uv, 0, 0), w.constantV({1.0f, 2.0f, 3.0f, 4.0f})});
  const std::vector<KeyedInput> inputs = {floatInput(60, 0.25f)};
  const Images images = testImages({false});
  std::vector<std::vector<std::uint8_t>> blobs;
  for (std::uint32_t engine : kVulkanEngines) {
    SCOPED_TRACE(engine);
    const VulkanRun r = linkAndDraw(engine, w, inputs, images);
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
  w.op(kKindMultiply, kTypeFloat, {keyed(w, 80), w.constantF(2.0f)});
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
      sum = w.op(kKindAdd, kTypeFloat, {sum, keyed(w, 100 + k)});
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
