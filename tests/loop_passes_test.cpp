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
#include "support/loop_table.h"
#include "support/x86_lowering.h"
#include "support/x86_program_bounds.h"

namespace talvex {
namespace {

using testing::floatBits;
using testing::kNo;
using testing::ProgramWriter;

using testing::loop_table::addOne;
using testing::loop_table::Case;
using testing::loop_table::cases;
using testing::loop_table::counterLoop;
using testing::loop_table::kSum;
using testing::loop_table::valueAndVariable;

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
  env.arguments[1] = floatBits(testing::loop_table::kSlotOneValue);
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

// Behind writes of the variables' first values, in one sequence with the root: the root's lanes still run in
// lane order, so a variable read after a loop reads what the loop wrote (it ran before the loop, reading
// the first value, when lane j of the sequence's last operand was put after the others).
TEST(LoopPasses, TheTableBehindWritesOfTheFirstValues) {
  for (const Case& c : cases()) {
    if (c.lanes.empty()) continue;  // a root without lanes runs nothing, the writes neither
    SCOPED_TRACE(c.name);
    const Program program = testing::loop_table::behindFirstValues(c).decode();
    testing::EvalEnvironment env = environmentOf(c);
    env.files[1].assign(c.file1.size(), floatBits(-1.0f));
    testing::BytecodeCompileFixture fx;
    const testing::CompiledBytecode code = fx.compile(program);
    testing::BytecodeEnvironment benv = testing::bytecodeEnvironment(env, code.counts, fx.host);
    const testing::BytecodeRun run = testing::runCompiled(code, benv, static_cast<std::uint32_t>(c.lanes.size()));
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.result, bits(c.lanes));
    expectVariables(benv.files[1], c, "bytecode");
    for (std::uint32_t row = 0; row < 4; ++row) {
      SCOPED_TRACE(row);
      IrModule module;
      X86CodeGenerator g(module, GeneratorContext{}, 0x100 | row, 19);
      g.compileGraph(program, 1, 0);
      testing::X86RunOptions options;
      options.emulate = true;
      const testing::X86CodeRun x86 = testing::runX86Code(module, g, env, options);
      ASSERT_TRUE(x86.ok) << x86.fault;
      for (std::size_t j = 0; j < c.lanes.size(); ++j) EXPECT_EQ(x86.output[j], floatBits(c.lanes[j])) << "lane " << j;
      expectVariables(x86.files[1], c, "x86");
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
