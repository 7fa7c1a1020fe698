// Pixel functions linked on the OpenGL engines: each program of the tables goes through the exports as
// the pixel function of a function node, its shader passes glslangValidator and runs on Mesa, and the
// written lanes are compared with the values its instructions mean, worked out by hand.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "codegen/gpu/glsl_code_generator.h"
#include "support/codegen_program_writer.h"
#include "support/codegen_random_programs.h"
#include "support/pixel_function_rows.h"
#include "support/pixel_functions.h"
#include "support/small_stack.h"
#include "support/x86_code_block.h"
#include "support/x86_program_bounds.h"

namespace talvex {
namespace {

using fixture::addOne;
using fixture::Bytes;
using fixture::floatInput;
using fixture::KeyedInput;
using fixture::LinkedShader;
using fixture::setTo;
using fixture::TestHost;
using fixture::valueAndSum;
using testing::floatBits;
using testing::kNo;
using testing::ProgramWriter;

struct Case {
  const char* name;
  std::function<void(ProgramWriter&)> build;
  std::vector<float> lanes;  // the written lanes, from x
  float tolerance = 0.0f;    // 0: bit for bit; else absolute, or relative where `relative`
  bool relative = false;
  std::vector<KeyedInput> inputs = {};
};

Case caseOf(const fixture::PixelRow& r) { return {r.name, r.build, r.lanes, r.tolerance, r.relative, r.inputs}; }

struct Linked {
  LinkedShader shader;
  testing::GlRunResult run;
};

fixture::AssemblyLayout layoutOf(const ProgramWriter& p, const std::vector<KeyedInput>& inputs,
                                 const std::vector<Bytes>& images = {}) {
  return fixture::pixelFunctionAssembly(p, inputs, images);
}

// Validates and runs the blob the link gave the function node.
testing::GlRunResult runShader(const LinkedShader& s, const std::vector<KeyedInput>& inputs,
                               const std::vector<testing::GlImage>& images = {}) {
  const testing::GlslangResult v = testing::validateGlslText(s.blob.text);
  EXPECT_TRUE(v.ok) << v.log << "\n" << s.blob.text;
  testing::GlRunInput input = fixture::linkedRunInput(s, inputs);
  input.images = images;
  testing::GlRunResult r = testing::runGlslBlob(s.blob, input);
  EXPECT_TRUE(r.ok) << r.error << "\n" << s.blob.text;
  return r;
}

Linked linkAndRun(std::uint32_t engine, const ProgramWriter& p, const std::vector<KeyedInput>& inputs,
                  const std::vector<Bytes>& images = {}, const std::vector<testing::GlImage>& textures = {}) {
  Linked l;
  TestHost host(true, engine);
  EXPECT_EQ(host.pushMemory(fixture::writeAssembly(layoutOf(p, inputs, images))), LinkerStatus_Ok);
  l.shader = fixture::linkShader(host);
  EXPECT_EQ(l.shader.link.status, LinkerStatus_Ok);
  EXPECT_TRUE(l.shader.found);
  if (l.shader.found) l.run = runShader(l.shader, inputs, textures);
  return l;
}

void expectLanes(const Case& c, const testing::GlRunResult& r) {
  for (std::size_t j = 0; j < c.lanes.size(); ++j) {
    const float got = r.colour[j];
    if (c.tolerance == 0.0f) {
      EXPECT_EQ(floatBits(got), floatBits(c.lanes[j])) << "lane " << j << ": " << got << " for " << c.lanes[j];
    } else {
      const float bound = c.relative ? c.tolerance * std::fabs(c.lanes[j]) : c.tolerance;
      EXPECT_NEAR(got, c.lanes[j], bound) << "lane " << j;
    }
  }
}

std::uint32_t intWord(std::int32_t v) { return static_cast<std::uint32_t>(v); }

std::uint32_t binary(ProgramWriter& w, std::uint32_t kind, float a, float b, std::uint32_t type = kTypeFloat) {
  return w.op(kind, type, {w.constantF(a), w.constantF(b)});
}

std::uint32_t keyed(ProgramWriter& w, std::uint32_t uid) { return fixture::keyedFloat(w, uid); }

std::vector<Case> valueCases() {
  std::vector<Case> out = {
      {"add", [](ProgramWriter& w) { w.op(kKindAdd, kTypeFloat, {keyed(w, 60), w.constantF(2.25f)}); }, {3.75f}, 0, false,
       {floatInput(60, 1.5f)}},
      {"subtract", [](ProgramWriter& w) { binary(w, kKindSubtract, 1.0f, 0.25f); }, {0.75f}},
      {"multiply", [](ProgramWriter& w) { w.op(kKindMultiply, kTypeFloat, {keyed(w, 60), w.constantF(-2.5f)}); },
       {-7.5f}, 0, false, {floatInput(60, 3.0f)}},
      {"divide", [](ProgramWriter& w) { w.op(kKindDivide, kTypeFloat, {w.constantF(1.0f), keyed(w, 60)}); }, {0.25f}, 0,
       false, {floatInput(60, 4.0f)}},
      {"four lanes",
       [](ProgramWriter& w) {
         w.op(kKindAdd, kTypeFloat4, {w.constantV({1.0f, 2.0f, 3.0f, 4.0f}), w.constantV({0.5f, 0.25f, 0.125f, 1.0f})});
       },
       {1.5f, 2.25f, 3.125f, 5.0f}},
      {"select on a true compare",
       [](ProgramWriter& w) {
         const std::uint32_t c = w.op(kKindLess, kTypeBool, {keyed(w, 60), w.constantF(3.0f)});
         w.op(kKindSelect, kTypeFloat, {c, w.constantF(10.0f), w.constantF(20.0f)});
       },
       {10.0f}, 0, false, {floatInput(60, 2.0f)}},
      {"select on a false compare",
       [](ProgramWriter& w) {
         const std::uint32_t c = w.op(kKindGreaterEqual, kTypeBool, {keyed(w, 60), w.constantF(3.0f)});
         w.op(kKindSelect, kTypeFloat, {c, w.constantF(10.0f), w.constantF(20.0f)});
       },
       {20.0f}, 0, false, {floatInput(60, 2.0f)}},
      {"equal and not", [](ProgramWriter& w) {
         const std::uint32_t c = w.op(kKindNot, kTypeBool, {w.op(kKindEqual, kTypeBool, {keyed(w, 60), w.constantF(2.0f)})});
         w.op(kKindSelect, kTypeFloat, {c, w.constantF(10.0f), w.constantF(20.0f)});
       },
       {20.0f}, 0, false, {floatInput(60, 2.0f)}},
      {"floor", [](ProgramWriter& w) { w.op(kKindFloor, kTypeFloat, {keyed(w, 60)}); }, {-3.0f}, 0, false,
       {floatInput(60, -2.5f)}},
      {"ceil", [](ProgramWriter& w) { w.op(kKindCeil, kTypeFloat, {keyed(w, 60)}); }, {-2.0f}, 0, false,
       {floatInput(60, -2.5f)}},
      {"abs and negate", [](ProgramWriter& w) { w.op(kKindNegate, kTypeFloat, {w.op(kKindAbs, kTypeFloat, {keyed(w, 60)})}); },
       {-3.0f}, 0, false, {floatInput(60, -3.0f)}},
      {"sqrt", [](ProgramWriter& w) { w.op(kKindSqrt, kTypeFloat, {keyed(w, 60)}); }, {4.0f}, 0, false,
       {floatInput(60, 16.0f)}},
      {"sqrt below zero", [](ProgramWriter& w) { w.op(kKindSqrt, kTypeFloat, {keyed(w, 60)}); }, {0.0f}, 0, false,
       {floatInput(60, -4.0f)}},
      // Integer values are carried as floats: a quotient truncates, a remainder follows the divisor's sign.
      {"integer divide",
       [](ProgramWriter& w) {
         w.op(kKindDivide, kTypeInt, {w.constant(kTypeInt, {intWord(-7)}), w.constant(kTypeInt, {2})});
       },
       {-3.0f}},
      {"integer modulo",
       [](ProgramWriter& w) {
         w.op(kKindModulo, kTypeInt, {w.constant(kTypeInt, {intWord(-1)}), w.constant(kTypeInt, {3})});
       },
       {2.0f}},
      {"to integer", [](ProgramWriter& w) { w.op(kKindToInteger, kTypeInt, {keyed(w, 60)}); }, {-3.0f}, 0, false,
       {floatInput(60, -2.5f)}},
      // All ones: -1 as a signed word, 2^32 - 1 (rounded to 2^32) as an unsigned one.
      {"signed input", [](ProgramWriter& w) { w.inputByUid(kTypeInt, 61); }, {-1.0f}, 0, false,
       {{61, kTypeInt, {0xFFFFFFFFu, 0, 0, 0}}}},
      {"unsigned input", [](ProgramWriter& w) { w.inputByUid(kTypeUint, 61); }, {4294967296.0f}, 0, false,
       {{61, kTypeUint, {0xFFFFFFFFu, 0, 0, 0}}}},
      {"a lane without a value reads zero",
       [](ProgramWriter& w) { w.op(kKindAdd, kTypeFloat, {w.op(kKindNone25, kTypeFloat, {}), w.constantF(2.0f)}); },
       {2.0f}},
      {"file-2 variable set then read",
       [](ProgramWriter& w) {
         const std::uint32_t set = w.setVariable(2, kTypeFloat, keyed(w, 60), 0);
         w.op(kKindSequence, kTypeFloat, {set, w.op(kKindMultiply, kTypeFloat, {w.getVariable(2, kTypeFloat, 0), w.constantF(2.0f)})});
       },
       {6.0f}, 0, false, {floatInput(60, 3.0f)}},
      {"file-1 variable set then read",
       [](ProgramWriter& w) {
         const std::uint32_t set = w.setVariable(1, kTypeFloat, keyed(w, 60), 0);
         w.op(kKindSequence, kTypeFloat, {set, w.op(kKindMultiply, kTypeFloat, {w.getVariable(1, kTypeFloat, 0), w.constantF(2.0f)})});
       },
       {6.0f}, 0, false, {floatInput(60, 3.0f)}},
  };
  for (const std::vector<fixture::PixelRow>& rows : {fixture::powRows(), fixture::atan2Rows()}) {
    for (const fixture::PixelRow& r : rows) out.push_back(caseOf(r));
  }
  return out;
}

void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramWriter w;
    c.build(w);
    const Linked l = linkAndRun(12, w, c.inputs);
    if (!l.run.ok) continue;
    expectLanes(c, l.run);
  }
}

TEST(GlslGenerator, LinkedValuesMeanTheirInstructions) { runCases(valueCases()); }


// ---- loops ----

constexpr std::uint32_t kSum = 0;  // file-1 variables
constexpr std::uint32_t kCounter = 1;

std::vector<Case> loopCases() {
  std::vector<Case> out;
  for (const fixture::PixelRow& r : fixture::loopRows()) out.push_back(caseOf(r));
  return out;
}

TEST(GlslGenerator, LoopsRunTheirPasses) { runCases(loopCases()); }

// A counter past 2^24 still counts down by one: the toggled variable ends at 1 after 2^24 + 3 passes.
TEST(GlslGenerator, ALongCountEndsWhereItShould) {
  ProgramWriter w;
  const std::uint32_t start = setTo(w, kSum, 0.0f);
  const std::uint32_t never = w.op(kKindLess, kTypeBool, {w.getVariable(1, kTypeFloat, kSum), w.constantF(-1.0f)});
  const std::uint32_t toggle = w.setVariable(
      1, kTypeFloat, w.op(kKindSubtract, kTypeFloat, {w.constantF(1.0f), w.getVariable(1, kTypeFloat, kSum)}), kSum);
  valueAndSum(w, start, w.loop(kTypeFloat, kNo, never, toggle, (1u << 24) + 3));
  const Linked l = linkAndRun(12, w, {});
  ASSERT_TRUE(l.run.ok);
  EXPECT_EQ(l.run.colour[1], 1.0f);
}

// A loop no output reads is not lowered: the shader has no loop and the file-3 slots stay as they were.
TEST(GlslGenerator, ALoopNothingReadsIsLeftOut) {
  ProgramWriter w;
  w.loop(kTypeFloat, kNo, kNo, addOne(w, kSum), 4);
  w.op(kKindAdd, kTypeFloat, {keyed(w, 60), w.constantF(1.0f)});
  const Linked l = linkAndRun(12, w, {floatInput(60, 2.0f)});
  ASSERT_TRUE(l.run.ok);
  EXPECT_EQ(l.shader.blob.text.find("while"), std::string::npos) << l.shader.blob.text;
  EXPECT_EQ(l.run.colour[0], 3.0f);
}

// ---- samples ----

// A 2 x 2 colour image, rows from the bottom: texel (x, y) = (x + 2y, 0.25, 0.5, 1).
testing::GlImage colourImage() {
  testing::GlImage image;
  image.width = 2;
  image.height = 2;
  for (float t = 0; t < 4; ++t) image.texels.insert(image.texels.end(), {t, 0.25f, 0.5f, 1.0f});
  return image;
}

// A 2 x 2 grey image with the same red values.
testing::GlImage greyImage() {
  testing::GlImage image;
  image.width = 2;
  image.height = 2;
  image.grey = true;
  image.texels = {0.0f, 1.0f, 2.0f, 3.0f};
  return image;
}

constexpr int kNearestRepeat = 0, kLinearRepeat = 1, kNearestClamp = 2, kLinearClamp = 3;

struct SampleCase {
  const char* name;
  bool colour;
  std::uint32_t kind;
  std::uint32_t type;
  int mode;
  std::array<float, 2> uv;
  std::vector<float> lanes;
  std::uint32_t samplerWord;  // nearest 1, linear 2, repeat 4, clamp 8, channel weights 16
};

TEST(GlslGenerator, SamplesFollowTheirModes) {
  const SampleCase cases[] = {
      {"nearest", true, kKindSampleImageAt, kTypeFloat4, kNearestRepeat, {0.75f, 0.25f}, {1.0f, 0.25f, 0.5f, 1.0f}, 0x5},
      // Repeat wraps 1.25 to 0.25 and -0.25 to 0.75; clamp keeps the last texel.
      {"nearest repeat past the edge", true, kKindSampleImageAt, kTypeFloat4, kNearestRepeat, {1.25f, 0.25f}, {0.0f}, 0x5},
      {"nearest repeat below zero", true, kKindSampleImageAt, kTypeFloat4, kNearestRepeat, {-0.25f, 0.25f}, {1.0f}, 0x5},
      {"nearest clamp past the edge", true, kKindSampleImageAt, kTypeFloat4, kNearestClamp, {1.25f, 0.75f}, {3.0f}, 0x9},
      {"nearest clamp below zero", true, kKindSampleImageAt, kTypeFloat4, kNearestClamp, {-0.25f, -0.5f}, {0.0f}, 0x9},
      // Halfway between texel centres 0 and 1 of the bottom row.
      {"linear", true, kKindSampleImageAt, kTypeFloat4, kLinearRepeat, {0.5f, 0.25f}, {0.5f, 0.25f, 0.5f, 1.0f}, 0x6},
      // At x = 1 the right neighbour is texel 0 again under repeat, texel 1 itself under clamp.
      {"linear repeat at the edge", true, kKindSampleImageAt, kTypeFloat4, kLinearRepeat, {1.0f, 0.25f}, {0.5f}, 0x6},
      {"linear clamp at the edge", true, kKindSampleImageAt, kTypeFloat4, kLinearClamp, {1.0f, 0.25f}, {1.0f}, 0xA},
      // One lane of a colour image is the mean of its colour channels: (1 + 0.25 + 0.5) / 3.
      {"one lane of colour", true, kKindSampleImage, kTypeFloat, kNearestRepeat, {0.75f, 0.25f}, {1.75f / 3.0f}, 0x5},
      {"one lane of grey", false, kKindSampleImage, kTypeFloat, kNearestRepeat, {0.75f, 0.75f}, {3.0f}, 0x15},
      {"four lanes of grey", false, kKindSampleImage, kTypeFloat4, kNearestClamp, {0.75f, 0.75f}, {3.0f, 3.0f, 3.0f, 1.0f},
       0x19},
      {"linear grey", false, kKindSampleImage, kTypeFloat, kLinearClamp, {0.5f, 0.75f}, {2.5f}, 0x1A},
  };
  for (const SampleCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramWriter w;
    const std::uint32_t uv = w.op(kKindConvert13, kTypeFloat2, {keyed(w, 60), keyed(w, 62)});
    w.sample(c.kind, c.type, uv, 0, c.mode);
    const Linked l = linkAndRun(12, w, {floatInput(60, c.uv[0]), floatInput(62, c.uv[1])},
                                {fixture::leafNode(c.colour ? 13 : 12)}, {c.colour ? colourImage() : greyImage()});
    if (!l.run.ok) continue;
    EXPECT_EQ(l.shader.blob.samplerWords, (std::vector<std::uint32_t>{c.samplerWord}));
    for (std::size_t j = 0; j < c.lanes.size(); ++j) EXPECT_NEAR(l.run.colour[j], c.lanes[j], 3e-5f) << "lane " << j;
  }
}

TEST(GlslGenerator, AnImageOutsideTheNodeSamplesZero) {
  for (std::uint32_t images : {0u, 1u}) {
    SCOPED_TRACE(images);
    ProgramWriter w;
    w.op(kKindAdd, kTypeFloat,
         {w.sample(kKindSampleImage, kTypeFloat, w.constantV({0.75f, 0.25f}), images, 0), w.constantF(2.0f)});
    const Linked l = linkAndRun(12, w, {}, std::vector<Bytes>(images, fixture::leafNode(13)));
    ASSERT_TRUE(l.run.ok);
    EXPECT_EQ(l.shader.blob.textureCount, 0u);
    EXPECT_EQ(l.run.colour[0], 2.0f);
  }
}

// The node binds every image its functions sample.
TEST(GlslGenerator, TheShaderBindsTheNodesTextures) {
  TestHost host(true, 12);
  const fixture::AssemblyLayout layout = fixture::twoTextureTailAssembly();
  ASSERT_EQ(host.pushMemory(fixture::writeAssembly(layout)), LinkerStatus_Ok);
  const LinkedShader s = fixture::linkShader(host, true);
  ASSERT_EQ(s.link.status, LinkerStatus_Ok);
  ASSERT_TRUE(s.found);
  EXPECT_EQ(s.blob.textureCount, 2u);
  EXPECT_EQ(s.blob.samplerWords, (std::vector<std::uint32_t>{0x0, 0x5}));
  testing::GlImage other;
  other.texels.assign(4, 9.0f);
  const testing::GlRunResult r = runShader(s, {}, {other, colourImage()});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.colour, (std::array<float, 4>{1.0f, 0.25f, 0.5f, 1.0f}));
}

// ---- the link ----

TEST(GlslGenerator, BothOpenGlEnginesGiveTheSameBlob) {
  ProgramWriter w;
  w.op(kKindMultiply, kTypeFloat, {keyed(w, 60), w.constantF(-2.5f)});
  const std::vector<KeyedInput> inputs = {floatInput(60, 3.0f)};
  const Linked twelve = linkAndRun(12, w, inputs);
  const Linked fifteen = linkAndRun(15, w, inputs);
  ASSERT_TRUE(twelve.shader.found && fifteen.shader.found);
  EXPECT_EQ(twelve.shader.blob.bytes, fifteen.shader.blob.bytes);
  EXPECT_EQ(fifteen.run.colour[0], -7.5f);
}

TEST(GlslGenerator, AConstantInputIsNoUniform) {
  ProgramWriter w;
  w.op(kKindMultiply, kTypeFloat, {keyed(w, 80), w.constantF(2.0f)});
  TestHost host(true, 12);
  ASSERT_EQ(host.pushMemory(fixture::writeAssembly(layoutOf(w, {floatInput(80, 1.0f)}))), LinkerStatus_Ok);
  const std::uint32_t value[4] = {floatBits(2.5f), 0, 0, 0};
  ASSERT_EQ(talvexLinkerConstifyInput(host.handle, 80, reinterpret_cast<const std::uint8_t*>(value)), LinkerStatus_Ok);
  const LinkedShader s = fixture::linkShader(host);
  ASSERT_EQ(s.link.status, LinkerStatus_Ok);
  ASSERT_TRUE(s.found);
  EXPECT_EQ(s.blob.uniformCount, 0u);
  EXPECT_EQ(s.blob.text.find("uniform"), std::string::npos) << s.blob.text;
  const testing::GlRunResult r = runShader(s, {});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.colour[0], 5.0f);
}

// A program the decoder cannot read links as the constant 0; the handle then links the next push.
TEST(GlslGenerator, ADamagedProgramIsTheZeroShader) {
  TestHost host(true, 12);
  ProgramWriter w;
  w.op(kKindAdd, kTypeFloat, {w.constantF(1.0f), w.constantF(2.0f)});
  ASSERT_EQ(host.pushMemory(fixture::writeAssembly(fixture::damagedPixelFunctionAssembly(w))), LinkerStatus_Ok);
  const LinkedShader damaged = fixture::linkShader(host);
  ASSERT_EQ(damaged.link.status, LinkerStatus_Ok);
  ASSERT_TRUE(damaged.found);
  const testing::GlRunResult zero = runShader(damaged, {});
  ASSERT_TRUE(zero.ok);
  EXPECT_EQ(zero.colour, (std::array<float, 4>{}));

  ASSERT_EQ(host.pushMemory(fixture::writeAssembly(layoutOf(w, {}))), LinkerStatus_Ok);
  const LinkedShader next = fixture::linkShader(host);
  ASSERT_EQ(next.link.status, LinkerStatus_Ok);
  ASSERT_TRUE(next.found);
  const testing::GlRunResult three = runShader(next, {});
  ASSERT_TRUE(three.ok);
  EXPECT_EQ(three.colour[0], 3.0f);
}


// ---- limits ----

using fixture::expectFormatLimit;
using fixture::manyLiveValues;

TEST(GlslGenerator, MoreRegistersThanNamesFailTheLink) {
  TestHost host(true, 12);
  const std::vector<KeyedInput> inputs = {{60, kTypeFloat4, {floatBits(1.0f), floatBits(-2.0f), 0, 0}}};
  ProgramWriter small;
  manyLiveValues(small, 3);
  // |x| = (1, 2, 0, 0): the lanes sum to 9 over three values, and each lane gains three times its own.
  const Linked l = linkAndRun(12, small, inputs);
  ASSERT_TRUE(l.run.ok);
  EXPECT_EQ(l.run.colour, (std::array<float, 4>{12.0f, 15.0f, 9.0f, 9.0f}));

  ProgramWriter big;
  manyLiveValues(big, 16400);  // 65,600 lanes live
  ASSERT_EQ(host.pushMemory(fixture::writeAssembly(layoutOf(big, inputs))), LinkerStatus_Ok);
  expectFormatLimit(host);
  // The handle links what it is given next.
  ASSERT_EQ(host.pushMemory(fixture::writeAssembly(layoutOf(small, inputs))), LinkerStatus_Ok);
  const LinkedShader next = fixture::linkShader(host);
  EXPECT_EQ(next.link.status, LinkerStatus_Ok);
  EXPECT_TRUE(next.found);
}

TEST(GlslGenerator, AVariablePastTheLastSlotFailsTheLink) {
  // The random state and a loop counter take the first two file-3 slots, so variable 65535 lies past
  // the file's limit.
  auto program = [](std::uint32_t variable) {
    ProgramWriter w;
    const std::uint32_t r = w.op(kKindRandom, kTypeFloat, {w.constantF(1.0f)});
    const std::uint32_t loop = w.loop(kTypeFloat, kNo, kNo, w.op(kKindAdd, kTypeFloat, {keyed(w, 60), w.constantF(1.0f)}), 2);
    w.op(kKindAdd, kTypeFloat, {w.op(kKindAdd, kTypeFloat, {r, loop}), w.getVariable(3, kTypeFloat, variable)});
    return w;
  };
  TestHost host(true, 12);
  ASSERT_EQ(host.pushMemory(fixture::writeAssembly(layoutOf(program(65535), {floatInput(60, 1.0f)}))), LinkerStatus_Ok);
  expectFormatLimit(host);
  ASSERT_EQ(host.pushMemory(fixture::writeAssembly(layoutOf(program(65500), {floatInput(60, 1.0f)}))), LinkerStatus_Ok);
  EXPECT_EQ(fixture::linkShader(host).link.status, LinkerStatus_Ok);
}


// ---- conditions ----

// select(c, select(c, ... select(c, set v = 1, 2) ..., 2), 2): the write lies under n conditions.
void nestedSelects(ProgramWriter& w, std::uint32_t n) {
  const std::uint32_t c = w.op(kKindGreater, kTypeBool, {keyed(w, 60), w.constantF(0.0f)});
  const std::uint32_t start = w.setVariable(1, kTypeFloat, w.constantF(5.0f), kSum);
  std::uint32_t v = w.setVariable(1, kTypeFloat, w.constantF(1.0f), kSum);
  const std::uint32_t two = w.constantF(2.0f);
  for (std::uint32_t k = 0; k < n; ++k) v = w.op(kKindSelect, kTypeFloat, {c, v, two});
  w.op(kKindConvert13, kTypeFloat2,
       {w.op(kKindSequence, kTypeFloat, {start, v}), w.getVariable(1, kTypeFloat, kSum)});
}

TEST(GlslGenerator, DeeplyNestedSelectsNeedLittleStack) {
  ProgramWriter w;
  nestedSelects(w, 60000);
  const Program program = w.decode();
  ASSERT_EQ(program.instructions.size(), w.size());
  bool finished = false;
  std::uint32_t records = 0;
  runOnSmallStack([&] {
    IrModule module;
    GlslCodeGenerator g(module, GeneratorContext{}, 0, 12);
    g.compileGraph(program, 1, 0);
    testing::X86CodeBlock block;
    g.finishCode(block.view);
    finished = !g.failed() && !g.faulted();
    records = static_cast<std::uint32_t>(module.instructions.size());
  });
  EXPECT_TRUE(finished);
  EXPECT_GT(records, 60000u);
  // Taken, every select gives the write's 1, which the variable keeps; not taken, 2 and the old 5.
  for (float in : {1.0f, -1.0f}) {
    SCOPED_TRACE(in);
    ProgramWriter small;
    nestedSelects(small, 3);
    const Linked l = linkAndRun(12, small, {floatInput(60, in)});
    ASSERT_TRUE(l.run.ok);
    EXPECT_EQ(l.run.colour[0], in > 0 ? 1.0f : 2.0f);
    EXPECT_EQ(l.run.colour[1], in > 0 ? 1.0f : 5.0f);
  }
}

// Each lane of a two-lane select has its own condition, and each writes its own variable.
TEST(GlslGenerator, SelectLanesWriteUnderTheirOwnConditions) {
  ProgramWriter w;
  const std::uint32_t x = keyed(w, 60);
  const std::uint32_t c = w.op(kKindConvert13, kTypeFloat2,
                               {w.op(kKindGreater, kTypeBool, {x, w.constantF(0.0f)}),
                                w.op(kKindLess, kTypeBool, {x, w.constantF(0.0f)})});
  const std::uint32_t start = w.op(kKindSequence, kTypeFloat,
                                   {setTo(w, kSum, 5.0f), setTo(w, kCounter, 6.0f)});
  const std::uint32_t writes = w.op(kKindConvert13, kTypeFloat2,
                                    {w.setVariable(1, kTypeFloat, w.constantF(1.0f), kSum),
                                     w.setVariable(1, kTypeFloat, w.constantF(3.0f), kCounter)});
  const std::uint32_t sel = w.op(kKindSelect, kTypeFloat2, {c, writes, w.constantV({7.0f, 8.0f})});
  const std::uint32_t after = w.op(kKindConvert13, kTypeFloat2,
                                   {w.getVariable(1, kTypeFloat, kSum), w.getVariable(1, kTypeFloat, kCounter)});
  w.op(kKindConvert13, kTypeFloat4, {w.op(kKindSequence, kTypeFloat2, {start, sel}), after});
  // x > 0: lane 0 takes its write (1), lane 1 does not (8) and its variable keeps 6.
  const Linked l = linkAndRun(12, w, {floatInput(60, 2.0f)});
  ASSERT_TRUE(l.run.ok);
  EXPECT_EQ(l.run.colour, (std::array<float, 4>{1.0f, 8.0f, 1.0f, 6.0f}));
}


// ---- random values ----

// The state a pixel starts from: the seed mixed with the bits of the pixel's coordinate, one at a time.
std::uint32_t pixelState(std::uint32_t seed, float u, float v) {
  auto mix = [](std::uint32_t h) {
    h += h << 10;
    return h ^ (h >> 6);
  };
  std::uint32_t h = mix(mix(mix(seed) + floatBits(u)) + floatBits(v));
  h += h << 3;
  h ^= h >> 11;
  return h + (h << 15);
}

// One step of selector 1's generator and its value in [0, 1): 23 bits of the state as a mantissa.
std::uint32_t nextState(std::uint32_t s) { return s * 0x4937573Bu + 0xC7C1u; }
float unitValue(std::uint32_t s) { return testing::bitsFloat((((s << 8) >> 9)) | 0x3F800000u) - 1.0f; }

TEST(GlslGenerator, RandomValuesFollowThePixelsState) {
  ProgramWriter w;
  const std::uint32_t first = w.op(kKindRandom, kTypeFloat, {w.constantF(1.0f)});
  const std::uint32_t second = w.op(kKindRandom, kTypeFloat, {w.constantF(1.0f)});
  w.op(kKindConvert13, kTypeFloat2, {first, second});
  TestHost host(true, 12);
  ASSERT_EQ(host.pushMemory(fixture::writeAssembly(layoutOf(w, {}))), LinkerStatus_Ok);
  const LinkedShader s = fixture::linkShader(host);
  ASSERT_TRUE(s.found);
  EXPECT_EQ(s.blob.usesSeed, 1u);
  ASSERT_TRUE(testing::validateGlslText(s.blob.text).ok) << s.blob.text;
  struct Pixel {
    std::uint32_t seed;
    float u, v;
  };
  const Pixel pixels[] = {{0, 0.0f, 0.0f},        {1, 0.0f, 0.0f},       {0, 0.5f, 0.25f},      {7, 0.125f, 0.75f},
                          {0xDEADBEEFu, 1.0f, 1.0f}, {12345, 0.375f, 0.0f}, {0xFFFFFFFFu, 0.25f, 0.5f}, {99, 0.0625f, 0.9375f}};
  for (const Pixel& p : pixels) {
    SCOPED_TRACE(::testing::Message() << p.seed << " (" << p.u << ", " << p.v << ")");
    const testing::GlRunResult r = fixture::runLinkedShader(s.blob, {}, {}, p.u, p.v, p.seed);
    ASSERT_TRUE(r.ok) << r.error;
    const std::uint32_t one = nextState(pixelState(p.seed, p.u, p.v));
    EXPECT_EQ(floatBits(r.colour[0]), floatBits(unitValue(one)));
    EXPECT_EQ(floatBits(r.colour[1]), floatBits(unitValue(nextState(one))));
  }
}


// ---- random programs ----

// Seeded well-typed programs (those whose loops all have limits, so that every shader ends) pass
// glslangValidator and run.
TEST(GlslGenerator, RandomProgramsValidateAndRun) {
  std::uint32_t ran = 0;
  for (std::uint32_t seed = 1; seed <= 48; ++seed) {
    SCOPED_TRACE(seed);
    const testing::RandomProgram rp = testing::makeRandomProgram(seed);
    Program program = initProgram(nullptr);
    ProgramReader reader{rp.bytes.data(), rp.bytes.size(), 0};
    decodeProgram(program, reader);
    if (testing::programWorkBound(program) == testing::kUnbounded) continue;
    IrModule module;
    GlslCodeGenerator g(module, GeneratorContext{}, 0, 12);
    g.compileGraph(program, 1, 0);
    testing::X86CodeBlock block;
    g.finishCode(block.view);
    ASSERT_FALSE(g.faulted());
    ASSERT_FALSE(g.failed());
    testing::ShaderBlob blob;
    blob.bytes = block.bytes();
    blob.fixups.assign(block.block.fixups.begin(), block.block.fixups.end());
    ASSERT_TRUE(testing::readShaderBlob(blob, blob.uniformCount = fixture::u32At(blob.bytes, 4), true));
    const testing::GlslangResult v = testing::validateGlslText(blob.text);
    EXPECT_TRUE(v.ok) << v.log << "\n" << blob.text;
    testing::GlRunInput input;
    for (std::uint32_t slot = 0; slot < rp.env.arguments.size(); ++slot)
      input.values[{testing::BindingSource::File0, slot}] = {rp.env.arguments[slot], 0, 0, 0};
    for (const auto& [uid, words] : rp.env.inputs) input.values[{testing::BindingSource::Keyed, uid}] = words;
    input.seed = rp.env.seed;
    const testing::GlRunResult r = testing::runGlslBlob(blob, input);
    EXPECT_TRUE(r.ok) << r.error << "\n" << blob.text;
    ++ran;
  }
  EXPECT_GE(ran, 24u);
}

}  // namespace
}  // namespace talvex
