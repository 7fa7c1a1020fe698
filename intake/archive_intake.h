// Pushes of 7z archives that carry assemblies.
#pragma once

#include <cstdint>

#include "talvex_linker.h"

namespace talvex {

// The bytes start with "7z". Archives cannot be read yet: every archive is unreadable (15).
LinkerStatus pushArchive(LinkerHandle& handle, const void* data, std::uint64_t size, std::uint32_t cacheIdHigh);

}  // namespace talvex
