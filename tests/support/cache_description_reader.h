// Decodes a cache description word by word, for tests; bounds-checked, reading 0 where words are short.
#pragma once

#include <cstdint>
#include <vector>

namespace talvex::testing {

struct DescribedSlot {
  std::uint32_t word = 0;
  std::vector<std::uint32_t> extras;
  std::uint32_t index() const { return word & 0xFFFF; }
  std::uint32_t components() const { return (word >> 16) & 15; }
  std::uint32_t uses() const { return word >> 20; }
};

struct DescribedEntry {
  std::uint32_t cacheIdLow = 0;
  std::uint32_t cacheIdHigh = 0;
  std::vector<std::uint32_t> nodeMap;
  std::vector<DescribedSlot> slots;
  std::uint32_t extraCount = 0;
};

struct CacheDescription {
  bool ok = true;  // every word was there and the extras add up
  std::vector<DescribedEntry> entries;
  std::uint64_t words = 0;
};

CacheDescription readCacheDescription(const std::uint8_t* data, std::uint64_t size);

}  // namespace talvex::testing
