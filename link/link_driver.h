// Link: turns what a handle collected into its result, delivers the messages and consumes the link state.
#pragma once

#include <cstdint>

#include "talvex_linker.h"

namespace talvex {

// 0, 10 (nothing pushed since the last Link) or 11 (the core link failed). outSize may be null. Throws
// std::bad_alloc before the first visible change.
LinkerStatus linkAndReport(LinkerHandle& handle, const std::uint8_t** outData, std::uint64_t* outSize);

}  // namespace talvex
