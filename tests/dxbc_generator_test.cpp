// Pixel functions linked on the Direct3D 11 engines: each program of the tables goes through the exports
// as the pixel function of a function node, its container passes the token walk (sizes, declared
// registers, the second checksum), vkd3d-compiler and spirv-val, and the pixel drawn on lavapipe holds
// the values its instructions mean, worked out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "codegen/gpu/dxbc_code_generator.h"
#include "codegen/x86/code_generator.h"
#include "support/bytecode_compile_fixture.h"
#include "support/codegen_program_writer.h"
#include "support/codegen_random_programs.h"
#include "support/dxbc_consumers.h"
#include "support/dxbc_program_run.h"
#include "support/dxbc_token_walker.h"
#include "support/glsl_program_run.h"
#include "support/lavapipe_pixel.h"
#include "support/loop_table.h"
#include "support/pixel_function_rows.h"
#include "support/pixel_functions.h"
#include "support/pixel_random_model.h"
#include "support/random_program_checks.h"
#include "support/x86_code_block.h"
#include "support/x86_lowering.h"
#include "support/x86_program_bounds.h"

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
  std::vector<KeyedInput> inputs = {};  // in key order: their words fill cb0[0], cb0[1], ...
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

// Checks the container on its consumers and draws the pixel: cb0[i] holds the words of input i (the keyed
// inputs in key order, when nothing else is bound), s# the #-th mode of the blob flags, t# texture #.
testing::PixelResult drawLinked(const LinkedDxbc& l, const std::vector<KeyedInput>& inputs,
                                const std::vector<testing::LavapipeTexture>& textures = {}) {
  testing::PixelResult none;
  none.error = "no blob";
  if (l.blob.empty()) return none;
  const std::string problem = testing::checkDxbcOnConsumers(l.blob);
  EXPECT_EQ(problem, "");
  const testing::ToolRun compiled = testing::compileDxbcContainer(testing::dxbcContainer(l.blob));
  testing::LavapipeDraw draw;
  draw.u = kU;
  draw.v = kV;
  for (const KeyedInput& k : inputs) draw.registers.push_back(k.words);
  draw.registers.resize(std::max<std::size_t>(draw.registers.size(), l.walk.constantRegisters));
  draw.samplerModes = testing::samplerModesOfBlobFlags(fixture::u32At(l.blob, 0));
  draw.textures = textures;
  testing::PixelResult r = testing::drawPixelOnLavapipe(compiled.spirv, draw);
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
      // 1 and 2 share no bit: only as full masks are both true.
      {"and of two bools",
       [](ProgramWriter& w) {
         const std::uint32_t both = w.op(kKindAnd, kTypeBool, {w.inputByUid(kTypeBool, 61), w.inputByUid(kTypeBool, 62)});
         w.op(kKindSelect, kTypeFloat, {both, w.constantF(1.0f), w.constantF(2.0f)});
       },
       {1.0f}, 0.0f, {{61, kTypeBool, {1, 0, 0, 0}}, {62, kTypeBool, {2, 0, 0, 0}}}},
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

// A constant, and an input made constant on the handle, read no cb0, sampler or texture.
TEST(DxbcGenerator, AConstantNeedsNoBindings) {
  for (bool constified : {false, true}) {
    SCOPED_TRACE(constified ? "constified input" : "constant");
    ProgramWriter w;
    std::vector<KeyedInput> inputs;
    if (constified) {
      w.op(kKindMultiply, kTypeFloat, {keyed(w, 80), w.constantF(2.0f)});
      inputs.push_back(floatInput(80, 1.0f));
    } else {
      w.constantV({0.25f, 0.5f, 0.75f, 1.0f});
    }
    TestHost host(true, 11);
    ASSERT_EQ(host.pushMemory(fixture::writeAssembly(layoutOf(w, inputs))), LinkerStatus_Ok);
    const std::uint32_t value[4] = {floatBits(2.5f), 0, 0, 0};
    if (constified) {
      ASSERT_EQ(talvexLinkerConstifyInput(host.handle, 80, reinterpret_cast<const std::uint8_t*>(value)), LinkerStatus_Ok);
    }
    const LinkedDxbc l = linkDxbc(host);
    ASSERT_FALSE(l.blob.empty());
    ASSERT_TRUE(l.walk.ok()) << l.walk.describe();
    EXPECT_EQ(fixture::u32At(l.blob, 0), 0u);  // blob flags
    EXPECT_EQ(fixture::u32At(l.blob, 4), 0u);  // constant entries
    EXPECT_EQ(fixture::u32At(l.blob, 8), l.walk.containerSize);
    EXPECT_EQ(l.walk.constantRegisters, 0u);
    EXPECT_TRUE(l.walk.samplers.empty());
    EXPECT_TRUE(l.walk.textures.empty());
    const testing::PixelResult r = drawLinked(l, {});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.bits[0], floatBits(constified ? 5.0f : 0.25f));
  }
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
    // The samples in program order, each naming the sampler of its mode: its place among the set bits.
    std::vector<std::uint32_t> named, expected;
    for (const testing::WalkedInstruction& i : l.walk.instructions) {
      if (i.opcode == testing::sm4::kSample && i.operands.size() == 4 && !i.operands[3].indices.empty())
        named.push_back(i.operands[3].indices[0]);
    }
    for (int mode : row.modes) expected.push_back(static_cast<std::uint32_t>(std::popcount(row.flags & ((1u << mode) - 1))));
    EXPECT_EQ(named, expected);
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

// Eight pixels: a random value, then one under u < 0.5, which advances the state only where it holds. The
// values are the pixel-state model's, and the GLSL engine gives the same bits.
TEST(DxbcGenerator, RandomValuesOfEightPixelsAlsoUnderACondition) {
  ProgramWriter w;
  const std::uint32_t u = w.shuffle(kTypeFloat, w.input(kTypeFloat2, 8), 0x00);
  const std::uint32_t first = w.op(kKindRandom, kTypeFloat, {w.constantF(1.0f)});
  const std::uint32_t left = w.op(kKindLess, kTypeBool, {u, w.constantF(0.5f)});
  const std::uint32_t second =
      w.op(kKindSelect, kTypeFloat, {left, w.op(kKindRandom, kTypeFloat, {w.constantF(1.0f)}), w.constantF(2.0f)});
  w.op(kKindConvert13, kTypeFloat2, {first, second});
  const LinkedDxbc l = linkProgram(11, w, {});
  ASSERT_EQ(testing::checkDxbcOnConsumers(l.blob), "");
  const testing::ToolRun compiled = testing::compileDxbcContainer(testing::dxbcContainer(l.blob));
  TestHost glsl(true, 12);
  ASSERT_EQ(glsl.pushMemory(fixture::writeAssembly(layoutOf(w, {}))), LinkerStatus_Ok);
  const fixture::LinkedShader shader = fixture::linkShader(glsl);
  ASSERT_TRUE(shader.found);
  constexpr std::uint32_t kSeed = 0x1234567u;
  for (float pu : {0.125f, 0.375f, 0.625f, 0.875f}) {
    for (float pv : {0.25f, 0.75f}) {
      SCOPED_TRACE(std::to_string(pu) + ", " + std::to_string(pv));
      testing::LavapipeDraw draw;
      draw.u = pu;
      draw.v = pv;
      draw.registers = {{kSeed, kSeed, kSeed, kSeed}};
      const testing::PixelResult r = testing::drawPixelOnLavapipe(compiled.spirv, draw);
      ASSERT_EQ(r.error, "");
      const std::uint32_t one = testing::nextPixelRandomState(testing::pixelRandomState(kSeed, pu, pv));
      EXPECT_EQ(r.bits[0], floatBits(testing::pixelRandomValue(one)));
      EXPECT_EQ(r.bits[1], floatBits(pu < 0.5f ? testing::pixelRandomValue(testing::nextPixelRandomState(one)) : 2.0f));
      const testing::GlRunResult gl = fixture::runLinkedShader(shader.blob, {}, {}, pu, pv, kSeed);
      ASSERT_TRUE(gl.ok) << gl.error;
      EXPECT_EQ(floatBits(gl.colour[0]), r.bits[0]);
      EXPECT_EQ(floatBits(gl.colour[1]), r.bits[1]);
    }
  }
}

// Seeded well-typed programs, loops, conditions, variables and samples among them, give containers that
// every consumer accepts, without a fallback. Their records hold none of the operations Shader Model 4
// has no instruction for: ln (log2 and a product instead), andNot and the bit casts.
TEST(DxbcGenerator, RandomProgramsPassTheConsumers) {
  constexpr std::uint32_t kNoInstruction[] = {kIrLn, kIrAndNot, kIrFloatBitsToUint, kIrUintBitsToFloat};
  std::uint32_t logs = 0;
  for (std::uint32_t seed = 1; seed <= 48; ++seed) {
    SCOPED_TRACE(seed);
    const testing::RandomProgram rp = testing::makeRandomProgram(seed);
    Program program = initProgram(nullptr);
    ProgramReader reader{rp.bytes.data(), rp.bytes.size(), 0};
    decodeProgram(program, reader);
    IrModule module;
    DxbcCodeGenerator g(module, GeneratorContext{}, 0, 11);
    g.compileGraph(program, 1, 0);
    for (const IrInstruction& r : module.instructions) {
      EXPECT_EQ(std::find(std::begin(kNoInstruction), std::end(kNoInstruction), r.opcode), std::end(kNoInstruction))
          << "opcode " << r.opcode;
    }
    for (const Instruction& ins : program.instructions) logs += ins.kind == kKindLog;
    testing::X86CodeBlock block;
    g.finishCode(block.view);
    ASSERT_FALSE(g.faulted());
    ASSERT_FALSE(g.failed());
    EXPECT_EQ(testing::checkDxbcOnConsumers(block.bytes()), "");
  }
  EXPECT_GT(logs, 4u);
}

// The shared seeded programs whose loops all end, as the GLSL path runs them: each container passes the
// consumers and draws on lavapipe. Its written lanes are the reference's, bit for bit where no approximated
// operation reaches them, else within the spread the approximations' bounds give; and they are the GLSL
// path's, bit for bit where the reference's lane is exact. lavapipe's compile time of vkd3d's SPIR-V grows
// about 2.5 times with each loop in a row, so a program of more than kDrawnLoops loops would be checked on
// the consumers only, and counted (the largest here has 15, and all draw within seconds).
TEST(DxbcGenerator, RandomProgramsGiveTheReferenceAndTheOpenGlValues) {
  constexpr std::size_t kDrawnLoops = 16;
  std::uint32_t drawn = 0, endless = 0, manyLoops = 0;
  testing::ReferenceTally tally;
  for (const testing::RandomProgram& rp : testing::shaderRandomPrograms()) {
    SCOPED_TRACE(rp.seed);
    const Program program = testing::decodeBytes(rp.bytes);
    if (testing::programWorkBound(program) == testing::kUnbounded) {
      ++endless;
      continue;
    }
    const bool draw = program.loops.size() <= kDrawnLoops;
    const testing::GlRunInput input = testing::randomProgramRunInput(rp);
    const testing::DxbcProgramRun dx = testing::compileAndDrawDxbc(program, input, draw);
    if (!draw) {
      ++manyLoops;
      continue;
    }
    ASSERT_EQ(dx.pixel.error, "");
    ++drawn;
    const testing::GlslProgramRun gl = testing::compileAndRunGlsl(program, input);
    ASSERT_TRUE(gl.run.ok);
    const std::vector<testing::ReferenceLane> want = testing::referenceLanes(program, rp);
    for (std::size_t j = 0; j < want.size(); ++j) {
      SCOPED_TRACE(::testing::Message() << "lane " << j);
      testing::expectReferenceLane(want[j], dx.pixel.bits[j], tally);
      testing::expectSameLane(want[j], dx.pixel.bits[j], floatBits(gl.run.colour[j]));
    }
  }
  std::printf("random programs on DXBC: %u drawn, %u with loops that may not end, %u of more than %zu loops; lanes %u "
              "exact, %u bounded, %u unbounded\n",
              drawn, endless, manyLoops, kDrawnLoops, tally.exact, tally.bounded, tally.unbounded);
  EXPECT_GE(drawn, 52u);
  EXPECT_GT(tally.exact, 40u);
  EXPECT_GT(tally.bounded, 10u);
  EXPECT_LT(tally.unbounded, tally.exact / 8);
}

// The shared programs without samples and approximated kinds mean the same bits on every target: on engine
// 11 they draw what function bytecode and x86 code compute for them (NaN as any NaN, a bool by its truth).
// Two rules of other parts are left out, each counted: x86 compares and min/max take NaN as SSE does (a
// program whose lowered records give other bits under that rule is not compared with x86); and Mesa folds
// 0 / x to 0 once it has computed the numerator to 0 at compile time, on GL and Vulkan alike, where x = 0
// means NaN (such a lane must be a zero that the GLSL path draws too).
TEST(DxbcGenerator, ExactRandomProgramsGiveTheBytecodeAndX86Bits) {
  std::uint32_t compared = 0, sseNan = 0, folded = 0;
  testing::IrEvalOptions sse;
  sse.sseNanRules = true;
  for (const testing::RandomProgram& rp : testing::exactFixtures()) {
    SCOPED_TRACE(rp.seed);
    const Program program = testing::decodeBytes(rp.bytes);
    ASSERT_NE(testing::programWorkBound(program), testing::kUnbounded);
    const testing::GlRunInput input = testing::randomProgramRunInput(rp);
    const testing::DxbcProgramRun dx = testing::compileAndDrawDxbc(program, input);
    ASSERT_EQ(dx.pixel.error, "");

    testing::BytecodeCompileFixture fx;
    const testing::CompiledBytecode code = fx.compile(program);
    testing::BytecodeEnvironment env = testing::bytecodeEnvironment(rp.env, code.counts, fx.host);
    const Instruction& root = program.instructions.back();
    const std::uint32_t lanes = valueTypeComponentCount(root.type);
    const testing::BytecodeRun bytecode = testing::runCompiled(code, env, lanes);
    ASSERT_TRUE(bytecode.ok) << bytecode.error;
    ASSERT_EQ(bytecode.result.size(), lanes);
    std::vector<std::vector<std::uint32_t>> others = {bytecode.result};

    IrModule lowered;
    testing::lowerX86(lowered, program, {0x001, 11, 1, 0, nullptr});
    if (testing::runLoweredIr(lowered, rp.env).output == testing::runLoweredIr(lowered, rp.env, sse).output) {
      IrModule module;
      X86CodeGenerator x86(module, GeneratorContext{}, 0x001, 11);
      x86.compileGraph(program, 1, 0);
      const testing::X86CodeRun native = testing::runX86Code(module, x86, rp.env);
      ASSERT_TRUE(native.ok) << native.fault;
      others.emplace_back(native.output.begin(), native.output.begin() + lanes);
    } else {
      ++sseNan;
    }

    std::vector<std::uint32_t> glsl;
    for (std::uint32_t j = 0; j < lanes; ++j) {
      SCOPED_TRACE(::testing::Message() << "lane " << j);
      const std::uint32_t drawn = dx.pixel.bits[j];
      const float got = testing::bitsFloat(drawn);
      for (const std::vector<std::uint32_t>& other : others) {
        const float want = testing::bitsFloat(other[j]);
        if (root.type == kTypeBool) {
          EXPECT_EQ(drawn != 0, (other[j] & 0x7FFFFFFFu) != 0) << drawn << " against " << other[j];
        } else if (std::isnan(want) && got == 0.0f) {
          if (glsl.empty()) {
            const testing::GlslProgramRun gl = testing::compileAndRunGlsl(program, input);
            for (float c : gl.run.colour) glsl.push_back(floatBits(c));
          }
          EXPECT_EQ(glsl[j], drawn) << "a zero for NaN the GLSL path does not draw";
          folded += other.data() == others[0].data();
        } else if (std::isnan(want)) {
          EXPECT_TRUE(std::isnan(got)) << got;
        } else {
          EXPECT_EQ(drawn, other[j]) << got << " against " << want;
        }
      }
    }
    ++compared;
  }
  std::printf("exact random programs on DXBC: %u compared, %u not with x86 (SSE NaN rules), %u lanes zero for NaN "
              "(Mesa's fold)\n",
              compared, sseNan, folded);
  EXPECT_GE(compared, 60u);
  EXPECT_LE(sseNan, compared / 8);
  EXPECT_LE(folded, 2u);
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

// 4,100 keyed inputs need 4,100 constant registers, more than cb0 holds; 4,000 fit. The handle links again.
TEST(DxbcGenerator, MoreConstantRegistersThanABufferHoldsFailTheLink) {
  for (std::uint32_t count : {4000u, 4100u}) {
    SCOPED_TRACE(count);
    ProgramWriter w;
    std::vector<KeyedInput> inputs;
    std::uint32_t sum = w.constantF(0.0f);
    for (std::uint32_t uid = 100; uid < 100 + count; ++uid) {
      sum = w.op(kKindAdd, kTypeFloat, {sum, keyed(w, uid)});
      inputs.push_back(floatInput(uid, 1.0f));
    }
    TestHost host(true, 11);
    ASSERT_EQ(host.pushMemory(fixture::writeAssembly(layoutOf(w, inputs))), LinkerStatus_Ok);
    if (count > 4096) {
      fixture::expectFormatLimit(host);
      ProgramWriter small;
      small.op(kKindMultiply, kTypeFloat, {keyed(small, 60), small.constantF(-2.5f)});
      ASSERT_EQ(host.pushMemory(fixture::writeAssembly(layoutOf(small, {floatInput(60, 3.0f)}))), LinkerStatus_Ok);
      EXPECT_EQ(linkDxbc(host).link.status, LinkerStatus_Ok);
      continue;
    }
    const LinkedDxbc l = linkDxbc(host);
    ASSERT_EQ(l.link.status, LinkerStatus_Ok);
    ASSERT_TRUE(l.walk.ok()) << l.walk.describe();
    EXPECT_EQ(l.walk.constantRegisters, count);
  }
}

// Shader Model 4 names t0 to t127: a node sampling 128 images links, one sampling 129 fails.
TEST(DxbcGenerator, MoreTexturesThanTheShaderModelNamesFailTheLink) {
  for (std::uint32_t images : {128u, 129u}) {
    SCOPED_TRACE(images);
    ProgramWriter w;
    std::uint32_t sum = w.constantF(0.0f);
    const std::uint32_t at = w.constantV({0.25f, 0.75f});
    for (std::uint32_t i = 0; i < images; ++i)
      sum = w.op(kKindAdd, kTypeFloat, {sum, w.sample(kKindSampleImage, kTypeFloat, at, i, 0)});
    TestHost host(true, 11);
    ASSERT_EQ(host.pushMemory(fixture::writeAssembly(
                  fixture::pixelFunctionAssembly(w, std::vector<Bytes>(images, fixture::leafNode(12))))),
              LinkerStatus_Ok);
    if (images > 128) {
      fixture::expectFormatLimit(host);
      continue;
    }
    const LinkedDxbc l = linkDxbc(host);
    ASSERT_EQ(l.link.status, LinkerStatus_Ok);
    ASSERT_TRUE(l.walk.ok()) << l.walk.describe();
    EXPECT_EQ(l.walk.textures.size(), images);
    EXPECT_EQ(testing::checkDxbcOnConsumers(l.blob), "");
  }
}

// A shader that reads only the seed declares cb0[1] and reads the seed as cb0[0].xxxx; the blob has flags
// 16, one constant register and the seed entry.
TEST(DxbcGenerator, TheSeedAloneIsOneConstantRegister) {
  ProgramWriter w;
  w.op(kKindRandom, kTypeFloat, {w.constantF(1.0f)});
  const LinkedDxbc l = linkProgram(11, w, {});
  ASSERT_TRUE(l.walk.ok()) << l.walk.describe();
  EXPECT_EQ(fixture::u32At(l.blob, 0), 16u);
  EXPECT_EQ(fixture::u32At(l.blob, 4), 1u);
  EXPECT_EQ(l.walk.constantRegisters, 1u);
  EXPECT_EQ(l.walk.tail, (std::vector<std::uint32_t>{0x0001FFFFu}));
  std::size_t seedReads = 0;
  for (const testing::WalkedInstruction& i : l.walk.instructions) {
    for (const testing::WalkedOperand& o : i.operands) {
      if (o.type != testing::sm4::kConstantBuffer) continue;
      EXPECT_EQ(o.indices, (std::vector<std::uint32_t>{0, 0}));
      EXPECT_EQ(o.selectionMode, 1u);
      EXPECT_EQ(o.selection, 0x00u);  // xxxx
      ++seedReads;
    }
  }
  EXPECT_GT(seedReads, 0u);
}

// The binding words follow the constant registers: the seed, file-0 slot 3, the keyed input, a file-1 read,
// the file-2 slot that is only read; the file-2 slot the function writes is a temp. Each register is drawn
// with its entry's value.
TEST(DxbcGenerator, BindingWordsFollowTheConstantRegisters) {
  ProgramWriter w;
  const std::uint32_t random = w.op(kKindRandom, kTypeFloat, {w.constantF(1.0f)});
  const std::uint32_t file0 = w.input(kTypeFloat, 3);
  const std::uint32_t input = keyed(w, 60);
  const std::uint32_t file1 = w.getVariable(1, kTypeFloat, 0);
  const std::uint32_t readOnly = w.getVariable(2, kTypeFloat, 0);
  const std::uint32_t set = w.setVariable(2, kTypeFloat, w.constantF(3.0f), 1);
  const std::uint32_t written = w.op(kKindSequence, kTypeFloat, {set, w.getVariable(2, kTypeFloat, 1)});
  // random x 0 is 0: the seed is read without changing the sum.
  const std::uint32_t noise = w.op(kKindMultiply, kTypeFloat, {random, w.constantF(0.0f)});
  const std::uint32_t sum = w.op(kKindAdd, kTypeFloat, {file0, w.op(kKindAdd, kTypeFloat, {input, noise})});
  w.op(kKindConvert13, kTypeFloat4, {sum, file1, readOnly, written});
  const LinkedDxbc l = linkProgram(11, w, {floatInput(60, 2.0f)});
  ASSERT_TRUE(l.walk.ok()) << l.walk.describe();
  EXPECT_EQ(fixture::u32At(l.blob, 0), 16u);
  EXPECT_EQ(fixture::u32At(l.blob, 4), 5u);
  ASSERT_EQ(l.walk.tail.size(), 5u);
  EXPECT_EQ(l.walk.tail[0], 0x0001FFFFu);
  const testing::LinkedInput* in = l.link.image.input(60);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(l.walk.tail[2] & 0xFFFF, in->slot);
  // Entry 1 names file-0 slot 3; the variables' slots come after the keyed input's.
  EXPECT_EQ(l.walk.tail[1] & 0xFFFF, 3u);
  EXPECT_GT(l.walk.tail[3] & 0xFFFF, in->slot);
  EXPECT_GT(l.walk.tail[4] & 0xFFFF, l.walk.tail[3] & 0xFFFF);
  // seed, slot 3, input, file 1, file 2 (read only)
  const std::vector<KeyedInput> registers = {
      {0, kTypeUint, {7, 7, 7, 7}}, floatInput(0, 1.5f), floatInput(0, 2.0f), floatInput(0, 5.0f), floatInput(0, 6.0f)};
  const testing::PixelResult r = drawLinked(l, registers);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.bits, (std::array<std::uint32_t, 4>{floatBits(3.5f), floatBits(5.0f), floatBits(6.0f), floatBits(3.0f)}));
}

// ---- samples ----

// A 4 x 4 image, rows from v = 0: texel (i, j) = (i, j, i + 4j, 1), or i + 4j alone when grey.
testing::LavapipeTexture fourByFour(bool grey) {
  testing::LavapipeTexture t;
  t.width = t.height = 4;
  t.grey = grey;
  for (float j = 0; j < 4; ++j) {
    for (float i = 0; i < 4; ++i) {
      if (grey) {
        t.texels.push_back(i + 4 * j);
      } else {
        t.texels.insert(t.texels.end(), {i, j, i + 4 * j, 1.0f});
      }
    }
  }
  return t;
}

// Each sampler mode on the 4 x 4 image at (-0.25, 1.3), texel position (-1, 5.2), and at (11/24, 17/24), a
// third of the way from texel centre (1, 2) to (2, 3): repeat wraps -1 to 3 and 5 to 1, clamp keeps 0 and
// 3. Linear at (-1, 5.2) under repeat weighs columns 2 and 3 by 1/2 each and rows 0 and 1 by 0.3 and 0.7;
// between centres it is the image's own linear function at (4/3, 7/3). Nearest is exact; linear within
// 0.01, the weights' rounding on a texel step of at most 4. The GLSL engine gives the same values, within
// that tolerance where linear.
TEST(DxbcGenerator, SamplesReadTheirModesTexels) {
  constexpr int kNearestRepeat = 0, kLinearRepeat = 1, kNearestClamp = 2, kLinearClamp = 3;
  struct Row {
    int mode;
    float u, v;
    std::array<float, 4> lanes;
  };
  constexpr float kThirdU = 11.0f / 24.0f, kThirdV = 17.0f / 24.0f;
  const Row rows[] = {
      {kNearestRepeat, -0.25f, 1.3f, {3, 1, 7, 1}},
      {kNearestClamp, -0.25f, 1.3f, {0, 3, 12, 1}},
      {kLinearRepeat, -0.25f, 1.3f, {2.5f, 0.7f, 5.3f, 1}},
      {kLinearClamp, -0.25f, 1.3f, {0, 3, 12, 1}},
      {kNearestRepeat, kThirdU, kThirdV, {1, 2, 9, 1}},
      {kNearestClamp, kThirdU, kThirdV, {1, 2, 9, 1}},
      {kLinearRepeat, kThirdU, kThirdV, {4.0f / 3, 7.0f / 3, 32.0f / 3, 1}},
      {kLinearClamp, kThirdU, kThirdV, {4.0f / 3, 7.0f / 3, 32.0f / 3, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.mode) + " at " + std::to_string(row.u) + ", " + std::to_string(row.v));
    for (bool grey : {false, true}) {
      SCOPED_TRACE(grey ? "grey" : "colour");
      ProgramWriter w;
      const std::uint32_t uv = w.op(kKindConvert13, kTypeFloat2, {keyed(w, 60), keyed(w, 62)});
      w.sample(kKindSampleImageAt, grey ? kTypeFloat : kTypeFloat4, uv, 0, row.mode);
      const std::vector<KeyedInput> inputs = {floatInput(60, row.u), floatInput(62, row.v)};
      TestHost host(true, 11);
      ASSERT_EQ(host.pushMemory(fixture::writeAssembly(
                    fixture::pixelFunctionAssembly(w, inputs, {fixture::leafNode(grey ? 12 : 13)}))),
                LinkerStatus_Ok);
      const LinkedDxbc l = linkDxbc(host);
      ASSERT_EQ(l.link.status, LinkerStatus_Ok);
      EXPECT_EQ(fixture::u32At(l.blob, 0), 1u << row.mode);
      const testing::PixelResult r = drawLinked(l, inputs, {fourByFour(grey)});
      ASSERT_EQ(r.error, "");
      // The same fixture on the GLSL engine, the image in the same row order.
      TestHost glsl(true, 12);
      ASSERT_EQ(glsl.pushMemory(fixture::writeAssembly(
                    fixture::pixelFunctionAssembly(w, inputs, {fixture::leafNode(grey ? 12 : 13)}))),
                LinkerStatus_Ok);
      const fixture::LinkedShader shader = fixture::linkShader(glsl);
      ASSERT_TRUE(shader.found);
      testing::GlRunInput input = fixture::linkedRunInput(shader, inputs);
      const testing::LavapipeTexture t = fourByFour(grey);
      input.images = {{t.width, t.height, t.grey, t.texels}};
      const testing::GlRunResult gl = testing::runGlslBlob(shader.blob, input);
      ASSERT_TRUE(gl.ok) << gl.error;
      // A grey sample is the texture's x lane, which holds the colour image's b.
      const std::size_t lanes = grey ? 1 : 4;
      for (std::size_t j = 0; j < lanes; ++j) {
        const float want = grey ? row.lanes[2] : row.lanes[j];
        if (row.mode & 1) {
          EXPECT_NEAR(testing::bitsFloat(r.bits[j]), want, 0.01f) << "lane " << j;
          EXPECT_NEAR(gl.colour[j], testing::bitsFloat(r.bits[j]), 0.01f) << "GLSL lane " << j;
        } else {
          EXPECT_EQ(r.bits[j], floatBits(want)) << "lane " << j << ": " << testing::bitsFloat(r.bits[j]);
          EXPECT_EQ(floatBits(gl.colour[j]), r.bits[j]) << "GLSL lane " << j;
        }
      }
    }
  }
}

// Four lanes of a grey image are (g, g, g, 1): the texture's x lane three times, then one. Texel (1, 2)
// holds 9.
TEST(DxbcGenerator, AFourLaneGreyReadRepeatsTheGreyLane) {
  ProgramWriter w;
  w.sample(kKindSampleImageAt, kTypeFloat4, w.constantV({11.0f / 24.0f, 17.0f / 24.0f}), 0, 0);
  TestHost host(true, 11);
  ASSERT_EQ(host.pushMemory(fixture::writeAssembly(fixture::pixelFunctionAssembly(w, {fixture::leafNode(12)}))),
            LinkerStatus_Ok);
  const LinkedDxbc l = linkDxbc(host);
  ASSERT_EQ(l.link.status, LinkerStatus_Ok);
  const testing::PixelResult r = drawLinked(l, {}, {fourByFour(true)});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.bits, (std::array<std::uint32_t, 4>{floatBits(9.0f), floatBits(9.0f), floatBits(9.0f), floatBits(1.0f)}));
}

// ---- loops ----

// The loop table that bytecode, x86 and arm64 run against the same hand-worked lanes: on engine 11 each
// program runs behind writes of the variables' first values (a shader variable starts undefined), with
// file-0 slot 1 in cb0, and gives the table's lanes; the GLSL engine gives the same bits.
TEST(DxbcGenerator, TheLoopTableRunsAsOnEveryOtherTarget) {
  namespace lt = testing::loop_table;
  std::size_t ran = 0;
  for (const lt::Case& c : lt::cases()) {
    if (c.lanes.empty()) continue;  // nothing to write
    SCOPED_TRACE(c.name);
    const ProgramWriter w = lt::behindFirstValues(c);
    const LinkedDxbc l = linkProgram(11, w, {});
    // lavapipe's compile time of the translated shader grows about 2.5 times with each loop in a row (13
    // loops 2.8 s, 14 loops 7.3 s, each with the right sum): the seventy are checked on the consumers only.
    const std::string name = c.name;
    if (name.rfind("seventy", 0) == 0) {
      EXPECT_EQ(testing::checkDxbcOnConsumers(l.blob), "");
      continue;
    }
    const std::vector<KeyedInput> slotOne(l.walk.constantRegisters, floatInput(0, lt::kSlotOneValue));
    const testing::PixelResult r = drawLinked(l, slotOne);
    ASSERT_EQ(r.error, "");
    for (std::size_t j = 0; j < c.lanes.size(); ++j)
      EXPECT_EQ(r.bits[j], floatBits(c.lanes[j])) << "lane " << j << ": " << testing::bitsFloat(r.bits[j]);

    TestHost glsl(true, 12);
    ASSERT_EQ(glsl.pushMemory(fixture::writeAssembly(layoutOf(w, {}))), LinkerStatus_Ok);
    const fixture::LinkedShader shader = fixture::linkShader(glsl);
    ASSERT_TRUE(shader.found);
    const testing::GlRunResult gl =
        fixture::runLinkedShader(shader.blob, {{1, {floatBits(lt::kSlotOneValue), 0, 0, 0}}});
    ASSERT_TRUE(gl.ok) << gl.error;
    for (std::size_t j = 0; j < c.lanes.size(); ++j) EXPECT_EQ(floatBits(gl.colour[j]), r.bits[j]) << "GLSL lane " << j;
    ++ran;
  }
  EXPECT_GE(ran, 16u);
}

// The rows of small pixel functions the GLSL and SPIR-V tests run, worked out by hand: pow and atan2 at
// their edges, and counts, breaks, nesting, shared starts and chained loops. Rows of 16 or more loops in a
// row are checked on the consumers only (lavapipe's compile time), and counted.
TEST(DxbcGenerator, TheSharedPixelRowsGiveTheirValues) {
  std::uint32_t drawn = 0, manyLoops = 0;
  for (const std::vector<fixture::PixelRow>& rows : {fixture::powRows(), fixture::atan2Rows(), fixture::loopRows()}) {
    for (const fixture::PixelRow& row : rows) {
      SCOPED_TRACE(row.name);
      ProgramWriter w;
      row.build(w);
      const LinkedDxbc l = linkProgram(11, w, row.inputs);
      if (row.manyLoops) {
        EXPECT_EQ(testing::checkDxbcOnConsumers(l.blob), "");
        ++manyLoops;
        continue;
      }
      const testing::PixelResult r = drawLinked(l, row.inputs);
      ASSERT_EQ(r.error, "");
      ++drawn;
      for (std::size_t j = 0; j < row.lanes.size(); ++j) {
        const float got = testing::bitsFloat(r.bits[j]), want = row.lanes[j];
        if (row.tolerance == 0.0f) {
          EXPECT_EQ(r.bits[j], floatBits(want)) << "lane " << j << ": " << got << " for " << want;
        } else {
          const float bound = row.relative ? row.tolerance * std::fabs(want) : row.tolerance;
          EXPECT_TRUE(got == want || std::fabs(got - want) <= bound) << "lane " << j << ": " << got << " for " << want;
        }
      }
    }
  }
  std::printf("shared pixel rows on DXBC: %u drawn, %u of 16 or more loops on the consumers only\n", drawn, manyLoops);
  EXPECT_GE(drawn, 20u);
}

// A random value and a variable write on the side of a bool input's select: b = 2 is true as a full mask,
// so the state advances once and the write lands; b = 0 leaves both.
TEST(DxbcGenerator, ARandomValueAndAWriteUnderABoolInput) {
  ProgramWriter w;
  const std::uint32_t b = w.inputByUid(kTypeBool, 61);
  const std::uint32_t start = w.setVariable(3, kTypeFloat, w.constantF(1.0f), 0);
  const std::uint32_t side =
      w.op(kKindSequence, kTypeFloat, {w.setVariable(3, kTypeFloat, w.constantF(4.0f), 0),
                                       w.op(kKindRandom, kTypeFloat, {w.constantF(1.0f)})});
  const std::uint32_t chosen = w.op(kKindSelect, kTypeFloat, {b, side, w.constantF(5.0f)});
  w.op(kKindConvert13, kTypeFloat2, {w.op(kKindSequence, kTypeFloat, {start, chosen}), w.getVariable(3, kTypeFloat, 0)});
  constexpr std::uint32_t kSeed = 7;
  for (std::uint32_t word : {2u, 0u}) {
    SCOPED_TRACE(word);
    const std::vector<KeyedInput> inputs = {{61, kTypeBool, {word, 0, 0, 0}}};
    const LinkedDxbc l = linkProgram(11, w, inputs);
    ASSERT_TRUE(l.walk.ok()) << l.walk.describe();
    ASSERT_EQ(l.walk.tail.size(), 2u);  // the seed, then the input
    const testing::PixelResult r = drawLinked(l, {{0, kTypeUint, {kSeed, kSeed, kSeed, kSeed}}, inputs[0]});
    ASSERT_EQ(r.error, "");
    const float random =
        testing::pixelRandomValue(testing::nextPixelRandomState(testing::pixelRandomState(kSeed, kU, kV)));
    EXPECT_EQ(r.bits[0], floatBits(word ? random : 5.0f));
    EXPECT_EQ(r.bits[1], floatBits(word ? 4.0f : 1.0f));
  }
}

}  // namespace
}  // namespace talvex
