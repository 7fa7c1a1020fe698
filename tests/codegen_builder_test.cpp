#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <vector>

#include "codegen/code_generator.h"
#include "support/codegen_program_writer.h"
#include "support/codegen_test_lowering.h"

namespace talvex {
namespace {

using testing::floatBits;
using testing::TestLowering;

const IrInstruction& rec(TestLowering& g, std::uint32_t i) { return g.module().instructions[i]; }

std::uint32_t intern1(TestLowering& g, std::uint32_t bits, std::uint32_t width) { return g.splatConstant(bits, width); }

TEST(Builder, PowersOfTwoAndZeroComeFromTableRows) {
  IrModule m;
  TestLowering g(m);
  const float values[] = {0.0f, 0.25f, 0.5f, 1.0f, 2.0f};
  const std::uint32_t rows[] = {0, 3, 4, 5, 6};
  for (int k = 0; k < 5; ++k) {
    std::uint32_t r = intern1(g, floatBits(values[k]), 1);
    EXPECT_EQ(rec(g, r).opcode, kIrLoad);
    EXPECT_EQ(rec(g, r).flags, kAccessSimdTable | kIrFlagConstant);
    EXPECT_EQ(rec(g, r).immediate, rows[k]);
    EXPECT_EQ(g.cachedRow(rows[k]), r);
  }
  EXPECT_EQ(intern1(g, floatBits(1.0f), 4), g.cachedRow(5));
  EXPECT_EQ(rec(g, g.cachedRow(5)).lanes, 4u);  // widened
  EXPECT_TRUE(m.pool.empty());
  EXPECT_EQ(g.summary().featureFlags & kFeatureConstantBuffer, 0u);
}

TEST(Builder, OtherConstantsGoToThePool) {
  IrModule m;
  TestLowering g(m);
  std::uint32_t previous = kNone;
  for (float v : {-0.0f, 0.75f, 4.0f}) {
    std::uint32_t r = intern1(g, floatBits(v), 1);
    EXPECT_NE(r, previous);
    previous = r;
    EXPECT_EQ(rec(g, r).flags, kAccessPool | kIrFlagConstant);
    EXPECT_EQ(m.pool[rec(g, r).immediate].lanes[0], floatBits(v));
    EXPECT_EQ(m.pool[rec(g, r).immediate].instruction, r);
  }
  EXPECT_EQ(m.pool.size(), 3u);
  EXPECT_EQ(g.summary().featureFlags & kFeatureConstantBuffer, kFeatureConstantBuffer);
  // The same constant again is the same record.
  EXPECT_EQ(intern1(g, floatBits(0.75f), 1), previous - 1);
}

TEST(Builder, WiderInternReusesWhenTheFirstWidthLanesMatch) {
  IrModule m;
  TestLowering g(m);
  const std::uint32_t pair[4] = {floatBits(1), floatBits(2), 0, 0};
  std::uint32_t r = g.internConstant(pair, 2);
  const std::uint32_t repeated[4] = {floatBits(1), floatBits(2), floatBits(1), floatBits(2)};
  EXPECT_EQ(g.internConstant(repeated, 4), r);
  EXPECT_EQ(m.pool[0].width, 4u);
  EXPECT_EQ(m.pool[0].widestUse, 4u);
  EXPECT_EQ(rec(g, r).lanes, 4u);
  const std::uint32_t other[4] = {floatBits(1), floatBits(2), floatBits(3), floatBits(4)};
  EXPECT_NE(g.internConstant(other, 4), r);
  EXPECT_EQ(m.pool.size(), 2u);
  // A narrower ask matches the leading lanes of a wider constant, the first in the pool.
  EXPECT_EQ(g.internConstant(other, 2), r);
  const std::uint32_t wide[4] = {floatBits(5), floatBits(6), floatBits(7), floatBits(8)};
  std::uint32_t w4 = g.internConstant(wide, 4);
  EXPECT_EQ(g.internConstant(wide, 2), w4);
  EXPECT_EQ(g.internConstant(wide, 1), w4);
  EXPECT_EQ(m.pool.size(), 3u);
}

TEST(Builder, LoopBoundariesStopReuse) {
  IrModule m;
  TestLowering g(m);
  std::uint32_t outside = intern1(g, floatBits(0.75f), 1);
  std::uint32_t row = g.tableConstant(5);
  g.openLoop(7);
  EXPECT_EQ(g.cachedRow(5), kNone);
  std::uint32_t a = intern1(g, floatBits(0.75f), 1);
  std::uint32_t b = intern1(g, floatBits(0.75f), 1);
  EXPECT_NE(a, outside);
  EXPECT_NE(a, b);  // no sharing inside a loop
  EXPECT_NE(g.tableConstant(5), row);
  g.closeLoop(7);
  EXPECT_EQ(g.loopDepth(), 0u);
  EXPECT_EQ(g.constantSearchStart(), m.pool.size() - m.poolBase);
  std::uint32_t after = intern1(g, floatBits(0.75f), 1);
  EXPECT_NE(after, a);
  EXPECT_NE(after, b);
  EXPECT_EQ(intern1(g, floatBits(0.75f), 1), after);
}

TEST(Builder, IndexGivesTheScansFirstMatch) {
  std::mt19937 rng(11);
  IrModule m;
  TestLowering g(m);
  for (int round = 0; round < 3000; ++round) {
    if (rng() % 200 == 0) g.flushLoopBoundary();
    if (rng() % 700 == 0) {  // a later function of the same link, with the pool cut back
      m.pool.resize(m.poolBase);
      g.resetGenerator();
    }
    std::uint32_t width = 1 + rng() % 4;
    std::uint32_t lanes[4];
    for (auto& l : lanes) l = 0x41000000u + rng() % 3;  // few distinct values, never table rows
    std::uint32_t start = m.poolBase + g.constantSearchStart();
    std::uint32_t expected = kNone;
    for (std::uint32_t k = start; k < m.pool.size() && expected == kNone; ++k) {
      bool equal = true;
      for (std::uint32_t j = 0; j < width; ++j) equal = equal && m.pool[k].lanes[j] == lanes[j];
      if (equal) expected = k;
    }
    std::size_t before = m.pool.size();
    std::uint32_t r = g.internConstant(lanes, width);
    if (expected != kNone) {
      ASSERT_EQ(m.pool.size(), before);
      ASSERT_EQ(r, m.pool[expected].instruction);
    } else {
      ASSERT_EQ(m.pool.size(), before + 1);
    }
  }
}

TEST(Builder, ScalarConstantsConvertByType) {
  IrModule m;
  TestLowering g(m);
  auto poolLane = [&](std::uint32_t r) {
    const IrInstruction& x = rec(g, r);
    return x.flags == (kAccessPool | kIrFlagConstant) ? m.pool[x.immediate].lanes[0] : kNone;
  };
  EXPECT_EQ(poolLane(g.scalarConstant(0xFFFFFFFFu, kTypeUint)), floatBits(4294967296.0f));
  EXPECT_EQ(poolLane(g.scalarConstant(0xFFFFFFFDu, kTypeInt)), floatBits(-3.0f));
  EXPECT_EQ(poolLane(g.scalarConstant(floatBits(1.0f), kTypeBool)), 0xFFFFFFFFu);
  EXPECT_EQ(rec(g, g.scalarConstant(0, kTypeBool)).immediate, 0u);  // row 0
  m.integerMode = true;
  EXPECT_EQ(poolLane(g.scalarConstant(0xFFFFFFFDu, kTypeInt)), 0xFFFFFFFDu);
}

TEST(Builder, CachedZeroAndRowsWiden) {
  IrModule m;
  TestLowering g(m);
  std::uint32_t z = g.zeroConstant();
  EXPECT_EQ(rec(g, z).opcode, kIrZero);
  EXPECT_EQ(rec(g, z).lanes, 4u);
  EXPECT_EQ(rec(g, z).flags, kIrFlagConstant);
  EXPECT_EQ(g.zeroConstant(), z);
  std::uint32_t ones = g.allOnesConstant();
  EXPECT_EQ(rec(g, ones).opcode, kIrAllOnes);
  std::uint32_t t = g.tableConstant(13);
  EXPECT_EQ(rec(g, t).lanes, 1u);
  EXPECT_EQ(g.tableConstant2(13), t);
  EXPECT_EQ(rec(g, t).lanes, 2u);
  EXPECT_EQ(g.tableConstant4(13), t);
  EXPECT_EQ(rec(g, t).lanes, 4u);
  EXPECT_EQ(g.tableConstant(13), t);
  EXPECT_EQ(rec(g, t).lanes, 4u);  // never narrowed
}

TEST(Builder, SlotAccessesRaiseCountsWithinLimits) {
  IrModule m;
  SlotCounts counts;
  TestLowering g(m, &counts);
  std::uint32_t z = g.zeroConstant();
  // File 0 holds 16 fixed slots: lane 1 of slot 15 lies past them.
  EXPECT_EQ(g.emitLoadSlot(0, 15 * 4 + 1, 0), z);
  std::size_t records = m.instructions.size();
  g.emitStoreSlot(0, z, 15 * 4 + 1);
  EXPECT_EQ(m.instructions.size(), records);  // dropped
  EXPECT_EQ(counts.files[0], 16u);
  EXPECT_FALSE(g.failed());
  std::uint32_t ok = g.emitLoadSlot(0, 15 * 4, kIrFlagFloat);
  EXPECT_EQ(rec(g, ok).flags, kAccessSlotFile0 | kIrFlagFloat);

  std::uint32_t load = g.emitLoadSlot(1, 3 * 4 + 1, 0);
  EXPECT_EQ(rec(g, load).flags, kAccessSlotFile1);
  EXPECT_EQ(rec(g, load).immediate, 13u);
  EXPECT_EQ(counts.files[1], 5u);
  EXPECT_EQ(g.emitStoreSlot(2, load, 9 * 4), load);
  EXPECT_EQ(rec(g, static_cast<std::uint32_t>(m.instructions.size() - 1)).flags, kAccessSlotFile2);
  EXPECT_EQ(counts.files[2], 10u);

  // Slot 65535 lane 3 needs 65539 slots: the function fails and the link reports the format limit.
  EXPECT_EQ(g.emitLoadSlot(1, 65535u * 4 + 3, 0), z);
  EXPECT_TRUE(g.failed());
  EXPECT_TRUE(counts.limitExceeded);
  EXPECT_EQ(counts.files[1], 5u);
  EXPECT_EQ(kFormatLimitLevel, 2u);
  EXPECT_EQ(kFormatLimitCode, 12293u);
  EXPECT_EQ(kFormatLimitText, "linked image exceeds a format limit");
}

TEST(Builder, SmallRoutines) {
  IrModule m;
  TestLowering x86(m, nullptr, CodegenTarget::X86, 0x3);
  std::uint32_t v = x86.tableConstant(5);
  std::uint32_t t = x86.emitTruncation(v, 4);
  EXPECT_EQ(rec(x86, t).opcode, kIrIntToFloat);
  EXPECT_EQ(rec(x86, rec(x86, t).operands[0]).opcode, kIrFloatToInt);
  EXPECT_EQ(rec(x86, t).lanes, 4u);
  std::uint32_t p = x86.emitInterleavePair(v, v, 2);
  EXPECT_EQ(rec(x86, p).opcode, kIrInterleaveLow32);
  EXPECT_EQ(rec(x86, p).flags, kIrFlagFloat);
  EXPECT_EQ(rec(x86, x86.emitXorUint(v, v)).flags, kIrFlagUint);
  std::uint32_t b = x86.emitLaneBroadcast(v);
  EXPECT_EQ(rec(x86, b).opcode, kIrSwizzle);
  EXPECT_EQ(rec(x86, b).immediate, 0x55u);

  IrModule m2;
  TestLowering sse41(m2, nullptr, CodegenTarget::X86, 0x103);
  EXPECT_EQ(rec(sse41, sse41.emitTruncation(sse41.tableConstant(5), 2)).opcode, kIrTrunc);
}

TEST(Builder, SeedAndConstantOutputs) {
  IrModule m;
  TestLowering g(m);
  g.emitConstantOutput(0x12345, false);
  const auto& r = m.instructions;
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].opcode, kIrLoad);  // the pool constant
  EXPECT_EQ(r[1].opcode, kIrLoad);
  EXPECT_EQ(r[1].flags, 0x1Au);
  EXPECT_EQ(r[2].opcode, kIrIadd);
  EXPECT_EQ(r[3].opcode, kIrStore);
  EXPECT_EQ(r[3].flags, kAccessSeed);
  EXPECT_EQ(r[3].operands[0], 2u);

  IrModule m2;
  TestLowering raw(m2);
  raw.emitConstantOutput(0x12345, true);
  ASSERT_EQ(m2.instructions.size(), 2u);
  EXPECT_EQ(m2.instructions[1].operands[0], 0u);

  IrModule m3;
  TestLowering value(m3);
  const std::uint32_t lanes[4] = {floatBits(3), floatBits(4), 0, 0};
  value.emitConstantValue(lanes, 2, 1);
  ASSERT_EQ(m3.instructions.size(), 2u);
  EXPECT_EQ(m3.instructions[1].opcode, kIrStore);
  EXPECT_EQ(m3.instructions[1].flags, kAccessOutput);
  EXPECT_EQ(m3.instructions[1].immediate, 1u);
  EXPECT_EQ(m3.instructions[1].lanes, 2u);
}

TEST(Builder, FinishedGeneratorRestartsAndResetKeepsThePool) {
  IrModule m;
  TestLowering g(m);
  intern1(g, floatBits(0.75f), 1);
  g.finish();
  EXPECT_EQ(m.instructions.size(), 1u);
  g.finish();  // a second finish starts from a reset generator
  EXPECT_TRUE(m.instructions.empty());
  EXPECT_EQ(m.pool.size(), 1u);
  EXPECT_EQ(m.poolBase, 1u);
  // A constant of the earlier function is not reused by the next.
  intern1(g, floatBits(0.75f), 1);
  EXPECT_EQ(m.pool.size(), 2u);
}

TEST(Builder, PendingLoopSetGrowsPastSixtyFour) {
  PendingLoopSet set;
  set.reset(130);
  EXPECT_TRUE(set.test(0));
  EXPECT_TRUE(set.test(129));
  EXPECT_FALSE(set.test(130));
  for (std::uint32_t k = 0; k < 130; ++k) {
    if (k != 64 && k != 129) set.clear(k);
  }
  EXPECT_EQ(set.next(0), 64u);
  EXPECT_EQ(set.next(65), 129u);
  set.clear(64);
  set.clear(129);
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(set.next(0), kNone);
}

TEST(Builder, NestedLoopsOpenOutermostFirst) {
  testing::ProgramWriter w;
  w.constantF(0.0f);
  std::uint32_t v = w.constantF(1.0f);
  std::uint32_t n = w.op(kKindNegate, kTypeFloat, {v});
  std::uint32_t inner = w.loop(kTypeFloat, testing::kNo, testing::kNo, n, 2);
  std::uint32_t outer = w.loop(kTypeFloat, testing::kNo, testing::kNo, w.op(kKindAdd, kTypeFloat, {v, inner}), 2);
  Program p = w.decode();
  ASSERT_EQ(p.loops.size(), 2u);
  IrModule m;
  TestLowering g(m);
  g.prepareLoops(p);
  CodegenVector<std::uint32_t> ends;
  g.takeLoopsToOpen(p, v, ends);
  EXPECT_EQ(ends, (CodegenVector<std::uint32_t>{outer, inner}));
  g.takeLoopsToOpen(p, n, ends);
  EXPECT_TRUE(ends.empty());
  EXPECT_EQ(g.innermostLoopEnd(p, n), inner);
  EXPECT_EQ(g.innermostLoopEnd(p, outer), outer);
  EXPECT_EQ(g.innermostLoopEnd(p, 0), kNone);
}

}  // namespace
}  // namespace talvex
