// 7z archives read in place from memory: the member list is read when the archive is opened, member bytes on
// demand. Reading forward through the members decodes each solid block once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/allocator.h"
#include "output/byte_buffer.h"

struct archive;
struct archive_entry;

namespace talvex {

using U16String = std::basic_string<char16_t, std::char_traits<char16_t>, AlignedAllocator<char16_t>>;

// Members declared larger than this are refused before anything is allocated for them.
inline constexpr std::uint64_t kMaxArchiveMemberSize = std::uint64_t{1} << 32;

struct ArchiveMemberInfo {
  U16String name;  // UTF-16 as stored
  std::uint64_t declaredSize = 0;
};

// Bytes of one extracted member. The storage only grows as bytes arrive, never past the member's declared
// size, and is reused by the next extraction into the same object.
struct MemberBytes {
  ByteBuffer storage;
  std::uint64_t size = 0;
};

struct ArchiveReader {
  const std::uint8_t* base = nullptr;
  std::uint64_t size = 0;
  std::uint8_t opened = 0;
  std::vector<ArchiveMemberInfo, AlignedAllocator<ArchiveMemberInfo>> members;

  // The reader that extracts. It only moves forward; a fresh one replaces it to go back, or to get past a
  // member outside the walk whose damaged data ended it (the archive library decodes skipped members once
  // it has decoded any, and an error there ends the reader).
  struct archive* stream = nullptr;
  std::uint32_t streamHeaders = 0;    // headers it has read; its current member is streamHeaders - 1
  struct archive_entry* streamEntry = nullptr;  // the current member's header, owned by the stream
  std::uint8_t streamDataRead = 0;    // the current member's data was read
  std::uint8_t streamDecoded = 0;     // it has decoded member data since it was opened
  std::uint32_t streamRestarts = 0;

  ArchiveReader() = default;
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;
  ~ArchiveReader();
};

// Never null; the reader is opened when the bytes are a readable 7z archive whose every member name is
// valid UTF-16. The bytes must stay valid until the reader is destroyed. Throws std::bad_alloc.
ArchiveReader* openArchiveFromMemory(const void* data, std::uint64_t size);
bool isArchiveOpen(const ArchiveReader& reader) noexcept;
std::uint32_t getArchiveFileCount(const ArchiveReader& reader) noexcept;
// The stored name without terminator; false for an index out of range.
bool getArchiveFileName(const ArchiveReader& reader, std::uint32_t index, std::u16string_view* name) noexcept;
// False for an index out of range, a member declared above kMaxArchiveMemberSize, or any read error of
// the member (damaged or encrypted data, a failed CRC). An empty member gives true with out.size 0 and the
// storage as it was. Throws std::bad_alloc.
bool extractArchiveFile(ArchiveReader& reader, std::uint32_t index, MemberBytes& out);
void destroyArchiveReader(ArchiveReader* reader) noexcept;

// Strict: false on malformed UTF-8 (overlong forms, surrogates, values above U+10FFFF).
bool convertUtf8ToUtf16(std::string_view text, U16String& out);

}  // namespace talvex
