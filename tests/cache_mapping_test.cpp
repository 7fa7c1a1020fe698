// The cache mapping from one description to the next, and the checks on a blob handed back, read through a
// decoder written from the blob's word tables.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "link/image/cache_description.h"
#include "link/image/cache_mapping.h"
#include "support/cache_mapping_codec.h"

namespace talvex {
namespace {

using fixture::constantSlot;
using fixture::ConstantRecord;
using fixture::DecodedBlob;
using fixture::Pair;
using fixture::positionSlot;
using fixture::TestEntry;
using fixture::unlistedConstantSlot;
using fixture::Words;

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

CacheDescriptionView viewOf(const std::vector<std::uint8_t>& bytes) { return {bytes.data(), bytes.size()}; }

DecodedBlob blobFrom(const CacheMappingBytes& bytes) {
  auto blob = fixture::decodeCacheMappingBlob(bytes.data(), bytes.size());
  EXPECT_TRUE(blob.has_value());
  return blob.value_or(DecodedBlob{});
}

DecodedBlob mapping(const std::vector<TestEntry>& before, const std::vector<TestEntry>& now) {
  const auto oldBytes = fixture::writeTestDescription(before);
  const auto newBytes = fixture::writeTestDescription(now);
  const CacheDescriptionView previous = viewOf(oldBytes);
  CacheMappingBytes out;
  writeCacheMapping(viewOf(newBytes), &previous, out);
  DecodedBlob blob = blobFrom(out);
  EXPECT_EQ(blob.description, newBytes);
  return blob;
}

// One assembly: four nodes (the third without a linked node), inputs at positions 3 and 1 around a constant
// float4 used by nodes 10 and 12.
TestEntry sampleEntry(std::uint32_t nodeBase = 10) {
  return TestEntry{5, 7, {nodeBase, nodeBase + 1, kNone, nodeBase + 2},
                   {positionSlot(3), constantSlot({1, 2, 3, 4}, {nodeBase, nodeBase + 2}), positionSlot(1)}};
}

CacheEntryKey sampleKey() {
  CacheEntryKey key{};
  key.cacheIdLow = 5;
  key.cacheIdHigh = 7;
  key.nodeCount = 4;
  key.inputCount = 3;
  return key;
}

TEST(CacheMappingTest, WithoutPreviousTheBlobIsHeaderAndDescription) {
  const auto description = fixture::writeTestDescription({sampleEntry()});
  CacheMappingBytes out;
  writeCacheMapping(viewOf(description), nullptr, out);
  ASSERT_EQ(out.size(), 16 + description.size());
  const DecodedBlob blob = blobFrom(out);
  EXPECT_EQ(blob.magic, 0x434D4150u);
  EXPECT_EQ(std::memcmp(out.data(), "PAMC", 4), 0);
  EXPECT_EQ(blob.version, 0x00010000u);
  EXPECT_EQ(blob.mappingBytes, 0u);
  EXPECT_EQ(blob.descriptionBytes, description.size());
  EXPECT_EQ(blob.description, description);
}

TEST(CacheMappingTest, SameDescriptionPairsEveryLinkedNodeAndPosition) {
  const DecodedBlob blob = mapping({sampleEntry()}, {sampleEntry()});
  EXPECT_EQ(blob.nodePairs, (std::vector<Pair>{{10, 10}, {11, 11}, {12, 12}}));
  EXPECT_EQ(blob.positionPairs, (std::vector<Pair>{{1, 1}, {3, 3}}));
  EXPECT_TRUE(blob.changedNodes.empty());
  EXPECT_TRUE(blob.became.empty());
  EXPECT_TRUE(blob.stopped.empty());
}

TEST(CacheMappingTest, MovedNodesAndPositionsPairNewWithOld) {
  TestEntry now = sampleEntry(40);
  now.slots[0] = positionSlot(9);
  const DecodedBlob blob = mapping({sampleEntry()}, {now});
  EXPECT_EQ(blob.nodePairs, (std::vector<Pair>{{40, 10}, {41, 11}, {42, 12}}));
  EXPECT_EQ(blob.positionPairs, (std::vector<Pair>{{1, 1}, {9, 3}}));
}

TEST(CacheMappingTest, NodeWithoutLinkedIndexOnEitherSideHasNoPair) {
  TestEntry before = sampleEntry();
  before.nodeMap[1] = kNone;
  TestEntry now = sampleEntry();
  now.nodeMap[2] = 77;
  const DecodedBlob blob = mapping({before}, {now});
  EXPECT_EQ(blob.nodePairs, (std::vector<Pair>{{10, 10}, {12, 12}}));
}

TEST(CacheMappingTest, PairsWithOneNewIndexKeepTheFirstRecorded) {
  // Merged nodes of two assemblies share one new index; the first pair made for it stays.
  TestEntry a{1, 1, {6, 2}, {positionSlot(4)}};
  TestEntry b{2, 1, {6, 0}, {positionSlot(4)}};
  TestEntry oldA{1, 1, {30, 31}, {positionSlot(0)}};
  TestEntry oldB{2, 1, {20, 21}, {positionSlot(8)}};
  const DecodedBlob blob = mapping({oldA, oldB}, {a, b});
  EXPECT_EQ(blob.nodePairs, (std::vector<Pair>{{0, 21}, {2, 31}, {6, 30}}));
  EXPECT_EQ(blob.positionPairs, (std::vector<Pair>{{4, 0}}));
}

TEST(CacheMappingTest, ChangedConstantListsItsUsers) {
  struct Case {
    const char* name;
    TestEntry now;
    Words changed;
  };
  TestEntry three{5, 7, {10, 11, 12, 13}, {constantSlot({1, 2, 3, 4}, {11, 13, 10}), positionSlot(2)}};
  TestEntry before = three;
  before.slots[0] = constantSlot({1, 2, 3, 5}, {11, 13, 10});
  TestEntry unchangedValue = before;
  TestEntry otherUsersOnly = before;
  otherUsersOnly.slots[0] = constantSlot({1, 2, 3, 5}, {10});
  const Case cases[] = {
      {"value changed, three users", three, {11, 13, 10}},
      {"value kept", unchangedValue, {}},
      {"value kept, other users", otherUsersOnly, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedBlob blob = mapping({before}, {c.now});
    EXPECT_EQ(blob.changedNodes, c.changed);
    EXPECT_EQ(blob.nodePairs.size(), 4u);
    EXPECT_EQ(blob.positionPairs, (std::vector<Pair>{{2, 2}}));
  }
}

TEST(CacheMappingTest, ChangedConstantWithUnlistedUsersDropsNodePairsChangedAndBecame) {
  // Slot 0 changes with 5000 users; slot 1 becomes constant, slot 2 stops being one, slot 3 stays a
  // position; a second entry's constant changes with listed users.
  TestEntry before{5, 7, {10, 11}, {unlistedConstantSlot({1}, 5000), positionSlot(4), constantSlot({9, 8}, {10}),
                                    positionSlot(6)}};
  TestEntry now{5, 7, {10, 11}, {unlistedConstantSlot({2}, 5000), constantSlot({3}, {11}), positionSlot(5),
                                 positionSlot(7)}};
  TestEntry otherBefore{6, 7, {20}, {constantSlot({1}, {20})}};
  TestEntry otherNow{6, 7, {20}, {constantSlot({2}, {20})}};
  const DecodedBlob blob = mapping({before, otherBefore}, {now, otherNow});
  EXPECT_TRUE(blob.nodePairs.empty());
  EXPECT_TRUE(blob.changedNodes.empty());
  EXPECT_TRUE(blob.became.empty());
  EXPECT_EQ(blob.positionPairs, (std::vector<Pair>{{7, 6}}));
  EXPECT_EQ(blob.stopped, (std::vector<ConstantRecord>{{(2u << 16) | 5, {9, 8}}}));
}

TEST(CacheMappingTest, UnchangedConstantWithUnlistedUsersKeepsEverything) {
  TestEntry entry{5, 7, {10, 11}, {unlistedConstantSlot({1, 2}, 5000), positionSlot(4)}};
  const DecodedBlob blob = mapping({entry}, {entry});
  EXPECT_EQ(blob.nodePairs, (std::vector<Pair>{{10, 10}, {11, 11}}));
  EXPECT_EQ(blob.positionPairs, (std::vector<Pair>{{4, 4}}));
}

TEST(CacheMappingTest, BecameAndStoppedConstantRecords) {
  // Became: the new word's use and component fields over the old position, then the new extras.
  // Stopped: the old word's component field over the new position, then the old value words only.
  struct Case {
    const char* name;
    fixture::TestSlot before, now;
    std::vector<ConstantRecord> became, stopped;
  };
  const Case cases[] = {
      {"became, listed users", positionSlot(0x1234), constantSlot({7, 8, 9}, {10, 11}),
       {{(2u << 20) | (3u << 16) | 0x1234, {7, 8, 9, 10, 11}}}, {}},
      {"became, unlisted users", positionSlot(3), unlistedConstantSlot({7, 8}, 5000),
       {{(4095u << 20) | (2u << 16) | 3, {7, 8}}}, {}},
      {"became, no users", positionSlot(3), constantSlot({7}, {}), {{(1u << 16) | 3, {7}}}, {}},
      {"stopped, listed users", constantSlot({7, 8, 9, 6}, {10, 11}), positionSlot(0x2345), {},
       {{(4u << 16) | 0x2345, {7, 8, 9, 6}}}},
      {"stopped, unlisted users", unlistedConstantSlot({5}, 4095), positionSlot(2), {}, {{(1u << 16) | 2, {5}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A constant slot follows, so each cursor must have advanced by its own slot's length.
    TestEntry before{5, 7, {10, 11}, {c.before, constantSlot({40}, {10})}};
    TestEntry now{5, 7, {10, 11}, {c.now, constantSlot({41}, {11})}};
    const DecodedBlob blob = mapping({before}, {now});
    EXPECT_EQ(blob.became, c.became);
    EXPECT_EQ(blob.stopped, c.stopped);
    EXPECT_EQ(blob.changedNodes, (Words{11}));
    EXPECT_TRUE(blob.positionPairs.empty());
  }
}

TEST(CacheMappingTest, OtherComponentCountIsAChangedValue) {
  // A float4 constant becomes a float with the same first word; the slot after it still pairs with its own
  // old slot and compares its own words.
  TestEntry before{5, 7, {10, 11, 12}, {constantSlot({1, 2, 3, 4}, {10, 11}), constantSlot({6}, {12}),
                                        positionSlot(3)}};
  TestEntry now{5, 7, {10, 11, 12}, {constantSlot({1}, {11, 12}), constantSlot({6}, {10}), positionSlot(5)}};
  const DecodedBlob blob = mapping({before}, {now});
  EXPECT_EQ(blob.changedNodes, (Words{11, 12}));
  EXPECT_EQ(blob.positionPairs, (std::vector<Pair>{{5, 3}}));

  // The other way, a float that becomes a float4 with the same first word.
  const DecodedBlob back = mapping({now}, {before});
  EXPECT_EQ(back.changedNodes, (Words{10, 11}));
  EXPECT_EQ(back.positionPairs, (std::vector<Pair>{{3, 5}}));
}

TEST(CacheMappingTest, EntriesPairOnlyWithTheWholeKey) {
  struct Case {
    const char* name;
    std::vector<TestEntry> before, now;
    std::vector<Pair> nodePairs;
  };
  const TestEntry a{1, 9, {0, 1}, {positionSlot(0)}};
  const TestEntry aMoreNodes{1, 9, {0, 1, 2}, {positionSlot(0)}};
  const TestEntry aMoreInputs{1, 9, {0, 1}, {positionSlot(0), positionSlot(1)}};
  const TestEntry b{2, 1, {5}, {}};
  const TestEntry bOld{2, 1, {7}, {}};
  const TestEntry c{2, 3, {8}, {}};
  const TestEntry cOld{2, 3, {9}, {}};
  const Case cases[] = {
      {"other node count", {a}, {aMoreNodes}, {}},
      {"other input count", {a}, {aMoreInputs}, {}},
      {"old only, then a match", {a, bOld}, {b}, {{5, 7}}},
      {"new only, then a match", {bOld}, {a, b}, {{5, 7}}},
      {"sorted by low word, then high word", {a, bOld, cOld}, {b, c}, {{5, 7}, {8, 9}}},
      {"identity first with other counts, then the same key", {aMoreNodes, a}, {a}, {{0, 0}, {1, 1}}},
      {"nothing in common", {cOld}, {a, b}, {}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    const DecodedBlob blob = mapping(cs.before, cs.now);
    EXPECT_EQ(blob.nodePairs, cs.nodePairs);
  }
}

TEST(CacheMappingTest, TestWriterAgreesWithTheLinksSerializer) {
  // Keys given out of order: both sort by the low word, then the high word.
  BuilderVector<CacheEntryKey> keys(2);
  keys[0].cacheIdLow = 9;
  keys[0].cacheIdHigh = 1;
  keys[0].nodeCount = 1;
  keys[0].inputCount = 1;
  keys[1] = sampleKey();
  BuilderVector<CacheEntry> entries(2);
  initCacheEntry(entries[0], keys[0]);
  initCacheEntry(entries[1], keys[1]);
  entries[0].nodeMap = {20};
  entries[0].slots[0].components = 1;
  entries[0].slots[0].uses = 5000;
  entries[0].slots[0].extras = {6};
  entries[1].nodeMap = {10, 11, kNone, 12};
  entries[1].slots[0].index = 3;
  entries[1].slots[1].components = 4;
  entries[1].slots[1].uses = 2;
  entries[1].slots[1].extras = {1, 2, 3, 4, 10, 12};
  entries[1].slots[2].index = 1;
  CacheDescriptionBytes serialized;
  serializeCacheDescription(keys, entries, serialized);
  const std::vector<std::uint8_t> bytes(serialized.begin(), serialized.end());
  EXPECT_EQ(bytes, fixture::writeTestDescription({sampleEntry(), TestEntry{9, 1, {20}, {unlistedConstantSlot({6}, 5000)}}}));
  EXPECT_TRUE(validateCacheDescription(viewOf(bytes)));
}

// Blob checks. Each blob lives in a block of exactly its declared size, so a read past it is caught by the
// address sanitizer.
class HeapBlob {
 public:
  explicit HeapBlob(const std::vector<std::uint8_t>& bytes, std::uint64_t declared)
      : bytes_(new std::uint8_t[declared]()), size_(declared) {
    std::memcpy(bytes_.get(), bytes.data(), std::min<std::uint64_t>(declared, bytes.size()));
  }
  const std::uint32_t* words() const { return reinterpret_cast<const std::uint32_t*>(bytes_.get()); }
  std::uint64_t size() const { return size_; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::uint64_t size_;
};

std::vector<std::uint8_t> goodBlob() {
  // Built with a mapping, so that every count of the blob is in use.
  TestEntry before{5, 7, {10, 11}, {positionSlot(0), constantSlot({1, 2}, {10}), constantSlot({3}, {11})}};
  TestEntry now{5, 7, {10, 11}, {constantSlot({4}, {11}), constantSlot({1, 3}, {10, 11}), positionSlot(2)}};
  TestEntry other{9, 1, {12}, {unlistedConstantSlot({6}, 5000)}};
  const auto oldBytes = fixture::writeTestDescription({before});
  const auto newBytes = fixture::writeTestDescription({now, other});
  const CacheDescriptionView previous = viewOf(oldBytes);
  CacheMappingBytes out;
  writeCacheMapping(viewOf(newBytes), &previous, out);
  return {out.begin(), out.end()};
}

std::uint32_t wordAt(const std::vector<std::uint8_t>& bytes, std::size_t index) {
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) v |= static_cast<std::uint32_t>(bytes.at(index * 4 + k)) << (8 * k);
  return v;
}

void setWord(std::vector<std::uint8_t>& bytes, std::size_t index, std::uint32_t v) {
  for (std::size_t k = 0; k < 4; ++k) bytes.at(index * 4 + k) = static_cast<std::uint8_t>(v >> (8 * k));
}

std::uint64_t declaredSize(const std::vector<std::uint8_t>& bytes) {
  return 16 + std::uint64_t{wordAt(bytes, 2)} + wordAt(bytes, 3);
}

TEST(CacheMappingHeaderTest, AcceptsWhatTheLibraryWrote) {
  const auto bytes = goodBlob();
  const DecodedBlob decoded = blobFrom(CacheMappingBytes(bytes.begin(), bytes.end()));
  ASSERT_FALSE(decoded.became.empty());
  ASSERT_FALSE(decoded.stopped.empty());
  ASSERT_FALSE(decoded.changedNodes.empty());
  HeapBlob blob(bytes, bytes.size());
  CacheDescriptionView previous;
  ASSERT_TRUE(validateCacheMappingHeader(blob.words(), previous));
  EXPECT_EQ(previous.size, decoded.descriptionBytes);
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(blob.words()) + 16 + decoded.mappingBytes, previous.data);
}

TEST(CacheMappingHeaderTest, VersionMagicAndEmptyDescription) {
  struct Case {
    const char* name;
    std::size_t word;
    std::uint32_t value;
    bool accepted;
  };
  const Case cases[] = {
      {"minor version 7", 1, 0x00010007u, true},   {"major version 2", 1, 0x00020000u, false},
      {"major version 0", 1, 0x0000FFFFu, false},  {"bad magic", 0, 0x434D4151u, false},
      {"magic in the wrong order", 0, 0x50414D43u, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = goodBlob();
    setWord(bytes, c.word, c.value);
    HeapBlob blob(bytes, bytes.size());
    CacheDescriptionView previous;
    EXPECT_EQ(validateCacheMappingHeader(blob.words(), previous), c.accepted);
  }
  // Nothing but a header declaring no description.
  std::vector<std::uint8_t> header(16);
  setWord(header, 0, kCacheMappingMagic);
  setWord(header, 1, kCacheMappingVersion);
  HeapBlob blob(header, header.size());
  CacheDescriptionView previous;
  EXPECT_FALSE(validateCacheMappingHeader(blob.words(), previous));
}

TEST(CacheMappingHeaderTest, AnyCountRaisedIsRefusedWithoutReadingPastTheDeclaredEnd) {
  const auto good = goodBlob();
  const std::size_t mappingWords = wordAt(good, 2) / 4;
  const std::size_t description = 4 + mappingWords;  // word index of the description's entry count
  const std::uint32_t nodeCount = wordAt(good, description + 3);
  const std::uint32_t inputCount = wordAt(good, description + 4);
  const std::size_t slots = description + 5 + nodeCount;
  struct Case {
    const char* name;
    std::size_t word;
    std::uint32_t add;
  };
  const Case cases[] = {
      {"mappingBytes", 2, 4},
      {"mappingBytes by one", 2, 1},
      {"descriptionBytes", 3, 4},
      {"descriptionBytes by one", 3, 1},
      {"descriptionBytes to the top", 3, 0xFFFFFFFFu - wordAt(good, 3)},
      {"node pairs", 4, 1},
      {"position pairs", 5, 1},
      {"changed nodes", 6, 1},
      {"became bytes", 7, 4},
      {"stopped bytes", 8, 4},
      {"entry count", description, 1},
      {"entry count to the top", description, 0xFFFFFFFFu - wordAt(good, description)},
      {"node count", description + 3, 1},
      {"input count", description + 4, 1},
      {"first slot's use field", slots, 1u << 20},
      {"first slot's component field", slots, 1u << 16},
      {"extra count", slots + inputCount, 1},
      {"extra count to the top", slots + inputCount, 0xFFFFFFFFu - wordAt(good, slots + inputCount)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = good;
    setWord(bytes, c.word, wordAt(bytes, c.word) + c.add);
    const std::uint64_t declared = declaredSize(bytes);
    if (declared > (std::uint64_t{1} << 30)) {
      // Too large to allocate here; the intact entries end before the real bytes do, and so does the walk.
      HeapBlob blob(bytes, bytes.size());
      CacheDescriptionView previous;
      EXPECT_FALSE(validateCacheMappingHeader(blob.words(), previous));
      continue;
    }
    HeapBlob blob(bytes, declared);
    CacheDescriptionView previous;
    EXPECT_FALSE(validateCacheMappingHeader(blob.words(), previous));
  }
}

TEST(CacheMappingHeaderTest, CutDescriptionsAreRefused) {
  const auto good = goodBlob();
  const std::uint32_t descriptionBytes = wordAt(good, 3);
  for (std::uint32_t cut = 1; cut < descriptionBytes; ++cut) {
    auto bytes = good;
    bytes.resize(good.size() - cut);
    setWord(bytes, 3, descriptionBytes - cut);
    HeapBlob blob(bytes, bytes.size());
    CacheDescriptionView previous;
    EXPECT_FALSE(validateCacheMappingHeader(blob.words(), previous)) << cut;
  }
}

}  // namespace
}  // namespace talvex
