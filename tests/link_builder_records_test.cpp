/*
 * Checks the storage behind the link builder's records. A NodeRecord keeps a short dependency list
 * inside itself and moves it to the heap once it outgrows the inline slots, so copying, assigning
 * and moving must give each record its own valid list. DenseIndexMap is checked for numbering
 * slots by first use.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "link/import/link_builder.h"

namespace talvex {
namespace {

// Copies the list out, so that comparisons look at the values and not at where they are stored.
std::vector<std::uint32_t> elements(const SmallIndexVector& v) { return {v.begin(), v.end()}; }

constexpr std::uint32_t kInline = SmallIndexVector::kInlineSlots;

TEST(NodeRecord, ShortDependencyListsLiveInTheRecord) {
  NodeRecord record;
  std::vector<std::uint32_t> expected;
  for (std::uint32_t i = 0; i < kInline; ++i) {
    record.dependencies.push_back(i);
    expected.push_back(i);
  }
  EXPECT_TRUE(record.dependencies.usesInlineSlots());
  // Compares addresses to prove that the elements lie within the bytes of the record itself.
  const auto* inside = reinterpret_cast<const std::uint8_t*>(record.dependencies.begin());
  const auto* at = reinterpret_cast<const std::uint8_t*>(&record);
  EXPECT_TRUE(inside >= at && inside < at + sizeof record);
  record.dependencies.push_back(kInline);
  expected.push_back(kInline);
  EXPECT_FALSE(record.dependencies.usesInlineSlots());  // one more moves the list to the heap
  EXPECT_EQ(elements(record.dependencies), expected);
  // Gives up the heap storage and leaves an empty list that is back on the inline slots.
  record.dependencies.release();
  EXPECT_TRUE(record.dependencies.usesInlineSlots());
  EXPECT_TRUE(record.dependencies.empty());
}

TEST(NodeRecord, CopiesOwnTheirLists) {
  // The three counts cover the cases around the limit: the copy still fits inline after one more
  // element, the copy moves to the heap while the source stays inline, or both are on the heap.
  for (std::uint32_t count : {kInline - 1, kInline, kInline + 3}) {
    NodeRecord source;
    source.header = 0x1234;
    source.flags = 0x40;
    source.newIndex = 7;
    for (std::uint32_t i = 0; i < count; ++i) source.dependencies.push_back(10 + i);
    NodeRecord copy(source);
    // Growing the copy must leave the source alone; shared storage would show in the sizes or in
    // the begin pointers.
    copy.dependencies.push_back(99);
    EXPECT_EQ(source.dependencies.size(), count);
    EXPECT_EQ(copy.dependencies.size(), count + 1);
    EXPECT_NE(copy.dependencies.begin(), source.dependencies.begin());
    EXPECT_EQ(copy.header, 0x1234u);
    EXPECT_EQ(copy.flags, 0x40u);
    EXPECT_EQ(copy.newIndex, 7u);
    EXPECT_EQ(copy.dependencies.usesInlineSlots(), count + 1 <= kInline);

    NodeRecord assigned;
    // Gives the target an old element, which the assignment has to replace rather than keep.
    assigned.dependencies.push_back(1);
    assigned = source;
    EXPECT_EQ(elements(assigned.dependencies), elements(source.dependencies));
    EXPECT_NE(assigned.dependencies.begin(), source.dependencies.begin());
  }
}

TEST(NodeRecord, RecordsMoveWhenTheirVectorGrows) {
  BuilderVector<NodeRecord> records(2);
  records[0].dependencies.push_back(5);
  for (std::uint32_t i = 0; i < 6; ++i) records[1].dependencies.push_back(i);
  // Inline elements change address along with their record, so a pointer kept from the old place
  // would dangle.
  records.resize(100);  // reallocates: every record is moved
  EXPECT_EQ(elements(records[0].dependencies), (std::vector<std::uint32_t>{5}));
  EXPECT_TRUE(records[0].dependencies.usesInlineSlots());
  EXPECT_EQ(elements(records[1].dependencies), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  // Appending after the move shows that the list can still be changed, not just read.
  records[0].dependencies.push_back(6);
  EXPECT_EQ(elements(records[0].dependencies), (std::vector<std::uint32_t>{5, 6}));
  NodeRecord moved(std::move(records[1]));
  EXPECT_EQ(elements(moved.dependencies), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  // The source of a move is left empty, so the two records never own the same list.
  EXPECT_TRUE(records[1].dependencies.empty());
}

// Slots 0 to 3 are valid. Slot 2 comes first and gets 0, slot 0 gets 1, and asking for slot 2
// again returns 0 without a new entry. slotsInOrder is the reverse table: position 0 holds slot 2
// and position 1 holds slot 0.
TEST(DenseIndexMap, IndicesInOrderOfFirstUse) {
  DenseIndexMap map;
  map.slotIndex.assign(4, kNoneIndex);
  EXPECT_EQ(denseIndexOf(map, 2), 0u);
  EXPECT_EQ(denseIndexOf(map, 0), 1u);
  EXPECT_EQ(denseIndexOf(map, 2), 0u);
  EXPECT_EQ(denseIndexOf(map, 4), kNoneIndex);  // outside the node's words
  EXPECT_EQ(map.slotsInOrder, (BuilderVector<std::uint32_t>{2, 0}));
  freeDenseIndexMap(map);
  EXPECT_TRUE(map.slotIndex.empty());
}

}  // namespace
}  // namespace talvex
