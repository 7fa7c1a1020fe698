#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "base/bump_arena.h"
#include "output/block_pool.h"

namespace talvex {
namespace {

// Sizes around the rounding step and the first chunk's own-chunk limit, small and large mixed.
TEST(BumpArena, AllocationsAreAlignedDisjointAndKeepTheirBytes) {
  BumpArena arena;
  struct Taken {
    std::uint8_t* at;
    std::size_t size;
  };
  std::vector<Taken> taken;
  for (std::size_t size : {1u, 7u, 8u, 9u, 24u, 1000u, 1025u, 5000u, 48u, 300000u, 16u, 0u}) {
    auto* at = static_cast<std::uint8_t*>(arena.allocate(size));
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(at) % BumpArena::kAlignment, 0u) << size;
    std::memset(at, static_cast<int>(taken.size() + 1), size);
    taken.push_back({at, size});
  }
  for (std::size_t i = 0; i < taken.size(); ++i) {
    for (std::size_t k = 0; k < taken[i].size; ++k) ASSERT_EQ(taken[i].at[k], i + 1) << i;
    for (std::size_t j = 0; j < taken.size(); ++j) {
      if (i == j || !taken[i].size || !taken[j].size) continue;
      EXPECT_TRUE(taken[i].at + taken[i].size <= taken[j].at || taken[j].at + taken[j].size <= taken[i].at);
    }
  }
  arena.release();
  EXPECT_NE(arena.allocate(8), nullptr);  // usable again after release
}

TEST(BumpArena, FailedChunkLeavesTheArenaUsable) {
  BumpArena arena;
  testhooks::failNthAllocation(1);
  EXPECT_THROW(arena.allocate(32), std::bad_alloc);
  testhooks::failNthAllocation(0);
  EXPECT_NE(arena.allocate(32), nullptr);
}

// A block's list lives in its pool's arena; a copy of it uses the heap, so it may outlive the pool, and
// an assignment keeps each list's own storage.
TEST(BumpArena, PoolListsAndTheirCopies) {
  FixupList copy;
  {
    BlockPool pool;
    DataBlock* block = allocBlock(pool, 4);
    for (std::uint32_t i = 0; i < 5; ++i) block->fixups.push_back(Fixup{4 * i, 2, i});
    EXPECT_EQ(block->fixups.get_allocator().arena, &pool.fixupArena);
    FixupList constructed(block->fixups);
    EXPECT_EQ(constructed.get_allocator().arena, nullptr);
    copy = block->fixups;
    EXPECT_EQ(copy.get_allocator().arena, nullptr);
    DataBlock* other = allocBlock(pool, 4);
    other->fixups = copy;
    EXPECT_EQ(other->fixups.get_allocator().arena, &pool.fixupArena);
    EXPECT_EQ(other->fixups.size(), 5u);
  }
  ASSERT_EQ(copy.size(), 5u);
  EXPECT_EQ(copy[4].offset, 16u);
  EXPECT_EQ(copy[4].value, 4u);
}

}  // namespace
}  // namespace talvex
