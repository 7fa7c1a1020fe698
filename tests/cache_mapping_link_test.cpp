// GetCacheMapping after real links of one cached assembly, the blobs read by the word-table decoder and the
// expectations taken from the handle's descriptions.
#include <gtest/gtest.h>

#include <algorithm>

#include "api/linker_handle.h"
#include "support/cache_description_reader.h"
#include "support/cache_mapping_codec.h"
#include "support/link_fixtures.h"

namespace talvex::fixture {
namespace {

using testing::CacheDescription;
using testing::readCacheDescription;

// One assembly pushed with cacheIdHigh 4: `readers` bitmap nodes reading input 300, one reading 301, a leaf;
// inputs 300 and 301 of type `type300` / 3, 302 and 303 of type 3.
struct CachedLink {
  std::uint32_t readers = 3;
  std::uint32_t type300 = 3;
  std::uint32_t extraLeaves = 0;
  // Inputs made constant, with the first value word each gets.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> constants = {{300, 40}};
};

void linkCached(TestHost& host, const CachedLink& c) {
  AssemblyLayout layout;
  layout.cacheIdLow = 77;
  for (std::uint32_t i = 0; i < c.readers; ++i) layout.nodes.push_back(bitmapInputNode(300));
  layout.nodes.push_back(bitmapInputNode(301));
  for (std::uint32_t i = 0; i <= c.extraLeaves; ++i) layout.nodes.push_back(leafNode());
  layout.outputUids = {10};
  layout.outputNodes = {c.readers};
  layout.inputs = {{c.type300, 300}, {3, 301}, {3, 302}, {3, 303}};
  layout.inputDefaults.assign(16, 1);
  const Bytes image = writeAssembly(layout);
  ASSERT_EQ(host.pushEx(0, image.data(), image.size(), 4), LinkerStatus_Ok);
  for (const auto& [uid, first] : c.constants) {
    const std::uint32_t value[4] = {first, 2, 3, 4};
    ASSERT_EQ(talvexLinkerConstifyInput(host.handle, uid, reinterpret_cast<const std::uint8_t*>(value)),
              LinkerStatus_Ok);
  }
  ASSERT_EQ(linkHost(host).status, LinkerStatus_Ok);
}

struct Fetched {
  LinkerStatus status = LinkerStatus_Ok;
  Bytes bytes;
};

Fetched fetch(TestHost& host, const void* previous) {
  Fetched f;
  const std::uint8_t* data = nullptr;
  std::uint64_t size = 0;
  f.status = talvexLinkerHandleGetCacheMapping(host.handle, &data, &size, static_cast<const std::uint32_t*>(previous));
  if (data) f.bytes.assign(data, data + size);
  return f;
}

DecodedBlob decode(const Bytes& bytes) {
  auto blob = decodeCacheMappingBlob(bytes.data(), bytes.size());
  EXPECT_TRUE(blob.has_value());
  return blob.value_or(DecodedBlob{});
}

// Links `before`, takes its blob, links `now` and maps against it.
struct Relink {
  CacheDescription oldDescription, newDescription;
  DecodedBlob blob;
};

Relink relink(const CachedLink& before, const CachedLink& now) {
  TestHost host(true, 12);
  host.setOption(1, 0);  // identical readers stay apart
  Relink r;
  linkCached(host, before);
  const Fetched p1 = fetch(host, nullptr);
  EXPECT_EQ(p1.status, LinkerStatus_Ok);
  r.oldDescription = readCacheDescription(p1.bytes.data() + 16, p1.bytes.size() - 16);
  linkCached(host, now);
  const Fetched p2 = fetch(host, p1.bytes.data());
  EXPECT_EQ(p2.status, LinkerStatus_Ok);
  r.blob = decode(p2.bytes);
  r.newDescription = readCacheDescription(r.blob.description.data(), r.blob.description.size());
  EXPECT_TRUE(r.oldDescription.ok);
  EXPECT_TRUE(r.newDescription.ok);
  EXPECT_EQ(r.blob.description, cacheDescriptionOf(host));
  return r;
}

std::vector<Pair> identityPairs(std::uint32_t count) {
  std::vector<Pair> pairs;
  for (std::uint32_t i = 0; i < count; ++i) pairs.emplace_back(i, i);
  return pairs;
}

TEST(CacheMappingLinkTest, StatusesBeforeAndAfterLinks) {
  TestHost host(true, 12);
  EXPECT_EQ(fetch(host, nullptr).status, LinkerStatus_NoLinkResult);
  AssemblyLayout uncached;
  uncached.nodes = {leafNode()};
  uncached.outputUids = {10};
  uncached.outputNodes = {0};
  ASSERT_EQ(host.pushMemory(writeAssembly(uncached)), LinkerStatus_Ok);
  ASSERT_EQ(linkHost(host).status, LinkerStatus_Ok);
  EXPECT_EQ(fetch(host, nullptr).status, LinkerStatus_NoCacheDescription);

  linkCached(host, CachedLink{});
  EXPECT_EQ(fetch(host, nullptr).status, LinkerStatus_Ok);
  // A Link with nothing pushed empties the result.
  ASSERT_EQ(linkHost(host).status, LinkerStatus_NothingPushed);
  const Fetched after = fetch(host, nullptr);
  EXPECT_EQ(after.status, LinkerStatus_NoLinkResult);
  EXPECT_TRUE(after.bytes.empty());
}

TEST(CacheMappingLinkTest, WithoutPreviousTheBlobIsTheDescription) {
  TestHost host(true, 12);
  linkCached(host, CachedLink{});
  const Fetched f = fetch(host, nullptr);
  ASSERT_EQ(f.status, LinkerStatus_Ok);
  const DecodedBlob blob = decode(f.bytes);
  EXPECT_EQ(blob.mappingBytes, 0u);
  EXPECT_EQ(f.bytes.size(), 16 + cacheDescriptionOf(host).size());
  EXPECT_EQ(blob.description, cacheDescriptionOf(host));
}

TEST(CacheMappingLinkTest, PreviousHeadersThenAGoodOne) {
  TestHost host(true, 12);
  host.setOption(1, 0);
  linkCached(host, CachedLink{});
  const Bytes p1 = fetch(host, nullptr).bytes;
  linkCached(host, CachedLink{});
  struct Case {
    const char* name;
    std::size_t byte;
    std::uint8_t value;
    LinkerStatus status;
  };
  const Case cases[] = {
      {"version 0x00010007", 4, 7, LinkerStatus_Ok},
      {"version 0x00020000", 6, 2, LinkerStatus_BadPreviousMapping},
      {"bad magic", 3, 'D', LinkerStatus_BadPreviousMapping},
      {"descriptionBytes 0", 12, 0, LinkerStatus_BadPreviousMapping},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes previous = p1;
    previous[c.byte] = c.value;
    if (c.byte == 12) std::fill(previous.begin() + 12, previous.begin() + 16, 0);
    const Fetched f = fetch(host, previous.data());
    EXPECT_EQ(f.status, c.status);
    if (c.status == LinkerStatus_Ok) {
      EXPECT_GT(decode(f.bytes).mappingBytes, 0u);
      // Built now: relink to try the remaining headers.
      linkCached(host, CachedLink{});
    } else {
      EXPECT_TRUE(f.bytes.empty());
    }
  }
  const Fetched good = fetch(host, p1.data());
  ASSERT_EQ(good.status, LinkerStatus_Ok);
  EXPECT_EQ(decode(good.bytes).nodePairs, identityPairs(5));
}

TEST(CacheMappingLinkTest, SameAssemblyRelinkedPairsEverything) {
  const Relink r = relink(CachedLink{}, CachedLink{});
  EXPECT_EQ(r.blob.nodePairs, identityPairs(5));  // three readers, the reader of 301 and the leaf
  // The three inputs that are not constant, ascending by position.
  std::vector<Pair> positions;
  for (const auto& slot : r.newDescription.entries.at(0).slots)
    if (slot.word <= 0xFFFF) positions.emplace_back(slot.index(), slot.index());
  std::sort(positions.begin(), positions.end());
  EXPECT_EQ(positions.size(), 3u);
  EXPECT_EQ(r.blob.positionPairs, positions);
  EXPECT_TRUE(r.blob.changedNodes.empty());
  EXPECT_TRUE(r.blob.became.empty());
  EXPECT_TRUE(r.blob.stopped.empty());
}

TEST(CacheMappingLinkTest, ChangedConstantListsItsThreeUsers) {
  CachedLink now;
  now.constants = {{300, 41}};
  const Relink r = relink(CachedLink{}, now);
  EXPECT_EQ(r.blob.changedNodes, (Words{0, 1, 2}));
  EXPECT_EQ(r.blob.nodePairs, identityPairs(5));
  EXPECT_EQ(r.blob.positionPairs.size(), 3u);
}

TEST(CacheMappingLinkTest, ChangedConstantOfFiveThousandUsersKeepsOnlyPositionsAndStopped) {
  CachedLink before;
  before.readers = 5000;
  before.constants = {{300, 40}, {302, 9}};
  CachedLink now = before;
  now.constants = {{300, 41}, {301, 5}};
  const Relink r = relink(before, now);
  EXPECT_TRUE(r.blob.nodePairs.empty());
  EXPECT_TRUE(r.blob.changedNodes.empty());
  EXPECT_TRUE(r.blob.became.empty());
  const auto& newSlots = r.newDescription.entries.at(0).slots;
  const auto& oldSlots = r.oldDescription.entries.at(0).slots;
  EXPECT_EQ(r.blob.positionPairs, (std::vector<Pair>{{newSlots[3].index(), oldSlots[3].index()}}));
  EXPECT_EQ(r.blob.stopped,
            (std::vector<ConstantRecord>{{(oldSlots[2].word & 0x000F0000u) | newSlots[2].index(), {9, 2, 3, 4}}}));
}

TEST(CacheMappingLinkTest, BecameAndStoppedConstants) {
  CachedLink now;
  now.constants = {{300, 40}, {301, 6}};
  const Relink became = relink(CachedLink{}, now);
  {
    const auto& w = became.newDescription.entries.at(0).slots.at(1);
    const auto& o = became.oldDescription.entries.at(0).slots.at(1);
    ASSERT_EQ(w.extras, (Words{6, 2, 3, 4, 3}));  // its value, then its one reader
    EXPECT_EQ(became.blob.became, (std::vector<ConstantRecord>{{(w.word & 0xFFFF0000u) | o.index(), w.extras}}));
    EXPECT_TRUE(became.blob.stopped.empty());
    EXPECT_EQ(became.blob.positionPairs.size(), 2u);
  }
  const Relink stopped = relink(now, CachedLink{});
  {
    const auto& w = stopped.newDescription.entries.at(0).slots.at(1);
    const auto& o = stopped.oldDescription.entries.at(0).slots.at(1);
    EXPECT_EQ(stopped.blob.stopped, (std::vector<ConstantRecord>{{(o.word & 0x000F0000u) | w.index(), {6, 2, 3, 4}}}));
    EXPECT_TRUE(stopped.blob.became.empty());
  }
}

TEST(CacheMappingLinkTest, Float4ConstantNowAFloatChangesItsUsersAndLaterSlotsStillPair) {
  CachedLink before;
  before.constants = {{300, 1}, {301, 8}};
  CachedLink now = before;
  now.type300 = 0;  // the same first value word, one component
  const Relink r = relink(before, now);
  ASSERT_EQ(r.oldDescription.entries.at(0).slots.at(0).components(), 4u);
  ASSERT_EQ(r.newDescription.entries.at(0).slots.at(0).components(), 1u);
  // 301 kept its value: its reader, node 3, is not changed.
  EXPECT_EQ(r.blob.changedNodes, (Words{0, 1, 2}));
  EXPECT_EQ(r.blob.positionPairs.size(), 2u);
  EXPECT_EQ(r.blob.nodePairs, identityPairs(5));
}

TEST(CacheMappingLinkTest, SameIdentityOtherCountsHasNoPairs) {
  CachedLink now;
  now.extraLeaves = 1;
  const Relink r = relink(CachedLink{}, now);
  EXPECT_TRUE(r.blob.nodePairs.empty());
  EXPECT_TRUE(r.blob.positionPairs.empty());
  EXPECT_TRUE(r.blob.changedNodes.empty());
}

TEST(CacheMappingLinkTest, SecondCallReturnsTheFirstBytes) {
  TestHost host(true, 12);
  linkCached(host, CachedLink{});
  const Bytes p1 = fetch(host, nullptr).bytes;
  CachedLink changed;
  changed.constants = {{300, 41}};
  linkCached(host, changed);
  const Bytes p2 = fetch(host, nullptr).bytes;
  linkCached(host, CachedLink{});
  const Fetched first = fetch(host, p1.data());
  const Fetched second = fetch(host, p2.data());
  ASSERT_EQ(second.status, LinkerStatus_Ok);
  EXPECT_EQ(second.bytes, first.bytes);
  EXPECT_TRUE(decode(first.bytes).changedNodes.empty());
}

TEST(CacheMappingLinkTest, PreviousMayBeTheHandlesOwnBlob) {
  TestHost copied(true, 12), own(true, 12);
  copied.setOption(1, 0);
  own.setOption(1, 0);
  CachedLink changed;
  changed.constants = {{300, 41}, {302, 7}};
  Bytes copy;
  const std::uint8_t* p1 = nullptr;
  for (TestHost* host : {&copied, &own}) {
    linkCached(*host, CachedLink{});
    std::uint64_t size = 0;
    ASSERT_EQ(talvexLinkerHandleGetCacheMapping(host->handle, &p1, &size, nullptr), LinkerStatus_Ok);
    if (host == &copied) copy.assign(p1, p1 + size);
    linkCached(*host, changed);
  }
  const Fetched fromCopy = fetch(copied, copy.data());
  const Fetched fromOwn = fetch(own, p1);  // the own handle's stored bytes, not yet rebuilt
  ASSERT_EQ(fromOwn.status, LinkerStatus_Ok);
  EXPECT_EQ(fromOwn.bytes, fromCopy.bytes);
  EXPECT_EQ(decode(fromOwn.bytes).changedNodes, (Words{0, 1, 2}));
}

}  // namespace
}  // namespace talvex::fixture
