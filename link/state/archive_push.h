// Pushes of 7z archives that carry assemblies: assemblies under the content prefix are pushed, descriptions
// and resources there go to the host's callbacks, every other member is ignored.
#pragma once

#include <cstdint>

#include "link/state/link_host.h"
#include "output/byte_buffer.h"
#include "talvex_linker.h"

namespace talvex {

// Where the walk hands an extracted assembly: the push of its bytes as an image, which keeps them alive
// until Link.
class ArchiveMemberSink {
 public:
  virtual ~ArchiveMemberSink() = default;
  // Takes the bytes; true when the image was accepted, *kept then pointing at where the bytes live now.
  virtual bool pushAssemblyMember(LinkHost& handle, ByteBuffer&& bytes, std::uint32_t cacheIdHigh,
                                  const ByteBuffer** kept) = 0;
};

// The bytes start with "7z"; they are only read during the call. 0, 9 (an assembly rejected, the walk
// stopped), 15 (unreadable archive or member) or 16 (no assembly). Assemblies pushed and callbacks made
// before a failure stay. Throws std::bad_alloc.
LinkerStatus pushArchive(LinkHost& handle, const void* data, std::uint64_t size, std::uint32_t cacheIdHigh,
                         ArchiveMemberSink& sink);
// The same with the handle's link state (which must exist) and file cache taking the assemblies.
LinkerStatus pushArchive(LinkHost& handle, const void* data, std::uint64_t size, std::uint32_t cacheIdHigh);

// Callback 6 with the path when it is set, else callback 5 with the base name when that is set.
void dispatchResourceFile(LinkHost& handle, const char16_t* path, const char16_t* baseName, const void* data,
                          std::uint64_t size);

}  // namespace talvex
