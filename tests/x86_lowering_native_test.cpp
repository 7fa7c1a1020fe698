/*
 * Runs generated x86 code and compares it bit for bit with an evaluation of the IR, or with values
 * worked out in the test. Random programs cover the combinations of row and level, while small
 * hand-written ones pin down NaN comparisons, the random state, constant output and argument
 * slots. The usual path is to write or generate a program, decode it, lower it with an
 * X86CodeGenerator into a fresh module, and give module, generator and environment to runX86Code.
 * The last test disassembles the emitted bytes instead, to see which instructions each level uses.
 */
#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "codegen/ir.h"
#include "codegen/random_constant_table.h"
#include "codegen/x86/code_generator.h"
#include "support/codegen_program_writer.h"
#include "support/codegen_random_programs.h"
#include "support/x86_lowering.h"
#include "support/x86_runner.h"

namespace talvex {
namespace {

using testing::bitsFloat;
using testing::floatBits;

// Bit 8 is the level and the low two bits are the row, so this is two levels of four rows each.
constexpr std::uint32_t kIsaLevels[] = {0x000, 0x001, 0x002, 0x003, 0x100, 0x101, 0x102, 0x103};

// Every random program gives the same bits on every row and level as its allocated records (NaN taken as
// the SSE instructions take it), and the ones without samples as their lowered IR too. The large sampled
// ones reach NaN at the SSE4.1 levels, where which operand of a min or max survives is the allocator's
// commuting choice.
TEST(X86LoweringNative, RandomProgramsRunOnEveryRow) {
  // The options object is changed as the list grows: 24 programs with the default size, 6 with
  // instructions set to 400, then 8 that keep that setting and may sample.
  testing::RandomProgramOptions o;
  o.samples = false;
  std::vector<testing::RandomProgram> fixtures;
  for (std::uint32_t seed = 1; seed <= 24; ++seed) fixtures.push_back(testing::makeRandomProgram(seed, o));
  o.instructions = 400;
  for (std::uint32_t seed = 1001; seed <= 1006; ++seed) fixtures.push_back(testing::makeRandomProgram(seed, o));
  // Taken before the sampled programs are appended, so that k < unsampled tells the two groups
  // apart below.
  const std::size_t unsampled = fixtures.size();
  o.samples = true;  // up to three textures, none of them in the environment
  for (std::uint32_t seed = 1001; seed <= 1008; ++seed) fixtures.push_back(testing::makeRandomProgram(seed, o));
  testing::IrEvalOptions sse;
  sse.sseNanRules = true;
  std::uint32_t wide = 0;
  for (std::size_t k = 0; k < fixtures.size(); ++k) {
    const testing::RandomProgram& f = fixtures[k];
    const Program p = testing::decodeBytes(f.bytes);
    for (std::uint32_t isa : kIsaLevels) {
      SCOPED_TRACE(::testing::Message() << "seed " << f.seed << (k < unsampled ? "" : " sampled") << " isa 0x" << std::hex << isa);
      IrModule irModule;
      testing::lowerX86(irModule, p, {isa, 19, 1, 0, nullptr});
      const testing::X86IrRun ir = testing::runAllocatedIr(irModule, isa & 3, f.env, sse);
      if (k < unsampled) {
        IrModule lowered;
        // The program is lowered again into its own module, so that this evaluation sees the
        // records as lowered and not the ones already handed to runAllocatedIr.
        testing::lowerX86(lowered, p, {isa, 19, 1, 0, nullptr});
        EXPECT_EQ(testing::runLoweredIr(lowered, f.env).output, ir.output);
      }
      IrModule module;
      X86CodeGenerator g(module, GeneratorContext{}, isa, 19);
      g.compileGraph(p, 1, 0);
      // The last argument changes with the seed: seeds 1, 2, 3 and 4 give 4, 8, 12 and 0.
      const testing::X86CodeRun code = testing::runX86Code(module, g, f.env, (f.seed * 4) & 12);
      EXPECT_TRUE(code.ok) << code.fault;
      EXPECT_EQ(code.output, ir.output);
      // This counts pairs of program and level, so one program adds at most 8. More than 8
      // therefore needs at least two such programs.
      if (code.summary.registersUsed > 16) ++wide;
      // Row 3 is run a second time through the MsAbiPointer call path, at both levels, when the
      // machine can run it natively. Elsewhere the test goes on with the default path only.
      if ((isa & 3) == 3 && testing::canRunX86Natively(3)) {
        IrModule again;
        X86CodeGenerator g3(again, GeneratorContext{}, isa, 19);
        g3.compileGraph(p, 1, 0);
        testing::X86RunOptions options;
        options.path = testing::X86CallPath::MsAbiPointer;
        const testing::X86CodeRun viaPointer = testing::runX86Code(again, g3, f.env, options);
        EXPECT_TRUE(viaPointer.ok) << viaPointer.fault;
        EXPECT_EQ(viaPointer.output, ir.output);
      }
    }
  }
  EXPECT_GT(wide, 8u) << "some functions keep more values live than there are registers";
}

// CMPPS predicates 5 and 6 are "not less than" and "not less or equal": they hold on an unordered lane,
// where >= and > of the same operands would not; the other predicates are false there, except not-equal.
TEST(X86LoweringNative, ComparisonsWithNaNFollowTheirPredicates) {
  const float nan = bitsFloat(0x7FC00000u);
  struct Case {
    std::uint32_t kind;
    float a, b;
    bool holds;
  };
  // The NaN rows separate the predicates: NaN >= 1 is tested as "not less than" and so holds,
  // while NaN < 1 does not. The ordered rows, such as 1 > 1, make sure the negated forms still
  // give the usual answer for plain numbers.
  const Case cases[] = {
      {kKindGreaterEqual, nan, 1.0f, true}, {kKindGreaterEqual, 1.0f, nan, true}, {kKindGreater, nan, 1.0f, true},
      {kKindGreater, 1.0f, 1.0f, false},    {kKindGreaterEqual, 1.0f, 2.0f, false}, {kKindLess, nan, 1.0f, false},
      {kKindLessEqual, 1.0f, nan, false},   {kKindEqual, nan, nan, false},          {kKindNotEqual, nan, nan, true},
  };
  testing::IrEvalOptions sse;
  sse.sseNanRules = true;
  for (const Case& c : cases) {
    testing::ProgramWriter w;
    const std::uint32_t test = w.op(c.kind, kTypeBool, {w.input(kTypeFloat, 1), w.input(kTypeFloat, 2)});
    // The select turns the condition into a number that can be read from the output: 1 if it
    // holds, 2 if not.
    w.op(kKindSelect, kTypeFloat, {test, w.constantF(1.0f), w.constantF(2.0f)});
    const Program p = w.decode();
    testing::EvalEnvironment env;
    env.arguments[1] = floatBits(c.a);
    env.arguments[2] = floatBits(c.b);
    for (std::uint32_t isa : {0x000u, 0x001u, 0x101u}) {
      SCOPED_TRACE(::testing::Message() << "kind " << c.kind << " " << c.a << ", " << c.b << " isa 0x" << std::hex << isa);
      IrModule module;
      X86CodeGenerator g(module, GeneratorContext{}, isa, 19);
      g.compileGraph(p, 1, 0);
      const testing::X86IrRun ir = testing::runLoweredIr(module, env, sse);
      const testing::X86CodeRun code = testing::runX86Code(module, g, env);
      ASSERT_TRUE(code.ok) << code.fault;
      EXPECT_EQ(bitsFloat(code.output[0]), c.holds ? 1.0f : 2.0f);
      EXPECT_EQ(ir.output[0], code.output[0]);
    }
  }
}

using testing::oneAtATime;
using testing::randomValue;

TEST(X86LoweringNative, RandomValuesFollowTheGeneratorFromTheSeed) {
  testing::ProgramWriter w;
  // Two lanes mean two draws in a row, and the different scales 1 and 3 show whether each draw
  // landed in its own lane.
  w.op(kKindRandom, kTypeFloat2, {w.constantV({1.0f, 3.0f})});
  const Program p = w.decode();
  for (std::uint32_t selector : {1u, 0u}) {
    for (std::uint32_t isa : {0x001u, 0x101u, 0x000u}) {
      for (std::uint32_t pixel = 0; pixel < 8; ++pixel) {
        testing::EvalEnvironment env;
        env.seed = 0x1234567u * (pixel + 1);
        env.arguments[8] = floatBits(static_cast<float>(pixel) + 0.5f);
        // The second coordinate runs against the first, for example 0.5 with 7.5 or 3.5 with 4.5.
        // The two are never equal, so a mix-up would change what goes into the starting state.
        env.arguments[9] = floatBits(static_cast<float>(7 - pixel) + 0.5f);
        IrModule module;
        X86CodeGenerator g(module, GeneratorContext{}, isa, 19);
        g.compileGraph(p, selector, 0);
        // Each lane needs one multiplication to advance the state. Level 1 does it with kIrImul
        // and level 0 with kIrUmulWide; preparing the start for selector 1 adds to neither count.
        EXPECT_EQ(testing::countOpcode(module, kIrImul), isa >> 8 ? 2u : 0u);
        EXPECT_EQ(testing::countOpcode(module, kIrUmulWide), isa >> 8 ? 0u : 2u);
        EXPECT_EQ(testing::countOpcode(module, kIrAllOnes), 0u) << "no condition, no decrement";
        const testing::X86IrRun ir = testing::runLoweredIr(module, env);
        const testing::X86CodeRun code = testing::runX86Code(module, g, env);
        ASSERT_TRUE(code.ok) << code.fault;
        EXPECT_EQ(code.output, ir.output);
        // Selector 1 mixes the seed with both coordinates, whereas selector 0 starts from the seed
        // itself.
        std::uint32_t s = selector == 1 ? oneAtATime(env.seed, env.arguments[8], env.arguments[9]) : env.seed;
        const std::uint32_t mul = kRandomConstantTable[2 * selector], inc = kRandomConstantTable[2 * selector + 1];
        // The sum wraps modulo 2^32 in unsigned arithmetic. The state advances before a value is
        // taken from it, so the seed itself is never turned into an output.
        s = s * mul + inc;
        EXPECT_EQ(bitsFloat(code.output[0]), randomValue(s, selector) * 1.0f);
        s = s * mul + inc;
        EXPECT_EQ(bitsFloat(code.output[1]), randomValue(s, selector) * 3.0f);
        EXPECT_EQ(code.files[3][0], s) << "the state is kept in the first file-3 slot";
      }
    }
  }
}

TEST(X86LoweringNative, ARandomOnAnUntakenBranchKeepsTheState) {
  for (bool taken : {false, true}) {
    testing::ProgramWriter w;
    std::uint32_t one = w.constantF(1.0f);
    std::uint32_t first = w.op(kKindSelect, kTypeFloat, {w.boolean(taken), w.op(kKindRandom, kTypeFloat, {one}), w.constantF(0.5f)});
    // The second draw is multiplied by 0, so the output shows only the first operand, yet the draw
    // still advances the state.
    w.op(kKindAdd, kTypeFloat, {first, w.op(kKindMultiply, kTypeFloat, {w.op(kKindRandom, kTypeFloat, {one}), w.constantF(0)})});
    for (std::uint32_t isa : {0x001u, 0x101u}) {
      testing::EvalEnvironment env;
      env.seed = 99;
      IrModule module;
      X86CodeGenerator g(module, GeneratorContext{}, isa, 19);
      g.compileGraph(w.decode(), 0, 0);
      EXPECT_EQ(testing::countOpcode(module, kIrAllOnes) > 0, true) << "the conditional multiplier is decremented";
      const testing::X86CodeRun code = testing::runX86Code(module, g, env);
      ASSERT_TRUE(code.ok) << code.fault;
      const std::uint32_t mul = kRandomConstantTable[0], inc = kRandomConstantTable[1];
      const std::uint32_t once = 99 * mul + inc;
      EXPECT_EQ(bitsFloat(code.output[0]), taken ? randomValue(once, 0) : 0.5f);
      // With the branch taken both draws advance the state, giving two steps from 99. Otherwise
      // only the second draw does, giving one.
      EXPECT_EQ(code.files[3][0], taken ? once * mul + inc : once);
    }
  }
}

TEST(X86LoweringNative, ConstantValuesStoreAllTheirLanes) {
  const std::uint32_t lanes[4] = {floatBits(1), floatBits(2), floatBits(3), floatBits(4)};
  for (std::uint32_t isa : {0x001u, 0x000u, 0x103u}) {
    for (std::uint32_t width : {4u, 2u}) {
      IrModule module;
      X86CodeGenerator g(module, GeneratorContext{}, isa, 19);
      // The values go to output words 4 and up. With width 2, words 6 and 7 must stay zero, and
      // word 3 in front must not be touched for either width.
      g.emitConstantValue(lanes, width, 4);
      const testing::X86IrRun ir = testing::runLoweredIr(module, {});
      const testing::X86CodeRun code = testing::runX86Code(module, g, {});
      ASSERT_TRUE(code.ok) << code.fault;
      EXPECT_EQ(code.output, ir.output);
      for (std::uint32_t k = 0; k < 4; ++k) EXPECT_EQ(code.output[4 + k], k < width ? lanes[k] : 0u) << width;
      EXPECT_EQ(code.output[3], 0u);
    }
  }
}

TEST(X86LoweringNative, ArgumentsPastTheFixedSlotsReadZero) {
  testing::ProgramWriter w;
  // The three operands fill four lanes. The float2 at slot 15 reaches one slot too far with its
  // second lane, and 0xFFFF lies far outside. The input found by uid shows that an ordinary load
  // beside them still works.
  w.op(kKindConvert15, kTypeFloat4,
       {w.input(kTypeFloat2, 15), w.input(kTypeFloat, 0xFFFF), w.inputByUid(kTypeFloat, 9)});
  testing::EvalEnvironment env;
  env.inputs[9] = {0xA5A5A5A5u, 0xA5A5A5A5u, 0xA5A5A5A5u, 0xA5A5A5A5u};
  for (std::uint32_t isa : {0x001u, 0x002u}) {
    IrModule module;
    X86CodeGenerator g(module, GeneratorContext{}, isa, 19);
    g.compileGraph(w.decode(), 1, 0);
    const testing::X86CodeRun code = testing::runX86Code(module, g, env);
    ASSERT_TRUE(code.ok) << code.fault;
    EXPECT_EQ(code.output[1], 0u) << "slot 15 lane 1";
    EXPECT_EQ(code.output[2], 0u) << "slot 65535";
    EXPECT_EQ(code.output[3], 0xA5A5A5A5u);
  }
}

}  // namespace
}  // namespace talvex

#include "support/x86_disassembler.h"

namespace talvex {
namespace {

// Level 0 code never uses an SSE4.1 instruction, level 1 code does for the same programs (decoded, since an
// emulator's processor model may run them anyway).
TEST(X86LoweringNative, Sse41InstructionsOnlyAtLevelOne) {
  if (!testing::haveX86Disassembler()) GTEST_SKIP() << "llvm-mc is not installed";
  testing::ProgramWriter w;
  std::uint32_t x = w.input(kTypeFloat2, 1);
  // Each operation feeds the root directly or through another one, so none of them can be dropped
  // as unused. Floor, ceil, the random draw and the clamped sample are there to give level 1 a
  // reason to use SSE4.1 instructions.
  std::uint32_t f = w.op(kKindFloor, kTypeFloat, {w.input(kTypeFloat, 3)});
  std::uint32_t c = w.op(kKindCeil, kTypeFloat, {f});
  std::uint32_t r = w.op(kKindRandom, kTypeFloat, {c});
  std::uint32_t s = w.sample(kKindSampleImage, kTypeFloat, x, 0, 2);  // clamped: integer min and max
  std::uint32_t d = w.op(kKindDivide, kTypeInt, {r, s});
  w.op(kKindAdd, kTypeFloat, {d, w.op(kKindExp, kTypeFloat, {s})});
  const Program p = w.decode();
  for (std::uint32_t isa : {0x000u, 0x001u, 0x100u, 0x101u}) {
    IrModule module;
    X86CodeGenerator g(module, GeneratorContext{}, isa, 19);
    g.compileGraph(p, 1, 0);
    testing::EvalEnvironment env;
    // The sample refers to texture 0, so the environment gets one default entry.
    env.textures.push_back({});
    const testing::X86CodeRun code = testing::runX86Code(module, g, env);
    const testing::X86Disassembly dis = testing::disassembleX86(code.code, (isa & 1) != 0);
    ASSERT_TRUE(dis.ok) << dis.error;
    std::uint32_t sse41 = 0;
    for (const std::string& m : testing::x86Mnemonics(dis)) {
      // The rounding instructions come in several forms, such as roundss and roundps, so they are
      // matched by their common prefix.
      if (m == "pmulld" || m == "pminsd" || m == "pmaxsd" || m.rfind("round", 0) == 0) ++sse41;
    }
    if (isa >> 8) {
      // The bound applies to the total and not to each mnemonic, so the mix may shift without
      // failing the test. At level 0 a single match is enough to fail.
      EXPECT_GE(sse41, 5u) << "isa 0x" << std::hex << isa;
    } else {
      EXPECT_EQ(sse41, 0u) << "isa 0x" << std::hex << isa;
    }
  }
}

}  // namespace
}  // namespace talvex
