// Pushed bytes kept alive until the next Link: file contents under their path bytes, archive members under
// the empty key.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>

#include "output/allocator.h"
#include "output/byte_buffer.h"

namespace talvex {

// Raw key bytes: a narrow path's chars, or a wide path's UTF-16 code units two bytes each.
using FileCacheKey = std::basic_string<char, std::char_traits<char>, AlignedAllocator<char>>;
using FileCache = std::multimap<FileCacheKey, ByteBuffer, std::less<>,
                                AlignedAllocator<std::pair<const FileCacheKey, ByteBuffer>>>;

}  // namespace talvex
