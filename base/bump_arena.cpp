#include "base/bump_arena.h"

namespace talvex {
namespace {

constexpr std::size_t kFirstChunkBytes = 4096;
// Small enough that the last chunk's unused rest stays a small part of a large link's lists.
constexpr std::size_t kLargestChunkBytes = std::size_t{1} << 18;

}  // namespace

void* BumpArena::allocateSlow(std::size_t bytes) {
  if (bytes > SIZE_MAX - kLargestChunkBytes - sizeof(Chunk)) throw std::bad_alloc();
  const std::size_t rounded = (bytes + kAlignment - 1) & ~(kAlignment - 1);
  // Chunks double up to a limit; a request bigger than a quarter of one gets a chunk of its own, so the
  // current chunk's rest is not given up for it.
  const std::size_t next = chunkBytes_ == 0 ? kFirstChunkBytes
                           : chunkBytes_ < kLargestChunkBytes ? 2 * chunkBytes_
                                                               : chunkBytes_;
  const bool own = rounded > next / 4;
  const std::size_t size = sizeof(Chunk) + (own ? rounded : next);
  auto* chunk = static_cast<Chunk*>(allocateAligned(size));
  chunk->next = chunks_;
  chunks_ = chunk;
  std::uint8_t* start = reinterpret_cast<std::uint8_t*>(chunk) + sizeof(Chunk);
  if (own) return start;
  chunkBytes_ = next;
  next_ = start + rounded;
  end_ = start + next;
  return start;
}

void BumpArena::release() noexcept {
  while (chunks_) {
    Chunk* next = chunks_->next;
    freeAligned(chunks_);
    chunks_ = next;
  }
  next_ = end_ = nullptr;
  chunkBytes_ = 0;
}

}  // namespace talvex
