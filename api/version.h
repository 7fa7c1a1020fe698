// The library's version record; its texts live as long as the library.
#pragma once

#include "talvex_linker.h"

namespace talvex {

inline constexpr VersionInfo kVersionInfo = {9, 6, 1, "", "Sep 18 2026", 0xa9a9d007u};

}  // namespace talvex
