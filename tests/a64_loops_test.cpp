#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "support/a64_ir_records.h"
#include "support/llvm_mc.h"
#include "support/x86_code_block.h"

namespace talvex {
namespace {

using testing::A64Function;
using testing::A64Harness;
using testing::A64Records;

// Registers of the loop programs.
constexpr std::uint32_t kZeroReg = 0, kOneInt = 4, kOneFloat = 5, kAcc = 20;

// Slot file 0: word 12 the count, 13 the integer 1, 14 the inner count, words 0-3 the float 1.0.
void loadLoopInputs(A64Records& r) {
  r.op(kIrZero, kZeroReg).op(kIrZero, kAcc).load(kAccessSlotFile0, 4 * 13, kOneInt, 1).load(kAccessSlotFile0, 0, kOneFloat);
}

// A counted loop over slot 0 of file 3 (`counter`) as the generator writes one: the pass first tests the
// count, then counts it down and adds 1.0 to the accumulator; leaveAtCount, when given, breaks after the
// count-down reaches it. The body between the breaks and the end is padded with `padding` zero records.
void countedLoop(A64Records& r, std::uint32_t id, std::uint32_t counterSlot, std::uint32_t countWord,
                 std::int64_t leaveAtCount, std::uint32_t padding, const std::function<void(A64Records&)>& inner) {
  r.load(kAccessSlotFile0, 4 * countWord, 1, 1).store(kAccessSlotFile3, 4 * counterSlot, 1, 1);
  r.loop(id);
  r.load(kAccessSlotFile3, 4 * counterSlot, 2, 1).op(kIrIeq, 3, 2, kZeroReg).breakIf(id, 3);
  r.op(kIrIsub, 2, 2, kOneInt).store(kAccessSlotFile3, 4 * counterSlot, 2, 1);
  if (inner) inner(r);
  else r.op(kIrFadd, kAcc, kAcc, kOneFloat);
  if (leaveAtCount >= 0) {
    r.load(kAccessSlotFile0, 4 * 15, 6, 1).op(kIrIeq, 7, 2, 6).breakIf(id, 7);
  }
  for (std::uint32_t k = 0; k < padding; ++k) r.op(kIrZero, 21);
  r.endLoop(id);
}

struct LoopRun {
  A64Function fn;
  std::vector<std::uint32_t> accumulator;
  std::uint32_t counter = 0;
  bool ok = false;
};

LoopRun runLoop(const A64Records& body, std::uint32_t count, std::uint32_t innerCount, std::int64_t leaveAt,
                std::uint64_t limit = 1000000) {
  A64Records r;
  loadLoopInputs(r);
  r.list.insert(r.list.end(), body.list.begin(), body.list.end());
  r.store(kAccessOutput, 0, kAcc);
  LoopRun out;
  out.fn = writeA64Records(r, GeneratorSummary{32, kFeatureSlots | kFeatureLoop, 0});
  if (out.fn.status != A64WriteStatus::Written) return out;
  A64Harness h;
  const float ones[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  h.setFloats(0, ones);
  h.blocks.setSlotWord(12, count);
  h.blocks.setSlotWord(13, 1);
  h.blocks.setSlotWord(14, innerCount);
  h.blocks.setSlotWord(15, static_cast<std::uint32_t>(leaveAt));
  testing::A64RunResult run = h.run(out.fn, limit);
  EXPECT_TRUE(run.ok()) << run.describe();
  out.ok = run.ok();
  for (std::uint32_t j = 0; j < 4; ++j) out.accumulator.push_back(h.output(j));
  out.counter = h.blocks.slotWord(64);
  return out;
}

std::vector<std::uint32_t> splat(float v) { return std::vector<std::uint32_t>(4, std::bit_cast<std::uint32_t>(v)); }

// Each pass tests its count first; a break leaves right there, past the loop's end.
TEST(A64Loops, CountedLoopsRunTheirPassesAndLeaveAtTheirBreaks) {
  struct Case {
    const char* name;
    std::uint32_t count;
    std::int64_t leaveAt;
    float passes;
    std::uint32_t counterAfter;
  };
  const Case cases[] = {
      {"count 3", 3, -1, 3.0f, 0},
      {"count 3, leaving when the count reaches 1", 3, 1, 2.0f, 1},
      {"count 0: leaves at its first test", 0, -1, 0.0f, 0},
      {"count 1", 1, -1, 1.0f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    A64Records body;
    countedLoop(body, 7, 0, 12, c.leaveAt, 0, nullptr);
    LoopRun run = runLoop(body, c.count, 0, c.leaveAt);
    ASSERT_EQ(run.fn.status, A64WriteStatus::Written);
    EXPECT_EQ(run.accumulator, splat(c.passes));
    EXPECT_EQ(run.counter, c.counterAfter);
  }
}

TEST(A64Loops, NestedLoopsRestartTheInnerCountOnEveryOuterPass) {
  A64Records body;
  countedLoop(body, 1, 1, 12, -1, 0, [](A64Records& r) { countedLoop(r, 2, 0, 14, -1, 0, nullptr); });
  LoopRun run = runLoop(body, 2, 3, -1);
  EXPECT_EQ(run.accumulator, splat(6.0f));
  // An outer break from inside the inner loop leaves both.
  A64Records leave;
  countedLoop(leave, 1, 1, 12, -1, 0, [](A64Records& r) {
    countedLoop(r, 2, 0, 14, -1, 0, [](A64Records& in) {
      in.op(kIrFadd, kAcc, kAcc, kOneFloat).load(kAccessSlotFile3, 0, 8, 1).op(kIrIeq, 9, 8, kOneInt).breakIf(1, 9);
    });
  });
  // Outer pass 1: the inner count goes 3, 2, 1 and the outer break fires after the second inner pass.
  run = runLoop(leave, 2, 3, -1);
  EXPECT_EQ(run.accumulator, splat(2.0f));
}

// A break more than 1 MiB before its loop's end is CBZ over a B.
TEST(A64Loops, BreaksBeyondCompareBranchReachUseALongBranch) {
  constexpr std::uint32_t kPadding = 300000;  // 1.2 MB of body after the breaks
  A64Records body;
  countedLoop(body, 7, 0, 12, 1, kPadding, nullptr);
  LoopRun run = runLoop(body, 3, 0, 1, 4 * kPadding);
  ASSERT_EQ(run.fn.status, A64WriteStatus::Written);
  EXPECT_EQ(run.accumulator, splat(2.0f));
  EXPECT_EQ(run.counter, 1u);
  if (testing::haveLlvmMc()) {
    // Both breaks are CBZ over a B; the last one's B, one word before the padding, reaches the word after
    // the padding and the branch back.
    std::vector<std::string> text = testing::decodeA64(run.fn.code, run.fn.bodyBegin, run.fn.bodyBegin + 4 * 23);
    std::vector<std::size_t> cbz;
    for (std::size_t k = 0; k < text.size(); ++k) {
      if (text[k] == "cbz w13, #8") cbz.push_back(k);
    }
    ASSERT_EQ(cbz.size(), 2u);
    ASSERT_LT(cbz[1] + 2, text.size());
    EXPECT_EQ(text[cbz[1] - 1], "mov w13, v7.s[0]");
    EXPECT_EQ(text[cbz[1] + 1], "b #" + std::to_string(4 * (kPadding + 2)));
    EXPECT_EQ(text[cbz[1] + 2], "movi v21.2d, #0000000000000000");
  }
}

// What no generator writes fails the function: its code and fixups are cut back to where it began, and
// the next function in the same block is written as usual.
TEST(A64Loops, MalformedLoopsAndRecordsFailTheFunction) {
  struct Case {
    const char* name;
    std::function<void(A64Records&)> records;
    std::uint32_t registersUsed = 16;
    std::uint32_t flags = kFeatureSlots;
  };
  const Case cases[] = {
      {"break without its loop", [](A64Records& r) { r.op(kIrZero, 1).breakIf(3, 1); }},
      {"break of a loop already closed", [](A64Records& r) { r.loop(3).endLoop(3).op(kIrZero, 1).breakIf(3, 1); }},
      {"loop end without its start", [](A64Records& r) { r.endLoop(3); }},
      {"breaks pending at the epilogue", [](A64Records& r) { r.loop(3).op(kIrZero, 1).breakIf(3, 1); }},
      {"loop left open", [](A64Records& r) { r.loop(3).op(kIrZero, 1); }},
      {"outer loop ended inside the inner one", [](A64Records& r) { r.loop(3).loop(4).endLoop(3).endLoop(4); }},
      {"loop opened twice", [](A64Records& r) { r.loop(3).loop(3).endLoop(3).endLoop(3); }},
      {"spill slot past the frame", [](A64Records& r) { r.op(kIrZero, 1).store(kAccessSpill, 1, 1); }, 33},
      {"pool constant without the constant buffer", [](A64Records& r) { r.load(kAccessPool, 0, 1); }},
      {"slot read without the slot data", [](A64Records& r) { r.load(kAccessSlotFile1, 0, 1); }, 16, 0},
      {"texture without the sampler pointer", [](A64Records& r) { r.op(kIrSelectImage, kNone, kNone, kNone, kNone, 0); }},
      {"load kind 13", [](A64Records& r) { r.load(13, 0, 1); }},
      {"opcode of the GPU targets", [](A64Records& r) { r.op(kIrSin, 1, 2); }},
      {"operand in a spill location", [](A64Records& r) { r.op(kIrFadd, 1, 2, 40); }},
      {"shift by its own lane 0 in place", [](A64Records& r) { r.op(kIrShiftLeftByLane0, 2, 2, 2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::X86CodeBlock block;
    auto write = [&](const std::function<void(A64Records&)>& fill, std::uint32_t used, std::uint32_t flags) {
      A64Records r;
      fill(r);
      A64Emitter e;
      initA64Emitter(e, block.view, GeneratorSummary{used, flags, 0}, 1);
      for (const IrInstruction& record : r.list) emitA64Record(e, record);
      const A64WriteStatus status = finishA64Function(e);
      destroyA64Emitter(e);
      return status;
    };
    auto good = [](A64Records& r) { r.load(kAccessSlotFile1, 0, 1).store(kAccessOutput, 0, 1); };
    ASSERT_EQ(write(good, 2, kFeatureSlots), A64WriteStatus::Written);
    const std::uint64_t end = block.view.pos;
    const std::size_t fixups = block.block.fixups.size();
    EXPECT_EQ(write(c.records, c.registersUsed, c.flags), A64WriteStatus::Damaged);
    EXPECT_EQ(block.view.pos, end);
    EXPECT_EQ(block.block.fixups.size(), fixups);
    ASSERT_EQ(write(good, 2, kFeatureSlots), A64WriteStatus::Written);
    EXPECT_EQ(block.view.pos, 2 * end);
    EXPECT_EQ(block.block.fixups.size(), 2 * fixups);
  }
}

// Branches and sampler moves past their instructions' reach fail the function with the format limit.
TEST(A64Loops, BranchesAndMovesBeyondTheirReachHitTheFormatLimit) {
  // 2^25 words of body: the break's B and the branch back both pass 128 MiB.
  A64Records big;
  big.op(kIrZero, 1).loop(1).breakIf(1, 1);
  big.list.reserve((1u << 25) + 8);
  IrInstruction zero;
  zero.opcode = kIrZero;
  zero.destination = 2;
  big.list.insert(big.list.end(), 1u << 25, zero);
  big.endLoop(1);
  A64Function fn = writeA64Records(big, GeneratorSummary{3, kFeatureLoop, 0});
  EXPECT_EQ(fn.status, A64WriteStatus::FormatLimit);
  EXPECT_TRUE(fn.code.empty());

  A64Records far;
  far.op(kIrSelectImage, kNone, kNone, kNone, kNone, 1u << 18);  // 64 x 2^18 = 2^24 bytes
  EXPECT_EQ(writeA64Records(far, GeneratorSummary{1, 0x1000, 1}).status, A64WriteStatus::FormatLimit);
  A64Records near;
  near.op(kIrSelectImage, kNone, kNone, kNone, kNone, (1u << 18) - 1);
  EXPECT_EQ(writeA64Records(near, GeneratorSummary{1, 0x1000, 1}).status, A64WriteStatus::Written);
}

}  // namespace
}  // namespace talvex
