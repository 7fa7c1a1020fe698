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
  std::uint64_t nextChunk = 0;                 // blocks the next chunk holds at least (reserveBlocks)
  std::uint64_t doubling = kFirstChunkBlocks;  // capacity of the next chunk without a reservation
  BumpArena fixupArena;                        // the blocks' fixup lists

  BlockPool() = default;
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool();
};

// A fresh block of the given alignment (a power of two up to kMaxBlockAlignment); a full last chunk adds one
// of twice the capacity of the previous unreserved one (64, 128, ...), or of the reserved size.
// Throws std::bad_alloc with the pool unchanged.
DataBlock* allocBlock(BlockPool& pool, std::uint64_t alignment);

// The next `count` blocks fit without more than one new chunk, so a caller that knows how many blocks are
// coming (one per imported node) gets them in one allocation of the right size.
void reserveBlocks(BlockPool& pool, std::uint64_t count) noexcept;

// Destroys every block (payloads and fixup lists with them) and frees the chunks and the fixup arena; the
// pool is then empty.
void destroyBlockPool(BlockPool& pool) noexcept;

template <class Visit>
void forEachBlock(BlockPool& pool, Visit&& visit) {
  for (BlockChunk& chunk : pool.chunks)
    for (std::uint64_t i = 0; i < chunk.count; ++i) visit(chunk.blocks[i]);
}

}  // namespace talvex
