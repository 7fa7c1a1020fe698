/*
 * Hashes and compares block contents, keeps one canonical body per content in an open-addressing
 * table and points references at it. internBlockWith() looks up blocks without block references
 * directly and walks the others depth first, so that children are settled before their parent is
 * hashed. A block's link tells its state: none, the marker while it is being interned, or its
 * canonical block. Node indices go through remap before the lookup, as bodies are compared with
 * their new indices.
 */
#include "output/block_dedup.h"

#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "output/fnv_hash.h"
#include "output/resource_payload.h"

namespace talvex {
namespace {

constexpr std::size_t kFirstSlots = 16;

// Marks a block whose references are being interned; never dereferenced.
DataBlock interningMarker;

std::uint64_t hashFixup(const Fixup& f) noexcept {
  std::uint64_t seed = 0;
  seed = hashCombine(seed, fnv1a64Field(f.offset, 8));
  seed = hashCombine(seed, fnv1a64Field(f.value, 8));
  seed = hashCombine(seed, fnv1a64Field(static_cast<std::uint64_t>(static_cast<std::int64_t>(f.kind)), 8));
  return seed;
}

DataBlock* findOrInsert(BlockDedupTable& table, DataBlock* block) {
  return table.set.findOrInsert(contentHash(*block), block);
}

std::size_t nextSlot(std::size_t i, std::size_t slots) { return i + 1 == slots ? 0 : i + 1; }

// Slots for count blocks at most two-thirds full; the index arithmetic wants fewer than 2^32.
std::size_t slotsFor(std::size_t count) {
  // The largest count accepted gives 3221225471 slots, still below 2^32. A count of 100 gives 151
  // slots, which hold 100 entries without growing.
  if (count > 0x7FFFFFFFu) throw std::bad_alloc();
  return std::max<std::size_t>(kFirstSlots, count + count / 2 + 1);
}

}  // namespace

std::uint64_t hashBlock(const DataBlock& block) noexcept {
  if (ResourcePayload* payload = blockPayload(block)) return payload->hash();
  std::uint64_t seed = 0;
  if (block.writer) {
    // Each byte goes through a one-byte FNV-1a step before it is combined, so the cost grows with
    // every byte.
    const std::uint8_t* bytes = blockDataAddress(block);
    for (std::uint64_t i = 0; i < block.size; ++i) seed = hashCombine(seed, (bytes[i] ^ kFnvOffsetBasis) * kFnvPrime);
  } else {
    seed = hashCombine(seed, fnv1a64Field(block.data, 8));
  }
  for (const Fixup& f : block.fixups) seed = hashCombine(seed, hashFixup(f));
  return seed;
}


std::uint64_t largePlainHash(const std::uint8_t* bytes, std::uint64_t size) noexcept {
  return XXH3_64bits(bytes, static_cast<std::size_t>(size));
}

// May use nothing that blocksEqual() ignores, or equal blocks could hash apart and both stay in
// the set. Bodies under 4 bytes take the XXH3 path, because smallBytesHash() loads at least 4.
std::uint64_t contentHash(const DataBlock& block) noexcept {
  if (ResourcePayload* payload = blockPayload(block)) return payload->hash();
  std::uint64_t seed = 0;
  if (!block.writer)
    seed = detail::mix(0, block.data);
  else if (block.size >= 4 && block.size <= 16)
    seed = detail::smallBytesHash(blockDataAddress(block), block.size);
  else
    seed = XXH3_64bits(blockDataAddress(block), static_cast<std::size_t>(block.size));
  // Offset and kind share one word, the kind from bit 40 up. Should they overlap, the cost is a
  // collision, which blocksEqual() settles.
  for (const Fixup& f : block.fixups)
    seed = detail::mix(seed, ((f.offset | std::uint64_t{f.kind} << 40) * 0x9E3779B97F4A7C15ull) ^ f.value);
  return seed;
}


bool plainBodiesEqual(const PlainBodies& plain, std::uint64_t a, std::uint64_t b) noexcept {
  const PlainBodyPrefix x = plain.prefix(a);
  const PlainBodyPrefix y = plain.prefix(b);
  return x.size == y.size && x.refMask == y.refMask && std::memcmp(plain.bytes(a), plain.bytes(b), x.size) == 0;
}

// Fixups are compared in order and by value, so two blocks whose children are equal but not yet
// canonical count as different.
bool blocksEqual(const DataBlock& a, const DataBlock& b) noexcept {
  // A reference moved to a block of smaller alignment could land where its reader may not read.
  if (a.fixups.size() != b.fixups.size() || a.size != b.size || a.alignment != b.alignment) return false;
  for (std::size_t i = 0; i < a.fixups.size(); ++i) {
    const Fixup& x = a.fixups[i];
    const Fixup& y = b.fixups[i];
    if (x.offset != y.offset || x.kind != y.kind || x.value != y.value) return false;
  }
  // Both must have a payload or neither, since b's is dereferenced below on the strength of a's.
  if ((blockPayload(a) != nullptr) != (blockPayload(b) != nullptr)) return false;
  if ((a.writer != nullptr) != (b.writer != nullptr)) return false;
  if (ResourcePayload* payload = blockPayload(a)) return payload->equals(*blockPayload(b));
  if (a.writer) return a.size == 0 || std::memcmp(blockDataAddress(a), blockDataAddress(b), a.size) == 0;
  // External data is compared by address: equal bytes at two addresses stay two blocks.
  return a.data == b.data;
}

bool CanonicalBlockSet::equal(BodyRef a, BodyRef b) const noexcept {
  if (a.isPlain() != b.isPlain()) return false;
  if (a.isPlain()) return plainBodiesEqual(plain_, a.prefixAt(), b.prefixAt());
  return blocksEqual(*a.block(), *b.block());
}

// With 16 slots the eleventh insertion grows the table, as 3 * 11 > 2 * 16, and slotsFor(22) gives
// 34.
void CanonicalBlockSet::grow() { rehash(slotsFor(2 * count_ + 2)); }

void CanonicalBlockSet::reserve(std::size_t count) {
  const std::size_t slots = slotsFor(count);
  if (slots > slots_.size()) rehash(slots);
}

void CanonicalBlockSet::rehash(std::size_t slots) {
  // The new array is complete before the swap, so a failed allocation leaves the set as it was.
  // Entries are known to differ, so they are placed by their stored hash without comparing.
  std::vector<Slot, AlignedAllocator<Slot>> bigger(slots, Slot{0, {}});
  for (const Slot& slot : slots_) {
    if (!slot.body) continue;
    std::size_t i = detail::slotIndex(slot.hash, slots);
    while (bigger[i].body) i = nextSlot(i, slots);
    bigger[i] = slot;
  }
  slots_.swap(bigger);
}

void CanonicalBlockSet::clear() noexcept {
  // The slots stay allocated for the next run.
  for (Slot& slot : slots_) slot = Slot{0, {}};
  count_ = 0;
}

BlockDedupTable::BlockDedupTable(std::uint32_t option1, PlainBodies plainBodies)
    : plain(plainBodies),
      dedupReferences((option1 & kDedupReferencesBit) != 0),
      mergeNodes((option1 & kMergeNodesBit) != 0) {}


namespace {

DataBlock* internBlockWith(BlockDedupTable& table, DataBlock* block, const std::uint64_t* earlierHash) {
  if (!block) return nullptr;
  // Meeting the marker means a cycle, and the block stands for itself.
  if (DataBlock* link = blockLink(*block)) return link == &interningMarker ? block : link;

  // Most blocks reach no other: their node indices are remapped and they are looked up at once.
  bool leaf = true;
  // Without dedupReferences references are not followed, and every block counts as a leaf.
  if (table.dedupReferences)
    for (const Fixup& f : block->fixups)
      if (f.kind == fixupkind::kBlockOffset && fixupTargetBlock(f)) {
        leaf = false;
        break;
      }
  if (leaf) {
    bool changed = false;
    if (table.mergeNodes)
      for (Fixup& f : block->fixups)
        if (f.kind == fixupkind::kNodeIndex && f.value < table.remap.size()) {
          const std::uint32_t mapped = table.remap[static_cast<std::size_t>(f.value)];
          changed = changed || mapped != f.value;
          f.value = mapped;
        }
    // The earlier hash covers the old indices, so it holds only if none changed.
    const std::uint64_t hash = earlierHash && !changed ? *earlierHash : contentHash(*block);
    DataBlock* canonical = table.set.findOrInsert(hash, block);
    // Set after the insertion, which can throw, so a failure leaves no link.
    setBlockLink(*block, canonical);
    return canonical;
  }

  auto& stack = table.stack;
  stack.clear();
  DataBlock* result = nullptr;
  try {
    // Pushed first and marked second: the catch below clears the marks of blocks on the stack, so
    // a mark set before a failing push would remain.
    stack.push_back(InternFrame{block, 0});
    setBlockLink(*block, &interningMarker);
    while (!stack.empty()) {
      InternFrame& top = stack.back();
      DataBlock* current = top.block;
      bool descended = false;
      // next lives in the frame, so a resumed block goes on where it stopped and no node index is
      // remapped twice. The break after a push skips the increment, and top is not touched again,
      // as push_back may have moved the frames.
      for (; top.next < current->fixups.size(); ++top.next) {
        Fixup& f = current->fixups[top.next];
        if (f.kind == fixupkind::kBlockOffset && table.dedupReferences) {
          DataBlock* target = fixupTargetBlock(f);
          if (!target) continue;
          if (!blockLink(*target)) {
            // Children first; this fixup is looked at again once the child has its canonical block.
            stack.push_back(InternFrame{target, 0});
            setBlockLink(*target, &interningMarker);
            descended = true;
            break;
          }
          // A target still marked is an ancestor in a cycle; the reference keeps its old value.
          if (DataBlock* link = blockLink(*target); link != &interningMarker) f.value = blockFixupValue(link);
        } else if (f.kind == fixupkind::kNodeIndex && table.mergeNodes && f.value < table.remap.size()) {
          f.value = table.remap[static_cast<std::size_t>(f.value)];
        }
      }
      if (descended) continue;
      // The references have their final values now, so the hash is taken here and not from an
      // earlier one.
      DataBlock* canonical = findOrInsert(table, current);
      setBlockLink(*current, canonical);
      stack.pop_back();
      result = canonical;
    }
  } catch (...) {
    // Only unfinished blocks are unmarked; those already popped keep their canonical links.
    for (InternFrame& frame : stack) setBlockLink(*frame.block, nullptr);
    throw;
  }
  return result;
}

}  // namespace

BodyRef internPlainBody(BlockDedupTable& table, BodyRef body, std::uint64_t earlierHash, bool remapped) {
  const std::uint64_t at = body.prefixAt();
  bool changed = false;
  if (table.mergeNodes && remapped) {
    std::uint8_t* bytes = table.plain.bytes(at);
    // Each set bit of the mask names a word holding a node index: mask 1010 in binary means words
    // 1 and 3, at bytes 4 and 12. The loop clears the lowest bit each time.
    for (std::uint32_t mask = table.plain.refMask(at); mask; mask &= mask - 1) {
      std::uint8_t* word = bytes + 4 * std::countr_zero(mask);
      const std::uint32_t old = loadWordAt(word);
      // An index beyond the table is left as it is.
      if (old >= table.remap.size()) continue;
      const std::uint32_t mapped = table.remap[old];
      if (mapped == old) continue;
      storeLittleU32(word, mapped);
      changed = true;
    }
  }
  return table.set.findOrInsert(changed ? contentHash(table.plain, at) : earlierHash, body);
}

DataBlock* internBlock(BlockDedupTable& table, DataBlock* block, std::uint32_t nodeIndex) {
  (void)nodeIndex;  // references are interned for the same node
  return internBlockWith(table, block, nullptr);
}

DataBlock* internBlock(BlockDedupTable& table, DataBlock* block, std::uint32_t nodeIndex, std::uint64_t earlierHash) {
  (void)nodeIndex;
  return internBlockWith(table, block, &earlierHash);
}

}  // namespace talvex
