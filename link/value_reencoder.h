// Value records of value nodes: a tree of placement leaves and of records that combine, list or repeat their
// children, rewritten into one block per record with references to the children's blocks. Computed fields
// become functions: one host function per placement leaf when the link produces host code, per-field
// function operands otherwise.
#pragma once

#include <cstdint>

#include "intake/binary_cursor.h"
#include "link/embedded_content_seam.h"

namespace talvex {

struct DataBlock;
struct RelinkContext;

inline constexpr std::uint32_t kMaxValueDepth = 256;

struct Extents {
  float x = 1.0f;
  float y = 1.0f;
};

// The axis-aligned extents of a scale (sx, sy) rotated by `turns`, in f32.
Extents rotatedScaleExtents(float sx, float sy, float turns);

// The cursor stands on the u32 data offset of the record. Returns the record's block, or none (offset 0, a
// kind without a record). A record reached again within the node (the memo) is written once; a child deeper
// than kMaxValueDepth or still being written (a cycle) is written as u32 0. May raise denseMode.
DataBlock* reencodeValue(RelinkContext& context, BinaryCursor& cursor, std::uint32_t& denseMode, ValueRecordMemo& memo);

}  // namespace talvex
