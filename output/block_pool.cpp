#include "output/block_pool.h"

#include <bit>
#include <new>

#include "output/checks.h"

namespace talvex {

static_assert(sizeof(DataBlock) <= 88, "a block for every node");

BlockPool::~BlockPool() { destroyBlockPool(*this); }

DataBlock* allocBlock(BlockPool& pool, std::uint64_t alignment) {
  TALVEX_CHECK(alignment != 0 && (alignment & (alignment - 1)) == 0 && alignment <= kMaxBlockAlignment, "block alignment out of range");
  if (pool.chunks.empty() || pool.chunks.back().count == pool.chunks.back().capacity) {
    const bool reserved = pool.nextChunk > pool.doubling;
    const std::uint64_t capacity = reserved ? pool.nextChunk : pool.doubling;
    if (capacity > SIZE_MAX / sizeof(DataBlock)) throw std::bad_alloc();
    pool.chunks.reserve(pool.chunks.size() + 1);  // so that a failure below leaves no empty chunk
    void* raw = allocateAligned(static_cast<std::size_t>(capacity * sizeof(DataBlock)));
    pool.chunks.push_back(BlockChunk{static_cast<DataBlock*>(raw), capacity, 0});
    pool.nextChunk = 0;
    if (!reserved) pool.doubling *= 2;
  }
  BlockChunk& chunk = pool.chunks.back();
  DataBlock* block = new (&chunk.blocks[chunk.count]) DataBlock(&pool.fixupArena);
  block->alignment = static_cast<std::uint16_t>(alignment);
  ++chunk.count;
  return block;
}

void reserveBlocks(BlockPool& pool, std::uint64_t count) noexcept {
  const bool fits = !pool.chunks.empty() && pool.chunks.back().capacity - pool.chunks.back().count >= count;
  pool.nextChunk = fits ? 0 : count;
}

void destroyBlockPool(BlockPool& pool) noexcept {
  for (BlockChunk& chunk : pool.chunks) {
    for (std::uint64_t i = 0; i < chunk.count; ++i) chunk.blocks[i].~DataBlock();
    freeAligned(chunk.blocks);
  }
  pool.chunks.clear();
  pool.fixupArena.release();
  pool.nextChunk = 0;
  pool.doubling = kFirstChunkBlocks;
}

}  // namespace talvex
