// Storage handed out in order from a few large chunks and given back all at once, for the many small
// lists one link builds and drops together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "base/allocator.h"

namespace talvex {

class BumpArena {
 public:
  static constexpr std::size_t kAlignment = 8;  // enough for the lists it holds, and little lost to rounding

  BumpArena() = default;
  BumpArena(const BumpArena&) = delete;
  BumpArena& operator=(const BumpArena&) = delete;
  ~BumpArena() { release(); }

  // kAlignment-aligned bytes that stay until release. Throws std::bad_alloc.
  void* allocate(std::size_t bytes) {
    const std::size_t rounded = (bytes + kAlignment - 1) & ~(kAlignment - 1);
    if (rounded < bytes || static_cast<std::size_t>(end_ - next_) < rounded) return allocateSlow(bytes);
    void* at = next_;
    next_ += rounded;
    return at;
  }
  // Frees every chunk; what was handed out is gone.
  void release() noexcept;

 private:
  void* allocateSlow(std::size_t bytes);

  struct alignas(kDefaultAlignment) Chunk {
    Chunk* next;
  };
  Chunk* chunks_ = nullptr;
  std::uint8_t* next_ = nullptr;
  std::uint8_t* end_ = nullptr;
  std::size_t chunkBytes_ = 0;  // of the last chunk that was not a single large request
};

// Standard-container allocator over an arena, or over allocateAligned without one. A copy of a container
// takes the heap, so it may outlive the arena; assignments keep each container's own allocator.
template <class T>
struct ArenaAllocator {
  using value_type = T;
  using propagate_on_container_copy_assignment = std::false_type;
  using propagate_on_container_move_assignment = std::false_type;
  using propagate_on_container_swap = std::false_type;
  using is_always_equal = std::false_type;

  static_assert(alignof(T) <= BumpArena::kAlignment);

  ArenaAllocator() noexcept = default;
  explicit ArenaAllocator(BumpArena* a) noexcept : arena(a) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& other) noexcept : arena(other.arena) {}

  T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(arena ? arena->allocate(n * sizeof(T)) : allocateAligned(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept {
    if (!arena) freeAligned(p);
  }
  ArenaAllocator select_on_container_copy_construction() const noexcept { return ArenaAllocator(); }
  template <class U>
  bool operator==(const ArenaAllocator<U>& other) const noexcept {
    return arena == other.arena;
  }

  BumpArena* arena = nullptr;
};

}  // namespace talvex
