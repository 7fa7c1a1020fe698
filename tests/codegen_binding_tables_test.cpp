#include <gtest/gtest.h>

#include "codegen/binding_tables.h"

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
  EXPECT_EQ(t.keyed[0].lanes, 2u);
  EXPECT_EQ(t.keyed[2].lanes, 1u);
  FoundSlot f = findSlot(t, 20);
  ASSERT_NE(f.entry, nullptr);
  EXPECT_EQ(f.position, 1u);
  EXPECT_EQ(findSlot(t, 25).entry, nullptr);
  EXPECT_EQ(findSlot(t, 25).position, 0xFFFFFFFFu);
  resetBindingTables(t);
  EXPECT_TRUE(t.keyed.empty());
  EXPECT_EQ(t.files[2].used, 0u);
}

}  // namespace
}  // namespace talvex
