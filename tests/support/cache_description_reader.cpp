/*
 * Walks the bytes once with one cursor that each word read moves forward. A short read clears ok
 * and gives 0, and the entry loop stops after the first entry that clears it.
 */
#include "support/cache_description_reader.h"

namespace talvex::testing {

CacheDescription readCacheDescription(const std::uint8_t* data, std::uint64_t size) {
  CacheDescription out;
  std::uint64_t at = 0;
  auto word = [&]() -> std::uint32_t {
    if (size < 4 || at > size - 4) {
      out.ok = false;
      return 0;
    }
    std::uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = (v << 8) | data[at + static_cast<std::uint64_t>(k)];
    at += 4;
    return v;
  };
  if (size % 4 != 0) out.ok = false;
  const std::uint32_t count = word();
  for (std::uint32_t e = 0; e < count && out.ok; ++e) {
    DescribedEntry entry;
    entry.cacheIdLow = word();
    entry.cacheIdHigh = word();
    const std::uint32_t nodes = word();
    const std::uint32_t inputs = word();
    // Checked before the vectors grow, so a huge count cannot allocate beyond the data; the sum is
    // 64-bit and cannot wrap.
    if (!out.ok || std::uint64_t{nodes} + inputs > (size - at) / 4) {
      out.ok = false;
      break;
    }
    for (std::uint32_t i = 0; i < nodes; ++i) entry.nodeMap.push_back(word());
    for (std::uint32_t i = 0; i < inputs; ++i) entry.slots.push_back({word(), {}});
    entry.extraCount = word();
    std::uint64_t used = 0;
    for (DescribedSlot& slot : entry.slots) {
      // A use field of 4095 means the users are not listed: 2 components with 3 uses take 5
      // extras, 2 components with 4095 uses take 2.
      const std::uint32_t n = slot.components() + (slot.uses() < 4095 ? slot.uses() : 0);
      for (std::uint32_t k = 0; k < n && used < entry.extraCount; ++k, ++used) slot.extras.push_back(word());
      if (slot.extras.size() != n) out.ok = false;
    }
    if (used != entry.extraCount) out.ok = false;
    out.entries.push_back(std::move(entry));
  }
  if (at != size) out.ok = false;
  out.words = at / 4;
  return out;
}

}  // namespace talvex::testing
