// Pushed bytes kept alive until the next Link, and the file layer that reads files whole.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "base/allocator.h"
#include "output/byte_buffer.h"

namespace talvex {

// Keys start with the kind so that a narrow and a wide path with the same bytes stay apart; then come the
// path bytes: a narrow path's chars, or a wide path's UTF-16 code units, little-endian. Archive members
// share the key made of the kind alone.
enum class FileKeyKind : std::uint8_t { Narrow = 0, Wide = 1, Archive = 2 };

using FileCacheKey = std::basic_string<char, std::char_traits<char>, AlignedAllocator<char>>;
using FileCache = std::multimap<FileCacheKey, ByteBuffer, std::less<>,
                                AlignedAllocator<std::pair<const FileCacheKey, ByteBuffer>>>;
using FileCacheEntry = FileCache::iterator;

FileCacheKey makeNarrowFileKey(const char* path);
FileCacheKey makeWideFileKey(const char16_t* path);
FileCacheKey makeArchiveFileKey();

inline constexpr std::uint32_t kFileStatusOk = 0;
inline constexpr std::uint32_t kFileStatusNotOpened = 8;

// Finds the path's entry or reads the file into a new one: 0 with *entry set, or 8 with the cache unchanged.
// Throws std::bad_alloc with the cache unchanged.
std::uint32_t loadNarrowFile(FileCache& cache, const char* path, FileCacheEntry* entry);
std::uint32_t loadWideFile(FileCache& cache, const char16_t* path, FileCacheEntry* entry);
FileCacheEntry addArchiveMember(FileCache& cache, ByteBuffer&& bytes);

// False on an unpaired surrogate.
bool convertUtf16ToUtf8(const char16_t* text, FileCacheKey& out);
// Regular files below 4 GiB only: 0, or 8 for anything that cannot be opened or read whole.
std::uint32_t readWholeFile(const char* utf8Path, ByteBuffer& out);
// Reads exactly size bytes, retrying interrupted and partial reads; false on error or early end.
bool readFromDescriptor(int fd, std::uint8_t* dst, std::uint64_t size);

}  // namespace talvex
