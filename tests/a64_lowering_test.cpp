// Functions from the arm64 code generator, run in the AArch64 emulator on engine 22 (and 23 where the
// engine matters): the hand-worked cases, the shared random programs against the reference evaluator and
// against the x86 path at level 1, and a function the writer refuses.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <vector>

#include "codegen/arm64/code_generator.h"
#include "codegen/ir.h"
#include "codegen/random_constant_table.h"
#include "support/a64_lowering.h"
#include "support/codegen_program_writer.h"
#include "support/codegen_random_programs.h"
#include "support/x86_lowering.h"

namespace talvex {
namespace {

using testing::bitsFloat;
using testing::floatBits;

struct Arm64Run {
  testing::X86CodeRun code;
  std::uint32_t selects = 0, ceils = 0, imuls = 0, umuls = 0, swizzles = 0, fetches = 0;
};

Arm64Run runArm64(const Program& p, const testing::EvalEnvironment& env, std::uint32_t engine = 22,
                  std::uint32_t selector = 1, testing::TestHostLink* link = nullptr) {
  IrModule module;
  Arm64CodeGenerator g(module, GeneratorContext{link}, 0x10000, engine);
  g.compileGraph(p, selector, 0);
  Arm64Run r;
  r.selects = testing::countOpcode(module, kIrSelect);
  r.ceils = testing::countOpcode(module, kIrCeil);
  r.imuls = testing::countOpcode(module, kIrImul);
  r.umuls = testing::countOpcode(module, kIrUmulWide);
  r.swizzles = testing::countOpcode(module, kIrSwizzle);
  r.fetches = testing::countOpcode(module, kIrFetchImage);
  r.code = testing::runA64Code(module, g, env);
  EXPECT_TRUE(r.code.ok) << r.code.fault;
  return r;
}

testing::EvalEnvironment args(std::initializer_list<float> values) {
  testing::EvalEnvironment env;
  std::uint32_t s = 1;
  for (float v : values) env.arguments[s++] = floatBits(v);
  return env;
}

TEST(Arm64Lowering, HandWorkedCases) {
  for (auto [x, want] : {std::pair{-1.5f, -1.0f}, std::pair{1.2f, 2.0f}}) {  // ceil is one record
    testing::ProgramWriter w;
    w.op(kKindCeil, kTypeFloat, {w.input(kTypeFloat, 1)});
    const Arm64Run r = runArm64(w.decode(), args({x}));
    EXPECT_EQ(bitsFloat(r.code.output[0]), want);
    EXPECT_EQ(r.ceils, 1u);
  }
  {  // the CPU engines keep a remainder equal to the divisor; the others make it 0
    testing::ProgramWriter w;
    w.op(kKindModulo, kTypeFloat, {w.input(kTypeFloat, 1), w.input(kTypeFloat, 2)});
    const Program p = w.decode();
    EXPECT_EQ(bitsFloat(runArm64(p, args({-1e-8f, 1.0f}), 22).code.output[0]), 1.0f);
    EXPECT_EQ(bitsFloat(runArm64(p, args({-1e-8f, 1.0f}), 23).code.output[0]), 0.0f);
    EXPECT_EQ(bitsFloat(runArm64(p, args({-7.5f, 2.0f}), 23).code.output[0]), 0.5f);
  }
  {  // a select instruction is one record
    testing::ProgramWriter w;
    w.op(kKindSelect, kTypeFloat, {w.op(kKindLess, kTypeBool, {w.input(kTypeFloat, 1), w.input(kTypeFloat, 2)}),
                                   w.input(kTypeFloat, 3), w.input(kTypeFloat, 4)});
    const Program p = w.decode();
    const Arm64Run taken = runArm64(p, args({1.0f, 2.0f, 5.0f, 6.0f}));
    EXPECT_EQ(bitsFloat(taken.code.output[0]), 5.0f);
    EXPECT_EQ(taken.selects, 1u);
    EXPECT_EQ(bitsFloat(runArm64(p, args({3.0f, 2.0f, 5.0f, 6.0f})).code.output[0]), 6.0f);
  }
  {  // inputs by type: any non-zero bool word is all bits; unsigned words convert as unsigned
    testing::TestHostLink link;
    testing::EvalEnvironment env;
    env.inputs[5] = {5, 0, 0, 0};
    env.inputs[6] = {0xFFFFFFFFu, 0, 0, 0};
    env.inputs[7] = {0xFFFFFFFFu, 0, 0, 0};
    testing::ProgramWriter b;
    b.inputByUid(kTypeBool, 5);
    EXPECT_EQ(runArm64(b.decode(), env, 22, 1, &link).code.output[0], 0xFFFFFFFFu);
    testing::ProgramWriter u;
    u.inputByUid(kTypeUint, 6);
    EXPECT_EQ(bitsFloat(runArm64(u.decode(), env, 22, 1, &link).code.output[0]), 4294967296.0f);
    testing::ProgramWriter s;
    s.inputByUid(kTypeInt, 7);
    EXPECT_EQ(bitsFloat(runArm64(s.decode(), env, 22, 1, &link).code.output[0]), -1.0f);
  }
}

std::uint32_t oneAtATime(std::uint32_t h, std::uint32_t x, std::uint32_t y) {
  auto mix = [](std::uint32_t v) {
    v += v << 10;
    return v ^ (v >> 6);
  };
  h = mix(h);
  h = mix(h + x);
  h = mix(h + y);
  h += h << 3;
  h ^= h >> 11;
  return h + (h << 15);
}

// random(1, 3) over 8 pixels: the state starts from the one-at-a-time hash of the seed and the pixel
// coordinate and steps s * multiplier + increment, the product by MUL.
TEST(Arm64Lowering, RandomFollowsTheGeneratorFromTheSeed) {
  testing::ProgramWriter w;
  w.op(kKindRandom, kTypeFloat2, {w.constantV({1.0f, 3.0f})});
  const Program p = w.decode();
  const std::uint32_t mul = kRandomConstantTable[2], inc = kRandomConstantTable[3];
  for (std::uint32_t pixel = 0; pixel < 8; ++pixel) {
    testing::EvalEnvironment env;
    env.seed = 0x1234567u * (pixel + 1);
    env.arguments[8] = floatBits(static_cast<float>(pixel) + 0.5f);
    env.arguments[9] = floatBits(static_cast<float>(7 - pixel) + 0.5f);
    const Arm64Run r = runArm64(p, env);
    EXPECT_EQ(r.imuls, 2u);
    EXPECT_EQ(r.umuls, 0u);
    std::uint32_t s = oneAtATime(env.seed, env.arguments[8], env.arguments[9]);
    for (std::uint32_t lane = 0; lane < 2; ++lane) {
      s = s * mul + inc;
      const float value = std::bit_cast<float>(((s << 8) >> 9) | 0x3F800000u) - 1.0f;
      EXPECT_EQ(bitsFloat(r.code.output[lane]), value * (lane == 0 ? 1.0f : 3.0f)) << "pixel " << pixel;
    }
    EXPECT_EQ(r.code.files[3][0], s) << "the state is kept in the first file-3 slot";
  }
}

// Lanes where the two machines may differ by design: NaN bit patterns, min and max of NaN or a signed
// zero, and float-to-int conversion of NaN or values beyond 2^31.
bool sameOrExempt(std::uint32_t a, std::uint32_t b) {
  if (a == b) return true;
  const float x = bitsFloat(a), y = bitsFloat(b);
  return (std::isnan(x) && std::isnan(y)) || (x == 0.0f && y == 0.0f);
}

// The code computes what its own records say, and what the x86 lowering at level 1 says: the two
// lowerings differ in form (one-record select, not, negate, abs; lanes named in texel fetches) but not in
// meaning.
TEST(Arm64Lowering, RandomProgramsAgreeWithTheirRecordsAndWithX86) {
  std::vector<testing::RandomProgram> fixtures = testing::agreementFixtures();
  testing::RandomProgramOptions wide;
  wide.instructions = 400;
  for (std::uint32_t seed = 2001; seed <= 2008; ++seed) fixtures.push_back(testing::makeRandomProgram(seed, wide));
  std::uint32_t spilled = 0, loops = 0, samples = 0;
  for (const testing::RandomProgram& f : fixtures) {
    SCOPED_TRACE(::testing::Message() << "seed " << f.seed);
    const Program p = testing::decodeBytes(f.bytes);
    IrModule module;
    Arm64CodeGenerator g(module, GeneratorContext{}, 0x10000, 22);
    g.compileGraph(p, 1, 0);
    loops += testing::countOpcode(module, kIrBreakIf) > 0 ? 1 : 0;
    samples += testing::countOpcode(module, kIrFetchImage) > 0 ? 1 : 0;
    // Every texture the function samples exists, empty unless the fixture fills it.
    testing::EvalEnvironment env = f.env;
    if (env.textures.size() < g.textureCount()) env.textures.resize(g.textureCount());
    const testing::X86IrRun own = testing::runLoweredIr(module, env);
    const testing::X86CodeRun arm = testing::runA64Code(module, g, env);
    ASSERT_TRUE(arm.ok) << arm.fault;
    if (arm.summary.registersUsed > 32) ++spilled;

    IrModule x86Module;
    testing::lowerX86(x86Module, p, {0x101, 19, 1, 0, nullptr});
    const testing::X86IrRun x86 = testing::runLoweredIr(x86Module, env);
    const std::size_t lanes = valueTypeComponentCount(p.instructions.back().type);
    for (std::size_t j = 0; j < lanes; ++j) {
      EXPECT_TRUE(sameOrExempt(arm.output[j], own.output[j])) << "lane " << j << " against its records";
      EXPECT_TRUE(sameOrExempt(arm.output[j], x86.output[j]))
          << "lane " << j << ": arm64 0x" << std::hex << arm.output[j] << ", x86 0x" << x86.output[j];
    }
    for (std::uint32_t file = 1; file < 3; ++file) {
      for (std::size_t k = 0; k < arm.files[file].size() && k < x86.env.files[file].size(); ++k) {
        EXPECT_TRUE(sameOrExempt(arm.files[file][k], x86.env.files[file][k])) << "file " << file << " word " << k;
      }
    }
  }
  EXPECT_GT(spilled, 4u) << "some functions keep more values live than there are registers";
  EXPECT_GT(loops, 10u);
  EXPECT_GT(samples, 10u);
}

// The writer refuses a loop end without its loop: the function is cut back and compiles as the constant 0.
TEST(Arm64Lowering, ADamagedFunctionCompilesAsZero) {
  testing::ProgramWriter w;
  w.op(kKindAdd, kTypeFloat, {w.input(kTypeFloat, 1), w.constantF(2.0f)});
  IrModule module;
  Arm64CodeGenerator g(module, GeneratorContext{}, 0x10000, 22);
  g.compileGraph(w.decode(), 1, 0);
  g.emit(kIrEndLoop, 1, kNone, kNone, kNone, 0, 0);
  testing::EvalEnvironment env = args({5.0f});
  env.arguments[0] = 0;
  const testing::X86CodeRun run = testing::runA64Code(module, g, env);
  ASSERT_TRUE(run.ok) << run.fault;
  EXPECT_EQ(run.output[0], 0u);
  EXPECT_FALSE(g.failed()) << "a damaged function is no format limit";
}

}  // namespace
}  // namespace talvex
