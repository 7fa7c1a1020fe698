// GetCacheMapping over a handle whose last Link is stood in for by setting its result and description.
#include <gtest/gtest.h>

#include <vector>

#include "api/linker_handle.h"
#include "base/allocator.h"
#include "output/byte_buffer.h"
#include "support/api_session.h"
#include "support/cache_mapping_codec.h"
#include "talvex_linker.h"

namespace talvex {
namespace {

using fixture::constantSlot;
using fixture::DecodedBlob;
using fixture::Pair;
using fixture::positionSlot;
using fixture::TestEntry;
using testing::ApiSession;

using Bytes = std::vector<std::uint8_t>;

// What a Link leaves behind: a non-empty result, the description it wrote, the mapping not yet built.
void standInLink(LinkerHandle* handle, const Bytes& description) {
  resizeByteBuffer(handle->result, 64);
  handle->cacheDescription.assign(description.begin(), description.end());
  handle->mappingBuilt = 0;
}

Bytes descriptionWithNodes(std::uint32_t base, std::uint32_t constant) {
  return fixture::writeTestDescription(
      {TestEntry{3, 1, {base, base + 1}, {positionSlot(base), constantSlot({constant}, {base + 1})}}});
}

struct Answer {
  LinkerStatus status;
  const std::uint8_t* data;
  std::uint64_t size;
  Bytes bytes() const { return data ? Bytes(data, data + size) : Bytes{}; }
};

Answer getMapping(LinkerHandle* handle, const void* previous) {
  Answer a{LinkerStatus_Ok, reinterpret_cast<const std::uint8_t*>(1), 99};
  a.status = talvexLinkerHandleGetCacheMapping(handle, &a.data, &a.size, static_cast<const std::uint32_t*>(previous));
  return a;
}

DecodedBlob decode(const Answer& a) {
  auto blob = fixture::decodeCacheMappingBlob(a.data, a.size);
  EXPECT_TRUE(blob.has_value());
  return blob.value_or(DecodedBlob{});
}

TEST(CacheMappingExportTest, NullPointersAreRefused) {
  ApiSession s;
  const std::uint8_t* data = nullptr;
  EXPECT_EQ(talvexLinkerHandleGetCacheMapping(nullptr, &data, nullptr, nullptr), LinkerStatus_InvalidArgument);
  EXPECT_EQ(talvexLinkerHandleGetCacheMapping(s.handle, nullptr, nullptr, nullptr), LinkerStatus_InvalidArgument);
}

TEST(CacheMappingExportTest, NoResultThenNoDescription) {
  ApiSession s;
  Answer a = getMapping(s.handle, nullptr);
  EXPECT_EQ(a.status, LinkerStatus_NoLinkResult);
  EXPECT_EQ(a.data, nullptr);
  EXPECT_EQ(a.size, 0u);

  standInLink(s.handle, {});
  a = getMapping(s.handle, nullptr);
  EXPECT_EQ(a.status, LinkerStatus_NoCacheDescription);
  EXPECT_EQ(a.data, nullptr);
  EXPECT_EQ(a.size, 0u);
  // outSize may be left out.
  const std::uint8_t* data = nullptr;
  EXPECT_EQ(talvexLinkerHandleGetCacheMapping(s.handle, &data, nullptr, nullptr), LinkerStatus_NoCacheDescription);
}

TEST(CacheMappingExportTest, WithoutPreviousTheBlobCarriesTheDescription) {
  ApiSession s;
  const Bytes description = descriptionWithNodes(4, 1);
  standInLink(s.handle, description);
  const Answer a = getMapping(s.handle, nullptr);
  ASSERT_EQ(a.status, LinkerStatus_Ok);
  ASSERT_EQ(a.size, 16 + description.size());
  const DecodedBlob blob = decode(a);
  EXPECT_EQ(blob.mappingBytes, 0u);
  EXPECT_EQ(blob.description, description);
}

TEST(CacheMappingExportTest, LaterCallsReturnTheFirstBytesWhateverPreviousTheyPass) {
  ApiSession s;
  standInLink(s.handle, descriptionWithNodes(4, 1));
  const Bytes p1 = getMapping(s.handle, nullptr).bytes();
  standInLink(s.handle, descriptionWithNodes(8, 2));
  const Answer first = getMapping(s.handle, p1.data());
  ASSERT_EQ(first.status, LinkerStatus_Ok);
  const Bytes firstBytes = first.bytes();
  EXPECT_EQ(decode(first).nodePairs, (std::vector<Pair>{{8, 4}, {9, 5}}));

  for (const void* other : {static_cast<const void*>(nullptr), static_cast<const void*>(firstBytes.data()),
                            static_cast<const void*>("junk junk junk junk")}) {
    const Answer again = getMapping(s.handle, other);
    EXPECT_EQ(again.status, LinkerStatus_Ok);
    EXPECT_EQ(again.data, first.data);
    EXPECT_EQ(again.bytes(), firstBytes);
  }
}

TEST(CacheMappingExportTest, BadPreviousEmptiesTheMappingAndALaterCallMayTryAgain) {
  ApiSession s;
  standInLink(s.handle, descriptionWithNodes(4, 1));
  const Bytes p1 = getMapping(s.handle, nullptr).bytes();
  standInLink(s.handle, descriptionWithNodes(8, 2));

  Bytes wrongVersion = p1;
  wrongVersion[6] = 2;  // version 0x00020000
  Bytes badMagic = p1;
  badMagic[0] = 'Q';
  Bytes noDescription(16);
  std::copy(p1.begin(), p1.begin() + 12, noDescription.begin());
  for (const Bytes* bad : {&wrongVersion, &badMagic, &noDescription}) {
    const Answer a = getMapping(s.handle, bad->data());
    EXPECT_EQ(a.status, LinkerStatus_BadPreviousMapping);
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.size, 0u);
    EXPECT_TRUE(s.handle->cacheMapping.empty());
    EXPECT_EQ(s.handle->mappingBuilt, 0);
  }
  const Answer good = getMapping(s.handle, p1.data());
  ASSERT_EQ(good.status, LinkerStatus_Ok);
  EXPECT_EQ(decode(good).nodePairs, (std::vector<Pair>{{8, 4}, {9, 5}}));
  EXPECT_EQ(decode(good).changedNodes, (fixture::Words{9}));
}

TEST(CacheMappingExportTest, PreviousMayBeTheHandlesOwnMapping) {
  // Two handles go through the same links; one gets a copy of its blob back, the other its own bytes.
  ApiSession copied, own;
  for (ApiSession* s : {&copied, &own}) standInLink(s->handle, descriptionWithNodes(4, 1));
  const Bytes copy = getMapping(copied.handle, nullptr).bytes();
  const Answer p1 = getMapping(own.handle, nullptr);
  ASSERT_EQ(p1.bytes(), copy);

  for (ApiSession* s : {&copied, &own}) standInLink(s->handle, descriptionWithNodes(8, 2));
  const Answer fromCopy = getMapping(copied.handle, copy.data());
  const Answer fromOwn = getMapping(own.handle, p1.data);
  ASSERT_EQ(fromOwn.status, LinkerStatus_Ok);
  EXPECT_EQ(fromOwn.bytes(), fromCopy.bytes());
  EXPECT_GT(decode(fromOwn).mappingBytes, 0u);
}

TEST(CacheMappingExportTest, FailedAllocationLeavesTheStoredMappingAndALaterCallBuildsIt) {
  ApiSession s;
  standInLink(s.handle, descriptionWithNodes(4, 1));
  const Bytes p1 = getMapping(s.handle, nullptr).bytes();
  standInLink(s.handle, descriptionWithNodes(8, 2));
  const std::uint8_t* stored = s.handle->cacheMapping.data();
  for (std::uint64_t n = 1;; ++n) {
    testhooks::failNthAllocation(n);
    const Answer a = getMapping(s.handle, p1.data());
    testhooks::failNthAllocation(0);
    if (a.status == LinkerStatus_Ok) {
      EXPECT_GT(n, 1u);
      EXPECT_EQ(decode(a).nodePairs, (std::vector<Pair>{{8, 4}, {9, 5}}));
      break;
    }
    SCOPED_TRACE(n);
    EXPECT_EQ(a.status, LinkerStatus_InvalidArgument);
    EXPECT_EQ(s.handle->mappingBuilt, 0);
    EXPECT_EQ(s.handle->cacheMapping.data(), stored);
    EXPECT_EQ(Bytes(s.handle->cacheMapping.begin(), s.handle->cacheMapping.end()), p1);
  }
}

TEST(CacheMappingExportTest, RefusedWhileACallbackRuns) {
  ApiSession s;
  standInLink(s.handle, descriptionWithNodes(4, 1));
  ++s.handle->callbackDepth;
  EXPECT_EQ(getMapping(s.handle, nullptr).status, LinkerStatus_InvalidArgument);
  --s.handle->callbackDepth;
  EXPECT_EQ(getMapping(s.handle, nullptr).status, LinkerStatus_Ok);
}

}  // namespace
}  // namespace talvex
