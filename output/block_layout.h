// Lays the blocks reachable from a root out into one image and turns kind-1 references into offsets.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/allocator.h"
#include "output/block_pool.h"
#include "output/buffer_view.h"
#include "output/data_block.h"
#include "output/plain_body.h"

namespace talvex {

// The last byte of a laid-out image stays addressable by a u32 offset.
inline constexpr std::uint64_t kMaxImageSize = 0xFFFFFFFFull;

// Pads the view with zero bytes to the block's alignment, places the block there (offset) and copies it:
// a payload writes itself; other bytes are copied and the block's fixups are appended to the view's
// block with their offsets moved by the block's offset (the block keeps its own list).
// Throws std::bad_alloc with nothing written.
void writeBlock(DataBlock& block, BufferView& view);

// Takes the fields of kinds 2 and up as the blocks holding them are written, with offsets relative to the
// image (the view's block).
class FixupPatcher {
 public:
  // False stops the layout: the image is not complete.
  virtual bool patch(const Fixup& fixup) = 0;

 protected:
  ~FixupPatcher() = default;
};

// Where every block reachable from a set of roots goes; plain bodies among the roots take their place too.
struct BlockPlan {
  std::vector<BodyRef, AlignedAllocator<BodyRef>> order;  // in placement order
  std::uint64_t end = 0;                                  // image position behind the last
  PlainBodies plain;                                      // where the plain bodies are
};
// Places, from image position `start`, every block reached from the roots (in their order, none skipped)
// and from them through kind-1 fixups, once each, in depth-first pre-order; blocks placed before stay where
// they are. A plain root is placed at the next multiple of 4 the first time it is met. The walk keeps its
// own stack, so any reference depth and cycles are fine. Returns false, with nothing placed, when the image
// would pass kMaxImageSize. Throws std::bad_alloc with nothing placed.
bool planBlockLayout(std::span<const BodyRef> roots, std::uint64_t start, BlockPlan& plan);

// The same, one root at a time, for a caller that decides each root as it goes. The plan's order is
// cleared at the start; what was placed is unplaced again unless finish() is reached.
class BlockPlanner {
 public:
  BlockPlanner(BlockPlan& plan, std::uint64_t start);
  BlockPlanner(const BlockPlanner&) = delete;
  BlockPlanner& operator=(const BlockPlanner&) = delete;
  ~BlockPlanner();
  // Places the root (none is skipped) and what it reaches; false, with the planner no longer usable, when
  // the image would pass kMaxImageSize. Throws std::bad_alloc.
  bool place(BodyRef root);
  // The same for a plain root known to be unplaced, of `size` bytes: inline, for the many small bodies.
  bool placeUnplacedPlain(std::uint64_t prefixAt, std::uint32_t size) {
    const std::uint64_t at = (pos_ + 3) & ~std::uint64_t{3};
    // The last offset stays below kPlainUnplaced: every plain body has bytes.
    if (at > kMaxImageSize || size > kMaxImageSize - at) return false;
    plan_.order.push_back(BodyRef::plain(prefixAt));
    plan_.plain.setOffset(prefixAt, static_cast<std::uint32_t>(at));
    pos_ = at + size;
    return true;
  }
  // The plan is complete: its end is set and its places are kept.
  void finish() noexcept;

 private:
  struct WalkFrame {
    DataBlock* block;
    std::size_t next;
    std::size_t end;  // the fixups the block had when the walk reached it
  };
  bool placeBlock(DataBlock* block);
  BlockPlan& plan_;
  std::vector<WalkFrame, AlignedAllocator<WalkFrame>> stack_;
  std::uint64_t pos_;
  bool finished_ = false;
};
// Writes the planned blocks at their places into the view, whose position is the plan's start and whose
// reservation holds the plan's end: kind-1 fields within their block get their target's offset, every
// other fixup of a block without payload goes to the patcher, and the node indices of plain bodies go
// through `nodes`. False when the patcher refused one or a plain body names a node `nodes` has none for
// (the blocks are written, the image is not complete).
bool writePlannedBlocks(const BlockPlan& plan, BufferView& view, FixupPatcher& patcher, NodeIndexMap nodes = {});
// Places the view's block (the root) at offset 0 and, after it, every block reachable from it through
// kind-1 fixups, as planBlockLayout does with the root's kind-1 targets as the roots; then patches every
// kind-1 field with its target's offset and leaves the kinds 2 and up of every copied block in the root's
// list, at image offsets. Returns false, with nothing placed or written, when the image would pass
// kMaxImageSize. Throws std::bad_alloc, with nothing placed or written, when a reservation fails.
bool writeAllBlocks(BlockPool& pool, BufferView& view);

}  // namespace talvex
