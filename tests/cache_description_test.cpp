// The cache description's word format: entries sorted by identity (low word first, stable), slot words and
// extras as the next cache mapping reads them.
#include <gtest/gtest.h>

#include "link/image/cache_description.h"
#include "support/cache_description_reader.h"

namespace talvex {
namespace {

using Keys = BuilderVector<CacheEntryKey>;
using Entries = BuilderVector<CacheEntry>;

testing::CacheDescription decode(const CacheDescriptionBytes& bytes) {
  return testing::readCacheDescription(bytes.data(), bytes.size());
}

TEST(CacheDescriptionFormat, FreshEntryHasNoIndicesAndEmptySlots) {
  CacheEntry entry;
  initCacheEntry(entry, CacheEntryKey{1, 2, 3, 2});
  EXPECT_EQ(entry.nodeMap, (decltype(entry.nodeMap){kNoCacheIndex, kNoCacheIndex, kNoCacheIndex}));
  ASSERT_EQ(entry.slots.size(), 2u);
  EXPECT_EQ(entry.slots[0].index, kNoCacheIndex);
  EXPECT_EQ(cacheSlotWord(entry.slots[0]), 0x0000FFFFu);
}

TEST(CacheDescriptionFormat, SlotWords) {
  CacheSlot two;
  two.components = 4;
  two.uses = 2;
  EXPECT_EQ(cacheSlotWord(two), 0x0024FFFFu);
  two.uses = 5000;
  EXPECT_EQ(cacheSlotWord(two), 0xFFF4FFFFu);
  CacheSlot positioned;
  positioned.index = 20;
  EXPECT_EQ(cacheSlotWord(positioned), 20u);
}

TEST(CacheDescriptionFormat, EntriesSortedByLowThenHighAndStable) {
  Keys keys{{2, 1, 1, 0}, {1, 9, 1, 0}, {2, 1, 2, 0}, {1, 10, 0, 0}};
  Entries entries(4);
  for (std::size_t i = 0; i < 4; ++i) {
    initCacheEntry(entries[i], keys[i]);
    for (auto& n : entries[i].nodeMap) n = static_cast<std::uint32_t>(i);
  }
  CacheDescriptionBytes bytes;
  serializeCacheDescription(keys, entries, bytes);
  const auto d = decode(bytes);
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.entries.size(), 4u);
  EXPECT_EQ(d.entries[0].cacheIdHigh, 9u);
  EXPECT_EQ(d.entries[1].cacheIdHigh, 10u);
  // Equal identities keep the order they were recorded in.
  EXPECT_EQ(d.entries[2].nodeMap, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(d.entries[3].nodeMap, (std::vector<std::uint32_t>{2, 2}));
}

TEST(CacheDescriptionFormat, ExtrasFollowTheSlotsInOrder) {
  Keys keys{{5, 6, 1, 3}};
  Entries entries(1);
  initCacheEntry(entries[0], keys[0]);
  entries[0].nodeMap[0] = 0;
  entries[0].slots[0].index = 16;
  CacheSlot& constant = entries[0].slots[1];
  constant.components = 4;
  constant.uses = 2;
  constant.extras = {10, 11, 12, 13, 3, 7};
  CacheSlot& crowded = entries[0].slots[2];
  crowded.components = 1;
  crowded.uses = 5000;
  crowded.extras = {99};
  CacheDescriptionBytes bytes;
  serializeCacheDescription(keys, entries, bytes);
  const auto d = decode(bytes);
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.entries.size(), 1u);
  const auto& e = d.entries[0];
  EXPECT_EQ(e.slots[0].word, 16u);
  EXPECT_EQ(e.slots[1].word, 0x0024FFFFu);
  EXPECT_EQ(e.slots[1].extras, (std::vector<std::uint32_t>{10, 11, 12, 13, 3, 7}));
  EXPECT_EQ(e.slots[2].word, 0xFFF1FFFFu);
  EXPECT_EQ(e.slots[2].extras, (std::vector<std::uint32_t>{99}));
  EXPECT_EQ(e.extraCount, 7u);
  EXPECT_EQ(d.words, 1u + 4 + 1 + 3 + 1 + 7);
}

TEST(CacheDescriptionFormat, NoEntriesIsOneWord) {
  CacheDescriptionBytes bytes;
  serializeCacheDescription({}, {}, bytes);
  EXPECT_EQ(bytes.size(), 4u);
}

}  // namespace
}  // namespace talvex
