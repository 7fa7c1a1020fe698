#include "output/block_layout.h"

#include <new>
#include <vector>

#include "output/resource_payload.h"

namespace talvex {
namespace {

std::uint64_t paddingBefore(std::uint64_t pos, std::uint64_t alignment) {
  if (alignment <= 1) return 0;
  std::uint64_t rest = pos % alignment;
  return rest ? alignment - rest : 0;
}

void reserveFixups(FixupList& list, std::uint64_t extra) {
  std::uint64_t needed = list.size() + extra;
  if (needed <= list.capacity()) return;
  std::uint64_t doubled = 2 * static_cast<std::uint64_t>(list.capacity());
  list.reserve(static_cast<std::size_t>(needed > doubled ? needed : doubled));
}

struct WalkFrame {
  DataBlock* block;
  std::size_t next;
  std::size_t end;  // the fixups the block had when the walk reached it
};

}  // namespace

void writeBlock(DataBlock& block, BufferView& view) {
  const std::uint64_t pad = paddingBefore(view.pos, block.alignment);
  if (block.size > UINT64_MAX - pad) throw std::bad_alloc();
  ensureViewCapacity(view, pad + block.size);
  if (!block.payload) reserveFixups(view.block->fixups, block.fixups.size());

  std::memset(view.data + view.pos, 0, static_cast<std::size_t>(pad));
  view.pos += pad;
  block.offset = view.pos;
  if (block.payload) {
    block.payload->write(view);
    TALVEX_CHECK(view.pos == block.offset + block.size, "payload wrote other than its size");
    if (view.pos > view.furthest) view.furthest = view.pos;
    return;
  }
  FixupList& target = view.block->fixups;
  for (const Fixup& f : block.fixups) target.push_back(Fixup{f.offset + block.offset, f.kind, f.value});
  const std::uint8_t* bytes = blockDataAddress(block);
  if (bytes) {
    appendBytes(view, bytes, block.size);
  } else {  // a block that never received bytes
    std::memset(view.data + view.pos, 0, static_cast<std::size_t>(block.size));
    view.pos += block.size;
    if (view.pos > view.furthest) view.furthest = view.pos;
  }
}

bool writeAllBlocks(BlockPool& pool, BufferView& view) {
  (void)pool;  // every block reached is one of the pool's; the plan below needs no pass over the rest
  DataBlock& root = *view.block;
  const std::uint64_t rootOffsetBefore = root.offset;
  root.offset = 0;

  // Plan the placement first, so that an oversized image is refused before anything is written and the
  // one reservation is exact.
  std::vector<DataBlock*, AlignedAllocator<DataBlock*>> order;
  std::vector<WalkFrame, AlignedAllocator<WalkFrame>> stack;
  auto unplace = [&] {
    for (DataBlock* b : order) b->offset = kUnplaced;
    root.offset = rootOffsetBefore;
  };
  std::uint64_t pos = view.pos;
  std::uint64_t movedFixups = 0;
  try {
    stack.push_back(WalkFrame{&root, 0, root.fixups.size()});
    while (!stack.empty()) {
      WalkFrame& top = stack.back();
      if (top.next == top.end) {
        stack.pop_back();
        continue;
      }
      const Fixup f = top.block->fixups[top.next++];
      if (f.kind != fixupkind::kBlockOffset) continue;
      DataBlock* target = fixupTargetBlock(f);
      if (!target || target->offset != kUnplaced) continue;
      std::uint64_t start = pos + paddingBefore(pos, target->alignment);
      if (start > kMaxImageSize || target->size > kMaxImageSize - start) {
        unplace();
        return false;
      }
      target->offset = start;
      pos = start + target->size;
      order.push_back(target);
      if (!target->payload) movedFixups += target->fixups.size();
      stack.push_back(WalkFrame{target, 0, target->fixups.size()});
    }
    ensureViewCapacity(view, pos - view.pos);
    reserveFixups(root.fixups, movedFixups);
  } catch (...) {
    unplace();
    throw;
  }

  for (DataBlock* b : order) {
    const std::uint64_t planned = b->offset;
    writeBlock(*b, view);
    TALVEX_CHECK(b->offset == planned, "layout moved a block from its planned place");
  }

  BufferView patch;
  attachBufferView(patch, root);
  FixupList& list = root.fixups;
  for (std::size_t i = 0; i < list.size();) {
    const Fixup f = list[i];
    if (f.kind != fixupkind::kBlockOffset) {
      ++i;
      continue;
    }
    const DataBlock* target = fixupTargetBlock(f);
    if (target && f.offset <= patch.reservedEnd && patch.reservedEnd - f.offset >= 4) {
      patch.pos = f.offset;
      appendU32(patch, static_cast<std::uint32_t>(target->offset));
    }
    list[i] = list.back();  // the moved fixup is looked at next
    list.pop_back();
  }
  unlinkBufferView(patch);
  return true;
}

}  // namespace talvex
