#include <gtest/gtest.h>
#include <pthread.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "codegen/function_compiler.h"
#include "support/bytecode_compile_fixture.h"
#include "support/codegen_random_programs.h"
#include "support/codegen_reference_eval.h"

namespace talvex {
namespace {

using namespace talvex::testing;
using Words = std::vector<std::uint32_t>;

std::uint32_t fbits(float f) { return std::bit_cast<std::uint32_t>(f); }

Words compileWords(const ProgramWriter& w, bool output = false, bool flag = false) {
  BytecodeCompileFixture fx;
  fx.host.flag = flag;
  return fx.compile(w, output).words;
}

// Units of one compile with the given tail cut off: the table rows name a part of the code.
bool containsRun(const Words& words, const Words& run) {
  return std::search(words.begin(), words.end(), run.begin(), run.end()) != words.end();
}

TEST(FunctionCompiler, ConstantsAndEnds) {
  ProgramWriter w;
  w.constantF(2.5f);
  EXPECT_EQ(compileWords(w), (Words{1, 0x40200000, 0}));
  EXPECT_EQ(compileWords(w, true, false), (Words{1, 0x40200000, 39}));
  EXPECT_EQ(compileWords(w, true, true), (Words{1, 0x40200000, 38}));

  ProgramWriter u;
  u.constant(kTypeUint, {0xFFFFFFFFu});
  EXPECT_EQ(compileWords(u), (Words{1, 0x4F800000, 0}));
  // In an output the integer travels raw.
  EXPECT_EQ(compileWords(u, true), (Words{1, 0xFFFFFFFFu, 39}));

  ProgramWriter none;
  none.op(kKindNone25, kTypeFloat, {});
  EXPECT_EQ(compileWords(none), (Words{42, 0}));
  // An empty sequence and a dot without a pair are their type's 0 as well.
  ProgramWriter empty;
  empty.op(kKindSequence, kTypeFloat2, {});
  EXPECT_EQ(compileWords(empty), (Words{42, 42, 0}));
  ProgramWriter lone;
  lone.op(kKindDot, kTypeFloat, {lone.input(kTypeFloat, 1)});
  EXPECT_EQ(compileWords(lone), (Words{42, 0}));

  // A damaged program is the constant 0.0.
  const std::vector<std::uint8_t> damaged = {1, 0, 0x12, 0x05, 0, 0};
  BytecodeCompileFixture fx;
  EXPECT_EQ(fx.compile(decodeBytes(damaged)).words, (Words{42, 0}));
}

TEST(FunctionCompiler, TableRows) {
  {  // type-8 a / b truncates toward zero
    ProgramWriter w;
    const auto a = w.input(kTypeInt, 1), b = w.input(kTypeInt, 2);
    w.op(kKindDivide, kTypeInt, {a, b});
    EXPECT_EQ(compileWords(w), (Words{0x00010005, 0x00020005, 10, 3, 42, 15, 0x00020017, 26, 0x00010016, 27, 0}));
  }
  {  // argument 15 of type 5: lane 1 would be slot 16
    ProgramWriter w;
    w.input(kTypeFloat2, 15);
    EXPECT_EQ(compileWords(w), (Words{0x000F0005, 42, 0}));
  }
  {
    ProgramWriter w;
    w.inputByUid(kTypeBool, 77);
    BytecodeCompileFixture fx;
    const CompiledBytecode code = fx.compile(w);
    EXPECT_EQ(code.words, (Words{41, 0}));
    ASSERT_EQ(code.fixups.size(), 1u);
    EXPECT_EQ(code.fixups[0].kind, 3u);
    EXPECT_EQ(code.fixups[0].value, 77u);
    EXPECT_EQ(fx.host.inputsRead, Words{77});
  }
  {  // an integer input of a value function converts; of an output it is read raw
    ProgramWriter w;
    w.inputByUid(kTypeInt, 77);
    EXPECT_EQ(compileWords(w), (Words{40, 0}));
    EXPECT_EQ(compileWords(w, true), (Words{5, 39}));
  }
  {
    ProgramWriter w;
    w.op(kKindRandom, kTypeFloat, {w.constantF(2.0f)});
    EXPECT_EQ(compileWords(w), (Words{37, 1, 0x40000000, 24, 0}));
  }
  {  // renamed and constant inputs
    ProgramWriter w;
    w.op(kKindAdd, kTypeFloat, {w.inputByUid(kTypeFloat, 5), w.input(kTypeFloat, 0)});
    BytecodeCompileFixture fx;
    fx.host.renames[5] = 9;
    fx.host.constants[0x80000000u] = {fbits(0.5f), 0, 0, 0};
    const CompiledBytecode code = fx.compile(w);
    EXPECT_EQ(code.words, (Words{5, 1, 0x3F000000, 7, 0}));
    EXPECT_EQ(code.fixups[0].value, 9u);
  }
}

TEST(FunctionCompiler, ComparisonsLoopsAndShared) {
  {
    ProgramWriter w;
    // Not "not less", which NaN operands would make true: greater or equal, each operand read twice.
    w.op(kKindGreaterEqual, kTypeBool, {w.input(kTypeFloat, 1), w.input(kTypeFloat, 2)});
    EXPECT_EQ(compileWords(w), (Words{0x00010005, 0x00020005, 16, 0x00010005, 0x00020005, 17, 20, 0}));
  }
  {  // a value used twice is computed once, stored, and loaded the second time
    ProgramWriter w;
    const auto x = w.op(kKindSqrt, kTypeFloat, {w.input(kTypeFloat, 1)});
    w.op(kKindAdd, kTypeFloat, {x, x});
    BytecodeCompileFixture fx;
    const CompiledBytecode code = fx.compile(w);
    EXPECT_EQ(code.words, (Words{0x00010005, 30, 6, 5, 7, 0}));
    EXPECT_EQ(code.counts.files[3], 1u);
  }
  {  // a loop without limit
    ProgramWriter w;
    const auto init = w.setVariable(1, kTypeFloat, w.constantF(0.0f), 0);
    const auto get = w.getVariable(1, kTypeFloat, 0);
    const auto set = w.setVariable(1, kTypeFloat, w.op(kKindAdd, kTypeFloat, {get, w.constantF(1.0f)}), 0);
    const auto stop = w.op(kKindGreater, kTypeBool, {set, w.constantF(2.0f)});
    w.loop(kTypeFloat, init, stop, set, 0);
    const Words words = compileWords(w);
    EXPECT_TRUE(containsRun(words, {47, 0})) << ::testing::PrintToString(words);
  }
}

TEST(FunctionCompiler, SamplingTakesDenseImagesInOrderOfFirstUse) {
  ProgramWriter w;
  const auto xy = w.input(kTypeFloat2, 1);
  const auto a = w.sample(kKindSampleImage, kTypeFloat, xy, 2, 1);
  const auto b = w.sample(kKindSampleImage, kTypeFloat, xy, 1, 0);
  const auto c = w.sample(kKindSampleImage, kTypeFloat, xy, 9, 0);  // outside the table
  w.op(kKindAdd, kTypeFloat, {w.op(kKindAdd, kTypeFloat, {a, b}), c});
  BytecodeCompileFixture fx;
  fx.host.imageChannels = {false, false, false};
  const CompiledBytecode code = fx.compile(w);
  EXPECT_TRUE(containsRun(code.words, {0x0000012C})) << ::testing::PrintToString(code.words);
  EXPECT_TRUE(containsRun(code.words, {0x0001002C}));
  EXPECT_TRUE(containsRun(code.words, {7, 42, 7, 0}));
  EXPECT_EQ(fx.host.slotsInOrder, (Words{2, 1}));
}

TEST(FunctionCompiler, VariableLimits) {
  {
    ProgramWriter w;
    w.getVariable(3, kTypeFloat, 65534);
    BytecodeCompileFixture fx;
    const CompiledBytecode code = fx.compile(w);
    EXPECT_EQ(code.words, (Words{5, 0}));
    EXPECT_EQ(code.fixups[0].kind, 6u);
    EXPECT_EQ(code.fixups[0].value, 65534u);
    EXPECT_EQ(code.counts.files[3], 65535u);
    EXPECT_FALSE(code.counts.limitExceeded);
  }
  {
    ProgramWriter w;
    w.getVariable(3, kTypeFloat, 65535);
    BytecodeCompileFixture fx;
    EXPECT_TRUE(fx.compile(w).counts.limitExceeded);
  }
  {  // file 1 goes through the host, with the assembly's base
    ProgramWriter w;
    w.setVariable(1, kTypeFloat2, w.input(kTypeFloat2, 1), 4);
    BytecodeCompileFixture fx;
    fx.host.file1Base = 10;
    const CompiledBytecode code = fx.compile(w);
    // The read-back of lane 1 counts as the function's own write, not a read of another node's.
    EXPECT_EQ(fx.host.variables, (std::vector<std::pair<bool, std::uint32_t>>{{true, 4}, {true, 5}, {true, 5}}));
    ASSERT_EQ(code.fixups.size(), 3u);
    EXPECT_EQ(code.fixups[0].kind, 4u);
    EXPECT_EQ(code.fixups[0].value, 14u);
    EXPECT_EQ(code.fixups[1].value, 15u);
    // Lane 0 keeps its own value; lane 1 reads the variable back.
    EXPECT_EQ(code.words, (Words{0x00010005, 6, 0x00020005, 6, 2, 5, 0}));
  }
}

// Agreement with the reference evaluation: bools compare by truth, approximated results within tolerance.
void expectAgreement(Program program, const EvalEnvironment& env, float tolerance, const char* what) {
  // The engine takes addressing from the image record: function bytecode carries only the filtering.
  for (Instruction& ins : program.instructions)
    if (ins.kind == kKindSampleImage || ins.kind == kKindSampleImageAt) ins.words[1] &= 1;
  EvalEnvironment refEnv = env;
  const ReferenceResult want = evaluateReference(program, refEnv);
  BytecodeCompileFixture fx;
  const CompiledBytecode code = fx.compile(program);
  ASSERT_FALSE(code.counts.limitExceeded) << what;
  BytecodeEnvironment benv = bytecodeEnvironment(env, code.counts, fx.host);
  const Instruction& root = program.instructions.back();
  const BytecodeRun run = runCompiled(code, benv, valueTypeComponentCount(root.type));
  ASSERT_TRUE(run.ok) << what << ": " << run.error;
  ASSERT_EQ(run.result.size(), want.lanes.size()) << what;
  for (std::size_t j = 0; j < want.lanes.size(); ++j) {
    if (root.type == kTypeBool) {
      EXPECT_EQ((run.result[j] & 0x7FFFFFFF) != 0, (want.lanes[j] & 0x7FFFFFFF) != 0) << what << " lane " << j;
      continue;
    }
    const float got = std::bit_cast<float>(run.result[j]), ref = std::bit_cast<float>(want.lanes[j]);
    if (tolerance == 0.0f || std::isnan(ref))
      EXPECT_EQ(run.result[j], want.lanes[j]) << what << " lane " << j << ": " << got << " vs " << ref;
    else
      EXPECT_NEAR(got, ref, tolerance * std::max(1.0f, std::fabs(ref))) << what << " lane " << j;
  }
  // Variables agree too.
  for (int f = 1; f < 4; ++f)
    for (std::size_t k = 0; k < refEnv.files[f].size(); ++k)
      EXPECT_EQ(k < benv.files[f].size() ? benv.files[f][k] : 0u, refEnv.files[f][k]) << what << " file " << f;
}

TEST(FunctionCompiler, AgreesWithTheReferenceOnTheRandomPrograms) {
  for (const RandomProgram& p : agreementFixtures()) {
    const std::string what = "seed " + std::to_string(p.seed);
    expectAgreement(decodeBytes(p.bytes), p.env, p.tolerance, what.c_str());
  }
}

}  // namespace
}  // namespace talvex

namespace talvex {
namespace {

using namespace talvex::testing;
using Words = std::vector<std::uint32_t>;

BytecodeRun compileAndRun(const ProgramWriter& w, EvalEnvironment env = {}, BytecodeCompileFixture* keep = nullptr) {
  BytecodeCompileFixture local;
  BytecodeCompileFixture& fx = keep ? *keep : local;
  const Program program = w.decode();
  const CompiledBytecode code = fx.compile(program);
  BytecodeEnvironment benv = bytecodeEnvironment(env, code.counts, fx.host);
  return runCompiled(code, benv, valueTypeComponentCount(program.instructions.back().type));
}

TEST(FunctionCompiler, SelectComputesABranchOnlyWhenTaken) {
  // select(c, set2(v0, 5), set2(v1, 7)): only the taken side stores; a value both sides share is computed
  // before the jump.
  for (bool condition : {true, false}) {
    ProgramWriter w;
    const auto c = w.boolean(condition);
    const auto shared = w.op(kKindSqrt, kTypeFloat, {w.input(kTypeFloat, 1)});
    const auto x = w.setVariable(2, kTypeFloat, w.op(kKindAdd, kTypeFloat, {shared, w.constantF(5.0f)}), 0);
    const auto y = w.setVariable(2, kTypeFloat, w.op(kKindAdd, kTypeFloat, {shared, w.constantF(7.0f)}), 1);
    w.op(kKindSelect, kTypeFloat, {c, x, y});
    BytecodeCompileFixture fx;
    const CompiledBytecode code = fx.compile(w);
    // The shared root is computed, stored and popped before the jump (1, c, arg 1, sqrt, store, pop, 23).
    ASSERT_GE(code.words.size(), 8u);
    EXPECT_EQ(code.words[3], 30u);
    EXPECT_EQ(code.words[4] & 0xFFFF, 6u);
    EXPECT_EQ(code.words[5], 2u);
    EXPECT_EQ(code.words[6] & 0xFFFF, 23u);
    EvalEnvironment env;
    env.arguments[1] = fbits(4.0f);
    env.files[2] = {fbits(-1.0f), fbits(-1.0f)};
    BytecodeEnvironment benv = bytecodeEnvironment(env, code.counts, fx.host);
    const BytecodeRun run = runCompiled(code, benv, 1);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.result[0], fbits(condition ? 7.0f : 9.0f));
    EXPECT_EQ(benv.files[2][0], fbits(condition ? 7.0f : -1.0f));
    EXPECT_EQ(benv.files[2][1], fbits(condition ? -1.0f : 9.0f));
  }
}

TEST(FunctionCompiler, LoopLanesAllComeFromOneRun) {
  // A 4-lane loop read through shuffle 0xFF: lane 3 only, and the loop still runs once.
  ProgramWriter w;
  const auto init = w.setVariable(2, kTypeFloat, w.constantF(0.0f), 0);
  const auto get = w.getVariable(2, kTypeFloat, 0);
  const auto set = w.setVariable(2, kTypeFloat, w.op(kKindAdd, kTypeFloat, {get, w.constantF(1.0f)}), 0);
  const auto lanes = w.op(kKindConvert13, kTypeFloat4, {set, w.constantV({10.0f, 20.0f, 30.0f})});
  const auto stop = w.op(kKindGreaterEqual, kTypeBool, {set, w.constantF(3.0f)});
  const auto loop = w.loop(kTypeFloat4, init, stop, lanes, 10);
  w.shuffle(kTypeFloat4, loop, 0xFF);
  EvalEnvironment env;
  BytecodeCompileFixture fx;
  const Program program = w.decode();
  const CompiledBytecode code = fx.compile(program);
  EXPECT_EQ(std::count(code.words.begin(), code.words.end(), 47u), 1);
  BytecodeEnvironment benv = bytecodeEnvironment(env, code.counts, fx.host);
  const BytecodeRun run = runCompiled(code, benv, 4);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.result, (Words{fbits(30.0f), fbits(30.0f), fbits(30.0f), fbits(30.0f)}));
  EvalEnvironment refEnv;
  EXPECT_EQ(evaluateReference(program, refEnv).lanes, run.result);
  EXPECT_EQ(benv.files[2][0], fbits(3.0f));
}

TEST(FunctionCompiler, MultiLaneValuesLeaveTheirTypesLanes) {
  {  // fromPolar as a 4-lane result: lanes 2 and 3 are 0
    ProgramWriter w;
    w.op(kKindFromPolar, kTypeFloat4, {w.constantF(2.0f), w.constantF(0.0f)});
    const BytecodeRun run = compileAndRun(w);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.result, (Words{fbits(2.0f), 0, 0, 0}));
  }
  {  // and as a 1-lane one
    ProgramWriter w;
    w.op(kKindFromPolar, kTypeFloat, {w.constantF(2.0f), w.constantF(0.0f)});
    const BytecodeRun run = compileAndRun(w);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.result, (Words{fbits(2.0f)}));
  }
  {  // lane 1 read alone still computes lane 0 first
    ProgramWriter w;
    const auto p = w.op(kKindFromPolar, kTypeFloat2, {w.constantF(2.0f), w.constantF(0.0f)});
    w.shuffle(kTypeFloat, p, 1);
    const BytecodeRun run = compileAndRun(w);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.result, (Words{0}));
  }
  {  // a one-channel image sampled as the result: its value three times and 1.0
    ProgramWriter w;
    w.sample(kKindSampleImageAt, kTypeFloat4, w.input(kTypeFloat2, 1), 0);
    BytecodeCompileFixture fx;
    fx.host.imageChannels = {false};
    const CompiledBytecode code = fx.compile(w);
    EXPECT_EQ(code.words, (Words{0x00010005, 0x00020005, 44, 3, 3, 43, 0}));
  }
  {  // one-channel, not the result: lanes 1 and 2 from a temporary, lane 3 the constant 1.0
    ProgramWriter w;
    const auto s = w.sample(kKindSampleImageAt, kTypeFloat4, w.input(kTypeFloat2, 1), 0);
    w.shuffle(kTypeFloat4, s, 0xE4);
    BytecodeCompileFixture fx;
    fx.host.imageChannels = {false};
    EvalEnvironment env;
    env.arguments[1] = fbits(0.5f);
    env.arguments[2] = fbits(0.25f);
    const BytecodeRun run = compileAndRun(w, env, &fx);
    ASSERT_TRUE(run.ok) << run.error;
    const float v = sampleTestImage(0, 0, 0.5f, 0.25f)[0];
    EXPECT_EQ(run.result, (Words{fbits(v), fbits(v), fbits(v), fbits(1.0f)}));
  }
  {  // an image outside the node's table: zeros, no slot taken, nothing sampled
    ProgramWriter w;
    const auto s = w.sample(kKindSampleImageAt, kTypeFloat4, w.input(kTypeFloat2, 1), 7);
    w.shuffle(kTypeFloat4, s, 0xE4);
    BytecodeCompileFixture fx;
    const BytecodeRun run = compileAndRun(w, {}, &fx);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.result, (Words{0, 0, 0, 0}));
    EXPECT_TRUE(fx.host.slotsInOrder.empty());
  }
}

TEST(FunctionCompiler, EveryKindAgreesWithTheReference) {
  // Kinds the random programs leave out, each in a small program.
  std::vector<ProgramWriter> table(8);
  {
    ProgramWriter& w = table[0];  // file 2 and 3 variables, read after a write
    const auto s2 = w.setVariable(2, kTypeFloat2, w.constantV({1.5f, 2.5f}), 3);
    const auto s3 = w.setVariable(3, kTypeFloat, w.constantF(4.0f), 1);
    const auto g2 = w.getVariable(2, kTypeFloat2, 3);
    const auto g3 = w.getVariable(3, kTypeFloat, 1);
    w.op(kKindSequence, kTypeFloat2, {s2, s3, w.op(kKindMultiply, kTypeFloat2, {g2, g3})});
  }
  {
    ProgramWriter& w = table[1];  // none10 and reserved kinds are 0; convert13 concatenates
    const auto a = w.op(kKindNone10, kTypeFloat, {});
    const auto b = w.op(60, kTypeFloat2, {a, a});
    w.op(kKindConvert13, kTypeFloat4, {b, w.constantF(3.0f), w.input(kTypeFloat, 2)});
  }
  {
    ProgramWriter& w = table[2];  // integer division and modulo truncate toward zero
    const auto a = w.constant(kTypeInt4, {static_cast<std::uint32_t>(-7), 7, static_cast<std::uint32_t>(-8), 9});
    const auto b = w.constant(kTypeInt4, {2, static_cast<std::uint32_t>(-2), 2, 4});
    w.op(kKindDivide, kTypeInt4, {a, b});
  }
  {
    ProgramWriter& w = table[3];  // a loop at its limit, state in a variable
    const auto init = w.setVariable(1, kTypeFloat, w.constantF(1.0f), 0);
    const auto get = w.getVariable(1, kTypeFloat, 0);
    const auto set = w.setVariable(1, kTypeFloat, w.op(kKindMultiply, kTypeFloat, {get, w.constantF(3.0f)}), 0);
    const auto loop = w.loop(kTypeFloat, init, kNo, set, 4);
    w.op(kKindSequence, kTypeFloat, {loop, w.getVariable(1, kTypeFloat, 0)});
  }
  {
    ProgramWriter& w = table[4];  // a loop that breaks after a pass
    const auto init = w.setVariable(1, kTypeFloat, w.constantF(0.0f), 2);
    const auto get = w.getVariable(1, kTypeFloat, 2);
    const auto set = w.setVariable(1, kTypeFloat, w.op(kKindAdd, kTypeFloat, {get, w.constantF(2.0f)}), 2);
    const auto stop = w.op(kKindGreater, kTypeBool, {set, w.constantF(5.0f)});
    w.loop(kTypeFloat, init, stop, set, 100);
  }
  {
    ProgramWriter& w = table[5];  // lerp, dot, atan2, pow, log2, exp, tan, random of a 4-channel image
    const auto xy = w.input(kTypeFloat2, 3);
    const auto l = w.op(kKindLerp, kTypeFloat2, {xy, w.constantV({4.0f, 8.0f}), w.constantF(0.25f)});
    const auto d = w.op(kKindDot, kTypeFloat, {l, xy});
    const auto t = w.op(kKindAtan2, kTypeFloat, {l});
    const auto p = w.op(kKindPow, kTypeFloat, {w.op(kKindLog2, kTypeFloat, {d}), t});
    const auto e = w.op(kKindTan, kTypeFloat, {w.op(kKindExp, kTypeFloat, {t})});
    const auto s = w.sample(kKindSampleImage, kTypeFloat, xy, 1, 1);
    w.op(kKindAdd, kTypeFloat, {w.op(kKindAdd, kTypeFloat, {p, e}), s});
  }
  {
    ProgramWriter& w = table[6];  // bools: not, and, or, comparisons, select on them
    const auto a = w.input(kTypeFloat, 3);
    const auto lt = w.op(kKindLess, kTypeBool, {a, w.constantF(1.0f)});
    const auto ne = w.op(kKindNotEqual, kTypeBool, {a, w.constantF(0.5f)});
    const auto le = w.op(kKindLessEqual, kTypeBool, {a, w.constantF(0.5f)});
    const auto both = w.op(kKindAnd, kTypeBool, {lt, w.op(kKindNot, kTypeBool, {ne})});
    const auto either = w.op(kKindOr, kTypeBool, {both, le});
    w.op(kKindSelect, kTypeFloat, {either, w.op(kKindNegate, kTypeFloat, {a}), w.op(kKindCeil, kTypeFloat, {a})});
  }
  {
    ProgramWriter& w = table[7];  // toInteger and an empty dot
    const auto f = w.op(kKindToInteger, kTypeInt, {w.constantF(-2.5f)});
    w.op(kKindAdd, kTypeFloat, {f, w.op(kKindDot, kTypeFloat, {f})});
  }
  EvalEnvironment env;
  env.arguments[2] = fbits(6.0f);
  env.arguments[3] = fbits(0.5f);
  env.arguments[4] = fbits(0.75f);
  for (std::size_t k = 0; k < table.size(); ++k) {
    const std::string what = "table row " + std::to_string(k);
    expectAgreement(table[k].decode(), env, 0.0f, what.c_str());
  }
  // Integer division: -7 / 2, 7 / -2 and -8 / 2 give -3, -3 and -4.
  const BytecodeRun run = compileAndRun(table[2]);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.result, (Words{fbits(-3.0f), fbits(-3.0f), fbits(-4.0f), fbits(2.0f)}));
}

TEST(FunctionCompiler, OutputsSplitAtAnAdd) {
  ProgramWriter w;
  w.op(kKindAdd, kTypeFloat, {w.constantF(2.5f), w.input(kTypeFloat, 1)});
  EXPECT_EQ(compileWords(w, true, true), (Words{1, 0x40200000, 38, 0x00010005, 39}));
  BytecodeCompileFixture fx;
  const CompiledBytecode code = fx.compile(w, true);
  BytecodeEnvironment benv = bytecodeEnvironment({}, code.counts, fx.host);
  const BytecodeRun run = runCompiled(code, benv, 0);
  ASSERT_TRUE(run.ok) << run.error;
  ASSERT_EQ(run.parts.size(), 2u);
  EXPECT_EQ(run.parts[0].entries, Words{0x40200000});
}

TEST(FunctionCompiler, FormatLimitsMarkTheCounts) {
  {  // more than 65535 temporaries: every lane of a 4-lane chain is used twice
    ProgramWriter w;
    auto x = w.input(kTypeFloat4, 1);
    for (int i = 0; i < 16400; ++i) x = w.op(kKindAdd, kTypeFloat4, {x, x});
    BytecodeCompileFixture fx;
    EXPECT_TRUE(fx.compile(w).counts.limitExceeded);
  }
  {  // a branch longer than a 16-bit jump
    ProgramWriter w;
    auto x = w.input(kTypeFloat, 1);
    for (int i = 0; i < 17000; ++i) x = w.op(kKindSqrt, kTypeFloat, {w.op(kKindNegate, kTypeFloat, {x})});
    w.op(kKindSelect, kTypeFloat, {w.boolean(true), w.constantF(1.0f), x});
    BytecodeCompileFixture fx;
    EXPECT_TRUE(fx.compile(w).counts.limitExceeded);
  }
  {  // just below: fits
    ProgramWriter w;
    auto x = w.input(kTypeFloat, 1);
    for (int i = 0; i < 16000; ++i) x = w.op(kKindSqrt, kTypeFloat, {w.op(kKindNegate, kTypeFloat, {x})});
    w.op(kKindSelect, kTypeFloat, {w.boolean(true), w.constantF(1.0f), x});
    BytecodeCompileFixture fx;
    const CompiledBytecode code = fx.compile(w);
    EXPECT_FALSE(code.counts.limitExceeded);
    BytecodeEnvironment benv = bytecodeEnvironment({}, code.counts, fx.host);
    EXPECT_TRUE(runCompiled(code, benv, 1).ok);
  }
}

void* compileLongChain(void* out) {
  ProgramWriter w;
  auto x = w.input(kTypeFloat, 1);
  for (int i = 1; i < 65535; ++i) x = w.op(kKindAbs, kTypeFloat, {x});
  BytecodeCompileFixture fx;
  const CompiledBytecode code = fx.compile(w);
  *static_cast<std::size_t*>(out) = code.words.size();
  return nullptr;
}

TEST(FunctionCompiler, LongChainsCompileOnASmallStack) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  std::size_t words = 0;
  ASSERT_EQ(pthread_create(&thread, &attr, compileLongChain, &words), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(words, 65535u + 1);
}

TEST(FunctionCompiler, NestedSelectsAgreeAndDestroyReleases) {
  // 300 nested selects over shared values: marking stays linear and the result stays exact.
  ProgramWriter w;
  auto x = w.input(kTypeFloat, 1);
  const auto c = w.op(kKindLess, kTypeBool, {x, w.constantF(3.0f)});
  for (int i = 0; i < 300; ++i) {
    const auto y = w.op(kKindAdd, kTypeFloat, {x, w.constantF(1.0f)});
    x = w.op(kKindSelect, kTypeFloat, {c, y, w.op(kKindMultiply, kTypeFloat, {x, y})});
  }
  EvalEnvironment env;
  env.arguments[1] = fbits(1.0f);
  expectAgreement(w.decode(), env, 0.0f, "nested selects");
  BytecodeCompileFixture fx;
  SlotCounts counts;
  FunctionCompiler compiler(fx.host, counts);
  destroyComponentRecords(compiler, 0, 10);  // nothing built yet: a no-op
}

}  // namespace
}  // namespace talvex
