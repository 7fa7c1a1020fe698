#include <gtest/gtest.h>

#include <vector>

#include "codegen/binding_tables.h"
#include "output/buffer_view.h"

namespace talvex {
namespace {

TEST(BindingTables, MarkingMergesFlagsAndKeepsTheWidestLaneCount) {
  BindingTables t;
  markSlot(t, 1, 3, 1, 1, kSlotRead);
  markSlot(t, 1, 3, 4, 2, kSlotWritten);
  ASSERT_EQ(t.files[1].entries.size(), 4u);
  const SlotEntry& e = t.files[1].entries[3];
  EXPECT_EQ(t.files[1].used, 1u);
  EXPECT_EQ(e.denseIndex, 0u);
  EXPECT_EQ(e.flags, 3u);
  EXPECT_EQ(e.lanes, 4u);     // read at 1 lane, then at 4: binds 4
  EXPECT_EQ(e.baseCode, 1u);  // from the first use
  markSlot(t, 1, 0, 1, 1, kSlotRead);
  EXPECT_EQ(t.files[1].entries[0].denseIndex, 1u);
}

TEST(BindingTables, FinalizingDropsTheCoordinateSlotAndRenumbers) {
  {
    BindingTables t;
    markSlot(t, 0, 8, 2, 1, kSlotRead);
    std::uint32_t counter = 0;
    finalizeSlotTable(t, counter);
    EXPECT_EQ(t.files[0].used, 0u);
  }
  {
    BindingTables t;
    markSlot(t, 0, 10, 1, 1, kSlotRead);
    markSlot(t, 0, 8, 2, 1, kSlotRead);
    markSlot(t, 0, 9, 1, 1, kSlotRead);
    std::uint32_t counter = 0;
    finalizeSlotTable(t, counter);
    EXPECT_EQ(t.files[0].used, 2u);
    EXPECT_EQ(t.files[0].entries[9].denseIndex, 0u);
    EXPECT_EQ(t.files[0].entries[10].denseIndex, 1u);
    EXPECT_FALSE(slotInUse(t.files[0].entries[8]));
  }
}

TEST(BindingTables, WrittenFileTwoSlotsBecomeVariables) {
  BindingTables t;
  markSlot(t, 2, 5, 1, 1, kSlotRead);
  markSlot(t, 2, 2, 1, 1, kSlotWritten);
  markSlot(t, 2, 7, 1, 1, kSlotRead);
  std::uint32_t counter = 4;
  finalizeSlotTable(t, counter);
  EXPECT_EQ(counter, 5u);
  EXPECT_EQ(t.files[2].entries[2].flags, kSlotDirect);
  EXPECT_EQ(t.files[2].entries[2].denseIndex, 4u);
  EXPECT_FALSE(slotInUse(t.files[2].entries[2]));
  EXPECT_EQ(t.files[2].used, 2u);
  EXPECT_EQ(t.files[2].entries[5].denseIndex, 0u);
  EXPECT_EQ(t.files[2].entries[7].denseIndex, 1u);
}

TEST(BindingTables, WrittenFileOneSlotsBecomeVariablesAfterFileTwo) {
  BindingTables t;
  markSlot(t, 1, 7, 1, 1, kSlotRead);     // dense 0
  markSlot(t, 1, 5, 2, 1, kSlotRead);     // dense 1, then written
  markSlot(t, 1, 2, 1, 1, kSlotRead);     // dense 2
  markSlot(t, 1, 5, 2, 1, kSlotWritten);
  markSlot(t, 2, 3, 1, 1, kSlotWritten);
  std::uint32_t counter = 1;
  finalizeSlotTable(t, counter);
  EXPECT_EQ(counter, 3u);
  EXPECT_EQ(t.files[2].entries[3].denseIndex, 1u);
  EXPECT_EQ(t.files[1].entries[5].flags, kSlotDirect);
  EXPECT_EQ(t.files[1].entries[5].denseIndex, 2u);
  // The slots only read keep their order and close the gap.
  EXPECT_EQ(t.files[1].used, 2u);
  EXPECT_EQ(t.files[1].entries[7].denseIndex, 0u);
  EXPECT_EQ(t.files[1].entries[2].denseIndex, 1u);
}

// The first of equal keys is kept, with the lanes of the widest: a shader declares its uniform once.
TEST(BindingTables, KeyedSlotsAreSortedWithTheFirstOfEqualKeysKept) {
  BindingTables t;
  addKeyedSlot(t, 30, 1, 1);
  addKeyedSlot(t, 10, 2, 3);
  addKeyedSlot(t, 30, 4, 2);
  addKeyedSlot(t, 20, 1, 1);
  addKeyedSlot(t, 10, 4, 1);
  std::uint32_t counter = 0;
  finalizeSlotTable(t, counter);
  ASSERT_EQ(t.keyed.size(), 3u);
  EXPECT_EQ(t.keyed[0].key, 10u);
  EXPECT_EQ(t.keyed[0].lanes, 4u);
  EXPECT_EQ(t.keyed[0].baseCode, 3u);
  EXPECT_EQ(t.keyed[1].lanes, 1u);
  EXPECT_EQ(t.keyed[2].lanes, 4u);
  EXPECT_EQ(t.keyed[2].baseCode, 1u);
  FoundSlot f = findSlot(t, 20);
  ASSERT_NE(f.entry, nullptr);
  EXPECT_EQ(f.position, 1u);
  EXPECT_EQ(findSlot(t, 25).entry, nullptr);
  EXPECT_EQ(findSlot(t, 25).position, 0xFFFFFFFFu);
  resetBindingTables(t);
  EXPECT_TRUE(t.keyed.empty());
  EXPECT_EQ(t.files[2].used, 0u);
}

struct Written {
  std::vector<std::uint8_t> bytes;
  std::vector<Fixup> fixups;
};

Written write(const BindingTables& t, std::uint32_t prefix = 0) {
  ByteBuffer buffer;
  ByteWriter writer(buffer);
  DataBlock block;
  BufferView view;
  attachBufferView(view, block, writer);
  ensureViewCapacity(view, prefix);
  for (std::uint32_t k = 0; k < prefix; ++k) appendU8(view, 0xEE);
  writeBindingTables(t, view);
  Written w;
  w.bytes.assign(view.data + prefix, view.data + view.pos);
  w.fixups.assign(block.fixups.begin(), block.fixups.end());
  detachBufferView(view);
  return w;
}

std::vector<std::uint8_t> le(std::initializer_list<std::uint32_t> halves) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t h : halves) {
    out.push_back(static_cast<std::uint8_t>(h));
    out.push_back(static_cast<std::uint8_t>(h >> 8));
  }
  return out;
}

TEST(BindingTables, WrittenBytesAndFixups) {
  BindingTables t;
  markSlot(t, 0, 12, 4, 1, kSlotRead);  // dense 0
  markSlot(t, 0, 3, 1, 2, kSlotRead);   // dense 1
  addKeyedSlot(t, 0x80000001u, 2, 1);
  addKeyedSlot(t, 0x500, 4, 3);
  markSlot(t, 1, 7, 1, 1, kSlotRead);
  markSlot(t, 2, 4, 1, 1, kSlotWritten);  // becomes a variable: not written
  markSlot(t, 2, 9, 2, 1, kSlotRead);
  std::uint32_t counter = 0;
  finalizeSlotTable(t, counter);
  Written w = write(t, 4);
  std::vector<std::uint8_t> expected = le({12, 0x0104, 3, 0x0201,   // file 0 by dense index
                                           0, 0x0304, 0, 0x0102,    // keyed, by key
                                           0, 0x0101,               // file 1
                                           0, 0x0102});             // file 2
  EXPECT_EQ(w.bytes, expected);
  ASSERT_EQ(w.fixups.size(), 4u);
  auto expectFixup = [&](std::size_t i, std::uint64_t offset, std::uint32_t kind, std::uint64_t value) {
    EXPECT_EQ(w.fixups[i].offset, offset) << i;
    EXPECT_EQ(w.fixups[i].kind, kind) << i;
    EXPECT_EQ(w.fixups[i].value, value) << i;
  };
  expectFixup(0, 4 + 8, 3, 0x500);
  expectFixup(1, 4 + 12, 3, 0x80000001u);
  expectFixup(2, 4 + 16, 4, 7);
  expectFixup(3, 4 + 20, 5, 9);
  EXPECT_EQ(counter, 1u);
}

TEST(BindingTables, PlaceholdersAreAllOverwrittenAndEmptyTablesWriteNothing) {
  BindingTables t;
  for (std::uint32_t s : {5u, 1u, 9u, 2u}) markSlot(t, 1, s, 1, 1, kSlotRead);
  std::uint32_t counter = 0;
  finalizeSlotTable(t, counter);
  Written w = write(t);
  ASSERT_EQ(w.bytes.size(), 16u);
  for (std::size_t k = 0; k < 4; ++k) EXPECT_NE(w.bytes[4 * k + 3], 0xBA);
  ASSERT_EQ(w.fixups.size(), 4u);
  EXPECT_EQ(w.fixups[0].value, 1u);  // slot order, each at its dense word
  EXPECT_EQ(w.fixups[0].offset, 4u);
  EXPECT_EQ(w.fixups[1].offset, 12u);

  BindingTables none;
  Written nothing = write(none);
  EXPECT_TRUE(nothing.bytes.empty());
  EXPECT_TRUE(nothing.fixups.empty());

  BindingTables onlyCoordinate;
  markSlot(onlyCoordinate, 0, 8, 2, 1, kSlotRead);
  finalizeSlotTable(onlyCoordinate, counter);
  EXPECT_TRUE(write(onlyCoordinate).bytes.empty());
}

}  // namespace
}  // namespace talvex
