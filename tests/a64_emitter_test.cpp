/*
 * Checks the AArch64 code written for single IR records and for a small module with register
 * moves. Value cases become short programs that load up to three operands, apply one record and
 * store the result; the harness runs them and the output lanes are compared bit for bit. Their
 * code also collects in one shared buffer, which a test decodes with llvm-mc after its last case
 * and then empties. Where the choice of instruction matters, the decoded text itself is compared.
 * Without llvm-mc the value checks still run and the text checks drop out.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <string>
#include <vector>

#include "support/a64_disassembler.h"
#include "support/a64_ir_records.h"
#include "support/llvm_mc.h"
#include "support/x86_code_block.h"

namespace talvex {
namespace {

using testing::A64Function;
using testing::A64Harness;
using testing::A64Records;
using Lanes = std::array<std::uint32_t, 4>;

// Lanes hold bit patterns, so results compare exactly: f(-0.0f) is 0x80000000 and differs from
// f(0.0f), which the ceil, round and trunc rows depend on.
constexpr std::uint32_t f(float v) { return std::bit_cast<std::uint32_t>(v); }
// The cast lets negative numbers stand in a braced list of unsigned lanes, where a plain -3 would
// be a narrowing error; i(-3) is 0xFFFFFFFD.
constexpr std::uint32_t i(std::int32_t v) { return static_cast<std::uint32_t>(v); }
// A lane with every bit set, the "true" of a comparison record.
constexpr std::uint32_t T = 0xFFFFFFFFu;

// Against kF2, lanes 0, 1 and 3 are smaller and lane 2 is equal. Lane 2 thus separates flt from
// fle and fgt from fge, and fgt gives zero everywhere.
constexpr Lanes kF1 = {f(1.5f), f(-2.0f), f(3.0f), f(0.25f)};
constexpr Lanes kF2 = {f(2.0f), f(0.5f), f(3.0f), f(4.0f)};
constexpr Lanes kR = {f(-1.5f), f(1.2f), f(2.5f), f(-0.5f)};
// Squares of exactly representable numbers, so sqrt has exact results to compare: 2, 1.5, 0 and 4.
constexpr Lanes kS = {f(4.0f), f(2.25f), f(0.0f), f(16.0f)};
// 0x7FFFFFFF tests the edges: adding kI2's 1 wraps to 0x80000000, and converting it to float
// rounds up to 2147483648.
constexpr Lanes kI1 = {5, i(-3), 0x7FFFFFFF, 12};
constexpr Lanes kI2 = {3, i(-3), 1, i(-12)};
// Lanes 0 and 1 have the top bit set and lane 2 has it clear, which tells the right shifts apart:
// 0xF0F0F0F0 by 8 is 0x00F0F0F0 logical but 0xFFF0F0F0 arithmetic.
constexpr Lanes kU = {0xF0F0F0F0, 0xFFFF0000, 0x12345678, 0};
constexpr Lanes kV = {0xFF00FF00, 0x0F0F0F0F, 0xFFFFFFFF, 0xFFFFFFFF};
// The numbers 1 to 8 across kA and kB are all different, so a permuted result shows which lane
// each value came from.
constexpr Lanes kA = {1, 2, 3, 4};
constexpr Lanes kB = {5, 6, 7, 8};
constexpr Lanes kMask = {T, 0, T, 0};
// The count is lane 0 alone. A shift that used each lane's own count would clear lanes 1 to 3,
// since 99 is past the lane width.
constexpr Lanes kCount4 = {4, 99, 99, 99};

// Every record of the writer's register programs: operands from slot file 0 words 0-3, 4-7 and 8-11,
// the result stored to output words 0-3, operands 0 and 1 to words 4-7 and 8-11 afterwards.
struct ValueCase {
  const char* name;
  std::uint32_t op;
  std::uint32_t immediate;
  Lanes x, y, z;
  Lanes expected;
  // Four different registers by default, so no operand is overwritten; rows that set them test a
  // destination shared with an operand. V8 and V12 are among those whose low halves the callee
  // must preserve.
  std::uint32_t d = 12, n = 8, m = 17, a = 30;
  // For records that keep part of their destination: copyLane0 replaces lane 0 and leaves 6, 7, 8
  // of y in place.
  bool destinationStartsAsY = false;
};

// Load offsets count bytes and store offsets count words, so 16 in a load and 4 in a store both
// mean the second group of four lanes.
A64Records valueProgram(const ValueCase& c) {
  A64Records r;
  // When m and a are one register the load of z comes last and wins, so such a row must give y and
  // z the same lanes, as "select of one value" does.
  r.load(kAccessSlotFile0, 0, c.n).load(kAccessSlotFile0, 16, c.m).load(kAccessSlotFile0, 32, c.a);
  if (c.destinationStartsAsY) r.load(kAccessSlotFile0, 16, c.d);
  r.op(c.op, c.d, c.n, c.m, c.a, c.immediate);
  r.store(kAccessOutput, 0, c.d).store(kAccessOutput, 4, c.n).store(kAccessOutput, 8, c.m);
  return r;
}

// Every word written by the value tests, decoded at the end.
std::vector<std::uint8_t>& writtenCode() {
  // Shared by all calls of runValueCase until expectWrittenCodeDecodes clears it, so llvm-mc is
  // needed once per test and not once per case.
  static std::vector<std::uint8_t> code;
  return code;
}

void expectWrittenCodeDecodes() {
  if (!testing::haveLlvmMc()) return;
  const std::vector<std::string> text = testing::decodeA64(writtenCode(), 0, writtenCode().size());
  // Each instruction is four bytes and must give one line of text, so a dropped word shows up as a
  // count mismatch.
  EXPECT_EQ(text.size(), writtenCode().size() / 4);
  for (const std::string& line : text) EXPECT_NE(line[0], '<') << line;
  writtenCode().clear();
}

// An ASSERT that fails here leaves this function only; the calling test goes on with its next
// case.
void runValueCase(const ValueCase& c) {
  SCOPED_TRACE(c.name);
  // 32 registers cover the highest one used, V30, and make the frame save D8 to D15 without any
  // spill slot. With fewer, writing V8 or V12 could break the caller's registers and fail the run.
  A64Function fn = writeA64Records(valueProgram(c), GeneratorSummary{32, kFeatureSlots, 0});
  ASSERT_EQ(fn.status, A64WriteStatus::Written);
  // Added before the run, so the code is still decoded at the end if running it fails.
  writtenCode().insert(writtenCode().end(), fn.code.begin(), fn.code.end());
  A64Harness h;
  h.setSlotLanes(0, c.x.data());
  h.setSlotLanes(4, c.y.data());
  h.setSlotLanes(8, c.z.data());
  testing::A64RunResult run = h.run(fn);
  ASSERT_TRUE(run.ok()) << run.describe();
  Lanes got{h.output(0), h.output(1), h.output(2), h.output(3)};
  EXPECT_EQ(got, c.expected);
  // Operands the record does not write keep their lanes.
  if (c.d != c.n) {
    // Skipped when the destination is operand 0 itself, since the record then replaces those
    // lanes.
    EXPECT_EQ((Lanes{h.output(4), h.output(5), h.output(6), h.output(7)}), c.x);
  }
  if (c.d != c.m) {
    EXPECT_EQ((Lanes{h.output(8), h.output(9), h.output(10), h.output(11)}), c.y);
  }
}

TEST(A64Emitter, RecordsComputeTheirValues) {
  // Some rows fix operand order and edges. andNot inverts operand 0: ~0xF0F0F0F0 & 0xFF00FF00 is
  // 0x0F000F00. select takes y where the mask is set and z elsewhere. Immediate shifts of 32 or
  // more give zero, or copies of the sign bit for the arithmetic one. Rows named "into" reuse an
  // operand's register as the destination, where a sequence of several instructions could destroy
  // an input before reading it.
  const ValueCase cases[] = {
      {"zero", kIrZero, 0, kF1, kF2, kS, {0, 0, 0, 0}},
      {"allOnes", kIrAllOnes, 0, kF1, kF2, kS, {T, T, T, T}},
      {"copy", kIrCopy, 0, kF1, kF2, kS, kF1},
      {"copyLane0", kIrCopyLane0, 0, kA, kB, kS, {1, 6, 7, 8}, 12, 8, 17, 30, true},
      {"interleaveLow64", kIrInterleaveLow64, 0, kA, kB, kS, {1, 2, 5, 6}},
      {"interleaveHigh64", kIrInterleaveHigh64, 0, kA, kB, kS, {3, 4, 7, 8}},
      {"interleaveLow32", kIrInterleaveLow32, 0, kA, kB, kS, {1, 5, 2, 6}},
      {"interleaveHigh32", kIrInterleaveHigh32, 0, kA, kB, kS, {3, 7, 4, 8}},
      {"interleaveLow16", kIrInterleaveLow16, 0, kA, kB, kS, {0x00050001, 0, 0x00060002, 0}},
      {"interleaveHigh16", kIrInterleaveHigh16, 0, kA, kB, kS, {0x00070003, 0, 0x00080004, 0}},
      {"interleaveLow8", kIrInterleaveLow8, 0, kA, kB, kS, {0x0501, 0, 0x0602, 0}},
      {"interleaveHigh8", kIrInterleaveHigh8, 0, kA, kB, kS, {0x0703, 0, 0x0804, 0}},
      {"deinterleaveEven", kIrDeinterleaveEven, 0, kA, kB, kS, {1, 3, 5, 7}},
      {"deinterleaveOdd", kIrDeinterleaveOdd, 0, kA, kB, kS, {2, 4, 6, 8}},
      {"shiftLeft 4", kIrShiftLeft, 4, kU, kV, kS, {0x0F0F0F00, 0xFFF00000, 0x23456780, 0}},
      {"shiftLeft 0", kIrShiftLeft, 0, kU, kV, kS, kU},
      {"shiftLeft 32", kIrShiftLeft, 32, kU, kV, kS, {0, 0, 0, 0}},
      {"shiftRightLogical 8", kIrShiftRightLogical, 8, kU, kV, kS, {0x00F0F0F0, 0x00FFFF00, 0x00123456, 0}},
      {"shiftRightLogical 33", kIrShiftRightLogical, 33, kU, kV, kS, {0, 0, 0, 0}},
      {"shiftRightArithmetic 8", kIrShiftRightArithmetic, 8, kU, kV, kS, {0xFFF0F0F0, 0xFFFFFF00, 0x00123456, 0}},
      {"shiftRightArithmetic 0", kIrShiftRightArithmetic, 0, kU, kV, kS, kU},
      {"shiftRightArithmetic 40", kIrShiftRightArithmetic, 40, kU, kV, kS, {T, T, 0, 0}},
      {"shiftLeftByLane0", kIrShiftLeftByLane0, 0, kU, kCount4, kS, {0x0F0F0F00, 0xFFF00000, 0x23456780, 0}},
      {"shiftLeftByLane0 into its operand 0", kIrShiftLeftByLane0, 0, kU, kCount4, kS,
       {0x0F0F0F00, 0xFFF00000, 0x23456780, 0}, 8, 8, 17, 30},
      {"shiftLeftByLane0 into its operand 1", kIrShiftLeftByLane0, 0, kU, kCount4, kS,
       {0x0F0F0F00, 0xFFF00000, 0x23456780, 0}, 17, 8, 17, 30},
      {"and", kIrAnd, 0, kU, kV, kS, {0xF000F000, 0x0F0F0000, 0x12345678, 0}},
      {"andNot", kIrAndNot, 0, kU, kV, kS, {0x0F000F00, 0x00000F0F, 0xEDCBA987, T}},
      {"or", kIrOr, 0, kU, kV, kS, {0xFFF0FFF0, 0xFFFF0F0F, T, T}},
      {"xor", kIrXor, 0, kU, kV, kS, {0x0FF00FF0, 0xF0F00F0F, 0xEDCBA987, T}},
      {"not", kIrNot, 0, kU, kV, kS, {0x0F0F0F0F, 0x0000FFFF, 0xEDCBA987, T}},
      {"select", kIrSelect, 0, kMask, kA, kB, {1, 6, 3, 8}},
      {"select into its mask", kIrSelect, 0, kMask, kA, kB, {1, 6, 3, 8}, 8, 8, 17, 30},
      {"select into its set value", kIrSelect, 0, kMask, kA, kB, {1, 6, 3, 8}, 17, 8, 17, 30},
      {"select into its clear value", kIrSelect, 0, kMask, kA, kB, {1, 6, 3, 8}, 30, 8, 17, 30},
      {"select of one value", kIrSelect, 0, kMask, kA, kA, kA, 12, 8, 17, 17},
      {"intToFloat", kIrIntToFloat, 0, kI1, kI2, kS, {f(5.0f), f(-3.0f), f(2147483648.0f), f(12.0f)}},
      {"floatToInt", kIrFloatToInt, 0, kR, kI2, kS, {i(-1), 1, 2, 0}},
      {"fadd", kIrFadd, 0, kF1, kF2, kS, {f(3.5f), f(-1.5f), f(6.0f), f(4.25f)}},
      {"fsub", kIrFsub, 0, kF1, kF2, kS, {f(-0.5f), f(-2.5f), f(0.0f), f(-3.75f)}},
      {"fmul", kIrFmul, 0, kF1, kF2, kS, {f(3.0f), f(-1.0f), f(9.0f), f(1.0f)}},
      {"fdiv", kIrFdiv, 0, kF1, kF2, kS, {f(0.75f), f(-4.0f), f(1.0f), f(0.0625f)}},
      {"abs", kIrAbs, 0, kF1, kF2, kS, {f(1.5f), f(2.0f), f(3.0f), f(0.25f)}},
      {"negate", kIrNegate, 0, kF1, kF2, kS, {f(-1.5f), f(2.0f), f(-3.0f), f(-0.25f)}},
      {"iadd", kIrIadd, 0, kI1, kI2, kS, {8, i(-6), 0x80000000, 0}},
      {"isub", kIrIsub, 0, kI1, kI2, kS, {2, 0, 0x7FFFFFFE, 24}},
      {"imul", kIrImul, 0, kI1, kI2, kS, {15, 9, 0x7FFFFFFF, i(-144)}},
      {"feq", kIrFeq, 0, kF1, kF2, kS, {0, 0, T, 0}},
      {"fne", kIrFne, 0, kF1, kF2, kS, {T, T, 0, T}},
      {"flt", kIrFlt, 0, kF1, kF2, kS, {T, T, 0, T}},
      {"fle", kIrFle, 0, kF1, kF2, kS, {T, T, T, T}},
      {"fge", kIrFge, 0, kF1, kF2, kS, {0, 0, T, 0}},
      {"fgt", kIrFgt, 0, kF1, kF2, kS, {0, 0, 0, 0}},
      {"ieq", kIrIeq, 0, kI1, kI2, kS, {0, T, 0, 0}},
      {"ceil", kIrCeil, 0, kR, kF2, kS, {f(-1.0f), f(2.0f), f(3.0f), f(-0.0f)}},
      {"floor", kIrFloor, 0, kR, kF2, kS, {f(-2.0f), f(1.0f), f(2.0f), f(-1.0f)}},
      {"round", kIrRound, 0, kR, kF2, kS, {f(-2.0f), f(1.0f), f(2.0f), f(-0.0f)}},
      {"trunc", kIrTrunc, 0, kR, kF2, kS, {f(-1.0f), f(1.0f), f(2.0f), f(-0.0f)}},
      {"min", kIrMin, 0, kF1, kF2, kS, {f(1.5f), f(-2.0f), f(3.0f), f(0.25f)}},
      {"max", kIrMax, 0, kF1, kF2, kS, {f(2.0f), f(0.5f), f(3.0f), f(4.0f)}},
      {"imin", kIrImin, 0, kI1, kI2, kS, {3, i(-3), 1, i(-12)}},
      {"imax", kIrImax, 0, kI1, kI2, kS, {5, i(-3), 0x7FFFFFFF, 12}},
      {"sqrt", kIrSqrt, 0, kS, kF2, kF1, {f(2.0f), f(1.5f), f(0.0f), f(4.0f)}},
  };
  for (const ValueCase& c : cases) runValueCase(c);
  expectWrittenCodeDecodes();
}

// Each control is checked with separate registers, then in place where its sequence allows that.
// For example 0x39 holds the two-bit fields 1, 2, 3, 0 from the bottom up and gives {2, 3, 4, 1}.
TEST(A64Emitter, SwizzlesPlaceTheirLanes) {
  struct Case {
    std::uint32_t k;
    Lanes expected;
  };
  // Lane j takes lane (k >> 2j) & 3 of {1, 2, 3, 4}.
  const Case cases[] = {
      {0x00, {1, 1, 1, 1}}, {0x01, {2, 1, 1, 1}}, {0x02, {3, 1, 1, 1}}, {0x03, {4, 1, 1, 1}},
      {0x28, {1, 3, 3, 1}}, {0x39, {2, 3, 4, 1}}, {0x40, {1, 1, 1, 2}}, {0x50, {1, 1, 2, 2}},
      {0x55, {2, 2, 2, 2}}, {0xC6, {3, 2, 1, 4}}, {0xF5, {2, 2, 4, 4}}, {0xFA, {3, 3, 4, 4}},
      {0xE4, {1, 2, 3, 4}}, {0x1B, {4, 3, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.k);
    runValueCase(ValueCase{"swizzle", kIrSwizzle, c.k, kA, kB, kS, c.expected});
    // Sequences that only read the source before writing may overwrite it.
    if (c.k != 0x01 && c.k != 0x02 && c.k != 0x03 && c.k != 0x40 && c.k != 0x1B) {
      // Source and destination are both V8 here, so the check that operand 0 survives does not
      // apply.
      runValueCase(ValueCase{"swizzle in place", kIrSwizzle, c.k, kA, kB, kS, c.expected, 8, 8, 17, 30});
    }
  }
  expectWrittenCodeDecodes();
  // A sequence that reads its source after the first write cannot work in place: the function fails.
  A64Records r;
  // Control 0x01 is one of those left out of the in-place runs above. The writer must refuse it
  // with a status instead of producing code with wrong lanes.
  r.load(kAccessSlotFile0, 0, 8).op(kIrSwizzle, 8, 8, kNone, kNone, 0x01).store(kAccessOutput, 0, 8);
  EXPECT_EQ(writeA64Records(r, GeneratorSummary{9, kFeatureSlots, 0}).status, A64WriteStatus::Damaged);
}

// llvm-mc's reading of the words of each record form, where the instruction choice is the point.
TEST(A64Emitter, RecordFormsDecodeAsTheirInstructions) {
  if (!testing::haveLlvmMc()) GTEST_SKIP() << "no llvm-mc";
  struct Case {
    A64Records records;
    std::vector<std::string> text;
  };
  // A program of one record without loads or stores: its registers hold no set values, so it is
  // decoded and never run.
  auto one = [](std::uint32_t op, std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t a,
                std::uint32_t imm = 0) { return A64Records{}.op(op, d, n, m, a, imm); };
  // NEON has no float "less than" between registers, so flt and fle swap operands into fcmgt and
  // fcmge, and fne is an inverted fcmeq. bsl reads its mask from the destination, hence the mov
  // unless the mask is already there. Swizzle 0x28 on {1, 2, 3, 4}: trn1 gives {1, 1, 3, 3}, then
  // ext by 4 bytes gives {1, 3, 3, 1}. The two right shifts by lane 0 are expected to write no
  // words at all, yet the function still counts as written.
  const Case cases[] = {
      {one(kIrCopyLane0, 9, 10, kNone, kNone), {"mov v9.s[0], v10.s[0]"}},
      {one(kIrAndNot, 9, 10, 11, kNone), {"bic v9.16b, v11.16b, v10.16b"}},
      {one(kIrFlt, 9, 10, 11, kNone), {"fcmgt v9.4s, v11.4s, v10.4s"}},
      {one(kIrFle, 9, 10, 11, kNone), {"fcmge v9.4s, v11.4s, v10.4s"}},
      {one(kIrUmulWide, 9, 10, 11, kNone), {"umull v9.2d, v10.2s, v11.2s"}},
      {one(kIrReciprocalEstimate, 9, 10, kNone, kNone), {"frecpe v9.4s, v10.4s"}},
      {one(kIrRsqrt, 9, 10, kNone, kNone), {"frsqrte v9.4s, v10.4s"}},
      {one(kIrFne, 9, 10, 11, kNone), {"fcmeq v9.4s, v10.4s, v11.4s", "mvn v9.16b, v9.16b"}},
      {one(kIrShiftLeftByLane0, 9, 10, 11, kNone), {"dup v9.4s, v11.s[0]", "ushl v9.4s, v10.4s, v9.4s"}},
      {one(kIrSelect, 9, 10, 11, 12), {"mov v9.16b, v10.16b", "bsl v9.16b, v11.16b, v12.16b"}},
      {one(kIrSelect, 10, 10, 11, 12), {"bsl v10.16b, v11.16b, v12.16b"}},
      {one(kIrSelect, 9, 10, 11, 11), {"mov v9.16b, v11.16b"}},
      {one(kIrShiftRightArithmeticByLane0, 9, 10, 11, kNone), {}},
      {one(kIrShiftRightLogicalByLane0, 9, 10, 11, kNone), {}},
      {one(kIrSwizzle, 9, 10, kNone, kNone, 0x28), {"trn1 v9.4s, v10.4s, v10.4s", "ext v9.16b, v9.16b, v9.16b, #4"}},
      {one(kIrSwizzle, 9, 10, kNone, kNone, 0x40), {"dup v9.4s, v10.s[0]", "mov v9.s[3], v10.s[1]"}},
      {one(kIrSwizzle, 9, 10, kNone, kNone, 0xC6), {"rev64 v9.4s, v10.4s", "ext v9.16b, v9.16b, v9.16b, #12"}},
      {one(kIrSwizzle, 9, 10, kNone, kNone, 0xF5), {"uzp2 v9.4s, v10.4s, v10.4s", "zip1 v9.4s, v9.4s, v9.4s"}},
  };
  // The decoder's register check itself: x3 and w14 are outside the writer's set, x13 and sp inside.
  const std::vector<std::uint8_t> foreign = {0x03, 0x00, 0x40, 0xF9, 0x0E, 0x3C, 0x04, 0x0E, 0xFF, 0x03, 0x00, 0x91,
                                             0xAD, 0x01, 0x40, 0xF9};
  const testing::Disassembly d = testing::disassembleA64(foreign);
  ASSERT_TRUE(d.ok) << d.error;
  // Exactly two of the four instructions must be reported, so a check that flags everything or
  // nothing fails here.
  EXPECT_EQ(testing::foreignA64Registers(d),
            (std::vector<std::string>{"ldr x3, [x0]", "mov w14, v0.s[0]"}));
  for (const Case& c : cases) {
    A64Function fn = writeA64Records(c.records, GeneratorSummary{8, 0, 0});
    ASSERT_EQ(fn.status, A64WriteStatus::Written);
    // Only the words between bodyBegin and bodyEnd are compared, which keeps the closing ret out
    // of each expected text.
    EXPECT_EQ(testing::decodeA64(fn.code, fn.bodyBegin, fn.bodyEnd), c.text);
  }
}

}  // namespace
}  // namespace talvex

namespace talvex {
namespace {

// The records of a module with their moves, as finishCode hands them over: a spill store and a reload, a
// register copy, a fresh copy of a load, and a dead record skipped. The frame follows the records, not
// the summary's flags.
TEST(A64Emitter, ModulesReplayTheirMoves) {
  IrModule module;
  resetFunctionState(module);
  // emit returns the record's index in module.instructions, used below to assign registers and to
  // place moves.
  const std::uint32_t x = emit(module, kIrLoad, 4, kNone, kNone, kNone, 0, kAccessSlotFile0);
  const std::uint32_t y = emit(module, kIrLoad, 4, kNone, kNone, kNone, 16, kAccessSlotFile0);
  const std::uint32_t dead = emit(module, kIrLoad, 4, kNone, kNone, kNone, 32, kAccessSlotFile0 | kIrFlagDead);
  const std::uint32_t sum = emit(module, kIrFadd, 4, x, y, kNone, 0, 0);
  const std::uint32_t out1 = emit(module, kIrStore, 4, sum, kNone, kNone, 0, kAccessOutput);
  const std::uint32_t out2 = emit(module, kIrStore, 4, y, kNone, kNone, 4, kAccessOutput);
  auto& r = module.instructions;
  r[x].destination = 1;
  r[y].destination = 2;
  r[dead].destination = 7;
  r[sum].destination = 4;
  // The sum reads x from V3 although its load wrote V1, so the result is right only if the moves
  // through the spill slot are replayed.
  r[sum].operandRegisters[0] = 3;
  r[sum].operandRegisters[1] = 2;
  r[out1].operandRegisters[0] = 5;
  r[out2].operandRegisters[0] = 6;
  // A move names the record it comes before, the value, and its source and target; locations from
  // 32 up are spill slots. This one hangs on the dead record, whose load is skipped while the move
  // must still be written.
  module.moves.push_back(MoveRecord{dead, x, 1, 32});   // x to spill slot 0
  module.moves.push_back(MoveRecord{sum, x, 32, 3});    // and back into V3
  module.moves.push_back(MoveRecord{out1, sum, 4, 5});  // copy V4 to V5
  // A source of kNone means the value is made again from its own record, here a second load from
  // byte 16, and not copied from V2.
  module.moves.push_back(MoveRecord{out2, y, kNone, 6});  // y loaded again into V6
  testing::X86CodeBlock block;
  ASSERT_EQ(writeA64Function(block.view, module, GeneratorSummary{33, 0, 0}, 1), A64WriteStatus::Written);
  A64Function fn;
  fn.code = block.bytes();
  A64Harness h;
  // The nines belong to the dead load and must not reach any output; the sums of the other two are
  // 1.5, 2.25, 2 and 12.
  const float xs[4] = {1.0f, 2.0f, 3.0f, 4.0f}, ys[4] = {0.5f, 0.25f, -1.0f, 8.0f}, zs[4] = {9, 9, 9, 9};
  h.setFloats(0, xs);
  h.setFloats(4, ys);
  h.setFloats(8, zs);
  testing::A64RunResult run = h.run(fn);
  ASSERT_TRUE(run.ok()) << run.describe();
  EXPECT_EQ((Lanes{h.output(0), h.output(1), h.output(2), h.output(3)}), (Lanes{f(1.5f), f(2.25f), f(2.0f), f(12.0f)}));
  EXPECT_EQ((Lanes{h.output(4), h.output(5), h.output(6), h.output(7)}), (Lanes{f(0.5f), f(0.25f), f(-1.0f), f(8.0f)}));
  if (testing::haveLlvmMc()) {
    const std::vector<std::string> text = testing::decodeA64(fn.code, 0, fn.code.size());
    // 33 locations: one spill slot at SP + 0, then D8 to D15.
    std::vector<std::string> want = {"sub sp, sp, #80"};
    // The frame is 16 bytes of spill slot plus eight saves of 8 bytes, 80 in all, with D8 at 16
    // and D15 at 72. All eight are saved although the records write just V1 to V6, because the
    // location count of 33 decides it.
    for (int k = 0; k < 8; ++k) want.push_back("str d" + std::to_string(8 + k) + ", [sp, #" + std::to_string(16 + 8 * k) + "]");
    // The slot data pointer is loaded into x10 although the summary's flags are 0, since the
    // records read slots. No load from byte 32 appears, and the spill store stands where the dead
    // record was.
    want.insert(want.end(), {"ldr x10, [x1, #8]", "ldr q1, [x10]", "ldr q2, [x10, #16]", "str q1, [sp]", "ldr q3, [sp]",
                             "fadd v4.4s, v3.4s, v2.4s", "mov v5.16b, v4.16b", "str q5, [x1, #32]",
                             "ldr q6, [x10, #16]", "str q6, [x1, #48]"});
    for (int k = 0; k < 8; ++k) want.push_back("ldr d" + std::to_string(8 + k) + ", [sp, #" + std::to_string(16 + 8 * k) + "]");
    want.insert(want.end(), {"add sp, sp, #80", "ret"});
    EXPECT_EQ(text, want);
  }
}

}  // namespace
}  // namespace talvex
