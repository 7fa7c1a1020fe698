// Lays the blocks reachable from a root out into one image and turns kind-1 references into offsets.
#pragma once

#include <cstdint>

#include "output/block_pool.h"
#include "output/buffer_view.h"
#include "output/data_block.h"

namespace talvex {

// The last byte of a laid-out image stays addressable by a u32 offset.
inline constexpr std::uint64_t kMaxImageSize = 0xFFFFFFFFull;

// Pads the view with zero bytes to the block's alignment, places the block there (offset) and copies it:
// a payload writes itself; other bytes are copied and the block's fixups are appended to the view's
// block with their offsets moved by the block's offset (the block keeps its own list).
// Throws std::bad_alloc with nothing written.
void writeBlock(DataBlock& block, BufferView& view);

// Places the view's block (the root) at offset 0 and, after it, every block reachable from it through
// kind-1 fixups, once each, in depth-first pre-order; then patches every kind-1 field in the root's list
// (which now holds the fixups of every copied block) with its target's offset and drops those fixups,
// leaving kinds 2 and up. The walk keeps its own stack, so any reference depth and cycles are fine.
// Returns false, with nothing placed or written, when the image would pass kMaxImageSize.
// Throws std::bad_alloc, with nothing placed or written, when the one reservation fails.
bool writeAllBlocks(BlockPool& pool, BufferView& view);

}  // namespace talvex
