#include "base/allocator.h"

#include <cstdlib>

namespace talvex {
namespace {
// Test hook only; the library itself never sets it.
thread_local std::uint64_t failCountdown = 0;
}  // namespace

void* allocateAligned(std::size_t size, std::size_t alignment) {
  if (failCountdown != 0 && --failCountdown == 0) throw std::bad_alloc();
  // aligned_alloc wants a size that is a multiple of the alignment.
  if (size > SIZE_MAX - alignment) throw std::bad_alloc();
  std::size_t rounded = (size + alignment - 1) & ~(alignment - 1);
  if (rounded == 0) rounded = alignment;
  void* block = std::aligned_alloc(alignment, rounded);
  if (!block) throw std::bad_alloc();
  return block;
}

void freeAligned(void* block) noexcept { std::free(block); }

namespace testhooks {
void failNthAllocation(std::uint64_t n) noexcept { failCountdown = n; }
}  // namespace testhooks

}  // namespace talvex
