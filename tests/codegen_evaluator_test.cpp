/*
 * Runs small programs through a reference evaluator and through the lowered IR, and checks that
 * both give the same lanes. Each test builds a program with ProgramWriter, decodes it, sets up an
 * environment with arguments, inputs, variables or caps, and hands both to runBoth. The reference
 * result is also compared with values worked out by hand, so an error common to both paths still
 * shows. A table holds the single-operation cases; separate tests cover variables, loops, caps and
 * the empty program.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "codegen/ir.h"
#include "support/codegen_agreement.h"
#include "support/codegen_program_writer.h"

namespace talvex {
namespace {

using testing::floatBits;
using testing::kNo;
using testing::ProgramWriter;

// One case: a builder that writes a program and the lanes it must give. The record written last is
// the program's result, so the operation under test has to come at the end.
struct TableRow {
  const char* name;
  std::function<void(ProgramWriter&)> build;
  // Integer results are expected as floats too. The unsigned 0xFFFFFFFF is 4294967295, which a
  // float cannot hold, so that row expects the rounded 4294967296. The number of entries must
  // equal the result's lane count.
  std::vector<float> expected;
};

// Keeps the two's complement bits: -7 becomes 0xFFFFFFF9.
std::uint32_t intWord(std::int32_t v) { return static_cast<std::uint32_t>(v); }

const std::vector<TableRow>& tableRows() {
  static const std::vector<TableRow> rows = {
      {"integer divide truncates", [](ProgramWriter& w) {
         // -7 / 2 is -3.5. Truncation gives -3, where rounding down would give -4.
         std::uint32_t a = w.constant(kTypeInt, {intWord(-7)});
         std::uint32_t b = w.constant(kTypeInt, {2});
         w.op(kKindDivide, kTypeInt, {a, b});
       }, {-3.0f}},
      {"toInteger rounds down", [](ProgramWriter& w) {
         // Unlike the divide above, this rounds down: -2.5 becomes -3, not -2.
         std::uint32_t a = w.constantF(-2.5f);
         w.op(kKindToInteger, kTypeInt, {a});
       }, {-3.0f}},
      {"type 2 converts as unsigned", [](ProgramWriter& w) { w.constant(kTypeUint, {0xFFFFFFFFu}); }, {4294967296.0f}},
      {"dot pairs lanes", [](ProgramWriter& w) {
         // 1*1 + 2*3 + 3*5 + 4*7 = 50.
         std::uint32_t a = w.constantV({1, 2, 3, 4});
         std::uint32_t b = w.constantV({1, 3, 5, 7});
         w.op(kKindDot, kTypeFloat, {a, b});
       }, {50.0f}},
      {"dot of one operand", [](ProgramWriter& w) {
         // A missing second operand gives 0; the vector is not paired with itself, which would
         // give 30.
         std::uint32_t a = w.constantV({1, 2, 3, 4});
         w.op(kKindDot, kTypeFloat, {a});
       }, {0.0f}},
      {"dot with a narrower second operand", [](ProgramWriter& w) {
         // Only lanes present in both of the first two operands count: 1*4 + 2*5 = 14. The 3 has
         // no partner, the operands of 100 add nothing, and the second result lane is 0.
         std::uint32_t a = w.constantV({1, 2, 3});
         std::uint32_t b = w.constantV({4, 5});
         std::uint32_t c = w.constantV({100, 100});
         w.op(kKindDot, kTypeFloat2, {a, b, c, c});
       }, {14.0f, 0.0f}},
      {"sequence gives the last operand", [](ProgramWriter& w) {
         std::uint32_t a = w.constantV({1, 2});
         std::uint32_t b = w.constantV({3, 4});
         w.op(kKindSequence, kTypeFloat2, {a, b});
       }, {3.0f, 4.0f}},
      {"empty sequence", [](ProgramWriter& w) { w.op(kKindSequence, kTypeFloat2, {}); }, {0.0f, 0.0f}},
      {"shuffle reverses", [](ProgramWriter& w) {
         // Each two bits of the mask pick a source lane, lowest bits first: 0x1B is 00 01 10 11 in
         // binary, so lane 0 takes lane 3, lane 1 takes lane 2, and so on.
         std::uint32_t a = w.constantV({1, 2, 3, 4});
         w.shuffle(kTypeFloat4, a, 0x1B);
       }, {4.0f, 3.0f, 2.0f, 1.0f}},
      {"none10 as root", [](ProgramWriter& w) { w.op(kKindNone10, kTypeFloat2, {}); }, {0.0f, 0.0f}},
      {"none25 as root", [](ProgramWriter& w) { w.op(kKindNone25, kTypeFloat, {}); }, {0.0f}},
      {"kind 60 as root", [](ProgramWriter& w) {
         std::uint32_t a = w.constantF(5.0f);
         w.op(60, kTypeFloat, {a, a});
       }, {0.0f}},
      {"none10 as an add operand", [](ProgramWriter& w) {
         // An operand without a value leaves the sum at 5. The kind 60 row below puts such an
         // operand first, so both positions are covered.
         std::uint32_t a = w.constantF(5.0f);
         std::uint32_t n = w.op(kKindNone10, kTypeFloat, {});
         w.op(kKindAdd, kTypeFloat, {a, n});
       }, {5.0f}},
      {"kind 60 as an add operand", [](ProgramWriter& w) {
         std::uint32_t a = w.constantF(5.0f);
         std::uint32_t n = w.op(60, kTypeFloat, {a});
         w.op(kKindAdd, kTypeFloat, {n, a});
       }, {5.0f}},
      {"sqrt of a negative", [](ProgramWriter& w) { w.op(kKindSqrt, kTypeFloat, {w.constantF(-4.0f)}); }, {0.0f}},
      {"modulo of a negative", [](ProgramWriter& w) {
         // The result takes the sign of the divisor: -1 - 3 * floor(-1 / 3) = 2. C's fmod would
         // give -1.
         std::uint32_t a = w.constantF(-1.0f);
         std::uint32_t b = w.constantF(3.0f);
         w.op(kKindModulo, kTypeFloat, {a, b});
       }, {2.0f}},
      {"scalar add operand feeds lane 0", [](ProgramWriter& w) {
         // The scalar is not spread for an add: only lane 0 becomes 1 + 10, and the others stay as
         // they were. The multiply below does spread it, so the two need different lowering.
         std::uint32_t a = w.constantV({1, 2, 3, 4});
         std::uint32_t b = w.constantF(10.0f);
         w.op(kKindAdd, kTypeFloat4, {a, b});
       }, {11.0f, 2.0f, 3.0f, 4.0f}},
      {"scalar multiply operand is broadcast", [](ProgramWriter& w) {
         std::uint32_t a = w.constantV({1, 2, 3, 4});
         std::uint32_t b = w.constantF(10.0f);
         w.op(kKindMultiply, kTypeFloat4, {a, b});
       }, {10.0f, 20.0f, 30.0f, 40.0f}},
      {"convert concatenates lanes", [](ProgramWriter& w) {
         // The operands have five lanes in all and the result four, so the final 5 is dropped.
         std::uint32_t a = w.constantV({1, 2});
         std::uint32_t b = w.constantF(3.0f);
         std::uint32_t c = w.constantV({4, 5});
         w.op(kKindConvert14, kTypeFloat4, {a, b, c});
       }, {1.0f, 2.0f, 3.0f, 4.0f}},
      {"select by lane", [](ProgramWriter& w) {
         std::uint32_t c = w.boolean(false);
         std::uint32_t a = w.constantF(1.0f);
         std::uint32_t b = w.constantF(2.0f);
         w.op(kKindSelect, kTypeFloat, {c, a, b});
       }, {2.0f}},
      {"lerp takes t from lane 0", [](ProgramWriter& w) {
         // Both lanes use t = 0.5: 0 + 4 * 0.5 = 2 and 10 + 10 * 0.5 = 15. With its own t of 0,
         // lane 1 would stay at 10.
         std::uint32_t a = w.constantV({0, 10});
         std::uint32_t b = w.constantV({4, 20});
         std::uint32_t t = w.constantV({0.5f, 0.0f});
         w.op(kKindLerp, kTypeFloat2, {a, b, t});
       }, {2.0f, 15.0f}},
      {"sample at a coordinate", [](ProgramWriter& w) {
         std::uint32_t c = w.constantV({0.25f, 0.5f});
         w.sample(kKindSampleImageAt, kTypeFloat4, c, 1, 0);
       }, {0.25f, 0.5f, 2.125f, 0.5f}},
  };
  return rows;
}

TEST(ReferenceEvaluator, TableValuesAgreeWithTheLowering) {
  // Shared by all rows, so a result must not depend on what an earlier program left in the module.
  IrModule module;
  for (const TableRow& row : tableRows()) {
    SCOPED_TRACE(row.name);
    ProgramWriter w;
    row.build(w);
    Program p = w.decode();
    ASSERT_GT(p.instructions.size(), 0u);
    // Several records that decode to a single instruction mean the program was replaced, and its
    // values would say nothing about the row. Rows with only one record are exempt, as one
    // instruction is right for them.
    ASSERT_FALSE(p.instructions.size() == 1 && w.size() > 1) << "fell back";
    testing::EvalEnvironment env;
    testing::BothResults r = testing::runBoth(module, p, env);
    // Keeps the loop below within the result's lanes. A failed ASSERT leaves the whole test, so
    // later rows do not run.
    ASSERT_EQ(r.reference.lanes.size(), row.expected.size());
    for (std::size_t j = 0; j < row.expected.size(); ++j) {
      // Comparing bits tells 0.0 from -0.0, so a row that expects 0 needs the positive zero.
      EXPECT_EQ(r.reference.lanes[j], floatBits(row.expected[j])) << "lane " << j;
    }
    EXPECT_EQ(testing::compareLanes(r, 0.0f), "");
  }
}

TEST(ReferenceEvaluator, ReadsArgumentsInputsAndVariables) {
  ProgramWriter w;
  std::uint32_t a = w.input(kTypeFloat2, 3);          // argument words 3 and 4
  std::uint32_t k = w.inputByUid(kTypeFloat, 77);
  std::uint32_t g = w.getVariable(2, kTypeFloat, 5);
  // k is a scalar and reaches lane 0 only: {1, 2} + 10 gives {11, 2}. The multiply then spreads g
  // = 3 over both lanes, giving {33, 6}.
  std::uint32_t s = w.op(kKindAdd, kTypeFloat2, {a, k});
  std::uint32_t t = w.op(kKindMultiply, kTypeFloat2, {s, g});
  // Storing a variable also yields the stored value, which is why this can be the program's
  // result.
  w.setVariable(1, kTypeFloat2, t, 9);
  Program p = w.decode();
  testing::EvalEnvironment env;
  env.arguments[3] = floatBits(1.0f);
  env.arguments[4] = floatBits(2.0f);
  env.inputs[77] = {floatBits(10.0f), 0, 0, 0};
  testing::writeSlot(env, 2, 5, floatBits(3.0f));
  IrModule module;
  testing::BothResults r = testing::runBoth(module, p, env);
  ASSERT_EQ(r.reference.lanes.size(), 2u);
  EXPECT_EQ(r.reference.lanes[0], floatBits(33.0f));
  EXPECT_EQ(r.reference.lanes[1], floatBits(6.0f));
  EXPECT_EQ(testing::compareLanes(r, 0.0f), "");
  // The lanes show only the value being stored; this covers the state of the variables afterwards.
  EXPECT_TRUE(r.variablesAgree);
}

TEST(ReferenceEvaluator, SeventyChainedCountedLoopsAgree) {
  Program p = testing::chainedLoops(70).decode();
  ASSERT_EQ(p.loops.size(), 70u);
  testing::EvalEnvironment env;
  IrModule module;
  testing::BothResults r = testing::runBoth(module, p, env);
  ASSERT_EQ(r.reference.lanes.size(), 1u);
  EXPECT_EQ(r.reference.lanes[0], floatBits(71.0f));
  // A run cut short by the step cap would not have finished all 70 loops.
  EXPECT_FALSE(r.irCapped);
  EXPECT_EQ(testing::compareLanes(r, 0.0f), "");
}

TEST(ReferenceEvaluator, LoopBreaksAndPassCap) {
  // v = 0; loop { v = v + 1 } until v >= 5, without limit.
  auto build = [](float bound, std::uint32_t limit) {
    ProgramWriter w;
    std::uint32_t zero = w.constantF(0.0f);
    std::uint32_t init = w.setVariable(1, kTypeFloat, zero, 0);
    std::uint32_t get = w.getVariable(1, kTypeFloat, 0);
    std::uint32_t one = w.constantF(1.0f);
    std::uint32_t set = w.setVariable(1, kTypeFloat, w.op(kKindAdd, kTypeFloat, {get, one}), 0);
    // The condition reads set, so the add runs before the test in each pass. The same set is also
    // the loop's body value.
    std::uint32_t b = w.op(kKindGreaterEqual, kTypeBool, {set, w.constantF(bound)});
    w.loop(kTypeFloat, init, b, set, limit);
    return w.decode();
  };
  IrModule module;
  {
    testing::EvalEnvironment env;
    testing::BothResults r = testing::runBoth(module, build(5.0f, 0), env);
    // The fifth pass sets v to 5 in the condition's cone and leaves at its test: the loop's value is
    // the result of the fourth pass, the last that went on past the test.
    EXPECT_EQ(r.reference.lanes[0], floatBits(4.0f));

    EXPECT_FALSE(r.reference.capped);
    EXPECT_EQ(testing::compareLanes(r, 0.0f), "");
  }
  {  // the limit stops it first
    testing::EvalEnvironment env;
    // Three passes bring v to 3, below the bound of 5, so the limit ends the loop and not the
    // condition.
    testing::BothResults r = testing::runBoth(module, build(5.0f, 3), env);
    EXPECT_EQ(r.reference.lanes[0], floatBits(3.0f));
    EXPECT_EQ(testing::compareLanes(r, 0.0f), "");
  }
  {  // never breaks: the reference stops at its pass cap
    testing::EvalEnvironment env;
    env.passCap = 10;
    env.stepCap = 10000;
    // The bound is out of reach: adding 1 to a float gets stuck at 16777216, well below 1.0e9. Ten
    // passes of the reference leave v at 10.
    testing::BothResults r = testing::runBoth(module, build(1.0e9f, 0), env);
    EXPECT_TRUE(r.reference.capped);
    EXPECT_EQ(r.reference.lanes[0], floatBits(10.0f));
  }
  {  // the IR evaluator stops at its step cap
    testing::EvalEnvironment env;
    env.passCap = 10;
    env.stepCap = 1000;
    testing::BothResults r = testing::runBoth(module, build(1.0e9f, 0), env);
    // Only the flag is checked, because the two evaluators are cut off by different caps and need
    // not stop at the same value.
    EXPECT_TRUE(r.irCapped);
  }
}

TEST(ReferenceEvaluator, EmptyProgramIsZero) {
  Program p = initProgram(nullptr);
  testing::EvalEnvironment env;
  IrModule module;
  testing::BothResults r = testing::runBoth(module, p, env);
  // Even without a program there is one lane to read, and both evaluators give it as zero.
  ASSERT_EQ(r.reference.lanes.size(), 1u);
  EXPECT_EQ(r.reference.lanes[0], 0u);
  EXPECT_EQ(r.ir[0], 0u);
}

}  // namespace
}  // namespace talvex
