// Pushes of 7z archives that carry assemblies: assemblies under the content prefix are pushed, descriptions
// and resources there go to the host's callbacks, every other member is ignored.
#pragma once

#include <cstdint>
#include <string_view>

#include "output/byte_buffer.h"
#include "talvex_linker.h"

namespace talvex {

// Member names, compared as UTF-16 code units, case-sensitively.
inline constexpr std::u16string_view kContentPrefix = u"assemblies/content/";
inline constexpr std::u16string_view kAssemblySuffix = u".tvxasm";
inline constexpr std::u16string_view kDescriptionSuffix = u".xml";
// A resource's path drops as many units as "assemblies/content/0000/" has.
inline constexpr std::size_t kResourcePathCut = 24;

enum class ArchiveMemberKind : std::uint8_t { Ignored, Assembly, Description, Resource };

ArchiveMemberKind classifyArchiveMember(std::u16string_view name) noexcept;
// The units after the last "/" (all of them without one), less the assembly or description suffix.
std::u16string_view archiveMemberBaseName(std::u16string_view name, ArchiveMemberKind kind) noexcept;
// The name without its first kResourcePathCut units; empty when it has no more.
std::u16string_view archiveResourcePath(std::u16string_view name) noexcept;

// Where the walk hands an extracted assembly: the push of its bytes as an image, which keeps them alive
// until Link.
class ArchiveMemberSink {
 public:
  virtual ~ArchiveMemberSink() = default;
  // Takes the bytes; true when the image was accepted, *kept then pointing at where the bytes live now.
  virtual bool pushAssemblyMember(LinkerHandle& handle, ByteBuffer&& bytes, std::uint32_t cacheIdHigh,
                                  const ByteBuffer** kept) = 0;
};

// The bytes start with "7z"; they are only read during the call. 0, 9 (an assembly rejected, the walk
// stopped), 15 (unreadable archive or member) or 16 (no assembly). Assemblies pushed and callbacks made
// before a failure stay. Throws std::bad_alloc.
LinkerStatus pushArchive(LinkerHandle& handle, const void* data, std::uint64_t size, std::uint32_t cacheIdHigh,
                         ArchiveMemberSink& sink);
// The same with the handle's link state (which must exist) and file cache taking the assemblies.
LinkerStatus pushArchive(LinkerHandle& handle, const void* data, std::uint64_t size, std::uint32_t cacheIdHigh);

// Callback 6 with the path when it is set, else callback 5 with the base name when that is set.
void dispatchResourceFile(LinkerHandle& handle, const char16_t* path, const char16_t* baseName, const void* data,
                          std::uint64_t size);

}  // namespace talvex
