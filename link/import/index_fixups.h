// Dense value indices: the one-byte reference slots that value records name are numbered densely, in the
// order the walk meets them, once the value node is complete.
#pragma once

#include "link/import/builder_records.h"

namespace talvex {

struct DataBlock;

// One entry per reference slot of the node (none: no index yet) and the next index to give.
struct DenseIndexList {
  BuilderVector<std::uint32_t> indices;
  std::uint32_t next = 0;
};

// Resolves the dense-index fixups of the block and of every block it refers to, depth first in fixup order.
// A slot inside the list gets the next index on first use and its low byte is written; a slot outside writes
// 0. Each resolved fixup is removed (the list's last entry takes its place). Each block is walked once, so
// shared and cyclic references end.
void resolveIndexFixups(DataBlock& block, DenseIndexList& list);

}  // namespace talvex
