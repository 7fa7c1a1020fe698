// Replaces blocks by one canonical copy with the same bytes and references, and merges identical nodes.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <iterator>
#include <vector>

#include "base/allocator.h"
#include "output/data_block.h"
#include "output/plain_body.h"

namespace talvex {

// Hash of the payload alone; else of the bytes (with a writer) or the external address, then of each fixup.
std::uint64_t hashBlock(const DataBlock& block) noexcept;
// Same fixups, size, alignment, kind of content (payload, writer bytes, external address) and content.
bool blocksEqual(const DataBlock& a, const DataBlock& b) noexcept;

inline constexpr std::uint32_t kDedupReferencesBit = 0x1;  // option 1
inline constexpr std::uint32_t kMergeNodesBit = 0x2;
// Node flag that must agree between merged nodes (see dedupeBlocks).
inline constexpr std::uint32_t kNodeFlagBit6 = 0x40;

// The set's own hash of a block's content: equal blocks hash alike, as with hashBlock, at a fraction of its
// cost for the small bodies most nodes have. Only the set's probe order depends on it.
std::uint64_t contentHash(const DataBlock& block) noexcept;
namespace detail {
inline std::uint64_t mix(std::uint64_t h, std::uint64_t v) noexcept {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h * 0xBF58476D1CE4E5B9ull;
}
// 4 to 16 bytes as their first and last word (overlapping when shorter), with the size mixed in.
inline std::uint64_t smallBytesHash(const std::uint8_t* bytes, std::uint64_t size) noexcept {
  std::uint64_t first = 0, last = 0;
  if (size >= 8) {
    std::memcpy(&first, bytes, 8);
    std::memcpy(&last, bytes + size - 8, 8);
  } else {
    std::uint32_t a, b;
    std::memcpy(&a, bytes, 4);
    std::memcpy(&b, bytes + size - 4, 4);
    first = a, last = b;
  }
  return mix(mix(size, first), last);
}
// Spreads the hash over the index bits (the low bits of hashCombine alone are weak).
// The high half of the mixed hash scaled to the slot count, so the table need not be a power of two.
inline std::size_t slotIndex(std::uint64_t hash, std::size_t slots) noexcept {
  return static_cast<std::size_t>((((hash * 0x9E3779B97F4A7C15ull) >> 32) * slots) >> 32);
}
}  // namespace detail

std::uint64_t largePlainHash(const std::uint8_t* bytes, std::uint64_t size) noexcept;
// The same for a plain body: size, reference words and bytes. Inline: one for most nodes.
inline std::uint64_t contentHash(const PlainBodies& plain, std::uint64_t prefixAt) noexcept {
  const PlainBodyPrefix p = plain.prefix(prefixAt);
  const std::uint8_t* bytes = plain.bytes(prefixAt);
  const std::uint64_t seed = p.size <= 16 ? detail::smallBytesHash(bytes, p.size) : largePlainHash(bytes, p.size);
  return detail::mix(seed, p.refMask);
}
// Same size, reference words and bytes. A plain body never equals a block: every node body that could be
// held plain is, and other blocks are not node bodies.
bool plainBodiesEqual(const PlainBodies& plain, std::uint64_t a, std::uint64_t b) noexcept;

// Canonical blocks by content: open addressing over {hash, block} slots, so a lookup costs one probe
// run in one array and each block is hashed once.
class CanonicalBlockSet {
 public:
  // Where plain bodies are read; needed once one is looked up.
  void setPlainBodies(PlainBodies plain) noexcept { plain_ = plain; }
  // Room for `count` blocks without growing. Throws std::bad_alloc with the set unchanged.
  void reserve(std::size_t count);
  // The block of the set equal to `block`, or `block` itself after inserting it. Throws std::bad_alloc
  // with the set unchanged.
  DataBlock* findOrInsert(std::uint64_t hash, DataBlock* block) { return findOrInsert(hash, BodyRef(block)).block(); }
  // Inline: one lookup a node; most find an empty slot at once.
  BodyRef findOrInsert(std::uint64_t hash, BodyRef body) {
    // At most two-thirds full, so probe runs stay short.
    if (3 * (count_ + 1) > 2 * slots_.size()) grow();
    const std::size_t slots = slots_.size();
    for (std::size_t i = detail::slotIndex(hash, slots);; i = i + 1 == slots ? 0 : i + 1) {
      Slot& slot = slots_[i];
      if (!slot.body) {
        slot = Slot{hash, body};
        ++count_;
        return body;
      }
      if (slot.hash == hash && equal(slot.body, body)) return slot.body;
    }
  }
  // Asks for the cache line where a lookup of `hash` starts.
  void prefetch(std::uint64_t hash) const noexcept {
    if (!slots_.empty()) __builtin_prefetch(&slots_[detail::slotIndex(hash, slots_.size())]);
  }
  std::size_t size() const noexcept { return count_; }
  void clear() noexcept;

 private:
  struct Slot {
    std::uint64_t hash;
    BodyRef body;  // none: empty
  };
  bool equal(BodyRef a, BodyRef b) const noexcept;
  void grow();
  void rehash(std::size_t slots);
  std::vector<Slot, AlignedAllocator<Slot>> slots_;
  std::size_t count_ = 0;
  PlainBodies plain_;
};

// A block whose references internBlock is interning, and the next fixup it looks at.
struct InternFrame {
  DataBlock* block;
  std::size_t next;
};

struct BlockDedupTable {
  CanonicalBlockSet set;
  PlainBodies plain;  // where the records' plain bodies are
  std::vector<std::uint32_t, AlignedAllocator<std::uint32_t>> remap;  // old node index -> new
  std::vector<InternFrame, AlignedAllocator<InternFrame>> stack;  // internBlock's, kept between calls
  bool dedupReferences = false;
  bool mergeNodes = false;
  // Plain bodies that name a node no other plain body names skip the set (see dedupeBlocks); the result
  // is the same without, which is what tests compare.
  bool passOverLonelyBodies = true;
  // Namers kept as the plain bodies were made, if whoever made them kept them (taken over by the walk).
  PlainNamers* namers = nullptr;

  explicit BlockDedupTable(std::uint32_t option1, PlainBodies plainBodies = {});
};

// The canonical block of `block`: its kind-1 references are interned first (with dedupReferences) and
// kind-2 node indices remapped (with mergeNodes), then the block is looked up and inserted when new.
// A block already interned returns its link at once; a block reached again while its own references are
// being interned (a cycle) is left as it is. Keeps its own stack: any depth. Throws std::bad_alloc.
DataBlock* internBlock(BlockDedupTable& table, DataBlock* block, std::uint32_t nodeIndex);
// As above, with the block's contentHash taken earlier, while its fixups were as they are now: used when
// interning changes none of them.
DataBlock* internBlock(BlockDedupTable& table, DataBlock* block, std::uint32_t nodeIndex, std::uint64_t earlierHash);

// Blocks a set is made for at first while plain bodies pass it over.
inline constexpr std::size_t kPassingOverSlots = 256;

// Bodies hashed this many nodes ahead of their interning, so that their slots are fetched by then.
inline constexpr std::size_t kDedupHashAhead = 8;

// A record's body as a BodyRef, whether the record holds one or a block.
inline BodyRef bodyOf(DataBlock* block) noexcept { return block; }
inline BodyRef bodyOf(BodyRef body) noexcept { return body; }
inline void setBodyOf(DataBlock*& field, BodyRef body) noexcept { field = body.block(); }
inline void setBodyOf(BodyRef& field, BodyRef body) noexcept { field = body; }

// A plain body interned: its node indices remapped (with mergeNodes, once a node has merged: before that
// the remap is the identity), then looked up and inserted when new. earlierHash is its contentHash before
// the remapping. Throws std::bad_alloc.
BodyRef internPlainBody(BlockDedupTable& table, BodyRef body, std::uint64_t earlierHash, bool remapped);

// Which plain bodies may skip the canonical set. Equal bodies name the same nodes in the same words, so a
// plain body that is the only one to name a node v in its word w (v is lonely there) equals no earlier
// body, as long as no node has merged into v and v has not merged: an equal body would have to name v in
// w, or a node that merged into v. It equals no later body either until a node merges into v; then it
// takes its slot (see lonelyGainsAClass).
class LonelyNodes {
 public:
  // From the namers kept as the bodies were made (taken over), or counted here when there are none.
  template <class Nodes>
  LonelyNodes(const PlainBodies& plain, const Nodes& nodes, PlainNamers* kept) : plain_(plain) {
    const std::size_t count = std::size(nodes);
    PlainNamers counted;
    PlainNamers& namers = kept ? *kept : counted;
    if (!kept) {
      counted.resize(count);
      for (std::size_t k = 0; k < count; ++k) {
        const BodyRef body = bodyOf(nodes[k].body);
        if (body.isPlain()) counted.record(static_cast<std::uint32_t>(k), plain, body.prefixAt());
      }
    }
    if (!namers.usable() || namers.table().size() < count) return;
    // Where few nodes of a large graph are lonely the checks would cost more than the slots they save.
    if (count >= kWorthCounting && 4 * namers.lonelyCount() < count) return;
    namedBy_.swap(namers.table());
    passedOver_.resize(count, 0);
  }
  bool any() const noexcept { return !namedBy_.empty(); }
  // The plain body of node k names, in one of its words, a node at or before k that is lonely there.
  bool namesALonelyNode(std::uint64_t prefixAt, std::size_t k) const noexcept {
    const std::uint8_t* bytes = plain_.bytes(prefixAt);
    for (std::uint32_t mask = plain_.refMask(prefixAt); mask; mask &= mask - 1) {
      const auto w = static_cast<std::uint32_t>(std::countr_zero(mask));
      const std::uint32_t v = loadWordAt(bytes + 4 * w);
      if (v <= k && v < namedBy_.size() && namedBy_[v] == (static_cast<std::uint32_t>(k) << 5 | w)) return true;
    }
    return false;
  }
  void passOver(std::size_t k) { passedOver_[k] = 1; }
  // Node `merged` merged into `owner`: neither is lonely from now on. The body that named owner, when it
  // was passed over, is returned to take its slot (none otherwise).
  std::uint32_t lonelyGainsAClass(std::uint32_t merged, std::uint32_t owner) noexcept {
    if (namedBy_.empty()) return kNone;
    if (merged < namedBy_.size()) namedBy_[merged] = PlainNamers::kShared;
    if (owner >= namedBy_.size()) return kNone;
    const std::uint32_t namer = namedBy_[owner];
    namedBy_[owner] = PlainNamers::kShared;
    if (namer >= PlainNamers::kShared || !passedOver_[namer >> 5]) return kNone;
    passedOver_[namer >> 5] = 0;
    return namer >> 5;
  }
  static constexpr std::uint32_t kNone = PlainNamers::kNone;
  static constexpr std::size_t kWorthCounting = 1024;

 private:
  PlainBodies plain_;
  std::vector<std::uint32_t, AlignedAllocator<std::uint32_t>> namedBy_;  // per node: its one namer
  std::vector<std::uint8_t, AlignedAllocator<std::uint8_t>> passedOver_;  // bytes: set once a node, in a hot loop
};

// Runs over the builder's node records in index order. A record needs: `body` (a DataBlock* or a BodyRef),
// `flags` (u32) and `dependencies` (a range of u32 lvalues), and may have `tailFunction.block` (DataBlock*)
// and `tailFunction.index` (u32), which then follow their canonical block; `nodes` needs size() and
// operator[].
// Node i merges into node j (remap[i] = j) only when i's body equals the body of node j, both have the
// same dependencies after remapping and the same flag bit 6, so nodes ordered by different variable
// writers keep their order. Returns whether a node was merged; when none was, remap is emptied.
template <class Nodes>
bool dedupeBlocks(BlockDedupTable& table, Nodes& nodes) {
  if (!table.dedupReferences && !table.mergeNodes) return false;
  table.set.clear();
  table.set.setPlainBodies(table.plain);
  const std::size_t count = std::size(nodes);
  // The remap is the identity until a first merge (a body may name its own node or, in damaged input, a
  // later one): it is made then, and left empty while nothing merges.
  table.remap.clear();
  bool merged = false;
  // Plain bodies that name a lonely node skip the set until they may have an equal (see LonelyNodes).
  LonelyNodes lonely(table.plain, nodes, table.namers);
  const bool passOver = table.passOverLonelyBodies && lonely.any();
  // A set for every node, unless many pass over it: then it starts small and grows as it fills.
  table.set.reserve(passOver ? std::min(count, kPassingOverSlots) : count);
  auto passesOver = [&](BodyRef body, std::size_t k) {
    return passOver && body.isPlain() && lonely.namesALonelyNode(body.prefixAt(), k);
  };
  std::uint64_t ahead[kDedupHashAhead] = {};  // the hash, for every body not guessed lonely
  bool lonelyAhead[kDedupHashAhead] = {};
  // Merges so far, and when each guess was made: a node only stops being lonely at a merge, so a guess
  // with no merge since holds.
  std::size_t merges = 0;
  std::size_t mergesAhead[kDedupHashAhead] = {};
  auto hashAhead = [&](std::size_t j) {
    if (j >= count) return;
    const BodyRef body = bodyOf(nodes[j].body);
    lonelyAhead[j % kDedupHashAhead] = passesOver(body, j);
    mergesAhead[j % kDedupHashAhead] = merges;
    if (!body || lonelyAhead[j % kDedupHashAhead]) return;
    ahead[j % kDedupHashAhead] =
        body.isPlain() ? contentHash(table.plain, body.prefixAt()) : contentHash(*body.block());
    table.set.prefetch(ahead[j % kDedupHashAhead]);
  };
  for (std::size_t j = 0; j < kDedupHashAhead; ++j) hashAhead(j);
  for (std::size_t k = 0; k < count; ++k) {
    auto& node = nodes[k];
    const auto i = static_cast<std::uint32_t>(k);
    const std::uint64_t earlierHash = ahead[k % kDedupHashAhead];
    const bool guessHolds = mergesAhead[k % kDedupHashAhead] == merges;
    const bool guessLonely = lonelyAhead[k % kDedupHashAhead];
    hashAhead(k + kDedupHashAhead);
    const BodyRef body = bodyOf(node.body);
    BodyRef canonical;
    const bool passedOver = guessHolds ? guessLonely : passesOver(body, k);
    // After the body's interning, which may have made the block's canonical one.
    auto followTailFunction = [&] {
      if constexpr (requires { node.tailFunction; }) {
        if (table.dedupReferences && node.tailFunction.index == 0xFFFFFFFFu && node.tailFunction.block &&
            blockLink(*node.tailFunction.block))
          node.tailFunction.block = blockLink(*node.tailFunction.block);
      }
    };
    // Until a first merge the remap is the identity.
    auto remapDependencies = [&] {
      if (!merged) return;
      const std::uint32_t* remap = table.remap.data();
      for (auto& d : node.dependencies)
        if (d < count) d = remap[d];
    };
    if (passedOver) {
      // The body stays its own: no owner to merge into, and no id until it takes its slot.
      lonely.passOver(k);
      followTailFunction();
      if (table.mergeNodes) remapDependencies();
      continue;
    }
    if (body.isPlain()) {
      // Guessed lonely ahead, so not hashed then, yet looked up now: a merge came between.
      canonical = internPlainBody(table, body, guessLonely ? contentHash(table.plain, body.prefixAt()) : earlierHash,
                                  merged);
    } else if (body) {
      canonical = internBlock(table, body.block(), i, earlierHash);
    }
    followTailFunction();
    if (table.mergeNodes && body) {
      remapDependencies();
      // The node the canonical body was first seen for.
      const std::uint32_t owner = canonical && canonical != body ? bodyId(table.plain, canonical) : kNoBlockId;
      if (owner < count) {
        const auto& other = nodes[owner];
        bool sameDependencies = std::equal(std::begin(node.dependencies), std::end(node.dependencies),
                                           std::begin(other.dependencies), std::end(other.dependencies));
        if (sameDependencies && (node.flags & kNodeFlagBit6) == (other.flags & kNodeFlagBit6)) {
          if (!merged) {
            table.remap.resize(count);
            for (std::size_t j = 0; j < count; ++j) table.remap[j] = static_cast<std::uint32_t>(j);
          }
          table.remap[i] = owner;
          merged = true;
          ++merges;
          // A body naming owner now has possible equals: it takes its slot before any is looked up, with
          // its indices remapped as they would have been. It finds no equal among the bodies before it.
          if (const std::uint32_t b = lonely.lonelyGainsAClass(i, owner); b != LonelyNodes::kNone) {
            const BodyRef passed = bodyOf(nodes[b].body);
            setBodyId(table.plain, passed, b);
            setBodyOf(nodes[b].body, internPlainBody(table, passed, contentHash(table.plain, passed.prefixAt()), true));
          }
        }
      }
      setBodyId(table.plain, body, i);
    }
    if (canonical) setBodyOf(node.body, canonical);
  }
  if (!merged) table.remap.clear();
  return merged;
}

}  // namespace talvex
