#include "link/import/index_fixups.h"

#include "output/data_block.h"

namespace talvex {
namespace {

void resolveSlotByte(DataBlock& block, const Fixup& fixup, DenseIndexList& list) {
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

// Every block the walk entered, unmarked again when it ends (also when it throws).
struct EnteredBlocks {
  BuilderVector<DataBlock*> blocks;
  ~EnteredBlocks() {
    for (DataBlock* block : blocks) block->walkMark = 0;
  }
  bool enter(DataBlock* block) {
    if (block->walkMark != 0) return false;
    blocks.push_back(block);
    block->walkMark = 1;
    return true;
  }
};

}  // namespace

void resolveIndexFixups(DataBlock& root, DenseIndexList& list) {
  struct Frame {
    DataBlock* block;
    std::size_t next;
  };
  BuilderVector<Frame> stack;
  EnteredBlocks entered;
  entered.enter(&root);
  stack.push_back({&root, 0});
  while (!stack.empty()) {
    DataBlock& block = *stack.back().block;
    std::size_t& next = stack.back().next;
    FixupList& fixups = block.fixups;
    if (next >= fixups.size()) {
      stack.pop_back();
      continue;
    }
    const Fixup fixup = fixups[next];
    if (fixup.kind == fixupkind::kDenseIndex) {
      resolveSlotByte(block, fixup, list);
      fixups[next] = fixups.back();
      fixups.pop_back();
      continue;  // the moved entry is examined at the same position
    }
    ++next;
    if (fixup.kind == fixupkind::kBlockOffset) {
      DataBlock* target = fixupTargetBlock(fixup);
      if (target != nullptr && entered.enter(target)) stack.push_back({target, 0});
    }
  }
}

}  // namespace talvex
