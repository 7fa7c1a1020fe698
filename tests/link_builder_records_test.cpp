#include <gtest/gtest.h>

#include <vector>

#include "link/import/link_builder.h"

namespace talvex {
namespace {

std::vector<std::uint32_t> elements(const SmallIndexVector& v) { return {v.begin(), v.end()}; }

TEST(NodeRecord, FourDependenciesLiveInTheArena) {
  NodeRecord record;
  for (std::uint32_t i = 0; i < 4; ++i) record.dependencies.push_back(i);
  EXPECT_TRUE(record.dependencies.usesArena());
  EXPECT_EQ(record.arena.inUse, 1);
  record.dependencies.push_back(4);
  EXPECT_FALSE(record.dependencies.usesArena());
  EXPECT_EQ(record.arena.inUse, 0);  // the arena is released once the list moves to the heap
  EXPECT_EQ(elements(record.dependencies), (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
}

TEST(NodeRecord, CopiesOwnTheirLists) {
  for (std::uint32_t count : {3u, 5u}) {
    NodeRecord source;
    source.header = 0x1234;
    source.flags = 0x40;
    source.newIndex = 7;
    for (std::uint32_t i = 0; i < count; ++i) source.dependencies.push_back(10 + i);
    NodeRecord copy(source);
    copy.dependencies.push_back(99);
    EXPECT_EQ(source.dependencies.size(), count);
    EXPECT_EQ(copy.dependencies.size(), count + 1);
    EXPECT_NE(copy.dependencies.begin(), source.dependencies.begin());
    EXPECT_EQ(copy.header, 0x1234u);
    EXPECT_EQ(copy.flags, 0x40u);
    EXPECT_EQ(copy.newIndex, 7u);
    EXPECT_EQ(copy.dependencies.usesArena(), count + 1 <= 4);

    NodeRecord assigned;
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
  records.resize(100);  // reallocates: every record is moved
  EXPECT_EQ(elements(records[0].dependencies), (std::vector<std::uint32_t>{5}));
  EXPECT_TRUE(records[0].dependencies.usesArena());
  EXPECT_EQ(records[0].dependencies.begin(), records[0].arena.slots);
  EXPECT_EQ(elements(records[1].dependencies), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  records[0].dependencies.push_back(6);
  EXPECT_EQ(records[0].dependencies.size(), 2u);
}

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
