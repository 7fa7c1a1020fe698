#include <gtest/gtest.h>

#include <new>

#include "base/allocator.h"
#include "link/import/link_builder.h"

namespace talvex {
namespace {

TEST(LinkBuilder, ConstructionTakesTheCodeBlockFirst) {
  TargetSettings settings;
  settings.engineId = 19;
  LinkBuilder builder(settings, nullptr);
  EXPECT_EQ(builder.assemblyOrdinal, 0x80000000u);
  EXPECT_EQ(builder.slotCounts.files[0], 16u);
  EXPECT_EQ(builder.slotCounts.files[1] | builder.slotCounts.files[2] | builder.slotCounts.files[3] |
                builder.slotCounts.file1Base,
            0u);
  EXPECT_FALSE(builder.slotCounts.limitExceeded);
  EXPECT_EQ(builder.dataBuffer.size, kWriterInitialSize);
  EXPECT_EQ(builder.codeBuffer.size, kWriterInitialSize);
  ASSERT_EQ(builder.pool.chunks.size(), 1u);
  EXPECT_EQ(builder.codeBlock, &builder.pool.chunks[0].blocks[0]);
  EXPECT_EQ(builder.codeBlock->alignment, 16u);
  EXPECT_EQ(builder.codeBlock->writer, &builder.codeWriter);
  EXPECT_EQ(builder.codeView.block, builder.codeBlock);
  EXPECT_EQ(builder.codeWriter.views, &builder.codeView);
  EXPECT_GE(builder.functionCache.bucket_count(), kFunctionCacheBuckets);
  EXPECT_EQ(builder.seams.functions, &builder.ownFunctions);
  EXPECT_EQ(builder.seams.payloads, &builder.ownPayloads);
  EXPECT_EQ(builder.seams.values, &builder.ownValues);
  EXPECT_EQ(builder.tables.pool, &builder.pool);
  EXPECT_EQ(builder.tables.dataWriter, &builder.dataWriter);
  EXPECT_EQ(builder.tables.inputs, &builder.inputs);
  EXPECT_EQ(builder.tables.nodes, &builder.nodes);
  EXPECT_EQ(builder.tables.seams.functions, &builder.ownFunctions);
  EXPECT_EQ(builder.tables.engine, 19u);

  // A seam handed over replaces the builder's own; the others stay its own.
  PayloadFactory payloads;
  LinkBuilder withSeam(settings, nullptr, {nullptr, &payloads, nullptr});
  EXPECT_EQ(withSeam.seams.payloads, &payloads);
  EXPECT_EQ(withSeam.tables.seams.payloads, &payloads);
  EXPECT_EQ(withSeam.tables.seams.functions, &withSeam.ownFunctions);
  EXPECT_EQ(withSeam.tables.seams.values, &withSeam.ownValues);
}

TEST(LinkBuilder, CodeBlockSizeFollowsTheCodeView) {
  TargetSettings settings;
  LinkBuilder builder(settings, nullptr);
  ensureViewCapacity(builder.codeView, 40);
  for (int i = 0; i < 10; ++i) appendU32(builder.codeView, 0xC3C3C3C3u);
  EXPECT_EQ(builder.codeBlock->size, 0u);
  syncCodeBlockSize(builder);
  EXPECT_EQ(builder.codeBlock->size, 40u);
}

TEST(LinkBuilder, FailedConstructionLeavesNothingBehind) {
  TargetSettings settings;
  // Every allocation of the constructor fails once in turn; the sanitized build checks for leaks.
  bool built = false;
  for (std::uint64_t n = 1; !built && n < 64; ++n) {
    testhooks::failNthAllocation(n);
    try {
      LinkBuilder builder(settings, nullptr);
      built = true;
    } catch (const std::bad_alloc&) {
    }
    testhooks::failNthAllocation(0);
  }
  EXPECT_TRUE(built);
}

TEST(LinkBuilder, TeardownWithRecordsBlocksAndCache) {
  TargetSettings settings;
  LinkBuilder builder(settings, nullptr);
  builder.nodes.resize(3);
  for (std::uint32_t i = 0; i < 6; ++i) builder.nodes[2].dependencies.push_back(i);  // on the heap
  builder.nodes[1].dependencies.push_back(0);                                        // in the record
  for (int i = 0; i < 200; ++i) allocBlock(builder.pool, 4);
  FunctionCacheKey key;
  builder.functionCache[key].access.inputUids.push_back(3);
  builder.inputs[5].readers.push_back(1);
  builder.outputs[6].nodeIndex = 2;
  builder.cacheRecords.push_back({1, 2, 3, 4});
  builder.sharedRecords[9] = builder.codeBlock;
  SUCCEED();  // the sanitized build checks that the destructor frees all of it
}

TEST(SizeClamp, LimitExponentIsTheFloorOfLog2) {
  EXPECT_EQ(sizeLimitExponent(0), kNoSizeLimit);
  EXPECT_EQ(sizeLimitExponent(0x100000000ull), kNoSizeLimit);  // only the low 32 bits count
  EXPECT_EQ(sizeLimitExponent(1), 0u);
  EXPECT_EQ(sizeLimitExponent(300), 8u);
  EXPECT_EQ(sizeLimitExponent(256), 8u);
  EXPECT_EQ(sizeLimitExponent(0xFFFFFFFFull), 31u);
}

TEST(SizeClamp, NibblesAboveTheLimitBecomeTheLimit) {
  struct Row {
    std::uint32_t header;
    std::uint32_t limit;
    std::uint32_t clamped;
    bool refused;
  };
  const Row rows[] = {
      {0x0000590C, 8, 0x0000580C, false},              // a = 9, b = 5: a becomes 8
      {0x0000C90C, 8, 0x0000880C, false},              // both above
      {0x00A0590C, 8, 0x00A0580C, false},              // other header bits stay
      {0x01005920, 8, 0x01005920, true},               // opcode 32 with a source format: kept, refused
      {0x3F005921, 8, 0x3F005921, true},               // opcode 33 likewise
      {0x00005920, 8, 0x00005820, false},              // opcode 32 reading an input bitmap scales down
      {0x40005920, 8, 0x40005820, false},              // bit 30 is outside the format field
      {0x0000880C, 8, 0x0000880C, false},              // at the limit
      {0x0000590C, kNoSizeLimit, 0x0000590C, false},   // no limit
      {0x0000F10C, 0, 0x0000000C, false},              // option 2 = 1: every nibble becomes 0
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.header);
    const ClampedHeader result = clampNodeHeader(row.header, row.limit);
    EXPECT_EQ(result.header, row.clamped);
    EXPECT_EQ(result.refused, row.refused);
  }
}

}  // namespace
}  // namespace talvex
