// Pixel functions linked on the Direct3D 11 engines: each program of the tables goes through the exports
// as the pixel function of a function node, its container passes the token walk (sizes, declared
// registers, the second checksum), vkd3d-compiler and spirv-val, and the pixel drawn on lavapipe holds
// the values its instructions mean, worked out by hand.
#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "codegen/gpu/dxbc_code_generator.h"
#include "support/codegen_program_writer.h"
#include "support/codegen_random_programs.h"
#include "support/dxbc_consumers.h"
#include "support/dxbc_token_walker.h"
#include "support/lavapipe_pixel.h"
#include "support/pixel_functions.h"
#include "support/pixel_random_model.h"
#include "support/x86_code_block.h"

namespace talvex {
namespace {

using fixture::Bytes;
using fixture::floatInput;
using fixture::KeyedInput;
using fixture::TestHost;
using testing::floatBits;
using testing::ProgramWriter;

constexpr float kU = 0.25f, kV = 0.75f;
constexpr float kPi = 3.14159265f;

struct Case {
  const char* name;
  std::function<void(ProgramWriter&)> build;
  std::vector<float> lanes;  // the written lanes, from x
  float tolerance = 0.0f;    // 0: bit for bit; else relative
  std::vector<KeyedInput> inputs = {};  // at most one: its words fill cb0[0]
};

struct LinkedDxbc {
  fixture::LinkResult link;
  std::vector<std::uint8_t> blob;  // empty when the node names none that holds together
  testing::DxbcWalk walk;
};

fixture::AssemblyLayout layoutOf(const ProgramWriter& p, const std::vector<KeyedInput>& inputs) {
  return fixture::pixelFunctionAssembly(p, inputs);
}

// The blob of the last node: head, container and the constant entries after it.
LinkedDxbc linkDxbc(TestHost& host) {
  LinkedDxbc l;
  testing::LinkedImageExpectations expect;
  expect.allowExtraDependencies = true;
  l.link = fixture::linkHost(host, expect);
  const Bytes& b = l.link.bytes;
  if (l.link.status != 0 || l.link.image.nodes.empty()) return l;
  const std::uint32_t at = fixture::u32At(b, l.link.image.nodes.back().offset + 4);
  if (at >= b.size() || b.size() - at < 12) return l;
  const std::uint64_t total = 12ull + fixture::u32At(b, at + 8) + 4ull * fixture::u32At(b, at + 4);
  if (total > b.size() - at) return l;
  l.blob.assign(b.begin() + at, b.begin() + static_cast<std::ptrdiff_t>(at + total));
  l.walk = testing::walkDxbcBlob(l.blob);
  return l;
}

LinkedDxbc linkProgram(std::uint32_t engine, const ProgramWriter& p, const std::vector<KeyedInput>& inputs) {
  TestHost host(true, engine);
  EXPECT_EQ(host.pushMemory(fixture::writeAssembly(layoutOf(p, inputs))), LinkerStatus_Ok);
  LinkedDxbc l = linkDxbc(host);
  EXPECT_EQ(l.link.status, LinkerStatus_Ok);
  EXPECT_FALSE(l.blob.empty());
  return l;
}

// Checks the container on its consumers and draws the pixel; cb0[0] holds the input's words.
testing::PixelResult drawLinked(const LinkedDxbc& l, const std::vector<KeyedInput>& inputs) {
  testing::PixelResult none;
  none.error = "no blob";
  if (l.blob.empty()) return none;
  const std::string problem = testing::checkDxbcOnConsumers(l.blob);
  EXPECT_EQ(problem, "");
  const testing::ToolRun compiled = testing::compileDxbcContainer(testing::dxbcContainer(l.blob));
  std::vector<std::array<std::uint32_t, 4>> registers;
  for (const KeyedInput& k : inputs) registers.push_back(k.words);
  registers.resize(std::max<std::size_t>(registers.size(), l.walk.constantRegisters));
  testing::PixelResult r = testing::drawPixelOnLavapipe(compiled.spirv, kU, kV, registers);
  EXPECT_EQ(r.error, "");
  return r;
}

std::uint32_t keyed(ProgramWriter& w, std::uint32_t uid) { return w.inputByUid(kTypeFloat, uid); }

// select(not b, 1.0, 2.0) on a bool input holding word b.
Case boolCase(const char* name, std::uint32_t word, float value) {
  return {name,
          [](ProgramWriter& w) {
            const std::uint32_t b = w.op(kKindNot, kTypeBool, {w.inputByUid(kTypeBool, 61)});
            w.op(kKindSelect, kTypeFloat, {b, w.constantF(1.0f), w.constantF(2.0f)});
          },
          {value}, 0.0f, {{61, kTypeBool, {word, 0, 0, 0}}}};
}

std::vector<Case> valueCases() {
  return {
      {"constant", [](ProgramWriter& w) { w.constantV({0.25f, 0.5f, 0.75f, 1.0f}); }, {0.25f, 0.5f, 0.75f, 1.0f}},
      {"multiply", [](ProgramWriter& w) { w.op(kKindMultiply, kTypeFloat, {keyed(w, 60), w.constantF(-2.5f)}); },
       {-7.5f}, 0.0f, {floatInput(60, 3.0f)}},
      // The quotient of integers truncates toward zero.
      {"integer divide",
       [](ProgramWriter& w) {
         w.op(kKindDivide, kTypeInt, {w.constant(kTypeInt, {static_cast<std::uint32_t>(-7)}), w.constant(kTypeInt, {2})});
       },
       {-3.0f}},
      // All ones: -1 as a signed word, 2^32 - 1 (rounded to 2^32) as an unsigned one.
      {"signed input", [](ProgramWriter& w) { w.inputByUid(kTypeInt, 61); }, {-1.0f}, 0.0f,
       {{61, kTypeInt, {0xFFFFFFFFu, 0, 0, 0}}}},
      {"unsigned input", [](ProgramWriter& w) { w.inputByUid(kTypeUint, 61); }, {4294967296.0f}, 0.0f,
       {{61, kTypeUint, {0xFFFFFFFFu, 0, 0, 0}}}},
      // Any non-zero bool word is true, the sign bit alone included.
      boolCase("bool 1", 1, 2.0f),
      boolCase("bool 0", 0, 1.0f),
      boolCase("bool sign bit", 0x80000000u, 2.0f),
      // ln 4 = 2 ln 2.
      {"log", [](ProgramWriter& w) { w.op(kKindLog, kTypeFloat, {keyed(w, 60)}); }, {1.38629436f}, 2e-6f,
       {floatInput(60, 4.0f)}},
  };
}

TEST(DxbcGenerator, LinkedValuesMeanTheirInstructions) {
  for (const Case& c : valueCases()) {
    SCOPED_TRACE(c.name);
    ProgramWriter w;
    c.build(w);
    const LinkedDxbc l = linkProgram(11, w, c.inputs);
    const testing::PixelResult r = drawLinked(l, c.inputs);
    if (!r.error.empty()) continue;
    for (std::size_t j = 0; j < c.lanes.size(); ++j) {
      const float got = testing::bitsFloat(r.bits[j]);
      if (c.tolerance == 0.0f) {
        EXPECT_EQ(r.bits[j], floatBits(c.lanes[j])) << "lane " << j << ": " << got << " for " << c.lanes[j];
      } else {
        EXPECT_NEAR(got, c.lanes[j], c.tolerance * std::abs(c.lanes[j])) << "lane " << j;
      }
    }
  }
}

TEST(DxbcGenerator, BothDirect3DEnginesGiveTheSameContainers) {
  for (const Case& c : valueCases()) {
    SCOPED_TRACE(c.name);
    ProgramWriter w;
    c.build(w);
    const LinkedDxbc eleven = linkProgram(11, w, c.inputs);
    const LinkedDxbc seven = linkProgram(7, w, c.inputs);
    EXPECT_FALSE(eleven.blob.empty());
    EXPECT_EQ(seven.blob, eleven.blob);
  }
}

TEST(DxbcGenerator, AConstantNeedsNoBindings) {
  ProgramWriter w;
  w.constantV({0.25f, 0.5f, 0.75f, 1.0f});
  const LinkedDxbc l = linkProgram(11, w, {});
  ASSERT_FALSE(l.blob.empty());
  ASSERT_TRUE(l.walk.ok()) << l.walk.describe();
  EXPECT_EQ(fixture::u32At(l.blob, 0), 0u);  // blob flags
  EXPECT_EQ(fixture::u32At(l.blob, 4), 0u);  // constant entries
  EXPECT_EQ(fixture::u32At(l.blob, 8), l.walk.containerSize);
  EXPECT_EQ(l.walk.constantRegisters, 0u);
  EXPECT_TRUE(l.walk.samplers.empty());
  EXPECT_TRUE(l.walk.textures.empty());
}

// The natural logarithm is log2 times ln 2: a log instruction, then a mul.
TEST(DxbcGenerator, ALogarithmIsLog2ThenAProduct) {
  ProgramWriter w;
  w.op(kKindLog, kTypeFloat, {keyed(w, 60)});
  const LinkedDxbc l = linkProgram(11, w, {floatInput(60, 4.0f)});
  ASSERT_TRUE(l.walk.ok()) << l.walk.describe();
  const auto& ins = l.walk.instructions;
  const auto log = std::find_if(ins.begin(), ins.end(), [](const auto& i) { return i.opcode == testing::sm4::kLog; });
  ASSERT_NE(log, ins.end());
  ASSERT_NE(log + 1, ins.end());
  EXPECT_EQ((log + 1)->opcode, testing::sm4::kMul);
}

// A program the decoder cannot read links as the constant 0; the handle then links the next push.
TEST(DxbcGenerator, ADamagedProgramIsTheZeroShader) {
  TestHost host(true, 11);
  ProgramWriter w;
  w.op(kKindAdd, kTypeFloat, {w.constantF(1.0f), w.constantF(2.0f)});
  fixture::AssemblyLayout layout = layoutOf(w, {});
  Bytes& node = layout.nodes.back();
  node.resize(12);
  node.resize(28, 0xFF);
  ASSERT_EQ(host.pushMemory(fixture::writeAssembly(layout)), LinkerStatus_Ok);
  const LinkedDxbc damaged = linkDxbc(host);
  ASSERT_EQ(damaged.link.status, LinkerStatus_Ok);
  const testing::PixelResult zero = drawLinked(damaged, {});
  ASSERT_EQ(zero.error, "");
  EXPECT_EQ(zero.bits[0], 0u);

  ASSERT_EQ(host.pushMemory(fixture::writeAssembly(layoutOf(w, {}))), LinkerStatus_Ok);
  const LinkedDxbc next = linkDxbc(host);
  ASSERT_EQ(next.link.status, LinkerStatus_Ok);
  const testing::PixelResult three = drawLinked(next, {});
  ASSERT_EQ(three.error, "");
  EXPECT_EQ(three.bits[0], floatBits(3.0f));
}

// select(x > 0, select(x > 1, 2, set v = 1), 3), then v: the write lies on the false side of a nested
// condition, so it lands only where the outer condition holds and the inner one does not.
TEST(DxbcGenerator, AWriteOnTheFalseSideOfANestedConditionKeepsToItsLanes) {
  ProgramWriter w;
  const std::uint32_t outer = w.op(kKindGreater, kTypeBool, {keyed(w, 60), w.constantF(0.0f)});
  const std::uint32_t inner = w.op(kKindGreater, kTypeBool, {keyed(w, 60), w.constantF(1.0f)});
  const std::uint32_t start = w.setVariable(3, kTypeFloat, w.constantF(5.0f), 0);
  const std::uint32_t write = w.setVariable(3, kTypeFloat, w.constantF(1.0f), 0);
  const std::uint32_t sel = w.op(kKindSelect, kTypeFloat,
                                 {outer, w.op(kKindSelect, kTypeFloat, {inner, w.constantF(2.0f), write}),
                                  w.constantF(3.0f)});
  w.op(kKindConvert13, kTypeFloat2, {w.op(kKindSequence, kTypeFloat, {start, sel}), w.getVariable(3, kTypeFloat, 0)});
  const std::array<std::array<float, 3>, 3> rows = {{{0.5f, 1.0f, 1.0f}, {2.0f, 2.0f, 5.0f}, {-1.0f, 3.0f, 5.0f}}};
  for (const auto& [x, value, variable] : rows) {
    SCOPED_TRACE(x);
    const std::vector<KeyedInput> inputs = {floatInput(60, x)};
    const LinkedDxbc l = linkProgram(11, w, inputs);
    const testing::PixelResult r = drawLinked(l, inputs);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.bits[0], floatBits(value));
    EXPECT_EQ(r.bits[1], floatBits(variable));
  }
}

// Each sampler mode a sample uses gets its own sampler, in mode-bit order; the seed adds flag 16.
TEST(DxbcGenerator, SamplersFollowTheModesUsed) {
  struct Row {
    std::vector<int> modes;  // nearest repeat 0, linear repeat 1, nearest clamp 2, linear clamp 3
    bool seed;
    std::uint32_t flags;
  };
  const Row rows[] = {
      {{}, false, 0}, {{0}, false, 1}, {{3}, false, 8}, {{1, 2}, true, 22}, {{3, 1, 0, 2}, false, 15},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.flags);
    ProgramWriter w;
    std::uint32_t sum = w.constantF(0.5f);
    for (int mode : row.modes)
      sum = w.op(kKindAdd, kTypeFloat, {sum, w.sample(kKindSampleImage, kTypeFloat, w.constantV({0.25f, 0.75f}), 0, mode)});
    if (row.seed) sum = w.op(kKindAdd, kTypeFloat, {sum, w.op(kKindRandom, kTypeFloat, {w.constantF(1.0f)})});
    TestHost host(true, 11);
    fixture::AssemblyLayout layout = fixture::pixelFunctionAssembly(w, {fixture::leafNode(13)});
    ASSERT_EQ(host.pushMemory(fixture::writeAssembly(layout)), LinkerStatus_Ok);
    const LinkedDxbc l = linkDxbc(host);
    ASSERT_EQ(l.link.status, LinkerStatus_Ok);
    ASSERT_FALSE(l.blob.empty());
    EXPECT_EQ(fixture::u32At(l.blob, 0), row.flags);
    EXPECT_EQ(l.walk.samplers.size(), row.modes.size());
    EXPECT_EQ(testing::checkDxbcOnConsumers(l.blob), "");
  }
}

// Two random values of one pixel: cb0[0] holds the seed, and the state starts from the coordinate's bits.
TEST(DxbcGenerator, RandomValuesFollowThePixelsState) {
  ProgramWriter w;
  const std::uint32_t first = w.op(kKindRandom, kTypeFloat, {w.constantF(1.0f)});
  const std::uint32_t second = w.op(kKindRandom, kTypeFloat, {w.constantF(1.0f)});
  w.op(kKindConvert13, kTypeFloat2, {first, second});
  const LinkedDxbc l = linkProgram(11, w, {});
  ASSERT_TRUE(l.walk.ok()) << l.walk.describe();
  EXPECT_EQ(fixture::u32At(l.blob, 0), 16u);
  ASSERT_EQ(fixture::u32At(l.blob, 4), 1u);
  EXPECT_EQ(l.walk.tail, (std::vector<std::uint32_t>{0x0001FFFFu}));
  ASSERT_EQ(testing::checkDxbcOnConsumers(l.blob), "");
  const testing::ToolRun compiled = testing::compileDxbcContainer(testing::dxbcContainer(l.blob));
  for (std::uint32_t seed : {0u, 7u, 0xDEADBEEFu}) {
    SCOPED_TRACE(seed);
    const testing::PixelResult r = testing::drawPixelOnLavapipe(compiled.spirv, kU, kV, {{seed, seed, seed, seed}});
    ASSERT_EQ(r.error, "");
    const std::uint32_t one = testing::nextPixelRandomState(testing::pixelRandomState(seed, kU, kV));
    EXPECT_EQ(r.bits[0], floatBits(testing::pixelRandomValue(one)));
    EXPECT_EQ(r.bits[1], floatBits(testing::pixelRandomValue(testing::nextPixelRandomState(one))));
  }
}

// Seeded well-typed programs, loops, conditions, variables and samples among them, give containers that
// every consumer accepts, without a fallback.
TEST(DxbcGenerator, RandomProgramsPassTheConsumers) {
  for (std::uint32_t seed = 1; seed <= 48; ++seed) {
    SCOPED_TRACE(seed);
    const testing::RandomProgram rp = testing::makeRandomProgram(seed);
    Program program = initProgram(nullptr);
    ProgramReader reader{rp.bytes.data(), rp.bytes.size(), 0};
    decodeProgram(program, reader);
    IrModule module;
    DxbcCodeGenerator g(module, GeneratorContext{}, 0, 11);
    g.compileGraph(program, 1, 0);
    testing::X86CodeBlock block;
    g.finishCode(block.view);
    ASSERT_FALSE(g.faulted());
    ASSERT_FALSE(g.failed());
    EXPECT_EQ(testing::checkDxbcOnConsumers(block.bytes()), "");
  }
}

// ---- limits ----

// n sines of a four-lane input, each read by two chains: the second starts from the first's sum of every
// lane and reads them in reverse, so every lane of every sine is live at once.
ProgramWriter liveSines(std::uint32_t n) {
  ProgramWriter w;
  const std::uint32_t x = w.inputByUid(kTypeFloat4, 60);
  std::vector<std::uint32_t> values = {w.op(kKindSin, kTypeFloat4, {x})};
  std::uint32_t forward = values[0];
  for (std::uint32_t k = 1; k < n; ++k) {
    values.push_back(w.op(kKindSin, kTypeFloat4, {x}));
    forward = w.op(kKindAdd, kTypeFloat4, {forward, values[k]});
  }
  const std::uint32_t total = w.op(kKindDot, kTypeFloat, {forward, w.constantV({1.0f, 1.0f, 1.0f, 1.0f})});
  std::uint32_t backward = w.op(kKindConvert13, kTypeFloat4, {total, total, total, total});
  for (std::uint32_t k = n; k-- > 0;) backward = w.op(kKindAdd, kTypeFloat4, {backward, values[k]});
  return w;
}

// The largest count of live sines whose shader stays within the 4096 temps runs; one more fails the link
// with the format-limit line, the handle links again, and the GLSL engine takes the larger one.
TEST(DxbcGenerator, MoreTempsThanTheShaderModelHasFailTheLink) {
  const std::vector<KeyedInput> inputs = {{60, kTypeFloat4, {floatBits(kPi / 2), floatBits(-kPi / 2), 0, 0}}};
  auto links = [&](std::uint32_t n) {
    TestHost host(true, 11);
    EXPECT_EQ(host.pushMemory(fixture::writeAssembly(layoutOf(liveSines(n), inputs))), LinkerStatus_Ok);
    return fixture::linkHost(host).status == LinkerStatus_Ok;
  };
  std::uint32_t lo = 900, hi = 1100;  // 4n registers live: the limit lies between
  ASSERT_TRUE(links(lo));
  ASSERT_FALSE(links(hi));
  while (hi - lo > 1) {
    const std::uint32_t mid = (lo + hi) / 2;
    (links(mid) ? lo : hi) = mid;
  }
  const std::uint32_t n = lo;

  TestHost host(true, 11);
  ASSERT_EQ(host.pushMemory(fixture::writeAssembly(layoutOf(liveSines(n), inputs))), LinkerStatus_Ok);
  const LinkedDxbc fits = linkDxbc(host);
  ASSERT_TRUE(fits.walk.ok()) << fits.walk.describe();
  EXPECT_LE(fits.walk.temps, 4096u);
  EXPECT_GT(fits.walk.temps, 4096u - 8);
  // sin x = (1, -1, 0, 0): the lanes sum to 0, so each lane is n times its own sine.
  const testing::PixelResult r = drawLinked(fits, inputs);
  ASSERT_EQ(r.error, "");
  const float expected[4] = {float(n), -float(n), 0.0f, 0.0f};
  for (int j = 0; j < 4; ++j) EXPECT_NEAR(testing::bitsFloat(r.bits[j]), expected[j], 1e-3f * n) << "lane " << j;

  ASSERT_EQ(host.pushMemory(fixture::writeAssembly(layoutOf(liveSines(n + 1), inputs))), LinkerStatus_Ok);
  EXPECT_EQ(fixture::linkHost(host).status, 11u);
  ASSERT_FALSE(host.lines.empty());
  EXPECT_EQ(host.lines.back(), (fixture::MessageLine{2, "L12293 linked image exceeds a format limit."}));
  ASSERT_EQ(host.pushMemory(fixture::writeAssembly(layoutOf(liveSines(n), inputs))), LinkerStatus_Ok);
  EXPECT_EQ(linkDxbc(host).blob, fits.blob);

  TestHost glsl(true, 12);
  ASSERT_EQ(glsl.pushMemory(fixture::writeAssembly(layoutOf(liveSines(n + 1), inputs))), LinkerStatus_Ok);
  EXPECT_EQ(fixture::linkHost(glsl).status, LinkerStatus_Ok);
}

}  // namespace
}  // namespace talvex
