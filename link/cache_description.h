// Where the nodes and inputs of each cached assembly ended up in the linked image, as the next cache mapping
// reads it: one entry per cached assembly, sorted by identity.
#pragma once

#include <cstdint>
#include <vector>

#include "output/allocator.h"

namespace talvex {

// Recorded by import for every assembly that takes part in the cache.
struct CacheEntryKey {
  std::uint32_t cacheIdLow = 0;
  std::uint32_t cacheIdHigh = 0;
  std::uint32_t nodeCount = 0;
  std::uint32_t inputCount = 0;  // inputs of type 0xFFFF included
};

inline constexpr std::uint32_t kNoCacheIndex = 0xFFFFFFFFu;
// Use counts from here on are written as this and their node lists are left out.
inline constexpr std::uint32_t kUnlistedUses = 4095;

struct CacheSlot {
  std::uint32_t index = kNoCacheIndex;  // value position; stays none for a constant
  std::vector<std::uint32_t, AlignedAllocator<std::uint32_t>> extras;  // value words, then the use list
  std::uint32_t components = 0;
  std::uint32_t uses = 0;
};

struct CacheEntry {
  std::vector<std::uint32_t, AlignedAllocator<std::uint32_t>> nodeMap;  // linked index of each node, or none
  std::vector<CacheSlot, AlignedAllocator<CacheSlot>> slots;
};

using CacheDescriptionBytes = std::vector<std::uint8_t, AlignedAllocator<std::uint8_t>>;

// nodeMap all none and fresh slots, sized from the key. Throws std::bad_alloc.
void initCacheEntry(CacheEntry& entry, const CacheEntryKey& key);

// (min(uses, 4095) << 20) | (components << 16) | (index & 0xFFFF).
std::uint32_t cacheSlotWord(const CacheSlot& slot);

// Appends the description: the entry count, then every entry sorted by cacheIdLow, then cacheIdHigh
// (a stable sort, so entries of one identity keep their recording order). keys[i] belongs to entries[i].
// Throws std::bad_alloc with out unchanged.
void serializeCacheDescription(const std::vector<CacheEntryKey, AlignedAllocator<CacheEntryKey>>& keys,
                               const std::vector<CacheEntry, AlignedAllocator<CacheEntry>>& entries,
                               CacheDescriptionBytes& out);

}  // namespace talvex
