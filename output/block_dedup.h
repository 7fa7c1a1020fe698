// Replaces blocks by one canonical copy with the same bytes and references, and merges identical nodes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "base/allocator.h"
#include "output/data_block.h"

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

// Canonical blocks by content: open addressing over {hash, block} slots, so a lookup costs one probe
// run in one array and each block is hashed once.
class CanonicalBlockSet {
 public:
  // Room for `count` blocks without growing. Throws std::bad_alloc with the set unchanged.
  void reserve(std::size_t count);
  // The block of the set equal to `block`, or `block` itself after inserting it. Throws std::bad_alloc
  // with the set unchanged.
  DataBlock* findOrInsert(std::uint64_t hash, DataBlock* block);
  // Asks for the cache line where a lookup of `hash` starts.
  void prefetch(std::uint64_t hash) const noexcept;
  std::size_t size() const noexcept { return count_; }
  void clear() noexcept;

 private:
  struct Slot {
    std::uint64_t hash;
    DataBlock* block;  // none: empty
  };
  void grow();
  void rehash(std::size_t slots);
  std::vector<Slot, AlignedAllocator<Slot>> slots_;
  std::size_t count_ = 0;
};

// A block whose references internBlock is interning, and the next fixup it looks at.
struct InternFrame {
  DataBlock* block;
  std::size_t next;
};

struct BlockDedupTable {
  CanonicalBlockSet set;
  std::vector<std::uint32_t, AlignedAllocator<std::uint32_t>> remap;  // old node index -> new
  std::vector<InternFrame, AlignedAllocator<InternFrame>> stack;  // internBlock's, kept between calls
  bool dedupReferences = false;
  bool mergeNodes = false;

  explicit BlockDedupTable(std::uint32_t option1);
};

// The canonical block of `block`: its kind-1 references are interned first (with dedupReferences) and
// kind-2 node indices remapped (with mergeNodes), then the block is looked up and inserted when new.
// A block already interned returns its link at once; a block reached again while its own references are
// being interned (a cycle) is left as it is. Keeps its own stack: any depth. Throws std::bad_alloc.
DataBlock* internBlock(BlockDedupTable& table, DataBlock* block, std::uint32_t nodeIndex);
// As above, with the block's contentHash taken earlier, while its fixups were as they are now: used when
// interning changes none of them.
DataBlock* internBlock(BlockDedupTable& table, DataBlock* block, std::uint32_t nodeIndex, std::uint64_t earlierHash);

// Bodies hashed this many nodes ahead of their interning, so that their slots are fetched by then.
inline constexpr std::size_t kDedupHashAhead = 8;

// Runs over the builder's node records in index order. A record needs: `body` (DataBlock*),
// `tailFunction.block` (DataBlock*) and `tailFunction.index` (u32), `flags` (u32) and `dependencies`
// (a range of u32 lvalues); `nodes` needs size() and operator[].
// Node i merges into node j (remap[i] = j) only when i's body equals the body of node j, both have the
// same dependencies after remapping and the same flag bit 6, so nodes ordered by different variable
// writers keep their order. Returns whether a node was merged; when none was, remap is emptied.
template <class Nodes>
bool dedupeBlocks(BlockDedupTable& table, Nodes& nodes) {
  if (!table.dedupReferences && !table.mergeNodes) return false;
  table.set.clear();
  const std::size_t count = std::size(nodes);
  table.set.reserve(count);
  table.remap.clear();
  // Identity first: a body may name its own node (or, in damaged input, a later one).
  if (table.mergeNodes) {
    table.remap.resize(count);
    for (std::size_t k = 0; k < count; ++k) table.remap[k] = static_cast<std::uint32_t>(k);
  }
  bool merged = false;
  std::uint64_t ahead[kDedupHashAhead] = {};
  auto hashAhead = [&](std::size_t j) {
    if (j >= count || !nodes[j].body) return;
    ahead[j % kDedupHashAhead] = contentHash(*nodes[j].body);
    table.set.prefetch(ahead[j % kDedupHashAhead]);
  };
  for (std::size_t j = 0; j < kDedupHashAhead; ++j) hashAhead(j);
  for (std::size_t k = 0; k < count; ++k) {
    auto& node = nodes[k];
    const auto i = static_cast<std::uint32_t>(k);
    const std::uint64_t earlierHash = ahead[k % kDedupHashAhead];
    hashAhead(k + kDedupHashAhead);
    if (node.body) internBlock(table, node.body, i, earlierHash);
    if (table.dedupReferences && node.tailFunction.index == 0xFFFFFFFFu && node.tailFunction.block &&
        blockLink(*node.tailFunction.block))
      node.tailFunction.block = blockLink(*node.tailFunction.block);
    if (table.mergeNodes && node.body) {
      for (auto& d : node.dependencies)
        if (d < count) d = table.remap[d];
      DataBlock* canonical = blockLink(*node.body);
      if (canonical && canonical != node.body && canonical->id < count) {
        const auto& other = nodes[canonical->id];
        bool sameDependencies = std::equal(std::begin(node.dependencies), std::end(node.dependencies),
                                           std::begin(other.dependencies), std::end(other.dependencies));
        if (sameDependencies && (node.flags & kNodeFlagBit6) == (other.flags & kNodeFlagBit6)) {
          table.remap[i] = canonical->id;
          merged = true;
        }
      }
      node.body->id = i;
    }
    if (DataBlock* link = node.body ? blockLink(*node.body) : nullptr) node.body = link;
  }
  if (!merged) table.remap.clear();
  return merged;
}

}  // namespace talvex
