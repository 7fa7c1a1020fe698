// Functions from the arm64 code generator, run in the AArch64 emulator on engine 22 (and 23 where the
// engine matters): the hand-worked cases, the shared random programs against the reference evaluator, the
// function bytecode and the x86 path at level 1, the approximations within their bounds, thousands of
// live values, a break over a mebibyte of body, and a function the writer refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <bit>
#include <cmath>
#include <vector>

#include "codegen/arm64/code_generator.h"
#include "codegen/ir.h"
#include "codegen/random_constant_table.h"
#include "support/a64_disassembler.h"
#include "support/a64_lowering.h"
#include "support/codegen_program_writer.h"
#include "support/codegen_random_programs.h"
#include "support/codegen_reference_eval.h"
#include "support/cpu_reference_checks.h"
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

testing::EvalEnvironment args(std::initializer_list<float> values) { return testing::cpuMathArguments(values); }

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
    std::uint32_t s = testing::oneAtATime(env.seed, env.arguments[8], env.arguments[9]);
    for (std::uint32_t lane = 0; lane < 2; ++lane) {
      s = s * mul + inc;
      EXPECT_EQ(bitsFloat(r.code.output[lane]), testing::randomValue(s, 1) * (lane == 0 ? 1.0f : 3.0f)) << "pixel " << pixel;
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

// What the writer relies on: a select never writes over b or c, the shift by lane 0 and the swizzles that
// build over their destination never get operand a's register, and the frame covers every location used.
void expectAllocatorRules(const IrModule& module, const GeneratorSummary& summary) {
  std::uint32_t highest = 0;
  for (const IrInstruction& r : module.instructions) {
    if (r.flags & kIrFlagDead) continue;
    const std::uint32_t d = r.destination;
    if (d != kNone) highest = std::max(highest, d + 1);
    if (r.opcode == kIrSelect) {
      EXPECT_NE(d, r.operandRegisters[1]);
      EXPECT_NE(d, r.operandRegisters[2]);
    }
    const bool buildsOver = r.opcode == kIrShiftLeftByLane0 ||
                            (r.opcode == kIrSwizzle && (r.immediate == 1 || r.immediate == 2 || r.immediate == 3 ||
                                                        r.immediate == 64));
    if (buildsOver) {
      EXPECT_NE(d, r.operandRegisters[0]) << "opcode " << r.opcode;
    }
  }
  for (const MoveRecord& m : module.moves) {
    if (m.from != kNone) highest = std::max(highest, m.from + 1);
    if (m.to != kNone) highest = std::max(highest, m.to + 1);
    EXPECT_FALSE(m.from >= 32 && m.to >= 32) << "no move between two slots";
  }
  EXPECT_GE(summary.registersUsed, highest);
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
    expectAllocatorRules(module, arm.summary);
    if (f.seed % 8 == 1) {  // the whole function decodes and names only the general registers it may
      const testing::Disassembly d = testing::disassembleA64(arm.code);
      ASSERT_TRUE(d.ok) << d.error;
      EXPECT_EQ(d.lines.size(), arm.code.size() / 4);
      EXPECT_EQ(testing::foreignA64Registers(d), std::vector<std::string>{});
    }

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

// The arm64 lanes of a program on engine 22, which must be the bits of the x86 lowering at level 1.
std::array<std::uint32_t, 16> runAgainstX86(const Program& p, const testing::EvalEnvironment& env) {
  const Arm64Run arm = runArm64(p, env);
  IrModule x86Module;
  testing::lowerX86(x86Module, p, {0x101, 19, 1, 0, nullptr});
  const testing::X86IrRun x86 = testing::runLoweredIr(x86Module, env);
  for (std::size_t j = 0; j < valueTypeComponentCount(p.instructions.back().type); ++j) {
    EXPECT_TRUE(sameOrExempt(arm.code.output[j], x86.output[j]))
        << "lane " << j << ": arm64 0x" << std::hex << arm.code.output[j] << ", x86 0x" << x86.output[j];
  }
  return arm.code.output;
}

// The shared random programs without samples, on engine 23 (whose modulo takes the reference's
// zero-remainder step): the reference evaluator's values and the function bytecode's, within the CPU
// approximations' tolerance where a program goes through one. Among them are functions with more values
// live than registers, V16 to V31 in use, and loops that break.
TEST(Arm64Lowering, RandomProgramsGiveTheReferenceAndBytecodeValues) {
  std::vector<testing::RandomProgram> fixtures = testing::unsampledFixtures();
  const std::size_t withApproximations = fixtures.size();
  for (testing::RandomProgram& f : testing::exactFixtures()) fixtures.push_back(std::move(f));
  std::uint32_t full = 0, spilled = 0, highRegisters = 0, breaks = 0, approximated = 0, outsideDomain = 0;
  for (std::size_t n = 0; n < fixtures.size(); ++n) {
    const testing::RandomProgram& f = fixtures[n];
    const bool exact = n >= withApproximations;
    SCOPED_TRACE(::testing::Message() << "seed " << f.seed << (exact ? " exact" : ""));
    if (!exact && testing::reachesSignedZeroAtan2(f.seed)) continue;
    const Program p = testing::decodeBytes(f.bytes);
    IrModule module;
    Arm64CodeGenerator g(module, GeneratorContext{}, 0x10000, 23);
    g.compileGraph(p, 1, 0);
    breaks += testing::countOpcode(module, kIrBreakIf) > 0 ? 1 : 0;
    const testing::X86CodeRun arm = testing::runA64Code(module, g, f.env);
    ASSERT_TRUE(arm.ok) << arm.fault;
    spilled += arm.summary.registersUsed > 32 ? 1 : 0;
    full += std::any_of(module.instructions.begin(), module.instructions.end(), [](const IrInstruction& r) {
      return (r.flags & kIrFlagDead) == 0 && r.destination == 31;
    });
    highRegisters += std::any_of(module.instructions.begin(), module.instructions.end(), [](const IrInstruction& r) {
      return (r.flags & kIrFlagDead) == 0 && r.destination >= 16 && r.destination < 32;
    });
    const testing::CpuCodeResult code{arm.output, arm.files};
    const testing::ProgramCheck ref = testing::checkAgainstReference(p, f.env, code, f.tolerance);
    EXPECT_EQ(ref.lanes, "") << "against the reference";
    EXPECT_EQ(ref.files, "") << "against the reference";
    const testing::ProgramCheck bytecode = testing::checkAgainstBytecode(p, f.env, code, f.tolerance);
    EXPECT_EQ(bytecode.lanes, "") << "against the bytecode";
    EXPECT_EQ(bytecode.files, "") << "against the bytecode";
    if (exact) {
      EXPECT_FALSE(ref.approximated);
    }
    approximated += ref.approximated ? 1 : 0;
    outsideDomain += ref.outsideDomain;
  }
  EXPECT_GT(full, 8u) << "some functions keep every register live at once";
  EXPECT_GT(spilled, 40u) << "and many use spill slots";
  EXPECT_GT(highRegisters, 20u);
  EXPECT_GT(breaks, 40u);
  EXPECT_GT(approximated, 30u);
  EXPECT_LT(outsideDomain, 20u);
}

// The approximated functions within their bounds against exact math over their domains, and bit for bit
// the x86 path at level 1.
TEST(Arm64Lowering, ApproximationsStayWithinTheirBounds) {
  for (const testing::CpuMathBound& b : testing::cpuMathBounds()) {
    const Program p = testing::cpuUnaryProgram(b.kind);
    for (std::uint32_t k = 0; k < testing::kCpuMathSamples; ++k) {
      float v[4];
      for (std::uint32_t j = 0; j < 4; ++j) v[j] = testing::cpuMathSample(b, k, j);
      const auto out = runAgainstX86(p, args({v[0], v[1], v[2], v[3]}));
      for (std::uint32_t j = 0; j < 4; ++j) {
        const double want = b.exact(v[j]);
        EXPECT_LE(std::fabs(bitsFloat(out[j]) - want), testing::cpuMathAllowed(b, want)) << b.name << "(" << v[j] << ")";
      }
    }
  }
  const Program pow = testing::cpuPowProgram();
  const Program atan2 = testing::cpuAtan2Program();
  for (std::uint32_t k = 0; k < testing::kCpuGridRows; ++k) {
    for (std::uint32_t m = 0; m < testing::kCpuGridColumns; ++m) {
      const auto [a, e] = testing::cpuPowPoint(k, m);
      const double want = std::pow(static_cast<double>(a), static_cast<double>(e));
      EXPECT_LE(std::fabs(bitsFloat(runAgainstX86(pow, args({a, e}))[0]) - want), testing::kCpuPowRelativeBound * want)
          << "pow(" << a << ", " << e << ")";
      const auto [x, y] = testing::cpuAtan2Point(k, m);
      const float angle = bitsFloat(runAgainstX86(atan2, args({x, y}))[0]);
      if (x != 0.0f || y != 0.0f) {
        EXPECT_LE(std::fabs(angle - std::atan2(static_cast<double>(y), static_cast<double>(x))),
                  testing::kCpuAtan2AbsoluteBound)
            << "atan2 of (" << x << ", " << y << ")";
      }
    }
  }
  for (const testing::CpuMathCase& c : testing::cpuMathCases()) {
    const float got = bitsFloat(runAgainstX86(testing::cpuMathCaseProgram(c), testing::cpuMathCaseArguments(c))[0]);
    if (c.tolerance == 0.0f) {
      EXPECT_EQ(got, c.want) << c.kind << "(" << c.a << ", " << c.b << ")";
    } else {
      EXPECT_NEAR(got, c.want, c.tolerance) << c.kind << "(" << c.a << ", " << c.b << ")";
    }
  }
}

// A value defined before a loop and used after it lives in the first spill slot across the loop, so a
// small function's frame is one slot and the saved D8 to D15: 80 bytes.
TEST(Arm64Lowering, AValueAcrossALoopTakesTheFirstSlot) {
  testing::ProgramWriter w;
  const std::uint32_t x = w.op(kKindMultiply, kTypeFloat, {w.input(kTypeFloat, 1), w.constantF(3.0f)});
  const std::uint32_t get = w.getVariable(1, kTypeFloat, 0);
  const std::uint32_t loop =
      w.loop(kTypeFloat, testing::kNo, testing::kNo,
             w.setVariable(1, kTypeFloat, w.op(kKindAdd, kTypeFloat, {get, w.constantF(1.0f)}), 0), 2);
  w.op(kKindConvert13, kTypeFloat2, {loop, w.op(kKindAdd, kTypeFloat, {x, w.constantF(1.0f)})});
  IrModule module;
  Arm64CodeGenerator g(module, GeneratorContext{}, 0x10000, 22);
  g.compileGraph(w.decode(), 1, 0);
  testing::EvalEnvironment env = args({2.0f});
  env.files[1] = {floatBits(10.0f)};
  const testing::X86CodeRun run = testing::runA64Code(module, g, env);
  ASSERT_TRUE(run.ok) << run.fault;
  EXPECT_EQ(bitsFloat(run.output[0]), 12.0f);
  EXPECT_EQ(bitsFloat(run.output[1]), 7.0f);
  EXPECT_EQ(bitsFloat(run.files[1][0]), 12.0f);
  EXPECT_EQ(run.summary.registersUsed, 33u);
  const testing::Disassembly d = testing::disassembleA64(run.code);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_NE(std::find_if(d.lines.begin(), d.lines.end(),
                         [](const std::string& l) { return l.find("sub") == 0 && l.find("sp, sp, #80") != std::string::npos; }),
            d.lines.end());
}

// A count-5 loop whose body keeps over 40 values live at once (40 variables each read twice) reads four
// outer values, one of them for the last time inside, and leaves at its third test. Variable 0 is the sum,
// 1 the counter (7 before the loop sets it to 0), 2 + k holds k: each pass adds
// sum(k) + sum(k a) + a + b = 780 + 1560 + 2 + 4 = 2346, with a = 2 and b = 4 from the input 1. The
// counter's reset comes after a to d yet runs once: run on every pass, it would let the limit end the fifth.
TEST(Arm64Lowering, SpillsInsideALoopKeepTheOuterValues) {
  testing::ProgramWriter w;
  const std::uint32_t in = w.input(kTypeFloat, 1);
  const std::uint32_t a = w.op(kKindMultiply, kTypeFloat, {in, w.constantF(2.0f)});
  const std::uint32_t b = w.op(kKindAdd, kTypeFloat, {in, w.constantF(3.0f)});
  const std::uint32_t c = w.op(kKindSubtract, kTypeFloat, {in, w.constantF(5.0f)});
  const std::uint32_t d = w.op(kKindMultiply, kTypeFloat, {in, w.constantF(7.0f)});
  const std::uint32_t init = w.setVariable(1, kTypeFloat, w.constantF(0.0f), 1);
  const std::uint32_t stop = w.op(kKindGreaterEqual, kTypeBool, {w.getVariable(1, kTypeFloat, 1), w.constantF(2.0f)});
  std::vector<std::uint32_t> v;
  for (std::uint32_t k = 0; k < 40; ++k) v.push_back(w.getVariable(1, kTypeFloat, 2 + k));
  std::uint32_t s1 = v[0];
  for (std::uint32_t k = 1; k < 40; ++k) s1 = w.op(kKindAdd, kTypeFloat, {s1, v[k]});
  std::uint32_t s2 = w.op(kKindMultiply, kTypeFloat, {v[0], a});
  for (std::uint32_t k = 1; k < 40; ++k) s2 = w.op(kKindAdd, kTypeFloat, {s2, w.op(kKindMultiply, kTypeFloat, {v[k], a})});
  const std::uint32_t t = w.op(kKindAdd, kTypeFloat, {w.op(kKindAdd, kTypeFloat, {s1, s2}), w.op(kKindAdd, kTypeFloat, {a, b})});
  const std::uint32_t g0 = w.getVariable(1, kTypeFloat, 0);
  const std::uint32_t sum = w.setVariable(1, kTypeFloat, w.op(kKindAdd, kTypeFloat, {g0, t}), 0);
  const std::uint32_t g1 = w.getVariable(1, kTypeFloat, 1);
  const std::uint32_t counter = w.setVariable(1, kTypeFloat, w.op(kKindAdd, kTypeFloat, {g1, w.constantF(1.0f)}), 1);
  const std::uint32_t loop = w.loop(kTypeFloat, init, stop, w.op(kKindSequence, kTypeFloat, {sum, counter}), 5);
  const std::uint32_t after = w.op(kKindAdd, kTypeFloat, {w.getVariable(1, kTypeFloat, 0), w.op(kKindAdd, kTypeFloat, {c, d})});
  w.op(kKindConvert13, kTypeFloat2, {loop, after});
  testing::EvalEnvironment env = args({1.0f});
  env.files[1] = {0, floatBits(7.0f)};
  for (std::uint32_t k = 0; k < 40; ++k) env.files[1].push_back(floatBits(static_cast<float>(k)));
  const Arm64Run r = runArm64(w.decode(), env);
  EXPECT_GT(r.code.summary.registersUsed, 40u);
  EXPECT_EQ(bitsFloat(r.code.output[0]), 2.0f);
  EXPECT_EQ(bitsFloat(r.code.output[1]), 2.0f * 2346.0f - 4.0f + 7.0f);
  EXPECT_EQ(bitsFloat(r.code.files[1][0]), 2.0f * 2346.0f);
  EXPECT_EQ(bitsFloat(r.code.files[1][1]), 2.0f);
}

// A count-3 loop whose body is over 1 MiB of code (thousands of pows) leaves at its second test, past
// the reach of CBNZ: the reference's values within the approximations' tolerance, the x86 path's bits.
TEST(Arm64Lowering, ABreakOverAMebibyteOfBodyLeavesItsLoop) {
  constexpr std::uint32_t kPows = 6000;
  testing::ProgramWriter w;
  const std::uint32_t a = w.input(kTypeFloat, 1);
  const std::uint32_t init = w.setVariable(1, kTypeFloat, w.constantF(0.0f), 0);
  const std::uint32_t get = w.getVariable(1, kTypeFloat, 0);
  const std::uint32_t stop = w.op(kKindGreaterEqual, kTypeBool, {get, w.constantF(1.0f)});
  std::uint32_t x = get;
  for (std::uint32_t k = 0; k < kPows; ++k) {
    x = w.op(kKindAdd, kTypeFloat, {x, w.op(kKindPow, kTypeFloat, {a, w.constantF(0.5f)})});
  }
  w.loop(kTypeFloat, init, stop, w.setVariable(1, kTypeFloat, x, 0), 3);
  const Program p = w.decode();
  testing::EvalEnvironment env = args({2.0f});
  IrModule module;
  Arm64CodeGenerator g(module, GeneratorContext{}, 0x10000, 22);
  g.compileGraph(p, 1, 0);
  testing::X86RunOptions options;
  options.instructionLimit = 20000000;
  const testing::X86CodeRun arm = testing::runA64Code(module, g, env, options);
  ASSERT_TRUE(arm.ok) << arm.fault;
  EXPECT_GT(arm.code.size(), std::size_t{1} << 20);
  const testing::ProgramCheck ref = testing::checkAgainstReference(p, env, {arm.output, arm.files}, 0.0f);
  EXPECT_EQ(ref.lanes, "");
  EXPECT_NEAR(bitsFloat(arm.files[1][0]), kPows * std::sqrt(2.0), 2e-3 * kPows * std::sqrt(2.0)) << "one pass ran";
  IrModule x86Module;
  testing::lowerX86(x86Module, p, {0x101, 19, 1, 0, nullptr});
  const testing::X86IrRun x86 = testing::runLoweredIr(x86Module, env);
  EXPECT_EQ(arm.output[0], x86.output[0]);
  EXPECT_EQ(arm.files[1][0], x86.env.files[1][0]);
}

// 4,200 values live at once: spill slots from 4096 on (4168 among them) and the saves of D8 to D15 past
// 32,760 bytes go through X2. The sum, to the right so that every term is kept until the end, is the
// reference's (2 + k summed over k below 4,200, exact in f32), and the runner finds the frame intact.
TEST(Arm64Lowering, ThousandsOfLiveValuesGiveTheReferenceValues) {
  constexpr std::uint32_t kLive = 4200;
  testing::ProgramWriter w;
  const std::uint32_t a = w.input(kTypeFloat, 1);
  std::vector<std::uint32_t> live;
  for (std::uint32_t k = 0; k < kLive; ++k) {
    live.push_back(w.op(kKindAdd, kTypeFloat, {a, w.constantF(static_cast<float>(k))}));
  }
  std::uint32_t sum = live.back();
  for (std::uint32_t k = kLive - 1; k-- > 0;) sum = w.op(kKindAdd, kTypeFloat, {live[k], sum});
  const Program p = w.decode();
  testing::EvalEnvironment env = args({2.0f});
  testing::EvalEnvironment refEnv = env;
  const testing::ReferenceResult want = testing::evaluateReference(p, refEnv);
  ASSERT_EQ(bitsFloat(want.lanes[0]), 2.0f * kLive + kLive * (kLive - 1) / 2.0f);
  const Arm64Run r = runArm64(p, env);
  EXPECT_GT(r.code.summary.registersUsed, 32u + 4168u);
  EXPECT_EQ(r.code.output[0], want.lanes[0]);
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
