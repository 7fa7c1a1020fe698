// Link: turns what a handle collected into its result, delivers the messages and consumes the link state.
#pragma once

#include <cstdint>
#include <vector>

#include "base/allocator.h"
#include "base/link_message.h"
#include "link/state/link_state.h"
#include "output/byte_buffer.h"
#include "talvex_linker.h"

namespace talvex {

// 0, 10 (nothing pushed since the last Link) or 11 (the core link failed). outSize may be null. The link
// hands embedded content to the handle's seams. Throws std::bad_alloc before the first visible change.
LinkerStatus linkAndReport(LinkHost& handle, const std::uint8_t** outData, std::uint64_t* outSize);

// The core link: every assembly imported in dependency order, the graph decisions applied, the image and
// the cache description written, embedded content handed to the seams given (none: the link's own). False
// when the image would pass a limit of its format: the message 12293 is queued, result and description are
// left empty. With `lines`, the queued messages are prepared for delivery there. Throws std::bad_alloc with
// the state as it was.
bool linkAssemblies(LinkerState& state, ContentSeams seams, ByteBuffer& result,
                    std::vector<std::uint8_t, AlignedAllocator<std::uint8_t>>& description, MessageLines* lines);

}  // namespace talvex
