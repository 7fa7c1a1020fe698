/*
 * Tests the layers that output is built on: a ByteBuffer owns the memory, a ByteWriter grows it
 * and hands out regions, a DataBlock names a region by its offset, and a BufferView writes into
 * it. Callers attach a view, reserve space with ensureViewCapacity, append, and detach to store
 * the block's size. Growth may move the memory, so the writer keeps a chain of its views and
 * repoints each of them. Several tests make an allocation fail and check that no part of this
 * shared state has changed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "base/allocator.h"
#include "output/buffer_view.h"
#include "output/byte_buffer.h"
#include "output/byte_writer.h"
#include "output/data_block.h"

namespace talvex {
namespace {

// Casts to an integer because the remainder cannot be taken of a pointer.
bool aligned64(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 64 == 0; }

// Neighbouring bytes differ by 7 and the pattern repeats after 256 bytes, so data moved by a
// smaller distance is noticed.
std::uint8_t patternByte(std::uint64_t i) { return static_cast<std::uint8_t>(i * 7 + 3); }

// A writer on its own buffer with views on blocks, as writers of node data and code use it.
struct WriterFixture : ::testing::Test {
  // The order of the members matters: they are destroyed in reverse, so the views go before their
  // blocks and the writer, and the writer before the buffer it refers to.
  ByteBuffer buffer;
  ByteWriter writer{buffer};
  DataBlock first;
  DataBlock second;
  BufferView firstView;
  BufferView secondView;

  // A block stores an offset and a view stores an address. After growth the offset is still valid,
  // and the address must equal the new buffer start plus that offset.
  void expectViewsFollow() {
    for (BufferView* v = writer.views; v; v = v->next) EXPECT_EQ(v->data, buffer.data + v->block->data);
  }
  // The pattern starts at byte 0 of the block, so expectPattern matches only when the view was at
  // position 0.
  void fill(BufferView& view, std::uint64_t n) {
    ensureViewCapacity(view, n);
    for (std::uint64_t i = 0; i < n; ++i) appendU8(view, patternByte(i));
  }
  // Reads through the block and not through a view, so it also works after a detach. It stops at
  // the first wrong byte to avoid one failure message for each that follows.
  void expectPattern(const DataBlock& block, std::uint64_t n) {
    const std::uint8_t* bytes = blockDataAddress(block);
    for (std::uint64_t i = 0; i < n; ++i) {
      if (bytes[i] != patternByte(i)) {
        ADD_FAILURE() << "byte " << i << " of the block changed";
        return;
      }
    }
  }
};

// A smaller buffer is reallocated and keeps its bytes. A larger one is cut to 32768 in place:
// 100000 shrinks, and the address stays the same.
TEST(ByteWriter, ConstructionSetsTheBufferToExactly32768) {
  struct Case {
    std::uint64_t before;
    bool reallocates;
  };
  for (Case c : {Case{0, true}, Case{100, true}, Case{32768, false}, Case{100000, false}}) {
    SCOPED_TRACE(c.before);
    ByteBuffer buffer;
    resizeByteBuffer(buffer, c.before);
    for (std::uint64_t i = 0; i < c.before; ++i) buffer.data[i] = patternByte(i);
    std::uint8_t* before = buffer.data;
    ByteWriter writer(buffer);
    EXPECT_EQ(buffer.size, kWriterInitialSize);
    EXPECT_EQ(writer.buffer, &buffer);
    EXPECT_EQ(writer.size, 0u);
    EXPECT_EQ(writer.views, nullptr);
    EXPECT_TRUE(aligned64(buffer.data));
    if (!c.reallocates) {
      EXPECT_EQ(buffer.data, before);
    }
    // What can survive is the smaller of the old and the new size: all 100 bytes of a small
    // buffer, but 32768 of 100000.
    std::uint64_t kept = c.before < kWriterInitialSize ? c.before : kWriterInitialSize;
    for (std::uint64_t i = 0; i < kept; ++i) ASSERT_EQ(buffer.data[i], patternByte(i)) << i;
  }
}

TEST(ByteWriter, FailedConstructionLeavesTheBufferAsItWas) {
  ByteBuffer buffer;
  resizeByteBuffer(buffer, 100);
  std::memset(buffer.data, 0x5A, 100);
  std::uint8_t* before = buffer.data;
  // Makes the next allocation throw; 0 switches this off again, and that has to happen before
  // other code allocates.
  testhooks::failNthAllocation(1);
  EXPECT_THROW(ByteWriter{buffer}, std::bad_alloc);
  testhooks::failNthAllocation(0);
  EXPECT_EQ(buffer.data, before);
  EXPECT_EQ(buffer.size, 100u);
  EXPECT_EQ(buffer.data[99], 0x5A);
}

// The old memory may be given up only after the new allocation has succeeded; otherwise the buffer
// would lose its bytes here.
TEST(ByteBuffer, FailedResizeLeavesTheBufferAsItWas) {
  ByteBuffer buffer;
  resizeByteBuffer(buffer, 64);
  buffer.data[63] = 9;
  std::uint8_t* before = buffer.data;
  testhooks::failNthAllocation(1);
  EXPECT_THROW(resizeByteBuffer(buffer, 128), std::bad_alloc);
  testhooks::failNthAllocation(0);
  EXPECT_EQ(buffer.data, before);
  EXPECT_EQ(buffer.size, 64u);
  EXPECT_EQ(buffer.data[63], 9);
}

// Fills the writer to exactly 32768, the last size that fits, so addresses held by views stay
// valid up to and including full capacity.
TEST_F(WriterFixture, GrowthThatFitsMovesNothing) {
  attachBufferView(firstView, first, writer);
  fill(firstView, 100);
  std::uint8_t* data = buffer.data;
  std::uint8_t* viewData = firstView.data;
  growBy(writer, kWriterInitialSize - writer.size);
  EXPECT_EQ(writer.size, kWriterInitialSize);
  EXPECT_EQ(buffer.size, kWriterInitialSize);
  EXPECT_EQ(buffer.data, data);
  EXPECT_EQ(firstView.data, viewData);
}

TEST_F(WriterFixture, GrowthDoublesKeepsBytesAndRepointsEveryView) {
  attachBufferView(firstView, first, writer);
  fill(firstView, 1000);
  detachBufferView(firstView);
  attachBufferView(secondView, second, writer);
  BufferView onFirst;  // a view on a finished region still follows reallocations
  attachBufferView(onFirst, first);

  struct Step {
    std::uint64_t grow;
    std::uint64_t capacity;
  };
  // From writer size 1000: fits, then one past 32768, exactly 65536, then a jump over several doublings.
  for (Step s : {Step{31768, 32768}, Step{1, 65536}, Step{32767, 65536}, Step{1, 131072},
                 Step{300000, 524288}}) {
    SCOPED_TRACE(s.capacity);
    std::uint64_t sizeBefore = writer.size;
    // Nothing has been written through this view, so its position is 0 and the request equals the
    // old reserved end plus the step.
    ensureViewCapacity(secondView, secondView.reservedEnd + s.grow);
    EXPECT_EQ(writer.size, sizeBefore + s.grow);
    EXPECT_EQ(buffer.size, s.capacity);
    EXPECT_TRUE(aligned64(buffer.data));
    expectViewsFollow();
    EXPECT_EQ(onFirst.data, buffer.data + first.data);
    expectPattern(first, 1000);
  }
}

TEST_F(WriterFixture, GrowthCopiesTheWholeOldCapacity) {
  // Bytes past the writer's size (written by a caller that checked capacity itself) survive growth too.
  for (std::uint64_t i = 0; i < kWriterInitialSize; ++i) buffer.data[i] = patternByte(i);
  // The writer's size is still 0 here, so a copy limited to that size would lose all the bytes.
  growBy(writer, kWriterInitialSize + 1);
  ASSERT_EQ(buffer.size, 65536u);
  for (std::uint64_t i = 0; i < kWriterInitialSize; ++i) ASSERT_EQ(buffer.data[i], patternByte(i)) << i;
}

// A region starts at a multiple of four, so a writer size of 6 is first raised to 8. The new
// region is empty, which is why its offset equals the writer's size.
TEST_F(WriterFixture, AttachPadsTheWriterToAMultipleOfFour) {
  struct Case {
    std::uint64_t size;
    std::uint64_t offset;
  };
  for (Case c : {Case{0, 0}, Case{1, 4}, Case{3, 4}, Case{4, 4}, Case{6, 8}, Case{7, 8}, Case{8, 8}}) {
    SCOPED_TRACE(c.size);
    ByteBuffer own;
    ByteWriter w(own);
    growBy(w, c.size);
    DataBlock block;
    BufferView view;
    attachBufferView(view, block, w);
    EXPECT_EQ(block.writer, &w);
    EXPECT_EQ(block.data, c.offset);
    EXPECT_EQ(w.size, c.offset);
    EXPECT_EQ(view.block, &block);
    EXPECT_EQ(view.pos, 0u);
    EXPECT_EQ(view.reservedEnd, 0u);
    EXPECT_EQ(view.data, own.data + c.offset);
    EXPECT_EQ(w.views, &view);
    // prevLink holds the address of the pointer that leads to this view, so the head of the chain
    // can be unlinked like any other link.
    EXPECT_EQ(view.prevLink, &w.views);
  }
}

// The overload without a view still makes the block the writer's last region, though the chain
// stays empty.
TEST_F(WriterFixture, RegionWithoutViewOnlyPadsAndStarts) {
  growBy(writer, 6);
  attachBufferView(first, writer);
  EXPECT_EQ(first.writer, &writer);
  EXPECT_EQ(first.data, 8u);
  EXPECT_EQ(writer.size, 8u);
  EXPECT_EQ(writer.views, nullptr);
  EXPECT_EQ(writer.lastRegion, &first);
}

// The first block has 10 bytes and the second starts at 12 after padding. The second is still
// being written and its size is not stored yet, so a new view on it takes the distance to the
// writer's end: 62 - 12 = 50.
TEST_F(WriterFixture, ViewOnAnExistingRegionReservesWhatTheRegionHolds) {
  attachBufferView(firstView, first, writer);
  fill(firstView, 10);
  detachBufferView(firstView);
  attachBufferView(secondView, second, writer);
  fill(secondView, 20);
  ensureViewCapacity(secondView, 30);  // reserved beyond what was written

  BufferView again;
  attachBufferView(again, first);  // not the last region: its size
  EXPECT_EQ(again.reservedEnd, 10u);
  EXPECT_EQ(again.pos, 0u);
  EXPECT_EQ(again.data, buffer.data + first.data);
  EXPECT_EQ(writer.size, second.data + 50);  // no padding added

  BufferView last;
  attachBufferView(last, second);  // the last region: up to the writer's end
  EXPECT_EQ(last.reservedEnd, 50u);
  EXPECT_EQ(writer.views, &last);
}

// The block's size is the furthest point ever written. After going back to 2 and writing one byte
// the position is 3, yet detaching stores 10.
TEST_F(WriterFixture, DetachKeepsTheFurthestPosition) {
  attachBufferView(firstView, first, writer);
  fill(firstView, 10);
  firstView.pos = 2;
  appendU8(firstView, 0xEE);
  detachBufferView(firstView);
  EXPECT_EQ(first.size, 10u);
  EXPECT_EQ(firstView.prevLink, nullptr);
  EXPECT_EQ(writer.views, nullptr);

  // A later, shorter pass through another view does not shrink the block.
  BufferView again;
  attachBufferView(again, first);
  appendU8(again, 1);
  detachBufferView(again);
  EXPECT_EQ(first.size, 10u);

  // Past the old size it grows.
  attachBufferView(again, first);
  again.pos = 8;
  // Position 8 plus 4 needs 12 bytes and 10 are reserved, so the region grows by 2. That is
  // allowed because it is the writer's last one.
  ensureViewCapacity(again, 4);
  appendU32(again, 0);
  detachBufferView(again);
  EXPECT_EQ(first.size, 12u);
}

// Unlinking takes the view out of the chain without storing a size, so written bytes count for the
// block only after a detach.
TEST_F(WriterFixture, UnlinkLeavesTheSize) {
  attachBufferView(firstView, first, writer);
  fill(firstView, 10);
  unlinkBufferView(firstView);
  EXPECT_EQ(first.size, 0u);
  EXPECT_EQ(writer.views, nullptr);
  unlinkBufferView(firstView);  // a second unlink does nothing
  EXPECT_EQ(writer.views, nullptr);
}

// New views go to the front of the chain. Taking out the middle one must repair both directions,
// the next pointer before it and the prevLink after it, or the following removal would write
// through a stale link.
TEST_F(WriterFixture, ChainStaysConsistentWhenViewsLeaveInAnyOrder) {
  DataBlock blocks[3];
  BufferView views[3];
  for (int i = 0; i < 3; ++i) attachBufferView(views[i], blocks[i], writer);
  // Head first: 2, 1, 0.
  ASSERT_EQ(writer.views, &views[2]);
  detachBufferView(views[1]);
  EXPECT_EQ(views[2].next, &views[0]);
  EXPECT_EQ(views[0].prevLink, &views[2].next);
  detachBufferView(views[2]);
  EXPECT_EQ(writer.views, &views[0]);
  EXPECT_EQ(views[0].prevLink, &writer.views);
  {
    BufferView scoped;
    attachBufferView(scoped, blocks[1]);
    EXPECT_EQ(writer.views, &scoped);
  }  // unlinked when it goes away
  EXPECT_EQ(writer.views, &views[0]);
  detachBufferView(views[0]);
  EXPECT_EQ(writer.views, nullptr);
}

// The writer clears the links of views that are still attached when it is destroyed. Otherwise the
// view's own cleanup would later reach into a writer that no longer exists.
TEST(ByteWriter, ViewsOutlivingTheirWriterAreLeftDetached) {
  DataBlock block;
  BufferView view;
  {
    ByteBuffer buffer;
    ByteWriter writer(buffer);
    attachBufferView(view, block, writer);
  }
  EXPECT_EQ(view.prevLink, nullptr);
  EXPECT_EQ(view.next, nullptr);
}

// The request counts from the current position. At 12, asking for 8 needs 20 bytes, and with 16
// reserved the writer grows by 4.
TEST_F(WriterFixture, EnsureCapacityGrowsOnlyWhatIsMissing) {
  attachBufferView(firstView, first, writer);
  ensureViewCapacity(firstView, 16);
  EXPECT_EQ(firstView.reservedEnd, 16u);
  EXPECT_EQ(writer.size, 16u);
  ensureViewCapacity(firstView, 8);  // already reserved
  EXPECT_EQ(writer.size, 16u);
  firstView.pos = 12;
  ensureViewCapacity(firstView, 8);
  EXPECT_EQ(firstView.reservedEnd, 20u);
  EXPECT_EQ(writer.size, 20u);
}

TEST_F(WriterFixture, SizeOverflowAndDoublingPast2To63Throw) {
  attachBufferView(firstView, first, writer);
  fill(firstView, 8);
  std::uint8_t* data = buffer.data;
  // The first value needs more than 2^63 bytes, which doubling cannot reach. With 8 bytes in use,
  // the second adds up to exactly UINT64_MAX, and the third wraps round to 7, which would look as
  // if it fitted.
  for (std::uint64_t n : {(std::uint64_t{1} << 63) + 1, UINT64_MAX - 8, UINT64_MAX}) {
    SCOPED_TRACE(n);
    EXPECT_THROW(growBy(writer, n), std::bad_alloc);
    EXPECT_THROW(ensureViewCapacity(firstView, n), std::bad_alloc);
    EXPECT_EQ(writer.size, 8u);
    EXPECT_EQ(buffer.size, kWriterInitialSize);
    EXPECT_EQ(buffer.data, data);
    EXPECT_EQ(firstView.reservedEnd, 8u);
    EXPECT_EQ(firstView.data, data);
  }
}

TEST_F(WriterFixture, FailedGrowthLeavesBufferWriterAndViewsUnchanged) {
  attachBufferView(firstView, first, writer);
  fill(firstView, 100);
  detachBufferView(firstView);
  attachBufferView(secondView, second, writer);
  // Leaves two bytes free in the buffer, so the request below cannot be met without an allocation.
  fill(secondView, kWriterInitialSize - writer.size - 2);
  std::uint8_t* data = buffer.data;
  std::uint64_t size = writer.size;
  std::uint64_t reserved = secondView.reservedEnd;

  auto expectUnchanged = [&] {
    EXPECT_EQ(buffer.data, data);
    EXPECT_EQ(buffer.size, kWriterInitialSize);
    EXPECT_EQ(writer.size, size);
    EXPECT_EQ(secondView.reservedEnd, reserved);
    // The view must still point into the old memory; repointing it before the allocation succeeded
    // would break this.
    EXPECT_EQ(secondView.data, data + second.data);
    EXPECT_EQ(writer.views, &secondView);
    expectPattern(first, 100);
  };
  testhooks::failNthAllocation(1);
  EXPECT_THROW(ensureViewCapacity(secondView, reserved + 3), std::bad_alloc);
  expectUnchanged();

  testhooks::failNthAllocation(0);
}

// Values are packed without padding, so the 16-bit value sits at position 1 and the 32-bit one at
// 3. 1.0f is 0x3F800000 and ends the bytes as 00 00 80 3F.
TEST_F(WriterFixture, AppendsAreLittleEndianAndReturnTheirPosition) {
  attachBufferView(firstView, first, writer);
  ensureViewCapacity(firstView, 1 + 2 + 4 + 8 + 4);
  EXPECT_EQ(appendU8(firstView, 0xA1), 0u);
  EXPECT_EQ(appendU16(firstView, 0xB2B1), 1u);
  EXPECT_EQ(appendU32(firstView, 0xC4C3C2C1u), 3u);
  EXPECT_EQ(appendU64(firstView, 0xD8D7D6D5D4D3D2D1ull), 7u);
  EXPECT_EQ(appendF32(firstView, 1.0f), 15u);
  EXPECT_EQ(firstView.pos, 19u);
  const std::vector<std::uint8_t> expected = {0xA1, 0xB1, 0xB2, 0xC1, 0xC2, 0xC3, 0xC4, 0xD1, 0xD2, 0xD3,
                                              0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0x00, 0x00, 0x80, 0x3F};
  EXPECT_EQ(std::vector<std::uint8_t>(firstView.data, firstView.data + 19), expected);
  EXPECT_TRUE(first.fixups.empty());
}

// A null target writes 0 without a fixup, so it cannot be told from a real reference by its bytes
// alone. A valid id such as 7 is written directly, also without a fixup; with kNoBlockId the word
// is 0 and a fixup to the given block is recorded.
TEST_F(WriterFixture, BlockReferencesRecordAKindOneFixupAndWriteZero) {
  DataBlock target;
  DataBlock node;
  attachBufferView(firstView, first, writer);
  ensureViewCapacity(firstView, 24);
  appendU32(firstView, 0xFFFFFFFFu);

  EXPECT_EQ(emitBlockReference(firstView, target), 4u);
  EXPECT_EQ(emitBlockReference(firstView, static_cast<DataBlock*>(nullptr)), 8u);
  EXPECT_EQ(emitBlockReference(firstView, &target), 12u);
  EXPECT_EQ(emitBlockReference(firstView, 7u, node), 16u);
  EXPECT_EQ(emitBlockReference(firstView, kNoBlockId, node), 20u);

  const std::uint32_t words[] = {0xFFFFFFFFu, 0, 0, 0, 7, 0};
  for (int i = 0; i < 6; ++i) {
    std::uint32_t w;
    std::memcpy(&w, firstView.data + 4 * i, 4);
    EXPECT_EQ(w, words[i]) << i;
  }
  ASSERT_EQ(first.fixups.size(), 3u);
  struct Expected {
    std::uint64_t offset;
    DataBlock* target;
  };
  const Expected expected[] = {{4, &target}, {12, &target}, {20, &node}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(first.fixups[i].offset, expected[i].offset);
    EXPECT_EQ(first.fixups[i].kind, fixupkind::kBlockOffset);
    EXPECT_EQ(fixupTargetBlock(first.fixups[i]), expected[i].target);
  }
}

// A fixup stores its full 32-bit value even if the word in the output has 16 bits, as with
// 0x80000010. The word itself holds the given placeholder, or 0 when none is passed.
TEST_F(WriterFixture, FixupAndWordForms) {
  attachBufferView(firstView, first, writer);
  ensureViewCapacity(firstView, 10);
  appendU16(firstView, 0x1111);
  EXPECT_EQ(appendFixupU32(firstView, fixupkind::kNodeIndex, 42, 0xAABBCCDDu), 2u);
  EXPECT_EQ(appendFixupU16(firstView, fixupkind::kKeyedSlot16, 0x80000010u), 6u);
  EXPECT_EQ(appendFixupU16(firstView, fixupkind::kSlotFile2_16, 3, 0x0102), 8u);
  const std::vector<std::uint8_t> bytes = {0x11, 0x11, 0xDD, 0xCC, 0xBB, 0xAA, 0, 0, 0x02, 0x01};
  EXPECT_EQ(std::vector<std::uint8_t>(firstView.data, firstView.data + 10), bytes);
  ASSERT_EQ(first.fixups.size(), 3u);
  EXPECT_EQ(first.fixups[0].offset, 2u);
  EXPECT_EQ(first.fixups[0].kind, 2u);
  EXPECT_EQ(first.fixups[0].value, 42u);
  EXPECT_EQ(first.fixups[1].offset, 6u);
  EXPECT_EQ(first.fixups[1].kind, 3u);
  EXPECT_EQ(first.fixups[1].value, 0x80000010u);
  EXPECT_EQ(first.fixups[2].offset, 8u);
  EXPECT_EQ(first.fixups[2].kind, 5u);
}

// The fixup has to be recorded before the word is written. In the other order a failed allocation
// would leave a word that no fixup resolves.
TEST_F(WriterFixture, FailedFixupRecordingWritesNothing) {
  attachBufferView(firstView, first, writer);
  ensureViewCapacity(firstView, 4);
  DataBlock target;
  testhooks::failNthAllocation(1);
  EXPECT_THROW(emitBlockReference(firstView, target), std::bad_alloc);
  testhooks::failNthAllocation(0);
  EXPECT_EQ(firstView.pos, 0u);
  EXPECT_TRUE(first.fixups.empty());
}

// The address of a block's bytes depends on where they live: first external memory set by
// setBlockBytes, then, once a view is attached, the writer's region, which starts at 8 because the
// size 5 is padded.
TEST(DataBlock, FreshBlockAndItsDataAddress) {
  DataBlock block;
  EXPECT_EQ(block.id, 0xFFFFFFFFu);
  EXPECT_EQ(blockOffset(block), ~std::uint64_t{0});
  EXPECT_EQ(block.writer, nullptr);
  EXPECT_EQ(blockPayload(block), nullptr);
  EXPECT_EQ(blockLink(block), nullptr);

  static const std::uint8_t external[3] = {1, 2, 3};
  setBlockBytes(block, external, 3);
  EXPECT_EQ(blockDataAddress(block), external);
  EXPECT_EQ(block.size, 3u);

  ByteBuffer buffer;
  ByteWriter writer(buffer);
  growBy(writer, 5);
  BufferView view;
  attachBufferView(view, block, writer);
  EXPECT_EQ(blockDataAddress(block), buffer.data + 8);
}

using WriterDeathTest = WriterFixture;

// Of six reserved bytes four are used, so a 16-bit value still fits and larger ones abort. The
// death checks run in a child process, so the position here stays at 4 until the 16-bit append. A
// null reference aborts too, as it also writes a word.
TEST_F(WriterDeathTest, AppendPastTheReservedEndAborts) {
  attachBufferView(firstView, first, writer);
  ensureViewCapacity(firstView, 6);
  appendU32(firstView, 1);
  EXPECT_DEATH(appendU32(firstView, 2), "past the reserved end");
  EXPECT_DEATH(appendU64(firstView, 2), "past the reserved end");
  appendU16(firstView, 3);
  EXPECT_DEATH(appendU8(firstView, 4), "past the reserved end");
  EXPECT_DEATH(emitBlockReference(firstView, static_cast<DataBlock*>(nullptr)), "past the reserved end");
}

// Regions lie one behind the other, so growing the first would run into the second. A nested block
// may therefore be started only after the outer one has reserved all it needs.
TEST_F(WriterDeathTest, GrowingAViewThatIsNotTheLastRegionAborts) {
  attachBufferView(firstView, first, writer);
  ensureViewCapacity(firstView, 8);
  attachBufferView(secondView, second, writer);  // nested block on the same writer
  ensureViewCapacity(firstView, 8);               // already reserved: fine
  EXPECT_DEATH(ensureViewCapacity(firstView, 9), "not its writer's last region");
}

}  // namespace
}  // namespace talvex
