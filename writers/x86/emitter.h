// The x86 writer: turns allocated IR records of one function into SSE machine code in a code view.
#pragma once

#include <cstdint>

#include "output/buffer_view.h"
#include "writers/x86/encoder.h"

namespace talvex {

// Reserves the sink's exact size in the view, appends its bytes and records its fixups at the positions of
// their displacements. Returns the view position of the sink's first byte. Throws std::bad_alloc (view and
// block unchanged when the growth fails; the fixup list may then hold the fixups recorded before).
std::uint64_t appendX64Code(BufferView& view, const X64Code& code);

}  // namespace talvex
