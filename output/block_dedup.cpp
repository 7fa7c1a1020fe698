#include "output/block_dedup.h"

#include <cstring>

#include "output/fnv_hash.h"
#include "output/resource_payload.h"

namespace talvex {
namespace {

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
  auto [it, inserted] = table.set.insert(BlockDedupTable::Entry{hashBlock(*block), block});
  (void)inserted;
  return it->block;
}

struct InternFrame {
  DataBlock* block;
  std::size_t next;
};

}  // namespace

std::uint64_t hashBlock(const DataBlock& block) noexcept {
  if (block.payload) return block.payload->hash();
  std::uint64_t seed = 0;
  if (block.writer) {
    const std::uint8_t* bytes = blockDataAddress(block);
    for (std::uint64_t i = 0; i < block.size; ++i) seed = hashCombine(seed, (bytes[i] ^ kFnvOffsetBasis) * kFnvPrime);
  } else {
    seed = hashCombine(seed, fnv1a64Field(block.data, 8));
  }
  for (const Fixup& f : block.fixups) seed = hashCombine(seed, hashFixup(f));
  return seed;
}

bool blocksEqual(const DataBlock& a, const DataBlock& b) noexcept {
  if (a.fixups.size() != b.fixups.size() || a.size != b.size) return false;
  for (std::size_t i = 0; i < a.fixups.size(); ++i) {
    const Fixup& x = a.fixups[i];
    const Fixup& y = b.fixups[i];
    if (x.offset != y.offset || x.kind != y.kind || x.value != y.value) return false;
  }
  if ((a.payload != nullptr) != (b.payload != nullptr)) return false;
  if ((a.writer != nullptr) != (b.writer != nullptr)) return false;
  if (a.payload) return a.payload->equals(*b.payload);
  if (a.writer) return a.size == 0 || std::memcmp(blockDataAddress(a), blockDataAddress(b), a.size) == 0;
  return a.data == b.data;
}

BlockDedupTable::BlockDedupTable(std::uint32_t option1)
    : dedupReferences((option1 & kDedupReferencesBit) != 0), mergeNodes((option1 & kMergeNodesBit) != 0) {
  set.max_load_factor(1.0f);
  set.rehash(8);
}

DataBlock* internBlock(BlockDedupTable& table, DataBlock* block, std::uint32_t nodeIndex) {
  (void)nodeIndex;  // references are interned for the same node
  if (!block) return nullptr;
  if (block->link) return block->link == &interningMarker ? block : block->link;

  std::vector<InternFrame, AlignedAllocator<InternFrame>> stack;
  DataBlock* result = nullptr;
  try {
    stack.push_back(InternFrame{block, 0});
    block->link = &interningMarker;
    while (!stack.empty()) {
      InternFrame& top = stack.back();
      DataBlock* current = top.block;
      bool descended = false;
      for (; top.next < current->fixups.size(); ++top.next) {
        Fixup& f = current->fixups[top.next];
        if (f.kind == fixupkind::kBlockOffset && table.dedupReferences) {
          DataBlock* target = fixupTargetBlock(f);
          if (!target) continue;
          if (!target->link) {
            // Children first; this fixup is looked at again once the child has its canonical block.
            stack.push_back(InternFrame{target, 0});
            target->link = &interningMarker;
            descended = true;
            break;
          }
          if (target->link != &interningMarker) f.value = blockFixupValue(target->link);
        } else if (f.kind == fixupkind::kNodeIndex && table.mergeNodes && f.value < table.remap.size()) {
          f.value = table.remap[static_cast<std::size_t>(f.value)];
        }
      }
      if (descended) continue;
      DataBlock* canonical = findOrInsert(table, current);
      current->link = canonical;
      stack.pop_back();
      result = canonical;
    }
  } catch (...) {
    for (InternFrame& frame : stack) frame.block->link = nullptr;
    throw;
  }
  return result;
}

}  // namespace talvex
