#include "link/cache_description.h"

#include <algorithm>
#include <numeric>

namespace talvex {

void initCacheEntry(CacheEntry& entry, const CacheEntryKey& key) {
  entry.nodeMap.assign(key.nodeCount, kNoCacheIndex);
  entry.slots.clear();
  entry.slots.resize(key.inputCount);
}

std::uint32_t cacheSlotWord(const CacheSlot& slot) {
  return (std::min(slot.uses, kUnlistedUses) << 20) | ((slot.components & 15u) << 16) | (slot.index & 0xFFFFu);
}

void serializeCacheDescription(const std::vector<CacheEntryKey, AlignedAllocator<CacheEntryKey>>& keys,
                               const std::vector<CacheEntry, AlignedAllocator<CacheEntry>>& entries,
                               CacheDescriptionBytes& out) {
  const std::size_t count = std::min(keys.size(), entries.size());
  std::vector<std::uint32_t, AlignedAllocator<std::uint32_t>> order(count);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (keys[a].cacheIdLow != keys[b].cacheIdLow) return keys[a].cacheIdLow < keys[b].cacheIdLow;
    return keys[a].cacheIdHigh < keys[b].cacheIdHigh;
  });

  std::uint64_t words = 1;
  for (std::size_t i = 0; i < count; ++i) {
    words += 5 + entries[i].nodeMap.size() + entries[i].slots.size();
    for (const CacheSlot& slot : entries[i].slots) words += slot.extras.size();
  }
  CacheDescriptionBytes bytes;
  bytes.reserve(static_cast<std::size_t>(words * 4));
  auto put = [&bytes](std::uint32_t v) {
    for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  };
  put(static_cast<std::uint32_t>(count));
  for (std::uint32_t i : order) {
    const CacheEntryKey& key = keys[i];
    const CacheEntry& entry = entries[i];
    put(key.cacheIdLow);
    put(key.cacheIdHigh);
    put(static_cast<std::uint32_t>(entry.nodeMap.size()));
    put(static_cast<std::uint32_t>(entry.slots.size()));
    for (std::uint32_t node : entry.nodeMap) put(node);
    std::uint64_t extras = 0;
    for (const CacheSlot& slot : entry.slots) {
      put(cacheSlotWord(slot));
      extras += slot.extras.size();
    }
    put(static_cast<std::uint32_t>(extras));
    for (const CacheSlot& slot : entry.slots)
      for (std::uint32_t word : slot.extras) put(word);
  }
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace talvex
