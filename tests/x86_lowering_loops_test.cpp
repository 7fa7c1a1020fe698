/*
 * Builds small loop programs with a ProgramWriter, lowers them for x86 and arm64, and checks the
 * loops, variables and root output that result. Writer calls return ids that later instructions
 * take as operands, and the last instruction written is the root. Programs usually go through
 * lowerAndRun, which evaluates the lowered IR and holds the machine code to its results;
 * expectReference also checks them against the reference evaluator. Tests that pass variables
 * between functions, inspect slots or run millions of passes drive the generators directly. An
 * EvalEnvironment carries arguments and variable files into a run, and the files come back out
 * with its result.
 */
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <vector>

#include "codegen/arm64/code_generator.h"
#include "codegen/ir.h"
#include "codegen/x86/code_generator.h"
#include "support/a64_lowering.h"
#include "support/codegen_program_writer.h"
#include "support/codegen_reference_eval.h"
#include "support/x86_lowering.h"

namespace talvex {
namespace {

using testing::bitsFloat;
using testing::floatBits;
using testing::kNo;

// The bits from 8 up hold the level and the low two bits the row, so these are level 0 and level 1
// of row 1.
constexpr std::uint32_t kLevels[] = {0x001, 0x101};

// The output and files come from the IR run, the side that the machine code is compared with. The
// two counts come from the lowering instead: loops counts kIrLoop instructions, not passes, so a
// single loop of count 3 gives 1.
struct Outcome {
  std::array<std::uint32_t, 16> output{};
  std::vector<std::uint32_t> file1, file3;
  std::uint32_t loops = 0;
  std::uint32_t file3Count = 0;
};

// Lowers the program, checks that the IR and the native code agree on the output and the variables (at
// level 1 the arm64 code on engine 22 too), and returns what they computed.
Outcome lowerAndRun(const Program& p, const testing::EvalEnvironment& env, std::uint32_t isa) {
  Outcome out;
  IrModule irModule;
  SlotCounts counts;
  // The generator fills counts through the pointer in its context, so counts.files[3] has a
  // meaning only after compileGraph.
  X86CodeGenerator lowering(irModule, GeneratorContext{nullptr, &counts}, isa, 19);
  lowering.compileGraph(p, 1, 0);
  out.loops = testing::countOpcode(irModule, kIrLoop);
  out.file3Count = counts.files[3];
  EXPECT_EQ(out.loops, testing::countOpcode(irModule, kIrEndLoop));
  testing::X86IrRun ir = testing::runLoweredIr(irModule, env);
  EXPECT_FALSE(ir.capped);
  out.output = ir.output;
  out.file1 = ir.env.files[1];
  out.file3 = ir.env.files[3];
  // The machine code comes from a second lowering into its own module, without slot counts, so the
  // module evaluated as IR above is not the one that runs.
  IrModule module;
  X86CodeGenerator g(module, GeneratorContext{}, isa, 19);
  g.compileGraph(p, 1, 0);
  testing::X86CodeRun code = testing::runX86Code(module, g, env);
  EXPECT_TRUE(code.ok) << code.fault;
  EXPECT_EQ(code.output, ir.output);
  for (std::uint32_t w = 0; w < out.file1.size(); ++w) EXPECT_EQ(code.files[1][w], out.file1[w]) << "file 1 word " << w;
  // Of the two entries in kLevels only 0x101 passes this test. The arm64 generator does not take
  // isa, so running it at level 0 as well would repeat the same work.
  if (isa >> 8) {
    IrModule armModule;
    Arm64CodeGenerator arm(armModule, GeneratorContext{}, 0x10000, 22);
    arm.compileGraph(p, 1, 0);
    EXPECT_EQ(testing::countOpcode(armModule, kIrLoop), out.loops);
    const testing::X86CodeRun a64 = testing::runA64Code(armModule, arm, env);
    EXPECT_TRUE(a64.ok) << a64.fault;
    EXPECT_EQ(a64.output, ir.output) << "arm64";
    for (std::uint32_t w = 0; w < out.file1.size(); ++w) EXPECT_EQ(a64.files[1][w], out.file1[w]) << "arm64 file 1 word " << w;
    // File 3 is compared index by index, so arm64 must give counters and variables the same slots
    // as x86. The two files may differ in length; only the words both have are compared.
    for (std::uint32_t w = 0; w < out.file3.size() && w < a64.files[3].size(); ++w) {
      EXPECT_EQ(a64.files[3][w], out.file3[w]) << "arm64 file 3 word " << w;
    }
  }
  return out;
}

// A word past the end of the file reads as 0.0, so a test can ask for a variable without knowing
// how long the file is.
float word(const std::vector<std::uint32_t>& file, std::uint32_t w) { return w < file.size() ? bitsFloat(file[w]) : 0.0f; }

// variable v += 1 in a loop of count n: returns the loop.
std::uint32_t countingLoop(testing::ProgramWriter& w, std::uint32_t init, std::uint32_t variable, std::uint32_t n) {
  // The read is written first, so the body starts there and each pass sees the value the previous
  // pass stored. With kNo as the break operand the count is the only way out. When init is kNo
  // too, the variable keeps whatever value it already had.
  std::uint32_t g = w.getVariable(1, kTypeFloat, variable);
  std::uint32_t s = w.setVariable(1, kTypeFloat, w.op(kKindAdd, kTypeFloat, {g, w.constantF(1.0f)}), variable);
  return w.loop(kTypeFloat, init, kNo, s, n);
}

TEST(X86LoweringLoops, CountsNestingAndSharedStarts) {
  for (std::uint32_t isa : kLevels) {
    testing::ProgramWriter one;
    countingLoop(one, one.setVariable(1, kTypeFloat, one.constantF(0), 0), 0, 3);
    EXPECT_EQ(word(lowerAndRun(one.decode(), {}, isa).file1, 0), 3.0f);

    // Outer count 2 (variable 1), inner count 3 (variable 0) behind the outer's own step.
    testing::ProgramWriter nested;
    std::uint32_t zero = nested.constantF(0);
    std::uint32_t init = nested.op(kKindSequence, kTypeFloat,
                                   {nested.setVariable(1, kTypeFloat, zero, 0), nested.setVariable(1, kTypeFloat, zero, 1)});
    std::uint32_t og = nested.getVariable(1, kTypeFloat, 1);
    std::uint32_t os = nested.setVariable(1, kTypeFloat, nested.op(kKindAdd, kTypeFloat, {og, nested.constantF(1)}), 1);
    // The inner loop does not reset variable 0, so it goes from 0 to 3 in the first outer pass and
    // from 3 to 6 in the second, while variable 1 counts the two outer passes.
    std::uint32_t inner = countingLoop(nested, kNo, 0, 3);
    nested.loop(kTypeFloat, init, kNo, nested.op(kKindSequence, kTypeFloat, {os, inner}), 2);
    Outcome n = lowerAndRun(nested.decode(), {}, isa);
    EXPECT_EQ(word(n.file1, 0), 6.0f);
    EXPECT_EQ(word(n.file1, 1), 2.0f);

    // Both ranges start at the variable read: the outer loop opens first, so the inner counter is set
    // again on every outer pass.
    testing::ProgramWriter shared;
    std::uint32_t sharedInit = shared.setVariable(1, kTypeFloat, shared.constantF(0), 0);
    std::uint32_t in2 = countingLoop(shared, kNo, 0, 2);
    // Three outer passes of two inner steps give 6. An inner counter set only before the outer
    // loop would already be used up when the second outer pass begins.
    shared.loop(kTypeFloat, sharedInit, kNo, in2, 3);
    Program sp = shared.decode();
    ASSERT_EQ(sp.loops.size(), 2u);
    EXPECT_EQ(sp.loops[0].bodyStart, sp.loops[1].bodyStart);
    EXPECT_EQ(word(lowerAndRun(sp, {}, isa).file1, 0), 6.0f);
  }
}

TEST(X86LoweringLoops, AnUnreachedLoopLeavesNothing) {
  testing::ProgramWriter w;
  countingLoop(w, w.setVariable(1, kTypeFloat, w.constantF(0), 0), 0, 3);
  // Written last, this constant is the root, and it has no operand leading to the loop. Neither a
  // loop instruction nor a file-3 slot for its counter may remain.
  w.constantF(5.0f);
  for (std::uint32_t isa : kLevels) {
    Outcome o = lowerAndRun(w.decode(), {}, isa);
    EXPECT_EQ(o.loops, 0u);
    EXPECT_EQ(o.file3Count, 0u);
    EXPECT_EQ(bitsFloat(o.output[0]), 5.0f);
  }
}

// The root reads the loop body's variable write but not the loop: the loop still runs, and closes.
TEST(X86LoweringLoops, ANeededInstructionInsideALoopBringsTheLoop) {
  testing::ProgramWriter w;
  std::uint32_t init = w.setVariable(1, kTypeFloat, w.constantF(0), 0);
  std::uint32_t g = w.getVariable(1, kTypeFloat, 0);
  std::uint32_t s = w.setVariable(1, kTypeFloat, w.op(kKindAdd, kTypeFloat, {g, w.constantF(1.0f)}), 0);
  w.loop(kTypeFloat, init, kNo, s, 3);
  // The operand is s, the write inside the body, so its value after the last pass is used: the
  // variable reaches 3 and the root gives 3 * 2 = 6.
  w.op(kKindMultiply, kTypeFloat, {s, w.constantF(2.0f)});
  for (std::uint32_t isa : kLevels) {
    Outcome o = lowerAndRun(w.decode(), {}, isa);
    EXPECT_EQ(o.loops, 1u);
    EXPECT_EQ(word(o.file1, 0), 3.0f);
    EXPECT_EQ(bitsFloat(o.output[0]), 6.0f);
  }
}

TEST(X86LoweringLoops, AWriteOnTheUntakenSideOfASelectKeepsTheVariable) {
  for (bool taken : {false, true}) {
    testing::ProgramWriter w;
    std::uint32_t c = w.boolean(taken);
    std::uint32_t s = w.setVariable(1, kTypeFloat, w.constantF(7.0f), 0);
    w.op(kKindSelect, kTypeFloat, {c, s, w.constantF(2.0f)});
    testing::EvalEnvironment env;
    // The variable starts at 9, which differs from both select operands. A write that ran on the
    // untaken side would leave 7 here even though the output was a correct 2.
    env.files[1] = {floatBits(9.0f)};
    for (std::uint32_t isa : kLevels) {
      Outcome o = lowerAndRun(w.decode(), env, isa);
      EXPECT_EQ(bitsFloat(o.output[0]), taken ? 7.0f : 2.0f);
      EXPECT_EQ(word(o.file1, 0), taken ? 7.0f : 9.0f);
    }
  }
}

// The reference evaluator's root lanes and file 1 against the x86 lowering.
void expectReference(const Program& p, const testing::EvalEnvironment& env) {
  // The evaluator updates the environment it is given, and the variables are read back from it
  // below. The copy keeps env in its starting state for the lowered runs.
  testing::EvalEnvironment refEnv = env;
  testing::ReferenceResult ref = testing::evaluateReference(p, refEnv);
  ASSERT_FALSE(ref.capped);
  for (std::uint32_t isa : kLevels) {
    Outcome o = lowerAndRun(p, env, isa);
    for (std::uint32_t j = 0; j < ref.lanes.size(); ++j) EXPECT_EQ(o.output[j], ref.lanes[j]) << "lane " << j;
    for (std::uint32_t k = 0; k < refEnv.files[1].size(); ++k) EXPECT_EQ(word(o.file1, k), bitsFloat(refEnv.files[1][k])) << k;
  }
}

TEST(X86LoweringLoops, ABreakEndsThePassItHoldsIn) {
  testing::ProgramWriter w;
  std::uint32_t init = w.setVariable(1, kTypeFloat, w.constantF(0), 0);
  std::uint32_t g = w.getVariable(1, kTypeFloat, 0);
  std::uint32_t s = w.setVariable(1, kTypeFloat, w.op(kKindAdd, kTypeFloat, {g, w.constantF(1)}), 0);
  // The first pass stores 1 and the condition is false; the second stores 2 and it holds, so the
  // count of 5 is never used up.
  std::uint32_t b = w.op(kKindGreaterEqual, kTypeBool, {s, w.constantF(2)});
  // Computed after the break condition in the same pass, and used after the loop.
  std::uint32_t t = w.setVariable(1, kTypeFloat, w.op(kKindMultiply, kTypeFloat, {s, w.constantF(10)}), 1);
  std::uint32_t loop = w.loop(kTypeFloat, init, b, t, 5);
  w.op(kKindAdd, kTypeFloat, {loop, w.getVariable(1, kTypeFloat, 0)});
  expectReference(w.decode(), {});
}

TEST(X86LoweringLoops, ManyLoopsAndChainedLoops) {
  testing::ProgramWriter many;
  std::uint32_t sum = many.constantF(0);
  for (std::uint32_t k = 0; k < 63; ++k) {
    // Each loop has its own variable, starting at k, and runs one to three passes: for k = 5 the
    // variable starts at 5, the count is 3 and the loop yields 8.
    std::uint32_t l = countingLoop(many, many.setVariable(1, kTypeFloat, many.constantF(static_cast<float>(k)), k), k, 1 + k % 3);
    sum = many.op(kKindAdd, kTypeFloat, {sum, l});
  }
  Program mp = many.decode();
  ASSERT_EQ(mp.loops.size(), 63u);
  expectReference(mp, {});

  testing::ProgramWriter chain;
  std::uint32_t prev = chain.constantF(0);
  for (std::uint32_t k = 0; k < 70; ++k) {
    // Each loop starts from the previous loop's result and adds 2, so all 70 must run in order to
    // reach 140. Only eight variables are used, so a loop often overwrites one that an earlier
    // loop left behind.
    prev = countingLoop(chain, chain.setVariable(1, kTypeFloat, prev, k % 8), k % 8, 2);
  }
  Program cp = chain.decode();
  ASSERT_EQ(cp.loops.size(), 70u);
  expectReference(cp, {});
}

TEST(X86LoweringLoops, VariablesAcrossFilesAndFunctions) {
  // A file-3 accumulator in a counted loop: the loop's counter comes first in file 3.
  testing::ProgramWriter acc;
  std::uint32_t init = acc.setVariable(3, kTypeFloat, acc.constantF(1), 0);
  std::uint32_t g = acc.getVariable(3, kTypeFloat, 0);
  std::uint32_t s = acc.setVariable(3, kTypeFloat, acc.op(kKindAdd, kTypeFloat, {g, acc.input(kTypeFloat, 1)}), 0);
  acc.loop(kTypeFloat, init, kNo, s, 4);
  testing::EvalEnvironment env;
  env.arguments[1] = floatBits(2.5f);
  for (std::uint32_t isa : kLevels) {
    Outcome o = lowerAndRun(acc.decode(), env, isa);
    EXPECT_EQ(bitsFloat(o.output[0]), 11.0f);
    // Variable 0 is found in word 1 because word 0 holds the loop counter. Its value is 1 + 4 *
    // 2.5 = 11.
    EXPECT_EQ(word(o.file3, 1), 11.0f);
  }

  // File 1 set by one function and read by the next.
  testing::ProgramWriter set;
  set.setVariable(1, kTypeFloat, set.constantF(5.5f), 2);
  testing::ProgramWriter get;
  get.op(kKindMultiply, kTypeFloat, {get.getVariable(1, kTypeFloat, 2), get.constantF(2)});
  for (std::uint32_t isa : kLevels) {
    IrModule m;
    testing::lowerX86(m, set.decode(), {isa, 19, 1, 0, nullptr});
    testing::X86IrRun first = testing::runLoweredIr(m, {});
    testing::lowerX86(m, get.decode(), {isa, 19, 1, 0, nullptr});
    // Passing first.env on is what links the two functions: the second finds 5.5 in variable 2 and
    // doubles it to 11.
    testing::X86IrRun second = testing::runLoweredIr(m, first.env);
    EXPECT_EQ(bitsFloat(second.output[0]), 11.0f);
  }
  IrModule setModule, getModule;
  Arm64CodeGenerator setter(setModule, GeneratorContext{}, 0x10000, 22);
  setter.compileGraph(set.decode(), 1, 0);
  const testing::X86CodeRun stored = testing::runA64Code(setModule, setter, {});
  ASSERT_TRUE(stored.ok) << stored.fault;
  testing::EvalEnvironment after;
  // Only file 1 is carried over to the arm64 reader, so the value cannot reach it by any other
  // route.
  after.files[1] = stored.files[1];
  Arm64CodeGenerator getter(getModule, GeneratorContext{}, 0x10000, 22);
  getter.compileGraph(get.decode(), 1, 0);
  const testing::X86CodeRun read = testing::runA64Code(getModule, getter, after);
  ASSERT_TRUE(read.ok) << read.fault;
  EXPECT_EQ(bitsFloat(read.output[0]), 11.0f) << "arm64";
}

TEST(X86LoweringLoops, FileThreeVariablesComeAfterTheGeneratorsSlots) {
  testing::ProgramWriter w;
  // The random state takes file-3 slot 0 and the loop counter one more, so variable 3 lands in
  // slot 2 + 3 = 5.
  std::uint32_t r = w.op(kKindRandom, kTypeFloat, {w.constantF(1)});
  std::uint32_t l = countingLoop(w, w.setVariable(1, kTypeFloat, r, 0), 0, 2);
  w.op(kKindAdd, kTypeFloat, {l, w.getVariable(3, kTypeFloat, 3)});
  auto slot5Reads = [](const IrModule& m) {
    std::uint32_t reads = 0;
    for (const IrInstruction& rec : m.instructions) {
      // The immediate is a byte offset, so slot 5 is 5 * 4 = 20. The access kind has to match as
      // well, since a load from another file can have the same offset.
      if (rec.opcode == kIrLoad && (rec.flags & kIrFlagKindMask) == kAccessSlotFile3 && rec.immediate == 5 * 4) ++reads;
    }
    return reads;
  };
  IrModule m;
  testing::lowerX86(m, w.decode());
  EXPECT_EQ(slot5Reads(m), 1u);
  IrModule a;
  Arm64CodeGenerator arm(a, GeneratorContext{}, 0x10000, 22);
  arm.compileGraph(w.decode(), 1, 0);
  EXPECT_EQ(slot5Reads(a), 1u) << "arm64";
}

TEST(X86LoweringLoops, CountersAreIntegers) {
  // 2^24 + 3 passes: a float counter would stop at 16777220 and never reach 0.
  testing::ProgramWriter w;
  std::uint32_t init = w.setVariable(1, kTypeFloat, w.constantF(0), 0);
  std::uint32_t g = w.getVariable(1, kTypeFloat, 0);
  // Each pass turns 0 into 1 and 1 into 0, so the final value shows whether the number of passes
  // was odd. 2^24 + 3 is odd, which leaves 1.
  std::uint32_t s = w.setVariable(1, kTypeFloat, w.op(kKindSubtract, kTypeFloat, {w.constantF(1), g}), 0);
  // The variable is only ever 0 or 1, so this break condition stays false and the counter alone
  // ends the loop.
  std::uint32_t never = w.op(kKindLess, kTypeBool, {s, w.constantF(-1)});
  w.loop(kTypeFloat, init, never, s, (1u << 24) + 3);
  for (std::uint32_t isa : kLevels) {
    IrModule module;
    X86CodeGenerator gen(module, GeneratorContext{}, isa, 19);
    gen.compileGraph(w.decode(), 1, 0);
    // Timing starts after the lowering. The limit below is checked once the run has returned, so
    // it reports a slow run but does not stop one.
    const auto start = std::chrono::steady_clock::now();
    testing::X86CodeRun code = testing::runX86Code(module, gen, {});
    EXPECT_TRUE(code.ok) << code.fault;
    EXPECT_EQ(bitsFloat(code.files[1][0]), 1.0f);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
  IrModule module;
  Arm64CodeGenerator gen(module, GeneratorContext{}, 0x10000, 22);
  gen.compileGraph(w.decode(), 1, 0);
  testing::X86RunOptions options;
  // This allows 40 * 2^24 = 671088640 instructions, about 40 for each pass.
  options.instructionLimit = 40ull << 24;
  const auto start = std::chrono::steady_clock::now();
  const testing::X86CodeRun code = testing::runA64Code(module, gen, {}, options);
  EXPECT_TRUE(code.ok) << code.fault;
  EXPECT_EQ(bitsFloat(code.files[1][0]), 1.0f) << "arm64";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(240)) << "arm64, emulated";
}

}  // namespace
}  // namespace talvex
