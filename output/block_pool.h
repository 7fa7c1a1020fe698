// The link's data blocks: allocated in chunks that never move, destroyed together.
#pragma once

#include <cstdint>
#include <vector>

#include "base/allocator.h"
#include "output/data_block.h"

namespace talvex {

struct BlockChunk {
  DataBlock* blocks = nullptr;  // the first count are constructed
  std::uint64_t capacity = 0;
  std::uint64_t count = 0;
};

inline constexpr std::uint64_t kFirstChunkBlocks = 64;

struct BlockPool {
  std::vector<BlockChunk, AlignedAllocator<BlockChunk>> chunks;

  BlockPool() = default;
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool();
};

// A fresh block of the given alignment; a full last chunk adds one of twice its capacity (64, 128, ...).
// Throws std::bad_alloc with the pool unchanged.
DataBlock* allocBlock(BlockPool& pool, std::uint64_t alignment);

// Destroys every block (payloads and fixup lists with them) and frees the chunks; the pool is then empty.
void destroyBlockPool(BlockPool& pool) noexcept;

template <class Visit>
void forEachBlock(BlockPool& pool, Visit&& visit) {
  for (BlockChunk& chunk : pool.chunks)
    for (std::uint64_t i = 0; i < chunk.count; ++i) visit(chunk.blocks[i]);
}

}  // namespace talvex
