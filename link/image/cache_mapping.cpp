#include "link/image/cache_mapping.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "output/checks.h"

namespace talvex {
namespace {

using WordVector = std::vector<std::uint32_t, AlignedAllocator<std::uint32_t>>;

constexpr std::uint32_t kNoLinkedIndex = 0xFFFFFFFFu;
constexpr std::uint32_t kUnlistedUses = 4095;

class WordReader {
 public:
  explicit WordReader(CacheDescriptionView view) : data_(view.data), words_(view.data ? view.size / 4 : 0) {}

  std::uint64_t words() const { return words_; }

  std::uint32_t operator[](std::uint64_t index) const {
    if (index >= words_) return 0;
    std::uint32_t v;
    std::memcpy(&v, data_ + index * 4, 4);
    return v;
  }

 private:
  const std::uint8_t* data_;
  std::uint64_t words_;
};

// Word positions of one entry; 64-bit so that counts read from untrusted words cannot wrap.
struct EntryLayout {
  std::uint64_t start = 0;
  std::uint32_t cacheIdLow = 0, cacheIdHigh = 0, nodeCount = 0, inputCount = 0;
  std::uint64_t nodeMap = 0;
  std::uint64_t slots = 0;
  std::uint64_t extras = 0;
  std::uint32_t extraCount = 0;

  std::uint64_t end() const { return extras + extraCount; }
  bool sameKey(const EntryLayout& other) const {
    return cacheIdLow == other.cacheIdLow && cacheIdHigh == other.cacheIdHigh && nodeCount == other.nodeCount &&
           inputCount == other.inputCount;
  }
};

EntryLayout readEntry(const WordReader& words, std::uint64_t start) {
  EntryLayout e;
  e.start = start;
  e.cacheIdLow = words[start];
  e.cacheIdHigh = words[start + 1];
  e.nodeCount = words[start + 2];
  e.inputCount = words[start + 3];
  e.nodeMap = start + 4;
  e.slots = e.nodeMap + e.nodeCount;
  e.extraCount = words[e.slots + e.inputCount];
  e.extras = e.slots + e.inputCount + 1;
  return e;
}

// Walks the entries of one description in order.
class EntryWalk {
 public:
  explicit EntryWalk(const WordReader& words) : words_(words), left_(words[0]) { load(1); }

  bool done() const { return left_ == 0 || entry_.start >= words_.words(); }
  const EntryLayout& entry() const { return entry_; }
  void advance() {
    --left_;
    load(entry_.end());
  }

 private:
  void load(std::uint64_t start) { entry_ = readEntry(words_, start); }

  const WordReader& words_;
  std::uint64_t left_;
  EntryLayout entry_;
};

struct IndexPair {
  std::uint32_t key;  // the new index or position
  std::uint32_t old;
};

// Ascending by key; of pairs with one key the first recorded stays.
void orderPairs(WordVector& flat, std::vector<IndexPair, AlignedAllocator<IndexPair>>& pairs) {
  auto byKey = [](const IndexPair& a, const IndexPair& b) { return a.key < b.key; };
  if (!std::is_sorted(pairs.begin(), pairs.end(), byKey)) std::stable_sort(pairs.begin(), pairs.end(), byKey);
  auto last = std::unique(pairs.begin(), pairs.end(), [](const IndexPair& a, const IndexPair& b) {
    return a.key == b.key;
  });
  pairs.erase(last, pairs.end());
  flat.reserve(pairs.size() * 2);
  for (const IndexPair& p : pairs) {
    flat.push_back(p.key);
    flat.push_back(p.old);
  }
}

constexpr bool isConstantSlot(std::uint32_t word) { return word > 0xFFFFu; }

void putWord(std::uint8_t* at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) at[k] = static_cast<std::uint8_t>(v >> (8 * k));
}

}  // namespace

bool validateCacheDescription(CacheDescriptionView description) {
  if (!description.data || description.size % 4 != 0 || description.size < 4) return false;
  const WordReader words(description);
  const std::uint64_t total = words.words();
  std::uint64_t at = 1;
  // Every entry takes at least five words, so a count larger than the bytes ends the loop early.
  for (std::uint32_t left = words[0]; left != 0; --left) {
    if (total - at < 4) return false;
    const EntryLayout e = readEntry(words, at);
    if (e.slots + e.inputCount + 1 > total) return false;
    if (e.end() > total) return false;
    std::uint64_t extras = 0;
    for (std::uint64_t j = 0; j < e.inputCount; ++j) extras += cacheSlotExtrasLength(words[e.slots + j]);
    if (extras != e.extraCount) return false;
    at = e.end();
  }
  return at == total;
}

bool validateCacheMappingHeader(const std::uint32_t* blob, CacheDescriptionView& previous) {
  if (!blob) return false;
  std::uint32_t header[4];
  std::memcpy(header, blob, sizeof header);
  const std::uint32_t mappingBytes = header[2];
  const std::uint32_t descriptionBytes = header[3];
  if (header[0] != kCacheMappingMagic || (header[1] >> 16) != (kCacheMappingVersion >> 16) || descriptionBytes == 0)
    return false;
  const std::uint64_t total = std::uint64_t{kCacheMappingHeaderBytes} + mappingBytes + descriptionBytes;
  if (reinterpret_cast<std::uintptr_t>(blob) > UINTPTR_MAX - total) return false;

  const auto* bytes = reinterpret_cast<const std::uint8_t*>(blob);
  if (mappingBytes != 0) {
    if (mappingBytes < kCacheMappingCountWords * 4) return false;
    std::uint32_t counts[kCacheMappingCountWords];
    std::memcpy(counts, bytes + kCacheMappingHeaderBytes, sizeof counts);
    if (counts[3] % 4 != 0 || counts[4] % 4 != 0) return false;
    const std::uint64_t expected = std::uint64_t{kCacheMappingCountWords} * 4 + std::uint64_t{counts[0]} * 8 +
                                   std::uint64_t{counts[1]} * 8 + std::uint64_t{counts[2]} * 4 + counts[3] +
                                   counts[4];
    if (expected != mappingBytes) return false;
  }
  const CacheDescriptionView description{bytes + kCacheMappingHeaderBytes + mappingBytes, descriptionBytes};
  if (!validateCacheDescription(description)) return false;
  previous = description;
  return true;
}

void computeCacheMapping(CacheDescriptionView previous, CacheDescriptionView current, CacheMappingBytes& out) {
  const WordReader oldWords(previous);
  const WordReader newWords(current);
  std::vector<IndexPair, AlignedAllocator<IndexPair>> nodePairs;
  std::vector<IndexPair, AlignedAllocator<IndexPair>> positionPairs;
  WordVector changedNodes, became, stopped;
  bool overflow = false;

  EntryWalk oldWalk(oldWords);
  EntryWalk newWalk(newWords);
  while (!oldWalk.done() && !newWalk.done()) {
    const EntryLayout& o = oldWalk.entry();
    const EntryLayout& n = newWalk.entry();
    if (!n.sameKey(o)) {
      // Equal identities with other counts are not the same assembly: the old one goes.
      if (n.cacheIdLow < o.cacheIdLow || (n.cacheIdLow == o.cacheIdLow && n.cacheIdHigh < o.cacheIdHigh))
        newWalk.advance();
      else
        oldWalk.advance();
      continue;
    }

    for (std::uint64_t k = 0; k < n.nodeCount; ++k) {
      const std::uint32_t newNode = newWords[n.nodeMap + k];
      const std::uint32_t oldNode = oldWords[o.nodeMap + k];
      if (newNode != kNoLinkedIndex && oldNode != kNoLinkedIndex) nodePairs.push_back({newNode, oldNode});
    }

    std::uint64_t newExtra = n.extras;
    std::uint64_t oldExtra = o.extras;
    for (std::uint64_t j = 0; j < n.inputCount; ++j) {
      const std::uint32_t w = newWords[n.slots + j];
      const std::uint32_t ow = oldWords[o.slots + j];
      const bool nowConstant = isConstantSlot(w);
      const bool wasConstant = isConstantSlot(ow);
      if (!nowConstant && !wasConstant) {
        positionPairs.push_back({w & 0xFFFFu, ow & 0xFFFFu});
      } else if (nowConstant && wasConstant) {
        const std::uint32_t components = (w >> 16) & 15u;
        // Another component count is another value too; comparing by the new count alone would read
        // into the old slot's use list.
        bool changed = components != ((ow >> 16) & 15u);
        for (std::uint32_t c = 0; c < components && !changed; ++c)
          changed = newWords[newExtra + c] != oldWords[oldExtra + c];
        if (changed) {
          const std::uint32_t uses = w >> 20;
          if (uses < kUnlistedUses) {
            for (std::uint32_t u = 0; u < uses; ++u) changedNodes.push_back(newWords[newExtra + components + u]);
          } else {
            overflow = true;
          }
        }
      } else if (nowConstant) {
        became.push_back((w & 0xFFFF0000u) | (ow & 0xFFFFu));
        const std::uint32_t length = cacheSlotExtrasLength(w);
        for (std::uint32_t x = 0; x < length; ++x) became.push_back(newWords[newExtra + x]);
      } else {
        stopped.push_back((ow & 0x000F0000u) | (w & 0xFFFFu));
        const std::uint32_t components = (ow >> 16) & 15u;
        for (std::uint32_t x = 0; x < components; ++x) stopped.push_back(oldWords[oldExtra + x]);
      }
      newExtra += cacheSlotExtrasLength(w);
      oldExtra += cacheSlotExtrasLength(ow);
    }
    newWalk.advance();
    oldWalk.advance();
  }

  if (overflow) {
    // A changed constant's users were not listed, so no node can be trusted to carry over.
    nodePairs.clear();
    changedNodes.clear();
    became.clear();
  }

  WordVector nodeWords, positionWords;
  orderPairs(nodeWords, nodePairs);
  orderPairs(positionWords, positionPairs);

  const std::uint64_t words = kCacheMappingCountWords + nodeWords.size() + positionWords.size() +
                              changedNodes.size() + became.size() + stopped.size();
  if (words > 0xFFFFFFFFu / 4 || out.size() + words * 4 > out.max_size())
    throw std::length_error("cache mapping too large");
  const std::size_t start = out.size();
  out.resize(start + static_cast<std::size_t>(words * 4));
  std::uint8_t* at = out.data() + start;
  auto put = [&at](std::uint32_t v) {
    putWord(at, v);
    at += 4;
  };
  put(static_cast<std::uint32_t>(nodeWords.size() / 2));
  put(static_cast<std::uint32_t>(positionWords.size() / 2));
  put(static_cast<std::uint32_t>(changedNodes.size()));
  put(static_cast<std::uint32_t>(became.size() * 4));
  put(static_cast<std::uint32_t>(stopped.size() * 4));
  for (const WordVector* list : {&nodeWords, &positionWords, &changedNodes, &became, &stopped})
    for (std::uint32_t v : *list) put(v);
}

void writeCacheMapping(CacheDescriptionView current, const CacheDescriptionView* previous, CacheMappingBytes& out) {
  if (current.size > 0xFFFFFFFFu) throw std::length_error("cache description too large");
  TALVEX_CHECK(validateCacheDescription(current), "the link wrote a cache description its mapping cannot read");
  CacheMappingBytes blob;
  blob.reserve(kCacheMappingHeaderBytes + static_cast<std::size_t>(current.size));
  blob.resize(kCacheMappingHeaderBytes);
  if (previous) computeCacheMapping(*previous, current, blob);
  const std::uint64_t mappingBytes = blob.size() - kCacheMappingHeaderBytes;
  if (mappingBytes + current.size > 0xFFFFFFFFu - kCacheMappingHeaderBytes)
    throw std::length_error("cache mapping too large");
  if (current.size != 0) blob.insert(blob.end(), current.data, current.data + current.size);
  putWord(blob.data(), kCacheMappingMagic);
  putWord(blob.data() + 4, kCacheMappingVersion);
  putWord(blob.data() + 8, static_cast<std::uint32_t>(mappingBytes));
  putWord(blob.data() + 12, static_cast<std::uint32_t>(current.size));
  out.swap(blob);
}

}  // namespace talvex
