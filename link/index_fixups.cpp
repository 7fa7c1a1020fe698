#include "link/index_fixups.h"

#include <unordered_set>
#include <vector>

#include "output/data_block.h"

namespace talvex {
namespace {

void resolveSlotByte(DataBlock& block, Fixup& fixup, DenseIndexList& list) {
  const std::uint32_t slot = static_cast<std::uint32_t>(fixup.value & 0xFF);
  std::uint8_t byte = 0;
  if (slot < list.indices.size()) {
    std::uint32_t& index = list.indices[slot];
    if (index == kNoneIndex) index = list.next++;
    byte = static_cast<std::uint8_t>(index);
  }
  // Only bytes the link wrote itself are patched; the input is never written.
  if (block.writer != nullptr && fixup.offset < block.size) blockDataAddress(block)[fixup.offset] = byte;
}

}  // namespace

void resolveIndexFixups(DataBlock& root, DenseIndexList& list) {
  struct Frame {
    DataBlock* block;
    std::size_t next;
  };
  std::vector<Frame> stack{{&root, 0}};
  std::unordered_set<const DataBlock*> entered{&root};
  while (!stack.empty()) {
    Frame& frame = stack.back();
    FixupList& fixups = frame.block->fixups;
    if (frame.next >= fixups.size()) {
      stack.pop_back();
      continue;
    }
    Fixup& fixup = fixups[frame.next];
    if (fixup.kind == fixupkind::kDenseIndex) {
      resolveSlotByte(*frame.block, fixup, list);
      fixup = fixups.back();
      fixups.pop_back();
      continue;  // the moved entry is examined at the same position
    }
    ++frame.next;
    if (fixup.kind == fixupkind::kBlockOffset) {
      DataBlock* target = fixupTargetBlock(fixup);
      if (target != nullptr && entered.insert(target).second) stack.push_back({target, 0});
    }
  }
}

}  // namespace talvex
