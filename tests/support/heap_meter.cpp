/*
 * Keeps a running balance of heap bytes and records its highest value between startHeapMeter and
 * stopHeapMeter. Depending on the build, sizes arrive through AddressSanitizer's hooks or through
 * the C allocation functions defined here, which forward to glibc; under the thread or memory
 * sanitizer neither is compiled in and heapMeterAvailable returns false. Both routes test
 * `counting` first and pass signed sizes to counted, which updates atomics shared by the threads.
 */
#include "support/heap_meter.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

// Sanitizers own the allocation functions: AddressSanitizer reports allocations through hooks, the others
// leave the meter without a view of the heap.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TALVEX_TEST_SANITIZED_HEAP 1
#elif __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define TALVEX_TEST_NO_HEAP_VIEW 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TALVEX_TEST_SANITIZED_HEAP 1
#elif defined(__SANITIZE_THREAD__)
#define TALVEX_TEST_NO_HEAP_VIEW 1
#endif

#if defined(TALVEX_TEST_SANITIZED_HEAP)
#include <sanitizer/allocator_interface.h>
#endif

namespace {

// Constant-initialized, so an allocation made before this file's dynamic initialization finds
// valid values. inUse moves only while counting is on, and drops below zero when blocks older than
// the measurement are freed.
std::atomic<bool> counting{false};
std::atomic<std::int64_t> inUse{0};
std::atomic<std::int64_t> peak{0};

// fetch_add returns the old balance, hence the added delta. A failed exchange reloads `seen`, so
// the loop ends once another thread has stored a peak at least as high. Balance 100, peak 120 and
// delta 50 give a peak of 150.
void counted(std::int64_t delta) {
  std::int64_t now = inUse.fetch_add(delta, std::memory_order_relaxed) + delta;
  std::int64_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

}  // namespace

#if defined(TALVEX_TEST_SANITIZED_HEAP)

namespace {
void onMalloc(const volatile void*, std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) counted(static_cast<std::int64_t>(size));
}
// Runs before the block is released, while its size can still be asked for.
void onFree(const volatile void* p) {
  if (p && counting.load(std::memory_order_relaxed)) {
    counted(-static_cast<std::int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(p))));
  }
}
struct InstallHooks {
  InstallHooks() { __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree); }
} installHooks;
}  // namespace

#elif !defined(TALVEX_TEST_NO_HEAP_VIEW)

// The process's allocation functions, forwarded to the C library's allocator and counted by usable size.
extern "C" {
void* __libc_malloc(std::size_t);
void __libc_free(void*);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void* __libc_valloc(std::size_t);
void* __libc_pvalloc(std::size_t);

namespace {
void* note(void* p) {
  if (p && counting.load(std::memory_order_relaxed)) counted(static_cast<std::int64_t>(malloc_usable_size(p)));
  return p;
}
void unnote(void* p) {
  if (p && counting.load(std::memory_order_relaxed)) counted(-static_cast<std::int64_t>(malloc_usable_size(p)));
}
}  // namespace

void* malloc(std::size_t size) { return note(__libc_malloc(size)); }
void free(void* p) {
  // The usable size has to be read before the block goes back to the C library.
  unnote(p);
  __libc_free(p);
}
void* calloc(std::size_t n, std::size_t size) { return note(__libc_calloc(n, size)); }
void* realloc(void* p, std::size_t size) {
  if (p && size == 0) {
    free(p);
    return nullptr;
  }
  // Read before the call, as __libc_realloc may release p. The change is booked as one difference:
  // 24 usable bytes grown to 104 add 80. On failure q is null, p stays allocated and the balance
  // is left alone.
  std::int64_t before = p && counting.load(std::memory_order_relaxed)
                            ? static_cast<std::int64_t>(malloc_usable_size(p))
                            : 0;
  void* q = __libc_realloc(p, size);
  if (q && counting.load(std::memory_order_relaxed)) {
    counted(static_cast<std::int64_t>(malloc_usable_size(q)) - before);
  }
  return q;
}
void* memalign(std::size_t alignment, std::size_t size) { return note(__libc_memalign(alignment, size)); }
void* aligned_alloc(std::size_t alignment, std::size_t size) { return note(__libc_memalign(alignment, size)); }
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = note(__libc_memalign(alignment, size));
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(std::size_t size) { return note(__libc_valloc(size)); }
void* pvalloc(std::size_t size) { return note(__libc_pvalloc(size)); }
}

#endif

namespace talvex::testing {

namespace {
std::int64_t startLevel = 0;
}

bool heapMeterAvailable() {
#if defined(TALVEX_TEST_NO_HEAP_VIEW)
  return false;
#else
  return true;
#endif
}

void startHeapMeter() {
  // Baseline and peak are in place before counting starts, so the first counted allocation is
  // compared with this run's level and not an earlier peak.
  startLevel = inUse.load();
  peak.store(startLevel);
  counting.store(true);
}

std::uint64_t stopHeapMeter() {
  counting.store(false);
  std::int64_t most = peak.load() - startLevel;
  return most > 0 ? static_cast<std::uint64_t>(most) : 0;
}

}  // namespace talvex::testing
