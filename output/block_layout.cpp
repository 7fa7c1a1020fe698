#include "output/block_layout.h"

#include <bit>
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


void padTo(BufferView& view, std::uint64_t offset) {
  if (offset == view.pos) return;
  std::memset(view.data + view.pos, 0, static_cast<std::size_t>(offset - view.pos));
  view.pos = offset;
}

void unplace(BlockPlan& plan) noexcept {
  for (BodyRef b : plan.order) {
    if (b.isPlain())
      plan.plain.setOffset(b.prefixAt(), kPlainUnplaced);
    else
      setBlockOffset(*b.block(), kUnplaced);
  }
  plan.order.clear();
}

// Most plain bodies are 8 to 16 bytes: two overlapping word copies instead of a call.
void copyBodyBytes(std::uint8_t* out, const std::uint8_t* in, std::uint32_t size) noexcept {
  if (size >= 8 && size <= 16) {
    std::uint64_t first, last;
    std::memcpy(&first, in, 8);
    std::memcpy(&last, in + size - 8, 8);
    std::memcpy(out, &first, 8);
    std::memcpy(out + size - 8, &last, 8);
    return;
  }
  std::memcpy(out, in, size);
}

// Kinds 2 and up of the copied blocks join the root's list, for a caller that patches them itself.
class RootListPatcher final : public FixupPatcher {
 public:
  explicit RootListPatcher(FixupList& list) : list_(list) {}
  bool patch(const Fixup& fixup) override {
    list_.push_back(fixup);  // reserved before the first block is written
    return true;
  }

 private:
  FixupList& list_;
};

}  // namespace

void writeBlock(DataBlock& block, BufferView& view) {
  const std::uint64_t pad = paddingBefore(view.pos, block.alignment);
  if (block.size > UINT64_MAX - pad) throw std::bad_alloc();
  ensureViewCapacity(view, pad + block.size);
  ResourcePayload* payload = blockPayload(block);
  if (!payload) reserveFixups(view.block->fixups, block.fixups.size());

  padTo(view, view.pos + pad);
  const std::uint64_t at = view.pos;
  setBlockOffset(block, at);
  if (payload) {
    payload->write(view);
    TALVEX_CHECK(view.pos == at + block.size, "payload wrote other than its size");
    if (view.pos > view.furthest) view.furthest = view.pos;
    return;
  }
  FixupList& target = view.block->fixups;
  for (const Fixup& f : block.fixups) target.push_back(Fixup{f.offset + at, f.kind, f.value});
  const std::uint8_t* bytes = blockDataAddress(block);
  if (bytes) {
    appendBytes(view, bytes, block.size);
  } else {  // a block that never received bytes
    std::memset(view.data + view.pos, 0, static_cast<std::size_t>(block.size));
    view.pos += block.size;
    if (view.pos > view.furthest) view.furthest = view.pos;
  }
}

BlockPlanner::BlockPlanner(BlockPlan& plan, std::uint64_t start) : plan_(plan), pos_(start) { plan_.order.clear(); }

BlockPlanner::~BlockPlanner() {
  if (!finished_) unplace(plan_);
}

void BlockPlanner::finish() noexcept {
  plan_.end = pos_;
  finished_ = true;
}

// Places the block behind pos; false when it would pass the image limit.
bool BlockPlanner::placeBlock(DataBlock* block) {
  const std::uint64_t at = pos_ + paddingBefore(pos_, block->alignment);
  if (at > kMaxImageSize || block->size > kMaxImageSize - at) return false;
  plan_.order.push_back(block);
  setBlockOffset(*block, at);
  pos_ = at + block->size;
  // Only a block that names another needs its references walked.
  for (const Fixup& f : block->fixups)
    if (f.kind == fixupkind::kBlockOffset) {
      stack_.push_back(WalkFrame{block, 0, block->fixups.size()});
      break;
    }
  return true;
}

bool BlockPlanner::place(BodyRef root) {
  if (root.isPlain()) {
    if (plan_.plain.offset(root.prefixAt()) != kPlainUnplaced) return true;
    return placeUnplacedPlain(root.prefixAt(), plan_.plain.size(root.prefixAt()));
  }
  if (!root || blockOffset(*root.block()) != kUnplaced) return true;
  if (!placeBlock(root.block())) return false;
  while (!stack_.empty()) {
    WalkFrame& top = stack_.back();
    if (top.next == top.end) {
      stack_.pop_back();
      continue;
    }
    const Fixup& f = top.block->fixups[top.next++];
    if (f.kind != fixupkind::kBlockOffset) continue;
    DataBlock* target = fixupTargetBlock(f);
    if (!target || blockOffset(*target) != kUnplaced) continue;
    if (!placeBlock(target)) return false;
  }
  return true;
}

bool planBlockLayout(std::span<const BodyRef> roots, std::uint64_t start, BlockPlan& plan) {
  BlockPlanner planner(plan, start);
  plan.order.reserve(roots.size());  // most roots reach no other block
  for (BodyRef root : roots)
    if (!planner.place(root)) return false;
  planner.finish();
  return true;
}

namespace {

// One planned block written at its place (see writePlannedBlocks).
bool writePlannedBlock(DataBlock* b, BufferView& view, FixupPatcher& patcher) {
  if (b == nullptr) return true;  // never planned
  const std::uint64_t at = blockOffset(*b);
  TALVEX_CHECK(at >= view.pos && at + b->size <= view.reservedEnd,
               "a planned block outside the view's reservation");
  padTo(view, at);
  if (ResourcePayload* payload = blockPayload(*b)) {
    payload->write(view);
    TALVEX_CHECK(view.pos == at + b->size, "payload wrote other than its size");
    if (view.pos > view.furthest) view.furthest = view.pos;
    return true;
  }
  std::uint8_t* out = view.data + at;
  const std::uint8_t* bytes = blockDataAddress(*b);
  if (bytes)
    std::memmove(out, bytes, static_cast<std::size_t>(b->size));
  else  // a block that never received bytes
    std::memset(out, 0, static_cast<std::size_t>(b->size));
  view.pos = at + b->size;
  if (view.pos > view.furthest) view.furthest = view.pos;
  for (const Fixup& f : b->fixups) {
    if (f.kind == fixupkind::kBlockOffset) {
      const DataBlock* target = fixupTargetBlock(f);
      if (!target || f.offset > b->size || b->size - f.offset < 4) continue;
      storeLittleU32(out + f.offset, static_cast<std::uint32_t>(blockOffset(*target)));
    } else {
      if (!patcher.patch(Fixup{at + f.offset, f.kind, f.value})) return false;
    }
  }
  return true;
}

}  // namespace

bool writePlannedBlocks(const BlockPlan& plan, BufferView& view, FixupPatcher& patcher, NodeIndexMap nodes) {
  // Runs of plain bodies, most of the plan, keep their position here and give it to the view at a block.
  std::uint64_t pos = view.pos;
  std::uint8_t* data = view.data;
  for (BodyRef entry : plan.order) {
    if (entry.isPlain()) {
      const PlainBodyPrefix p = plan.plain.prefix(entry.prefixAt());
      TALVEX_CHECK(p.offset >= pos && p.offset + std::uint64_t{p.size} <= view.reservedEnd,
                   "a planned body outside the view's reservation");
      if (p.offset != pos) std::memset(data + pos, 0, static_cast<std::size_t>(p.offset - pos));
      std::uint8_t* out = data + p.offset;
      const std::uint8_t* in = plan.plain.bytes(entry.prefixAt());
      copyBodyBytes(out, in, p.size);
      pos = p.offset + std::uint64_t{p.size};
      // The indices are read from the body, not from the copy just stored.
      for (std::uint32_t mask = p.refMask; mask; mask &= mask - 1) {
        const auto w = static_cast<std::uint32_t>(4 * std::countr_zero(mask));
        const std::uint32_t n = nodes(loadWordAt(in + w));
        if (n == 0xFFFFFFFFu) {
          view.pos = pos;
          if (pos > view.furthest) view.furthest = pos;
          return false;
        }
        storeLittleU32(out + w, n);
      }
      continue;
    }
    view.pos = pos;
    if (pos > view.furthest) view.furthest = pos;
    if (!writePlannedBlock(entry.block(), view, patcher)) return false;
    pos = view.pos;
    data = view.data;
  }
  view.pos = pos;
  if (pos > view.furthest) view.furthest = pos;
  return true;
}

bool writeAllBlocks(BlockPool& pool, BufferView& view) {
  (void)pool;  // every block reached is one of the pool's; the plan needs no pass over the rest
  DataBlock& root = *view.block;
  const std::uint64_t rootOffsetBefore = blockOffset(root);
  setBlockOffset(root, 0);
  FixupList& list = root.fixups;
  BlockPlan plan;
  try {
    std::vector<BodyRef, AlignedAllocator<BodyRef>> roots;
    for (const Fixup& f : list)
      if (f.kind == fixupkind::kBlockOffset) roots.push_back(fixupTargetBlock(f));
    if (!planBlockLayout(roots, view.pos, plan)) {
      setBlockOffset(root, rootOffsetBefore);
      return false;
    }
    std::uint64_t moved = 0;
    for (BodyRef b : plan.order)  // every entry is a block here: the roots are
      if (const DataBlock* block = b.block(); block && !blockPayload(*block)) moved += block->fixups.size();
    ensureViewCapacity(view, plan.end - view.pos);
    reserveFixups(list, moved);
  } catch (...) {
    unplace(plan);
    setBlockOffset(root, rootOffsetBefore);
    throw;
  }

  const std::size_t own = list.size();
  RootListPatcher patcher(list);
  writePlannedBlocks(plan, view, patcher);
  for (std::size_t i = 0; i < own; ++i) {
    const Fixup& f = list[i];
    const DataBlock* target = f.kind == fixupkind::kBlockOffset ? fixupTargetBlock(f) : nullptr;
    if (!target || f.offset > view.reservedEnd || view.reservedEnd - f.offset < 4) continue;
    const auto value = static_cast<std::uint32_t>(blockOffset(*target));
    for (int k = 0; k < 4; ++k) view.data[f.offset + k] = static_cast<std::uint8_t>(value >> (8 * k));
  }
  std::erase_if(list, [](const Fixup& f) { return f.kind == fixupkind::kBlockOffset; });
  return true;
}

}  // namespace talvex
