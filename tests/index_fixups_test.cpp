/*
 * Checks resolveIndexFixups, which starts at one block, follows its references to other blocks and
 * patches one byte for each dense-index fixup. The byte is the index of the fixup's slot, handed
 * out from the DenseIndexList when the slot is first met. The list carries the numbering through a
 * walk, and walkMark on the blocks keeps shared blocks and cycles from being entered twice. The
 * tests build small graphs with Blocks, resolve them and read back the bytes and the fixups left
 * over.
 */
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "link/import/index_fixups.h"
#include "output/buffer_view.h"
#include "output/byte_writer.h"
#include "output/data_block.h"

namespace talvex {
namespace {

// Blocks of `size` bytes of 0xEE in one writer, with dense-index and block-reference fixups.
struct Blocks {
  ByteBuffer buffer;
  ByteWriter writer{buffer};
  // A deque leaves its elements in place when it grows at the end. The references returned by
  // add() and the addresses stored in fixups rely on this.
  std::deque<DataBlock> blocks;

  DataBlock& add(std::uint64_t size) {
    DataBlock& block = blocks.emplace_back();
    BufferView view;
    attachBufferView(view, block, writer);
    ensureViewCapacity(view, size);
    // The filler differs from the small indices expected below, so a byte that was never patched
    // cannot pass for index 0.
    for (std::uint64_t i = 0; i < size; ++i) appendU8(view, 0xEE);
    detachBufferView(view);
    return block;
  }
  static void slot(DataBlock& block, std::uint64_t offset, std::uint32_t s) {
    block.fixups.push_back({offset, fixupkind::kDenseIndex, s});
  }
  static void refer(DataBlock& from, DataBlock& to) {
    from.fixups.push_back({0, fixupkind::kBlockOffset, blockFixupValue(&to)});
  }
  static std::uint8_t byteAt(const DataBlock& block, std::uint64_t offset) { return blockDataAddress(block)[offset]; }
};

// No slot has an index yet, so the first one met gets 0.
DenseIndexList listOf(std::uint32_t size) {
  DenseIndexList list;
  list.indices.assign(size, kNoneIndex);
  return list;
}

TEST(IndexFixups, SlotsGetIndicesInTheOrderMet) {
  Blocks b;
  DataBlock& block = b.add(8);
  Blocks::slot(block, 3, 5);
  Blocks::slot(block, 5, 2);
  Blocks::slot(block, 6, 5);
  DenseIndexList list = listOf(8);
  resolveIndexFixups(block, list);
  // Slot 5 first (index 0); removing it brings the last fixup (slot 5 again) to the front; then slot 2.
  EXPECT_EQ(Blocks::byteAt(block, 3), 0);
  EXPECT_EQ(Blocks::byteAt(block, 6), 0);
  EXPECT_EQ(Blocks::byteAt(block, 5), 1);
  // Three fixups use two indices, because both fixups of slot 5 share index 0.
  EXPECT_EQ(list.next, 2u);
  EXPECT_TRUE(block.fixups.empty());
}

// Slot 7 does not fit a list of 4. Its byte becomes 0 and its fixup is removed, but no index is
// used up, so next stays 0.
TEST(IndexFixups, SlotOutsideTheListWritesZero) {
  Blocks b;
  DataBlock& block = b.add(4);
  Blocks::slot(block, 1, 7);
  block.fixups.push_back({0, fixupkind::kNodeIndex, 3});
  DenseIndexList list = listOf(4);
  resolveIndexFixups(block, list);
  EXPECT_EQ(Blocks::byteAt(block, 1), 0);
  EXPECT_EQ(list.next, 0u);
  ASSERT_EQ(block.fixups.size(), 1u);  // other kinds stay
  EXPECT_EQ(block.fixups[0].kind, fixupkind::kNodeIndex);
}

TEST(IndexFixups, ReferencedBlocksDepthFirstAndOnce) {
  Blocks b;
  DataBlock& root = b.add(4);
  DataBlock& child = b.add(4);
  DataBlock& grandchild = b.add(4);
  // The walk enters the child before it reaches the root's own slot, so the child's slot 3 and the
  // grandchild's slot 2 are numbered before slot 1.
  Blocks::refer(root, child);
  Blocks::slot(root, 2, 1);
  Blocks::slot(child, 0, 3);
  Blocks::refer(child, grandchild);
  Blocks::refer(child, root);  // a cycle back to the root ends the walk
  Blocks::slot(grandchild, 0, 2);
  Blocks::refer(root, grandchild);  // shared: its slot was already resolved
  DenseIndexList list = listOf(4);
  resolveIndexFixups(root, list);
  EXPECT_EQ(Blocks::byteAt(child, 0), 0);       // slot 3
  EXPECT_EQ(Blocks::byteAt(grandchild, 0), 1);  // slot 2
  EXPECT_EQ(Blocks::byteAt(root, 2), 2);        // slot 1, met after the child's subtree
  EXPECT_EQ(list.next, 3u);
}

// An index already in the list is used as it is and next does not move. Only one byte is written,
// so 300 becomes 300 - 256 = 44.
TEST(IndexFixups, PresetIndicesKeepTheirLowByte) {
  Blocks b;
  DataBlock& block = b.add(2);
  Blocks::slot(block, 0, 1);
  DenseIndexList list = listOf(2);
  list.indices[1] = 300;
  list.next = 2;
  resolveIndexFixups(block, list);
  EXPECT_EQ(Blocks::byteAt(block, 0), 300 & 0xFF);
  EXPECT_EQ(list.next, 2u);
}

TEST(IndexFixups, EveryCallWalksTheSharedBlocksAgain) {
  // A function block shared by two value nodes: each node's walk reaches it, and no mark stays behind.
  Blocks b;
  DataBlock& first = b.add(4);
  DataBlock& second = b.add(4);
  DataBlock& shared = b.add(4);
  Blocks::refer(first, shared);
  Blocks::refer(second, shared);
  Blocks::refer(shared, first);
  Blocks::slot(shared, 0, 1);
  DenseIndexList one = listOf(2);
  resolveIndexFixups(first, one);
  EXPECT_EQ(one.next, 1u);
  // A mark left here would make the second walk skip the shared block, and its byte 1 would keep
  // the filler.
  for (const DataBlock& block : b.blocks) EXPECT_EQ(block.walkMark, 0);
  Blocks::slot(shared, 1, 0);
  // A new list starts its own numbering, so slot 0 gets index 0 although the first walk already
  // gave that index to slot 1.
  DenseIndexList two = listOf(2);
  resolveIndexFixups(second, two);
  EXPECT_EQ(two.next, 1u);
  EXPECT_EQ(Blocks::byteAt(shared, 1), 0);
  for (const DataBlock& block : b.blocks) EXPECT_EQ(block.walkMark, 0);
}

TEST(IndexFixups, LongChainsNeedNoDeepStack) {
  Blocks b;
  std::vector<DataBlock*> chain;
  for (int i = 0; i < 200000; ++i) chain.push_back(&b.add(1));
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) Blocks::refer(*chain[i], *chain[i + 1]);
  // The only slot sits in the last block, so the patched byte proves that the walk went through
  // all 200000. One call per block would need a very deep stack.
  Blocks::slot(*chain.back(), 0, 0);
  DenseIndexList list = listOf(1);
  resolveIndexFixups(*chain.front(), list);
  EXPECT_EQ(Blocks::byteAt(*chain.back(), 0), 0);
  EXPECT_EQ(list.next, 1u);
}

}  // namespace
}  // namespace talvex
