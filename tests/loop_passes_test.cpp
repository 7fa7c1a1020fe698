// What a loop computes, from the meaning of the loop instruction: each pass computes the break condition,
// leaves when it holds, and only then computes the rest of the body; a limit counts the passes that got
// past the test; a loop that leaves at its first test is 0; a loop on a side of a select that is not taken
// runs no pass. Every program of the table runs on function bytecode (through the independent
// interpreter), on engine 19 at every convention row and instruction-set level (natively where the host
// can, and in the emulator, where a run that never returns stops at the instruction limit or the time
// limit) and on the reference evaluator; the expected lanes and variables are worked out by hand.
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <string>
#include <vector>

#include "codegen/ir.h"
#include "codegen/x86/code_generator.h"
#include "support/a64_lowering.h"
#include "support/assembly_writer.h"
#include "support/bytecode_compile_fixture.h"
#include "support/codegen_program_writer.h"
#include "support/codegen_reference_eval.h"
#include "support/x86_lowering.h"
#include "support/x86_program_bounds.h"

namespace talvex {
namespace {

using testing::floatBits;
using testing::kNo;
using testing::ProgramWriter;

constexpr std::uint32_t kCounter = 1;  // file-1 variables
constexpr std::uint32_t kSum = 0;

std::uint32_t addOne(ProgramWriter& w, std::uint32_t variable) {
  const std::uint32_t get = w.getVariable(1, kTypeFloat, variable);
  return w.setVariable(1, kTypeFloat, w.op(kKindAdd, kTypeFloat, {get, w.constantF(1.0f)}), variable);
}

// counter = 0; loop until counter >= n { sum += 1; counter += 1 }: its value is the counter of the last
// pass that got past the test.
std::uint32_t counterLoop(ProgramWriter& w, float n, std::uint32_t limit = 0, std::uint32_t type = kTypeFloat) {
  const std::uint32_t init = w.setVariable(1, kTypeFloat, w.constantF(0.0f), kCounter);
  const std::uint32_t stop =
      w.op(kKindGreaterEqual, kTypeBool, {w.getVariable(1, kTypeFloat, kCounter), w.constantF(n)});
  const std::uint32_t sum = addOne(w, kSum);
  const std::uint32_t counter = addOne(w, kCounter);
  return w.loop(type, init, stop, w.op(kKindSequence, kTypeFloat, {sum, counter}), limit);
}

// loop (limit) until v >= 1 { v }, behind v = v + 1 that only the range holds.
std::uint32_t unreachedStoreLoop(ProgramWriter& w, std::uint32_t variable, std::uint32_t limit) {
  const std::uint32_t v = w.getVariable(1, kTypeFloat, variable);
  const std::uint32_t one = w.constantF(1.0f);
  w.setVariable(1, kTypeFloat, w.op(kKindAdd, kTypeFloat, {v, one}), variable);
  return w.loop(kTypeFloat, kNo, w.op(kKindGreaterEqual, kTypeBool, {v, one}), v, limit);
}

// counter = 0 behind values computed before it; loop (5) until counter >= 2 { sum += t; counter += 1 },
// with t read from n variables (2 onward) kept live across two sums, so that they spill when n is large:
// t = s1 + s2 + (a + b), s1 the sum of the n variables, s2 that of each times a. Its value, then sum + (c + d)
// read after the loop. a = in * 2, b = in + 3, c = in - 5 and d = in * 7 come before the counter's reset.
void valuesBeforeTheResetLoop(ProgramWriter& w, std::uint32_t n) {
  const std::uint32_t in = w.input(kTypeFloat, 1);
  const std::uint32_t a = w.op(kKindMultiply, kTypeFloat, {in, w.constantF(2.0f)});
  const std::uint32_t b = w.op(kKindAdd, kTypeFloat, {in, w.constantF(3.0f)});
  const std::uint32_t c = w.op(kKindSubtract, kTypeFloat, {in, w.constantF(5.0f)});
  const std::uint32_t d = w.op(kKindMultiply, kTypeFloat, {in, w.constantF(7.0f)});
  const std::uint32_t init = w.setVariable(1, kTypeFloat, w.constantF(0.0f), kCounter);
  const std::uint32_t stop =
      w.op(kKindGreaterEqual, kTypeBool, {w.getVariable(1, kTypeFloat, kCounter), w.constantF(2.0f)});
  std::uint32_t t = w.op(kKindAdd, kTypeFloat, {a, b});
  if (n > 0) {
    std::vector<std::uint32_t> v;
    for (std::uint32_t k = 0; k < n; ++k) v.push_back(w.getVariable(1, kTypeFloat, 2 + k));
    std::uint32_t s1 = v[0];
    for (std::uint32_t k = 1; k < n; ++k) s1 = w.op(kKindAdd, kTypeFloat, {s1, v[k]});
    std::uint32_t s2 = w.op(kKindMultiply, kTypeFloat, {v[0], a});
    for (std::uint32_t k = 1; k < n; ++k)
      s2 = w.op(kKindAdd, kTypeFloat, {s2, w.op(kKindMultiply, kTypeFloat, {v[k], a})});
    t = w.op(kKindAdd, kTypeFloat, {w.op(kKindAdd, kTypeFloat, {s1, s2}), t});
  }
  const std::uint32_t sum =
      w.setVariable(1, kTypeFloat, w.op(kKindAdd, kTypeFloat, {w.getVariable(1, kTypeFloat, kSum), t}), kSum);
  const std::uint32_t loop = w.loop(kTypeFloat, init, stop, w.op(kKindSequence, kTypeFloat, {sum, addOne(w, kCounter)}), 5);
  const std::uint32_t after =
      w.op(kKindAdd, kTypeFloat, {w.getVariable(1, kTypeFloat, kSum), w.op(kKindAdd, kTypeFloat, {c, d})});
  w.op(kKindConvert13, kTypeFloat2, {loop, after});
}

// The loop's value, then the variable read after it.
void valueAndVariable(ProgramWriter& w, std::uint32_t loop, std::uint32_t variable) {
  w.op(kKindConvert13, kTypeFloat2, {loop, w.getVariable(1, kTypeFloat, variable)});
}

struct Case {
  const char* name;
  std::function<void(ProgramWriter&)> build;
  std::vector<float> file1;   // variables before the run
  std::vector<float> lanes;   // the root's lanes
  std::vector<float> after;   // variables after the run
};

std::vector<Case> cases() {
  std::vector<Case> out;
  for (float n : {0.0f, 1.0f, 3.0f}) {
    // sum and the counter both end at n; n = 0 leaves at the first test, so the loop is 0.
    out.push_back({"counter loop", [n](ProgramWriter& w) { valueAndVariable(w, counterLoop(w, n), kSum); },
                   {0.0f, 7.0f}, {n, n}, {n, n}});
  }
  out.push_back({"seventy chained counter loops of two passes",
                 [](ProgramWriter& w) {
                   std::uint32_t chain = kNo;
                   for (int k = 0; k < 70; ++k) {
                     const std::uint32_t loop = counterLoop(w, 2.0f);
                     chain = chain == kNo ? loop : w.op(kKindSequence, kTypeFloat, {chain, loop});
                   }
                   w.op(kKindSequence, kTypeFloat, {chain, w.getVariable(1, kTypeFloat, kSum)});
                 },
                 {0.0f, 0.0f}, {140.0f}, {140.0f, 2.0f}});
  // The break stops at 5 unless the limit stops first; the limit counts the passes past the test.
  for (std::uint32_t limit : {0u, 2u, 9u}) {
    const float passes = limit == 2 ? 2.0f : 5.0f;
    out.push_back({"counted loop", [limit](ProgramWriter& w) { valueAndVariable(w, counterLoop(w, 5.0f, limit), kSum); },
                   {0.0f, 0.0f}, {passes, passes}, {passes, passes}});
  }
  // Without a break condition the limit alone counts: nine passes.
  out.push_back({"counted loop without a break",
                 [](ProgramWriter& w) { valueAndVariable(w, w.loop(kTypeFloat, kNo, kNo, addOne(w, kSum), 9), kSum); },
                 {1.0f}, {10.0f, 10.0f}, {10.0f}});
  // The condition's cone holds the result: the pass that sets sum to 3 leaves at its test, so the loop
  // keeps the 2 of the pass before.
  out.push_back({"result inside the break condition",
                 [](ProgramWriter& w) {
                   const std::uint32_t set = addOne(w, kSum);
                   const std::uint32_t stop = w.op(kKindGreaterEqual, kTypeBool, {set, w.constantF(3.0f)});
                   valueAndVariable(w, w.loop(kTypeFloat, kNo, stop, set, 0), kSum);
                 },
                 {0.0f}, {2.0f, 3.0f}, {3.0f}});
  // Outer: two passes of sum += 1, then an inner loop of at most three passes that stops at sum >= 5.
  // Pass 1: sum 1, inner 2, 3, 4 (limit). Pass 2: sum 5, the inner loop leaves at its first test (0).
  out.push_back({"two nested loops sharing a variable",
                 [](ProgramWriter& w) {
                   const std::uint32_t step = addOne(w, kSum);
                   const std::uint32_t stop =
                       w.op(kKindGreaterEqual, kTypeBool, {w.getVariable(1, kTypeFloat, kSum), w.constantF(5.0f)});
                   const std::uint32_t inner = w.loop(kTypeFloat, kNo, stop, addOne(w, kSum), 3);
                   const std::uint32_t outer = w.loop(kTypeFloat, kNo, kNo, w.op(kKindSequence, kTypeFloat, {step, inner}), 2);
                   valueAndVariable(w, outer, kSum);
                 },
                 {0.0f}, {0.0f, 5.0f}, {5.0f}});
  // The outer loop's break condition reads the counter that the inner loop's body also reads, so it lies
  // inside the inner loop's range; it still leaves the outer loop. Each outer pass: one inner pass
  // (counter += 1), then sum += 1; the fourth outer pass finds counter = 3 and leaves. Leaving only the
  // inner loop would let the outer one run its ten passes and sum reach 10.
  out.push_back({"break inside an inner range leaves the outer loop",
                 [](ProgramWriter& w) {
                   const std::uint32_t counter = w.getVariable(1, kTypeFloat, kCounter);
                   const std::uint32_t stop = w.op(kKindGreaterEqual, kTypeBool, {counter, w.constantF(3.0f)});
                   const std::uint32_t next = w.op(kKindAdd, kTypeFloat, {counter, w.constantF(1.0f)});
                   const std::uint32_t inner = w.loop(kTypeFloat, kNo, kNo, w.setVariable(1, kTypeFloat, next, kCounter), 1);
                   const std::uint32_t body = w.op(kKindSequence, kTypeFloat, {inner, addOne(w, kSum)});
                   const std::uint32_t outer = w.loop(kTypeFloat, kNo, stop, body, 10);
                   w.op(kKindSequence, kTypeFloat2,
                        {outer, w.op(kKindConvert13, kTypeFloat2,
                                     {w.getVariable(1, kTypeFloat, kCounter), w.getVariable(1, kTypeFloat, kSum)})});
                 },
                 {0.0f, 0.0f}, {3.0f, 3.0f}, {3.0f, 3.0f}});
  // Only lane 3 of a four-lane loop is read, yet the loop runs as a whole: its first lane counts.
  out.push_back({"the last lane of a four-lane loop",
                 [](ProgramWriter& w) {
                   const std::uint32_t body = w.op(kKindConvert13, kTypeFloat4,
                                                   {addOne(w, kSum), w.constantF(2.0f), w.constantF(3.0f), w.constantF(4.0f)});
                   valueAndVariable(w, w.shuffle(kTypeFloat, w.loop(kTypeFloat4, kNo, kNo, body, 3), 0xFF), kSum);
                 },
                 {0.0f}, {4.0f, 3.0f}, {3.0f}});
  // The store lies in the loop's range, but nothing the result needs reaches it, so it never runs: sum stays
  // 0.5, the break (sum >= 1) never holds, and the limit ends the loop after three passes of 0.5. Run, the
  // store would make sum 1.5 and the second test would leave.
  out.push_back({"store in the range that no result reaches",
                 [](ProgramWriter& w) { valueAndVariable(w, unreachedStoreLoop(w, kSum, 3), kSum); },
                 {0.5f}, {0.5f, 0.5f}, {0.5f}});
  // The counter's reset comes after values the body reads, yet runs once, before the first pass: with in = 1
  // each pass adds t = 2 + 4 (no variables) or t = 190 + 380 + 6 (twenty, 0 to 19, spilled on x86), two
  // passes, counter 2, and sum + (-4 + 7) after. Reset on every pass, the counter would stay below 2 and
  // the limit would end the fifth pass.
  for (std::uint32_t n : {0u, 20u}) {
    std::vector<float> file1{0.0f, 7.0f};
    for (std::uint32_t k = 0; k < n; ++k) file1.push_back(static_cast<float>(k));
    const float sum = n == 0 ? 12.0f : 1152.0f;
    out.push_back({n == 0 ? "values computed before the counter's reset" : "spilled values computed before the counter's reset",
                   [n](ProgramWriter& w) { valuesBeforeTheResetLoop(w, n); }, file1, {2.0f, sum + 3.0f}, {sum, 2.0f}});
  }
  // The root reads a value of the body before the loop itself, so it is computed first; the reset still
  // runs once: a = 2, and two passes leave counter 2 and sum 4.
  out.push_back({"body value read before its loop",
                 [](ProgramWriter& w) {
                   const std::uint32_t a = w.op(kKindMultiply, kTypeFloat, {w.input(kTypeFloat, 1), w.constantF(2.0f)});
                   const std::uint32_t init = w.setVariable(1, kTypeFloat, w.constantF(0.0f), kCounter);
                   const std::uint32_t stop =
                       w.op(kKindGreaterEqual, kTypeBool, {w.getVariable(1, kTypeFloat, kCounter), w.constantF(2.0f)});
                   const std::uint32_t sum = w.setVariable(
                       1, kTypeFloat, w.op(kKindAdd, kTypeFloat, {w.getVariable(1, kTypeFloat, kSum), a}), kSum);
                   const std::uint32_t body = w.op(kKindSequence, kTypeFloat, {sum, addOne(w, kCounter)});
                   w.op(kKindConvert13, kTypeFloat2, {a, w.loop(kTypeFloat, init, stop, body, 5)});
                 },
                 {0.0f, 7.0f}, {2.0f, 2.0f}, {4.0f, 2.0f}});
  // The break condition's bound and the reset's value are both computed before the reset: start = in - 1,
  // bound = in + 2; counter 0, 1, 2 pass the test, 3 leaves, and each pass adds the bound 3 to sum.
  out.push_back({"break bound computed before the counter's reset",
                 [](ProgramWriter& w) {
                   const std::uint32_t in = w.input(kTypeFloat, 1);
                   const std::uint32_t bound = w.op(kKindAdd, kTypeFloat, {in, w.constantF(2.0f)});
                   const std::uint32_t start = w.op(kKindSubtract, kTypeFloat, {in, w.constantF(1.0f)});
                   const std::uint32_t init = w.setVariable(1, kTypeFloat, start, kCounter);
                   const std::uint32_t stop =
                       w.op(kKindGreaterEqual, kTypeBool, {w.getVariable(1, kTypeFloat, kCounter), bound});
                   const std::uint32_t sum = w.setVariable(
                       1, kTypeFloat, w.op(kKindAdd, kTypeFloat, {w.getVariable(1, kTypeFloat, kSum), bound}), kSum);
                   const std::uint32_t body = w.op(kKindSequence, kTypeFloat, {sum, addOne(w, kCounter)});
                   valueAndVariable(w, w.loop(kTypeFloat, init, stop, body, 9), kSum);
                 },
                 {0.0f, 7.0f}, {3.0f, 9.0f}, {9.0f, 3.0f}});
  // A loop without limit on the side of a select that is not taken: no pass runs, nothing is written
  // (not even the counter's reset), and the select gives 7. Taken, it runs its three passes.
  for (bool taken : {false, true}) {
    out.push_back({"loop under a select",
                   [taken](ProgramWriter& w) {
                     const std::uint32_t cond = w.op(taken ? kKindGreater : kKindLess, kTypeBool,
                                                     {w.input(kTypeFloat, 1), w.constantF(0.0f)});
                     const std::uint32_t loop = counterLoop(w, 3.0f);
                     w.op(kKindSelect, kTypeFloat, {cond, loop, w.constantF(7.0f)});
                   },
                   {5.0f, 9.0f}, {taken ? 3.0f : 7.0f}, taken ? std::vector<float>{8.0f, 3.0f} : std::vector<float>{5.0f, 9.0f}});
  }
  // A result of a type without lanes needs nothing, so its loop runs no pass and writes nothing (not even
  // the counter's reset).
  out.push_back({"loop without lanes as the result", [](ProgramWriter& w) { counterLoop(w, 3.0f, 0, 0); },
                 {5.0f, 9.0f}, {}, {5.0f, 9.0f}});
  // A loop without lanes that nothing reads, whose range holds the variable the root reads: opened for that
  // read, it still ends at its limit of three passes. The root is v + 1 = 3 and v stays 2.
  out.push_back({"loop without lanes around a value the root reads",
                 [](ProgramWriter& w) {
                   const std::uint32_t v = w.getVariable(1, kTypeFloat, kSum);
                   w.loop(0, kNo, kNo, v, 3);
                   w.op(kKindAdd, kTypeFloat, {v, w.constantF(1.0f)});
                 },
                 {2.0f}, {3.0f}, {2.0f}});
  // No instruction has a lane: a loop whose break condition is a min without operands.
  out.push_back({"program without any lane",
                 [](ProgramWriter& w) { w.loop(0, kNo, w.op(kKindMin, 0, {}), kNo, 0); }, {5.0f}, {}, {5.0f}});
  return out;
}

std::vector<std::uint32_t> bits(const std::vector<float>& v) {
  std::vector<std::uint32_t> out;
  for (float f : v) out.push_back(floatBits(f));
  return out;
}

Program programOf(const Case& c) {
  ProgramWriter w;
  c.build(w);
  return w.decode();
}

testing::EvalEnvironment environmentOf(const Case& c) {
  testing::EvalEnvironment env;
  env.arguments[1] = floatBits(1.0f);
  env.files[1] = bits(c.file1);
  env.passCap = 200;
  return env;
}

void expectVariables(const std::vector<std::uint32_t>& file1, const Case& c, const std::string& where) {
  for (std::size_t k = 0; k < c.after.size(); ++k) {
    EXPECT_EQ(k < file1.size() ? file1[k] : 0u, floatBits(c.after[k])) << where << ": variable " << k;
  }
}

TEST(LoopPasses, BytecodeRunsTheTable) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    testing::BytecodeCompileFixture fx;
    const testing::CompiledBytecode code = fx.compile(programOf(c));
    ASSERT_FALSE(code.counts.limitExceeded);
    testing::BytecodeEnvironment env = testing::bytecodeEnvironment(environmentOf(c), code.counts, fx.host);
    const testing::BytecodeRun run = testing::runCompiled(code, env, static_cast<std::uint32_t>(c.lanes.size()));
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.result, bits(c.lanes));
    expectVariables(env.files[1], c, "bytecode");
  }
}

TEST(LoopPasses, ReferenceEvaluatorRunsTheTable) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    testing::EvalEnvironment env = environmentOf(c);
    const testing::ReferenceResult r = testing::evaluateReference(programOf(c), env);
    EXPECT_FALSE(r.capped);
    EXPECT_EQ(r.lanes, bits(c.lanes));
    expectVariables(env.files[1], c, "reference");
  }
}

TEST(LoopPasses, X86RunsTheTableOnEveryRowAndLevel) {
  for (const Case& c : cases()) {
    const Program program = programOf(c);
    for (std::uint32_t level : {0u, 1u}) {
      for (std::uint32_t row = 0; row < 4; ++row) {
        for (bool emulate : {false, true}) {
          if (!emulate && !testing::canRunX86Natively(row)) continue;
          const std::uint32_t isa = (level << 8) | row;
          SCOPED_TRACE(::testing::Message() << c.name << ", isa 0x" << std::hex << isa << (emulate ? ", emulated" : ", native"));
          IrModule module;
          X86CodeGenerator g(module, GeneratorContext{}, isa, 19);
          g.compileGraph(program, 1, 0);
          testing::X86RunOptions options;
          options.emulate = emulate;
          const testing::X86CodeRun run = testing::runX86Code(module, g, environmentOf(c), options);
          ASSERT_TRUE(run.ok) << run.fault;
          for (std::size_t j = 0; j < c.lanes.size(); ++j)
            EXPECT_EQ(run.output[j], floatBits(c.lanes[j])) << "lane " << j;
          expectVariables(run.files[1], c, "x86");
        }
      }
    }
  }
}

TEST(LoopPasses, Arm64RunsTheTableOnEngine22) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    IrModule module;
    Arm64CodeGenerator g(module, GeneratorContext{}, 0x10000, 22);
    g.compileGraph(programOf(c), 1, 0);
    const testing::X86CodeRun run = testing::runA64Code(module, g, environmentOf(c));
    ASSERT_TRUE(run.ok) << run.fault;
    for (std::size_t j = 0; j < c.lanes.size(); ++j) EXPECT_EQ(run.output[j], floatBits(c.lanes[j])) << "lane " << j;
    expectVariables(run.files[1], c, "arm64");
  }
}

// The fuzzers' bound: every instruction lane of a range once per pass, passes multiplied through nesting.
TEST(LoopPasses, WorkBoundFollowsTheLimits) {
  ProgramWriter nested;  // outer limit 2 around [one, add, set] and an inner limit 3 around [get, add, set]
  const std::uint32_t step = addOne(nested, kSum);
  const std::uint32_t inner = nested.loop(kTypeFloat, kNo, kNo, addOne(nested, kSum), 3);
  nested.loop(kTypeFloat, kNo, kNo, nested.op(kKindSequence, kTypeFloat, {step, inner}), 2);
  // get, 1, add, set: 4 x 2; inner get, 1, add, set, loop: 5 x 6; sequence, outer loop: 2 x 2.
  EXPECT_EQ(testing::programWorkBound(nested.decode()), 8u + 30u + 4u);

  ProgramWriter endless;
  valueAndVariable(endless, counterLoop(endless, 3.0f), kSum);
  EXPECT_EQ(testing::programWorkBound(endless.decode()), testing::kUnbounded);
  EXPECT_EQ(testing::x86InstructionCapFor(testing::kUnbounded), 0u);
}

// A function node's program is read through its data chunk's end, so the bound must be of that program, not
// of the node's bytes alone: cut after the loop's b, the bytes alone are damaged (the constant 0, bound 1),
// while in the chunk the node's padding gives c = 0 (v) and the node table's first word (node 0 at offset 0)
// gives limit 0, a loop without end.
TEST(LoopPasses, WorkBoundIsOfTheProgramTheLinkReads) {
  ProgramWriter w;  // v, 1, v + 1, set v, loop(-, v, v, 3)
  const std::uint32_t v = w.getVariable(1, kTypeFloat, kSum);
  w.setVariable(1, kTypeFloat, w.op(kKindAdd, kTypeFloat, {v, w.constantF(1.0f)}), kSum);
  w.loop(kTypeFloat, kNo, v, v, 3);
  constexpr std::uint32_t kAt = 8;  // behind the node's two words
  const std::vector<std::uint8_t> whole = w.bytes(kAt);
  ASSERT_EQ(whole.size(), 36u);  // the loop's c and limit word are its last 6 bytes

  const auto chunkOf = [](const std::vector<std::uint8_t>& program) {
    fixture::Bytes node;
    fixture::appendU32(node, 28u | (1u << 16));
    fixture::appendU32(node, kAt);
    node.insert(node.end(), program.begin(), program.end());
    while (node.size() % 4) node.push_back(0);
    fixture::AssemblyLayout layout;
    layout.nodes.push_back(node);
    layout.outputUids = {1};
    layout.outputNodes = {0};
    return fixture::assemblyParts(layout).dataChunk;
  };
  // Five instructions, three passes each.
  EXPECT_EQ(testing::programWorkBound(testing::decodeInChunk(chunkOf(whole), kAt)), 15u);

  const std::vector<std::uint8_t> cut(whole.begin(), whole.end() - 6);
  EXPECT_EQ(testing::programWorkBound(testing::decodeBytes(cut, kAt)), 1u);
  const Program read = testing::decodeInChunk(chunkOf(cut), kAt);
  ASSERT_EQ(read.instructions.size(), 5u);
  const Instruction& loop = read.instructions[4];
  EXPECT_EQ(loop.kind, kKindLoop);
  EXPECT_EQ(loop.operands[1], 0u);
  EXPECT_EQ(loop.operands[2], 0u);
  EXPECT_EQ(loop.words[0], 0u);
  EXPECT_EQ(testing::programWorkBound(read), testing::kUnbounded);
}

}  // namespace
}  // namespace talvex
