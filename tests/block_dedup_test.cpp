#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/allocator.h"
#include "output/block_dedup.h"
#include "output/fnv_hash.h"
#include "support/block_fixtures.h"

namespace talvex {
namespace {

using namespace testing_support;

TEST(HashBlock, BytesThenFixupsOrPayloadAlone) {
  BlockMaker m;
  DataBlock* block = m.make({node(7)});
  std::uint64_t expected = 0;
  for (int i = 0; i < 4; ++i) expected = hashCombine(expected, (0 ^ kFnvOffsetBasis) * kFnvPrime);
  std::uint64_t fixup = 0;
  fixup = hashCombine(fixup, fnv1a64Field(0, 8));  // offset
  fixup = hashCombine(fixup, fnv1a64Field(7, 8));  // value
  fixup = hashCombine(fixup, fnv1a64Field(2, 8));  // kind
  expected = hashCombine(expected, fixup);
  EXPECT_EQ(hashBlock(*block), expected);

  static const std::uint8_t external[4] = {};
  DataBlock outside;
  setBlockBytes(outside, external, 4);
  EXPECT_EQ(hashBlock(outside), hashCombine(0, fnv1a64Field(reinterpret_cast<std::uintptr_t>(external), 8)));

  setBlockPayload(*block, createObject<FakePayload>(4, 0, 3, true, nullptr));
  EXPECT_EQ(hashBlock(*block), 3 * 0x9E3779B97F4A7C15ull);
}

TEST(BlocksEqual, ComparesFixupsSizeAndContent) {
  BlockMaker m;
  static const std::uint8_t external[8] = {};
  DataBlock* target = m.make({word(1)});
  DataBlock* other = m.make({word(1)});
  DataBlock* a = m.make({word(5), ref(target)});
  DataBlock outsideA;
  DataBlock outsideB;
  DataBlock outsideC;
  setBlockBytes(outsideA, external, 8);
  setBlockBytes(outsideB, external, 8);
  setBlockBytes(outsideC, external + 1, 7);
  struct Case {
    DataBlock* b;
    bool equal;
  };
  const Case cases[] = {
      {m.make({word(5), ref(target)}), true},
      {m.make({word(6), ref(target)}), false},     // bytes
      {m.make({word(5), ref(other)}), false},      // reference by pointer
      {m.make({word(5), word(0)}), false},         // no fixup
      {m.make({word(5), ref(target), word(0)}), false},
      {m.make({ref(target), word(5)}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(blocksEqual(*a, *c.b), c.equal);
  DataBlock* aligned = m.make({word(5), ref(target)}, 16);
  EXPECT_FALSE(blocksEqual(*a, *aligned));  // its references would keep a 4-byte alignment only
  EXPECT_TRUE(blocksEqual(outsideA, outsideB));
  setBlockBytes(outsideB, external + 1, 8);
  EXPECT_FALSE(blocksEqual(outsideA, outsideB));
  EXPECT_FALSE(blocksEqual(outsideA, outsideC));
  DataBlock* bytes8 = m.make({word(0), word(0)});
  EXPECT_FALSE(blocksEqual(outsideA, *bytes8));  // writer against external bytes

  DataBlock* p1 = m.make({word(0)});
  DataBlock* p2 = m.make({word(0)});
  DataBlock* p3 = m.make({word(0)});
  DataBlock* r1 = m.make({word(0)});
  DataBlock* r2 = m.make({word(0)});
  setBlockPayload(*p1, createObject<FakePayload>(4, 1, 9, true, nullptr));
  setBlockPayload(*p2, createObject<FakePayload>(4, 2, 9, true, nullptr));
  setBlockPayload(*p3, createObject<FakePayload>(4, 1, 8, true, nullptr));
  setBlockPayload(*r1, createObject<FakePayload>(4, 1, 9, false, nullptr));
  setBlockPayload(*r2, createObject<FakePayload>(4, 1, 9, false, nullptr));
  EXPECT_TRUE(blocksEqual(*p1, *p2));   // the payload decides, not the bytes
  EXPECT_FALSE(blocksEqual(*p1, *p3));
  EXPECT_FALSE(blocksEqual(*r1, *r2));  // record arrays never compare equal
  EXPECT_FALSE(blocksEqual(*r1, *r1));
  EXPECT_FALSE(blocksEqual(*p1, *m.make({word(0x01010101)})));
}

TEST(InternBlock, ChildrenFirstSoParentsWithDuplicateChildrenMatch) {
  BlockMaker m;
  DataBlock* s1 = m.make({word(42)});
  DataBlock* s2 = m.make({word(42)});
  DataBlock* p1 = m.make({word(1), ref(s1)});
  DataBlock* p2 = m.make({word(1), ref(s2)});

  BlockDedupTable table(kDedupReferencesBit);
  EXPECT_EQ(internBlock(table, p1, 0), p1);
  EXPECT_EQ(internBlock(table, p2, 1), p1);
  EXPECT_EQ(blockLink(*s1), s1);
  EXPECT_EQ(blockLink(*s2), s1);
  EXPECT_EQ(fixupTargetBlock(p2->fixups[0]), s1);
  EXPECT_EQ(internBlock(table, p2, 1), p1);  // again: the link at once
  EXPECT_EQ(table.set.size(), 2u);

  // Without reference de-duplication, references compare by pointer.
  BlockMaker m2;
  DataBlock* t1 = m2.make({word(42)});
  DataBlock* t2 = m2.make({word(42)});
  DataBlock* q1 = m2.make({word(1), ref(t1)});
  DataBlock* q2 = m2.make({word(1), ref(t2)});
  BlockDedupTable byPointer(kMergeNodesBit);
  EXPECT_EQ(internBlock(byPointer, q1, 0), q1);
  EXPECT_EQ(internBlock(byPointer, q2, 1), q2);
  EXPECT_EQ(blockLink(*t2), nullptr);
}

TEST(InternBlock, CyclesAreLeftAsTheyAre) {
  BlockMaker m;
  DataBlock* a = allocBlock(m.pool, 4);
  DataBlock* b = allocBlock(m.pool, 4);
  m.fill(*a, {word(1), ref(b)});
  m.fill(*b, {word(2), ref(a)});
  BlockDedupTable table(kDedupReferencesBit | kMergeNodesBit);
  EXPECT_EQ(internBlock(table, a, 0), a);
  EXPECT_EQ(blockLink(*a), a);
  EXPECT_EQ(blockLink(*b), b);
  EXPECT_EQ(fixupTargetBlock(b->fixups[0]), a);
}

TEST(InternBlock, FailureLeavesNoBlockHalfInterned) {
  BlockMaker m;
  DataBlock* s = m.make({word(42)});
  DataBlock* p = m.make({word(1), ref(s)});
  BlockDedupTable table(kDedupReferencesBit);
  bool failed = false;
  for (std::uint64_t nth = 1; nth < 10 && !failed; ++nth) {
    testhooks::failNthAllocation(nth);
    try {
      internBlock(table, p, 0);
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    testhooks::failNthAllocation(0);
    if (!failed) {  // it completed: start again
      table.set.clear();
      setBlockLink(*s, nullptr);
      setBlockLink(*p, nullptr);
    }
  }
  ASSERT_TRUE(failed);
  EXPECT_TRUE(blockLink(*p) == nullptr || blockLink(*p) == p);
  EXPECT_EQ(internBlock(table, p, 0), p);
  EXPECT_EQ(blockLink(*s), s);
}

// Two nodes with identical bodies that each reference their own, identical sub-record.
struct TwinNodes {
  BlockMaker m;
  std::vector<DedupNode> nodes{2};
  DataBlock* sub[2];
  DataBlock* body[2];
  TwinNodes() {
    for (int i = 0; i < 2; ++i) {
      sub[i] = m.make({word(0x5B)});
      body[i] = m.make({word(0x0C), ref(sub[i])});
      nodes[i].body = body[i];
    }
  }
};

TEST(DedupeBlocks, OptionBitsDecideSharingAndMerging) {
  struct Case {
    std::uint32_t option1;
    bool merged;
    bool sharedBody;
    bool sharedSub;
  };
  for (Case c : {Case{3, true, true, true}, Case{1, false, true, true}, Case{2, false, false, false},
                 Case{0, false, false, false}}) {
    SCOPED_TRACE(c.option1);
    TwinNodes t;
    BlockDedupTable table(c.option1);
    EXPECT_EQ(dedupeBlocks(table, t.nodes), c.merged);
    EXPECT_EQ(t.nodes[1].body == t.nodes[0].body, c.sharedBody);
    EXPECT_EQ(t.nodes[0].body, t.body[0]);
    EXPECT_EQ(blockLink(*t.sub[1]) == t.sub[0], c.sharedSub);
    if (c.merged) {
      EXPECT_EQ(table.remap, (std::vector<std::uint32_t, AlignedAllocator<std::uint32_t>>{0, 0}));
    } else {
      EXPECT_TRUE(table.remap.empty());
    }
    if (c.option1 == 0) {
      EXPECT_EQ(blockLink(*t.body[0]), nullptr);
    }
  }
}

TEST(DedupeBlocks, BodyEqualToAValueBlockMergesNothing) {
  BlockMaker m;
  std::vector<DedupNode> nodes(2);
  DataBlock* value = m.make({word(77)});
  nodes[0].body = m.make({word(1), ref(value)});
  nodes[1].body = m.make({word(77)});
  BlockDedupTable table(3);
  EXPECT_FALSE(dedupeBlocks(table, nodes));
  EXPECT_EQ(nodes[1].body, value);  // shares the bytes, stays a node
}

TEST(DedupeBlocks, NodesMergeOnlyWithTheSameDependenciesAndFlag) {
  struct Case {
    std::vector<std::uint32_t> firstDeps;
    std::vector<std::uint32_t> secondDeps;
    std::uint32_t firstFlags;
    std::uint32_t secondFlags;
    bool merged;
  };
  const Case cases[] = {
      {{3}, {3}, 0, 0, true},
      {{3}, {5}, 0, 0, false},  // read after different writers
      {{3}, {3, 5}, 0, 0, false},
      {{3}, {3}, kNodeFlagBit6, 0, false},
      {{3}, {3}, kNodeFlagBit6, kNodeFlagBit6, true},
      {{1}, {2}, 0, 0, true},  // 2 merged into 1 first, so the dependencies agree once remapped
  };
  for (const Case& c : cases) {
    BlockMaker m;
    std::vector<DedupNode> nodes(8);
    for (std::uint32_t i = 0; i < 6; ++i) nodes[i].body = m.make({word(100 + i)});
    nodes[2].body = m.make({word(101)});  // node 2 is a copy of node 1
    for (std::uint32_t i = 6; i < 8; ++i) nodes[i].body = m.make({word(9)});
    nodes[6].dependencies = c.firstDeps;
    nodes[7].dependencies = c.secondDeps;
    nodes[6].flags = c.firstFlags;
    nodes[7].flags = c.secondFlags;
    BlockDedupTable table(kMergeNodesBit);
    EXPECT_TRUE(dedupeBlocks(table, nodes));  // node 2 always merges into node 1
    EXPECT_EQ(table.remap[2], 1u);
    EXPECT_EQ(table.remap[7], c.merged ? 6u : 7u);
  }
}

TEST(DedupeBlocks, NodeIndicesAreRemappedSoMergesCascade) {
  BlockMaker m;
  std::vector<DedupNode> nodes(5);
  nodes[0].body = m.make({word(1)});
  nodes[1].body = m.make({word(1)});
  nodes[2].body = m.make({word(2), node(0)});
  nodes[3].body = m.make({word(2), node(1)});
  nodes[2].dependencies = {0};
  nodes[3].dependencies = {1};
  nodes[4].body = m.make({word(4), node(4)});  // a self reference keeps its own index
  BlockDedupTable table(kMergeNodesBit);
  ASSERT_TRUE(dedupeBlocks(table, nodes));
  EXPECT_EQ(table.remap, (std::vector<std::uint32_t, AlignedAllocator<std::uint32_t>>{0, 0, 2, 2, 4}));
  EXPECT_EQ(nodes[3].dependencies, std::vector<std::uint32_t>{0});
  EXPECT_EQ(nodes[3].body, nodes[2].body);
  EXPECT_EQ(nodes[4].body->fixups[0].value, 4u);
  for (std::uint32_t i : {0u, 2u, 4u}) EXPECT_EQ(nodes[i].body->id, i);
}

TEST(DedupeBlocks, TailFunctionBlocksFollowTheirCanonicalCopy) {
  BlockMaker m;
  std::vector<DedupNode> nodes(2);
  DataBlock* code[2] = {m.make({word(0xC0DE)}), m.make({word(0xC0DE)})};
  for (int i = 0; i < 2; ++i) {
    nodes[i].body = m.make({word(static_cast<std::uint32_t>(i)), ref(code[i])});
    nodes[i].tailFunction.block = code[i];
  }
  nodes[0].tailFunction.index = 3;  // an index, not the block: left alone
  BlockDedupTable table(kDedupReferencesBit);
  EXPECT_FALSE(dedupeBlocks(table, nodes));
  EXPECT_EQ(nodes[0].tailFunction.block, code[0]);
  EXPECT_EQ(nodes[1].tailFunction.block, code[0]);
}

TEST(DedupeBlocks, PayloadsMergeOnlyWhenTheySaySo) {
  BlockMaker m;
  std::vector<DedupNode> nodes(2);
  DataBlock* bitmaps[2];
  DataBlock* records[2];
  for (int i = 0; i < 2; ++i) {
    bitmaps[i] = allocBlock(m.pool, 64);
    setBlockPayload(*bitmaps[i], createObject<FakePayload>(16, 1, 5, true, nullptr));
    records[i] = allocBlock(m.pool, 4);
    setBlockPayload(*records[i], createObject<FakePayload>(16, 1, 5, false, nullptr));
    nodes[i].body = m.make({word(static_cast<std::uint32_t>(i)), ref(bitmaps[i]), ref(records[i])});
  }
  BlockDedupTable table(kDedupReferencesBit);
  dedupeBlocks(table, nodes);
  EXPECT_EQ(blockLink(*bitmaps[1]), bitmaps[0]);
  EXPECT_EQ(blockLink(*records[1]), records[1]);
}

}  // namespace
}  // namespace talvex
