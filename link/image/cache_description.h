// Where the nodes and inputs of each cached assembly ended up in the linked image, as the next cache mapping
// reads it: one entry per cached assembly, sorted by identity.
#pragma once

#include <cstdint>
#include <vector>

#include "base/allocator.h"
#include "link/import/link_builder.h"

namespace talvex {

// The key of an entry is the cache record import made for its assembly.
using CacheEntryKey = CacheRecord;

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
void serializeCacheDescription(const BuilderVector<CacheEntryKey>& keys, const BuilderVector<CacheEntry>& entries,
                               CacheDescriptionBytes& out);

// Nothing, and false, when no assembly took part in the cache; else the entries from the builder as the image
// writer left it (linked node indices, keyed slots, converted reader lists), serialized. Throws std::bad_alloc.
bool writeCacheDescription(const LinkBuilder& builder, CacheDescriptionBytes& out);

}  // namespace talvex
