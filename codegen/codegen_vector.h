// Growable vectors of the code generation subsystem, allocated through the library's allocator.
#pragma once

#include <vector>

#include "base/allocator.h"

namespace talvex {

template <class T>
using CodegenVector = std::vector<T, AlignedAllocator<T>>;

}  // namespace talvex
