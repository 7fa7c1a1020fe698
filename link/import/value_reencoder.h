// Value trees of value nodes: every record of the tree becomes a block of the link, children are block
// references, computed fields become functions of the engine. A record reached twice within one node is
// written once.
#pragma once

#include <cstdint>

#include "intake/binary_cursor.h"
#include "link/import/builder_records.h"

namespace talvex {

struct DataBlock;
struct RelinkContext;

// Data-chunk offsets of value records -> their blocks, per value node.
using ValueRecordMemo = BuilderMap<std::uint32_t, DataBlock*>;

struct ScaleExtents {
  float x = 0;
  float y = 0;
};

// The extents of a (sx, sy) box turned by a number of turns: exact at multiples of a quarter turn, the
// bounding box of the turned box otherwise. All in f32.
ScaleExtents rotatedScaleExtents(float sx, float sy, float turns);

// The cursor stands on the u32 data offset of the root record (0 or short: none). Raises denseMode to 1 for
// static value indices and to 2 for computed ones (3 stays). The memo maps data offsets to the blocks of the
// current node; the caller gives each value node a fresh one. A record is entered in the memo before its
// children, so a child naming a record still being written (a cycle) is u32 0; any depth is written whole,
// the walk keeping its frames on the heap. Throws only std::bad_alloc.
DataBlock* reencodeValue(RelinkContext& context, BinaryCursor& cursor, std::uint32_t& denseMode,
                         ValueRecordMemo& memo);

}  // namespace talvex
