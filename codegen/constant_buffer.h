// Packing of the link's pooled constants into the constant buffer of the linked image.
#pragma once

#include "codegen/ir.h"

namespace talvex {

// Rebuilds module.constantBuffer from the pool; each constant's instruction word becomes its word offset.
// Identical rows are stored once, and two- and one-lane constants reuse the start of a stored row.
void layoutConstantBuffer(IrModule& module);

}  // namespace talvex
