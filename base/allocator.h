// The library's one allocator: 16-byte aligned blocks (64 for byte buffers), std::bad_alloc on failure.
// Tests can make the Nth allocation from now fail, to check that failures leave state unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace talvex {

inline constexpr std::size_t kDefaultAlignment = 16;
inline constexpr std::size_t kByteBufferAlignment = 64;

// Throws std::bad_alloc; size 0 still returns a unique block.
void* allocateAligned(std::size_t size, std::size_t alignment = kDefaultAlignment);
void freeAligned(void* block) noexcept;

template <class T, class... Args>
T* createObject(Args&&... args) {
  static_assert(alignof(T) <= kDefaultAlignment);
  void* raw = allocateAligned(sizeof(T));
  try {
    return new (raw) T(std::forward<Args>(args)...);
  } catch (...) {
    freeAligned(raw);
    throw;
  }
}

template <class T>
void destroyObject(T* object) noexcept {
  if (object) {
    object->~T();
    freeAligned(object);
  }
}

// Standard-container allocator over allocateAligned, so containers fail the same way.
template <class T>
struct AlignedAllocator {
  using value_type = T;
  AlignedAllocator() noexcept = default;
  template <class U>
  AlignedAllocator(const AlignedAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(allocateAligned(n * sizeof(T), alignof(T) > kDefaultAlignment ? alignof(T)
                                                                                          : kDefaultAlignment));
  }
  void deallocate(T* p, std::size_t) noexcept { freeAligned(p); }
  template <class U>
  bool operator==(const AlignedAllocator<U>&) const noexcept { return true; }
};

namespace testhooks {
// Makes the nth allocation from now (1 = the next one) throw std::bad_alloc; 0 turns the hook off.
void failNthAllocation(std::uint64_t n) noexcept;
}  // namespace testhooks

}  // namespace talvex
