#include "link/image/cache_description.h"

#include <algorithm>
#include <numeric>

#include "intake/assembly.h"

namespace talvex {

void initCacheEntry(CacheEntry& entry, const CacheEntryKey& key) {
  entry.nodeMap.assign(key.nodeCount, kNoCacheIndex);
  entry.slots.clear();
  entry.slots.resize(key.inputCount);
}

std::uint32_t cacheSlotWord(const CacheSlot& slot) {
  return (std::min(slot.uses, kUnlistedUses) << 20) | ((slot.components & 15u) << 16) | (slot.index & 0xFFFFu);
}

void serializeCacheDescription(const BuilderVector<CacheEntryKey>& keys, const BuilderVector<CacheEntry>& entries,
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

bool writeCacheDescription(const LinkBuilder& builder, CacheDescriptionBytes& out) {
  const auto& keys = builder.cacheRecords;
  if (keys.empty()) return false;
  BuilderVector<CacheEntry> entries(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) initCacheEntry(entries[i], keys[i]);

  for (const auto& [uid, input] : builder.inputs) {
    if (input.cacheRecord < 0 || static_cast<std::size_t>(input.cacheRecord) >= entries.size()) continue;
    auto& slots = entries[static_cast<std::size_t>(input.cacheRecord)].slots;
    if (input.inputIndex >= slots.size()) continue;
    CacheSlot& slot = slots[input.inputIndex];
    const bool constant = (input.flags & 1) != 0 && (input.flags & 2) == 0;
    if (constant) {
      const std::uint32_t components = std::min<std::uint32_t>(ioTypeComponentCount(input.type), 4);
      slot.components = components;
      slot.extras.assign(input.values, input.values + components);
      slot.uses = static_cast<std::uint32_t>(input.readers.size());
      if (slot.uses >= 1 && slot.uses < kUnlistedUses)
        slot.extras.insert(slot.extras.end(), input.readers.begin(), input.readers.end());
    } else {
      slot.index = static_cast<std::uint32_t>(input.keyedSlot);
    }
  }
  // Records never move once imported, so an assembly's nodes are still where its import put them.
  const std::size_t nodeCount = builder.nodes.size();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto& map = entries[i].nodeMap;
    const std::size_t first = keys[i].firstNode;
    for (std::size_t k = 0; k < map.size() && first + k < nodeCount; ++k) {
      const std::uint32_t newIndex = builder.nodes[first + k].newIndex;
      if (newIndex != kNoCacheIndex) map[k] = newIndex;
    }
  }
  serializeCacheDescription(keys, entries, out);
  return true;
}

}  // namespace talvex
