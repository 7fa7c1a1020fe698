/*
 * Exercises data blocks from allocation to finished image: how their pool grows and is torn down,
 * what the shared words of a block hold, and how reachable blocks are written behind a root. The
 * layout tests follow one path: BlockMaker builds blocks in its pool, startRoot writes words and
 * references through a view, writeAllBlocks appends what those references reach, and
 * detachBufferView ends the writing before the root's size is read. In the image a reference word
 * holds its target's offset from the start of the root. Injected allocation failures are state
 * outside the tests, so a test that arms one sets it back to 0.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "base/allocator.h"
#include "output/block_dedup.h"
#include "output/block_layout.h"
#include "output/block_pool.h"
#include "support/block_fixtures.h"
#include "support/small_stack.h"

namespace talvex {
namespace {

using namespace testing_support;

TEST(BlockPool, FreshBlocksAndChunksThatDouble) {
  BlockPool pool;
  DataBlock* first = allocBlock(pool, 16);
  EXPECT_EQ(first->id, kNoBlockId);
  EXPECT_EQ(first->writer, nullptr);
  EXPECT_EQ(first->data, 0u);
  EXPECT_EQ(first->size, 0u);
  EXPECT_EQ(blockPayload(*first), nullptr);
  EXPECT_TRUE(first->fixups.empty());
  EXPECT_EQ(blockLink(*first), nullptr);
  EXPECT_EQ(blockOffset(*first), kUnplaced);
  EXPECT_EQ(first->alignment, 16u);
  // Marks the block before the pool grows, so that the later check also shows its content survived
  // two more chunks.
  first->size = 77;

  std::vector<DataBlock*> all{first};
  // With the first block this makes 193, which fills chunks of 64 and 128 and puts a single block
  // in the third.
  for (int i = 1; i < 64 + 128 + 1; ++i) all.push_back(allocBlock(pool, 4));
  ASSERT_EQ(pool.chunks.size(), 3u);
  EXPECT_EQ(pool.chunks[0].capacity, 64u);
  EXPECT_EQ(pool.chunks[1].capacity, 128u);
  EXPECT_EQ(pool.chunks[2].capacity, 256u);
  EXPECT_EQ(pool.chunks[2].count, 1u);
  EXPECT_EQ(first->size, 77u);  // never moved
  std::uint64_t visited = 0;
  // Indexing by visited demands allocation order across chunk borders; the count checked
  // afterwards catches a walk that stops early.
  forEachBlock(pool, [&](DataBlock& b) { EXPECT_EQ(&b, all[visited++]); });
  EXPECT_EQ(visited, all.size());
}

// A reservation that the last chunk cannot hold makes the next chunk exactly that big; a small one, or one
// the last chunk holds, changes nothing, and the chunks after a reserved one keep doubling from 64.
TEST(DataBlocks, ReservedBlocksComeInOneChunk) {
  BlockPool pool;
  allocBlock(pool, 4);
  reserveBlocks(pool, 10);  // fits in the first chunk
  // One block exists already, so these 63 fill the first chunk and the next reservation finds no
  // room in it.
  for (int i = 0; i < 63; ++i) allocBlock(pool, 4);
  reserveBlocks(pool, 1000);
  for (int i = 0; i < 1000; ++i) allocBlock(pool, 4);
  // The 1000-block chunk is full here. Had this reservation made a chunk of its own size, the last
  // capacity below would be 5; instead it is 128, twice the first chunk and not twice the reserved
  // one.
  reserveBlocks(pool, 5);
  allocBlock(pool, 4);
  ASSERT_EQ(pool.chunks.size(), 3u);
  EXPECT_EQ(pool.chunks[0].capacity, 64u);
  EXPECT_EQ(pool.chunks[1].capacity, 1000u);
  EXPECT_EQ(pool.chunks[1].count, 1000u);
  EXPECT_EQ(pool.chunks[2].capacity, 128u);
}

TEST(BlockPool, FailedChunkLeavesThePoolAsItWas) {
  for (std::uint64_t nth : {1, 2}) {
    SCOPED_TRACE(nth);
    BlockPool pool;
    for (int i = 0; i < 64; ++i) allocBlock(pool, 4);
    // Armed only once 64 blocks fill the first chunk, so that the failure strikes while the pool
    // grows for the 65th.
    testhooks::failNthAllocation(nth);
    bool threw = false;
    try {
      allocBlock(pool, 4);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    // Disarmed before anything else, because a hook that was not reached is still armed and the
    // allocation below has to succeed.
    testhooks::failNthAllocation(0);
    if (!threw) continue;  // the nth allocation was not on this path
    ASSERT_EQ(pool.chunks.size(), 1u);
    EXPECT_EQ(pool.chunks[0].count, 64u);
    EXPECT_NE(allocBlock(pool, 4), nullptr);
    EXPECT_EQ(pool.chunks.size(), 2u);
  }
}

TEST(BlockPool, DestroyingThePoolDestroysEveryPayload) {
  int destroyed = 0;
  BlockPool pool;
  // Seventy blocks spill into a second chunk, so teardown has to go through more than one.
  for (int i = 0; i < 70; ++i) {
    DataBlock* b = allocBlock(pool, 4);
    b->fixups.push_back(Fixup{0, 2, 1});
    if (i % 3 == 0) setBlockPayload(*b, createObject<FakePayload>(8, 1, i, true, &destroyed));
  }
  destroyBlockPool(pool);
  // The multiples of three from 0 to 69 number 24, and each of those blocks held a payload.
  EXPECT_EQ(destroyed, 24);
  EXPECT_TRUE(pool.chunks.empty());
  destroyBlockPool(pool);  // a second time does nothing
}

TEST(DataBlock, PayloadSetsTheSizeAndReplacesTheOldOne) {
  int destroyed = 0;
  DataBlock block;
  // The first argument is the size the block takes over, and the last is the counter raised when
  // the payload is destroyed.
  setBlockPayload(block, createObject<FakePayload>(12, 1, 1, true, &destroyed));
  EXPECT_EQ(block.size, 12u);
  setBlockPayload(block, createObject<FakePayload>(5, 1, 1, true, &destroyed));
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(block.size, 5u);
  // This payload is not handed to a block, so the test has to release it itself.
  ResourcePayload* p = createObject<FakePayload>(1, 1, 1, true, &destroyed);
  p->destroy(1);  // destroys and frees
  EXPECT_EQ(destroyed, 2);
}

// A payload and bytes share the block's word: giving the block bytes of either kind releases the payload.
TEST(DataBlock, BytesReplaceThePayload) {
  int destroyed = 0;
  const std::uint8_t external[3] = {7, 8, 9};
  DataBlock outside;
  setBlockPayload(outside, createObject<FakePayload>(12, 1, 1, true, &destroyed));
  // While the shared word holds a payload, it must not be handed out as the address of bytes.
  EXPECT_EQ(blockDataAddress(outside), nullptr);
  setBlockBytes(outside, external, 3);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(blockPayload(outside), nullptr);
  // The very same pointer comes back: the block refers to the caller's array without copying it,
  // so the array has to outlive that use.
  EXPECT_EQ(blockDataAddress(outside), external);

  ByteBuffer buffer;
  ByteWriter writer(buffer);
  DataBlock written;
  setBlockPayload(written, createObject<FakePayload>(4, 1, 1, true, &destroyed));
  BufferView view;
  // Attaching is enough to release the payload; the counter is checked before a single byte is
  // written.
  attachBufferView(view, written, writer);
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(blockPayload(written), nullptr);
  ensureViewCapacity(view, 1);
  appendU8(view, 0x5A);
  detachBufferView(view);
  EXPECT_EQ(blockDataAddress(written)[0], 0x5A);

  setBlockPayload(written, createObject<FakePayload>(4, 1, 1, true, &destroyed));
  // The writer set by the attachment is cleared again, so the block no longer counts as written
  // bytes.
  EXPECT_EQ(written.writer, nullptr);
  // A null payload releases the current one and leaves an empty block, with size 0 and no data
  // address.
  setBlockPayload(written, nullptr);
  EXPECT_EQ(destroyed, 3);
  EXPECT_EQ(written.size, 0u);
  EXPECT_EQ(blockDataAddress(written), nullptr);
}

// The canonical link and the image position share a word: placing a block ends its link.
TEST(DataBlock, LinkUntilPlaced) {
  DataBlock block;
  DataBlock canonical;
  EXPECT_EQ(blockLink(block), nullptr);
  EXPECT_EQ(blockOffset(block), kUnplaced);
  // A linked block still reports itself as unplaced, although the link occupies the word that
  // would hold its position.
  setBlockLink(block, &canonical);
  EXPECT_EQ(blockLink(block), &canonical);
  EXPECT_EQ(blockOffset(block), kUnplaced);
  // Offset 0 is a real position and must not read back as unplaced or as a null link;
  // kMaxImageSize is the largest offset tried.
  for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{4}, kMaxImageSize}) {
    setBlockOffset(block, offset);
    EXPECT_EQ(blockOffset(block), offset);
    EXPECT_EQ(blockLink(block), nullptr);
  }
  // Going back to unplaced does not restore the link, which the first offset overwrote.
  setBlockOffset(block, kUnplaced);
  EXPECT_EQ(blockOffset(block), kUnplaced);
  EXPECT_EQ(blockLink(block), nullptr);
}

// Lays out from a root written on its own result writer.
struct Layout : ::testing::Test {
  BlockMaker m;
  ByteBuffer out;
  std::unique_ptr<ByteWriter> writer;
  DataBlock* root = nullptr;
  BufferView view;

  void SetUp() override {
    resizeByteBuffer(out, kWriterInitialSize);
    std::memset(out.data, 0xEE, kWriterInitialSize);  // padding must be written, not found
    writer = std::make_unique<ByteWriter>(out);
  }
  // Leaves the view attached, because layout appends behind the root's words through it. The
  // calling test detaches it when writing is over.
  void startRoot(std::initializer_list<Item> items) {
    root = allocBlock(m.pool, 4);
    attachBufferView(view, *root, *writer);
    // An item of each kind takes one 32-bit word, so four bytes per item cover all the appends
    // below.
    ensureViewCapacity(view, 4 * items.size());
    for (const Item& item : items) {
      if (item.kind == Item::Word) appendU32(view, item.word);
      // The word reads 0 until layout fills in the offset; a fixup on the root names the target
      // meanwhile.
      if (item.kind == Item::Reference) emitBlockReference(view, *item.target);
      // Kind 2 is not a block reference: layout leaves it unresolved and keeps it in the root's
      // list with item.word as its value.
      if (item.kind == Item::NodeIndex) appendFixupU32(view, 2, item.word, 0);
    }
  }
  // Worked out afresh on each call, since layout may reallocate the buffer. Do not hold this
  // pointer across writeAllBlocks.
  const std::uint8_t* image() const { return out.data + root->data; }
  std::uint32_t at(std::uint64_t offset) const { return readU32(image() + offset); }
};

TEST_F(Layout, DepthFirstPreOrderWithSharedBlocksWrittenOnce) {
  DataBlock* c = m.make({word(0xCCCCCCCC)});
  DataBlock* a = m.make({word(0xAAAAAAAA), ref(c)});
  DataBlock* b = m.make({word(0xBBBBBBBB), ref(c)});
  startRoot({word(0x11), ref(a), ref(b)});
  ASSERT_TRUE(writeAllBlocks(m.pool, view));
  detachBufferView(view);

  EXPECT_EQ(blockOffset(*root), 0u);
  // The root takes 12 bytes, so a starts at 12 and ends at 20. Its child c follows at once, before
  // the root's second reference b, which lands at 24. When b then names c, the offset 20 is
  // reused.
  EXPECT_EQ(blockOffset(*a), 12u);
  EXPECT_EQ(blockOffset(*c), 20u);
  EXPECT_EQ(blockOffset(*b), 24u);
  EXPECT_EQ(root->size, 32u);
  const std::uint32_t expected[] = {0x11, 12, 24, 0xAAAAAAAA, 20, 0xCCCCCCCC, 0xBBBBBBBB, 20};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(at(4 * i), expected[i]) << i;
  EXPECT_TRUE(root->fixups.empty());
  EXPECT_EQ(a->fixups.size(), 1u);  // blocks keep their own lists
}

TEST_F(Layout, AlignmentPadsWithZeros) {
  DataBlock* aligned = m.bytes({1, 2, 3}, 16);
  startRoot({word(0), word(0), word(0), word(0), word(0), word(0), word(0), word(0), ref(aligned)});
  ASSERT_TRUE(writeAllBlocks(m.pool, view));
  detachBufferView(view);
  // Eight words and a reference end at 36, and the next multiple of 16 is 48. Twelve zero bytes
  // fill the gap, and three data bytes bring the size to 51.
  EXPECT_EQ(blockOffset(*aligned), 48u);
  for (int i = 36; i < 48; ++i) EXPECT_EQ(image()[i], 0) << i;
  EXPECT_EQ(image()[48], 1);
  EXPECT_EQ(image()[50], 3);
  EXPECT_EQ(at(32), 48u);
  EXPECT_EQ(root->size, 51u);
}

TEST_F(Layout, PayloadBlockGivesItsBytesAndNoFixups) {
  int destroyed = 0;
  DataBlock* resource = m.make({node(3), word(1)});  // the fixups stay behind
  setBlockPayload(*resource, createObject<FakePayload>(5, 0x77, 1, true, &destroyed));
  startRoot({ref(resource)});
  ASSERT_TRUE(writeAllBlocks(m.pool, view));
  detachBufferView(view);
  EXPECT_EQ(blockOffset(*resource), 4u);
  // Four bytes of root plus the payload's five; the eight bytes the block held before do not
  // count.
  EXPECT_EQ(root->size, 9u);
  for (int i = 4; i < 9; ++i) EXPECT_EQ(image()[i], 0x77);
  // A fixup left from the replaced words would point into payload bytes, so it must not reach the
  // root.
  EXPECT_TRUE(root->fixups.empty());
}

TEST_F(Layout, RootWithoutReferencesKeepsItsOtherFixups) {
  m.make({word(5)});  // unreachable: left unplaced
  startRoot({word(7), node(4)});
  ASSERT_TRUE(writeAllBlocks(m.pool, view));
  detachBufferView(view);
  EXPECT_EQ(root->size, 8u);
  ASSERT_EQ(root->fixups.size(), 1u);
  EXPECT_EQ(root->fixups[0].offset, 4u);
  EXPECT_EQ(root->fixups[0].kind, 2u);
  EXPECT_EQ(root->fixups[0].value, 4u);
  forEachBlock(m.pool, [&](DataBlock& b) {
    // The root comes from the same pool, so the walk meets it as well.
    if (&b != root) {
      EXPECT_EQ(blockOffset(b), kUnplaced);
    }
  });
}

TEST_F(Layout, OtherKindsMoveToTheRootAtImageOffsets) {
  DataBlock* inner = m.make({word(9), node(6)});
  DataBlock* outer = m.make({ref(inner), node(2)});
  startRoot({word(0), ref(outer)});
  ASSERT_TRUE(writeAllBlocks(m.pool, view));
  detachBufferView(view);
  // outer at 8 (node at 12), inner at 16 (node at 20).
  ASSERT_EQ(root->fixups.size(), 2u);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
  for (const Fixup& f : root->fixups) {
    EXPECT_EQ(f.kind, 2u);
    got.emplace_back(f.offset, f.value);
  }
  // Sorted because the test does not fix the order in which fixups arrive at the root.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{12, 2}, {20, 6}}));
  EXPECT_EQ(at(8), 16u);
}

TEST_F(Layout, BlocksWrittenAfterwardsFollowTheAlignmentRule) {
  startRoot({word(1), word(2), word(3)});
  ASSERT_TRUE(writeAllBlocks(m.pool, view));
  DataBlock* resource = m.bytes({9, 9}, 64);
  // The still attached view lets one more block go behind a finished layout. The image ends at 12,
  // so alignment 64 adds 52 zero bytes and the two data bytes end it at 66.
  writeBlock(*resource, view);
  detachBufferView(view);
  EXPECT_EQ(blockOffset(*resource), 64u);
  for (int i = 12; i < 64; ++i) EXPECT_EQ(image()[i], 0) << i;
  EXPECT_EQ(root->size, 66u);
}

TEST_F(Layout, CyclesArePlacedOnce) {
  // Both blocks are allocated before either is filled, since each needs the other's address.
  DataBlock* a = allocBlock(m.pool, 4);
  DataBlock* b = allocBlock(m.pool, 4);
  m.fill(*a, {word(0xA), ref(b)});
  m.fill(*b, {word(0xB), ref(a), ref(b)});
  startRoot({ref(a)});
  ASSERT_TRUE(writeAllBlocks(m.pool, view));
  detachBufferView(view);
  EXPECT_EQ(blockOffset(*a), 4u);
  EXPECT_EQ(blockOffset(*b), 12u);
  EXPECT_EQ(root->size, 24u);
  EXPECT_EQ(at(8), 12u);
  // The second word of b, at 12 + 4, points back to a at 4; its third, at 20, points to b itself.
  EXPECT_EQ(at(16), 4u);
  EXPECT_EQ(at(20), 12u);
}

TEST_F(Layout, AReferenceToTheRootIsOffsetZero) {
  DataBlock* a = allocBlock(m.pool, 4);
  startRoot({ref(a)});
  // Filled only now because the root does not exist before startRoot. It counts as placed at 0, so
  // the reference does not write it a second time.
  m.fill(*a, {ref(root)});
  ASSERT_TRUE(writeAllBlocks(m.pool, view));
  detachBufferView(view);
  EXPECT_EQ(root->size, 8u);
  EXPECT_EQ(at(0), 4u);
  EXPECT_EQ(at(4), 0u);
}

TEST_F(Layout, ImagePastFourGigabytesIsRefusedWithNothingWritten) {
  DataBlock* small = m.make({word(3)});
  DataBlock* huge = allocBlock(m.pool, 4);
  // This size alone takes the image past the limit. The small block in front would fit, yet it
  // must stay unplaced too, so a refusal may leave no partial layout behind.
  setBlockPayload(*huge, createObject<FakePayload>(std::uint64_t{1} << 32, 0, 1, true, nullptr));
  startRoot({ref(small), ref(huge)});
  const std::uint64_t writerSize = writer->size;
  EXPECT_FALSE(writeAllBlocks(m.pool, view));
  EXPECT_EQ(blockOffset(*small), kUnplaced);
  EXPECT_EQ(blockOffset(*huge), kUnplaced);
  // Still just the two reference words of the root; their fixups remain and the words still read
  // 0.
  EXPECT_EQ(view.pos, 8u);
  EXPECT_EQ(writer->size, writerSize);
  ASSERT_EQ(root->fixups.size(), 2u);
  EXPECT_EQ(at(0), 0u);
  detachBufferView(view);
}

TEST_F(Layout, FailedReservationPlacesNothing) {
  DataBlock* big = allocBlock(m.pool, 4);
  setBlockPayload(*big, createObject<FakePayload>(100000, 5, 1, true, nullptr));
  startRoot({ref(big)});
  // Armed after the payload and the root are built, so the failure hits the first allocation that
  // layout makes. Unlike an image that is too large, which returns false, this throws.
  testhooks::failNthAllocation(1);
  EXPECT_THROW(writeAllBlocks(m.pool, view), std::bad_alloc);
  testhooks::failNthAllocation(0);
  EXPECT_EQ(blockOffset(*big), kUnplaced);
  EXPECT_EQ(view.pos, 4u);
  // The retry uses the same root and view, which works only if the failed attempt left their
  // references intact.
  ASSERT_TRUE(writeAllBlocks(m.pool, view));  // and it works afterwards
  detachBufferView(view);
  EXPECT_EQ(root->size, 100004u);
}

// Runs fn on a thread with a 256 KiB stack, where recursion over a long chain would overflow.
TEST_F(Layout, MillionBlockChainNeedsNoDeepStack) {
  constexpr std::uint32_t kChain = 1000000;
  std::vector<DataBlock*> chain(kChain);
  for (std::uint32_t i = 0; i < kChain; ++i) chain[i] = allocBlock(m.pool, 4);
  for (std::uint32_t i = 0; i + 1 < kChain; ++i) m.fill(*chain[i], {word(i), ref(chain[i + 1])});
  m.fill(*chain[kChain - 1], {word(kChain - 1), ref(chain[0])});  // and back: a cycle through all of them
  startRoot({ref(chain[0])});
  bool interned = false;
  bool laidOut = false;
  // Only interning and layout run on the small stack. Results leave in flags because a failed
  // ASSERT inside the lambda would return from the lambda alone and let the test go on.
  runOnSmallStack([&] {
    BlockDedupTable table(kDedupReferencesBit);
    interned = internBlock(table, chain[0], 0) == chain[0];
    laidOut = writeAllBlocks(m.pool, view);
  });
  ASSERT_TRUE(interned);
  ASSERT_TRUE(laidOut);
  detachBufferView(view);
  // Each chain block is a word and a reference, 8 bytes, so block k starts at 4 + 8k. Their
  // differing words keep de-duplication from merging them.
  EXPECT_EQ(root->size, 4u + 8u * kChain);
  EXPECT_EQ(blockOffset(*chain[kChain - 1]), 4u + 8u * (kChain - 1));
  // The last block starts at 8 * kChain - 4, which puts its reference word at 8 * kChain.
  EXPECT_EQ(at(8u * kChain), 4u);  // the last block points back at the first
  EXPECT_EQ(at(8), 12u);
}

// Random block graphs, de-duplicated or not, then laid out: every reference holds its target's offset,
// offsets respect alignment, padding is zero, and identical blocks appear once only when de-duplicated.
TEST(LayoutProperties, ReferencesAlignmentPaddingAndCopies) {
  for (std::uint32_t option1 : {0u, 1u}) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
      SCOPED_TRACE(testing::Message() << "option1 " << option1 << " seed " << seed);
      std::mt19937 rng(seed);
      BlockMaker m;
      std::vector<DataBlock*> blocks;
      // Built leaves first so that references point at earlier blocks; every block is built twice.
      for (int i = 0; i < 30; ++i) {
        // Gives 4, 8 or 16.
        std::uint64_t alignment = std::uint64_t{4} << (rng() % 3);
        std::uint32_t tag = rng() % 4;  // few tags: many identical blocks
        // The test for an empty list comes first, as it keeps the modulo below from dividing by
        // zero. About a third of the later pairs also get no target.
        DataBlock* target = blocks.empty() || rng() % 3 == 0 ? nullptr : blocks[rng() % blocks.size()];
        for (int copy = 0; copy < 2; ++copy) {
          blocks.push_back(target ? m.make({word(tag), ref(target)}, alignment) : m.make({word(tag)}, alignment));
        }
      }
      BlockDedupTable table(option1);
      if (option1) {
        for (DataBlock* b : blocks) internBlock(table, b, 0);
      }
      ByteBuffer out;
      resizeByteBuffer(out, kWriterInitialSize);
      std::memset(out.data, 0xEE, kWriterInitialSize);
      ByteWriter writer(out);
      DataBlock* root = allocBlock(m.pool, 4);
      BufferView view;
      attachBufferView(view, *root, writer);
      ensureViewCapacity(view, 4 * blocks.size());
      // The root names the canonical block of a merged one; a block without a link stands for
      // itself.
      for (DataBlock* b : blocks) emitBlockReference(view, *(blockLink(*b) ? blockLink(*b) : b));
      ASSERT_TRUE(writeAllBlocks(m.pool, view));
      detachBufferView(view);
      const std::uint8_t* image = out.data + root->data;

      // Marks the root's words and the bytes of placed blocks; whatever stays unmarked is padding.
      std::vector<bool> covered(root->size, false);
      for (std::uint64_t i = 0; i < 4 * blocks.size(); ++i) covered[i] = true;
      std::uint64_t placed = 0;
      for (DataBlock* b : blocks) {
        if (blockOffset(*b) == kUnplaced) continue;
        ++placed;
        EXPECT_EQ(blockOffset(*b) % b->alignment, 0u);
        // Compares the tag word only. A second word is a reference, whose image value is checked
        // through the fixups below.
        EXPECT_EQ(std::memcmp(image + blockOffset(*b), blockDataAddress(*b), 4), 0);
        for (const Fixup& f : b->fixups) {
          DataBlock* t = fixupTargetBlock(f);
          // A merged block was not placed, so its link is still there to follow. A placed target
          // has lost its link and is used as it is.
          if (blockLink(*t)) t = blockLink(*t);
          EXPECT_EQ(readU32(image + blockOffset(*b) + f.offset), blockOffset(*t));
        }
        for (std::uint64_t i = 0; i < b->size; ++i) covered[blockOffset(*b) + i] = true;
      }
      for (std::uint64_t i = 0; i < root->size; ++i)
        if (!covered[i]) {
          EXPECT_EQ(image[i], 0) << i;
        }
      // Every block has a twin: with de-duplication only one of each pair is placed.
      if (option1) {
        // Thirty pairs make 60 blocks, so at most 30 are placed; equal tags and targets among
        // pairs can lower that further. Without de-duplication the root names all 60.
        EXPECT_LE(placed, blocks.size() / 2);
      } else {
        EXPECT_EQ(placed, blocks.size());
      }
    }
  }
}

}  // namespace
}  // namespace talvex
