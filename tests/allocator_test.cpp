/*
 * Checks the alignment of allocateAligned, by default and on request, and the test hook that makes
 * a chosen allocation throw.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "base/allocator.h"

namespace talvex {
namespace {

TEST(Allocator, AlignsAndFailsOnRequest) {
  void* a = allocateAligned(3);
  void* b = allocateAligned(100, kByteBufferAlignment);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % 16, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % 64, 0u);
  freeAligned(a);
  freeAligned(b);

  // Counting starts at this call, so the first allocation succeeds and the second throws.
  testhooks::failNthAllocation(2);
  void* first = allocateAligned(8);
  EXPECT_THROW(allocateAligned(8), std::bad_alloc);
  void* third = allocateAligned(8);  // the hook fires once
  freeAligned(first);
  freeAligned(third);
}

}  // namespace
}  // namespace talvex
