#include "link/state/archive_push.h"

#include <memory>
#include <string>

#include "base/allocator.h"
#include "intake/archive_intake.h"
#include "intake/archive_reader.h"
#include "intake/file_cache.h"
#include "link/state/assembly_push.h"
#include "link/state/link_state.h"

namespace talvex {
namespace {

struct ReaderDeleter {
  void operator()(ArchiveReader* reader) const noexcept { destroyArchiveReader(reader); }
};
using ReaderPtr = std::unique_ptr<ArchiveReader, ReaderDeleter>;

using Text = std::basic_string<char, std::char_traits<char>, AlignedAllocator<char>>;

// Takes the member's bytes with their exact size.
ByteBuffer takeBytes(MemberBytes& bytes) {
  ByteBuffer taken = std::move(bytes.storage);
  if (taken.size != bytes.size) resizeByteBuffer(taken, bytes.size);
  bytes.size = 0;
  return taken;
}

// Assemblies of an archive live in the handle's file cache under the archive key until Link; a rejected one
// is dropped at once, since nothing refers to it.
class FileCacheMemberSink final : public ArchiveMemberSink {
 public:
  bool pushAssemblyMember(LinkHost& handle, ByteBuffer&& bytes, std::uint32_t cacheIdHigh,
                          const ByteBuffer** kept) override {
    LinkerState* state = findLinkState(handle);
    if (!state) return false;
    FileCacheEntry entry = addArchiveMember(handle.fileCache, std::move(bytes));
    bool accepted = false;
    try {
      accepted = addAssembly(*state, entry->second.data, entry->second.size, cacheIdHigh);
    } catch (...) {
      handle.fileCache.erase(entry);
      throw;
    }
    if (!accepted) {
      handle.fileCache.erase(entry);
      return false;
    }
    *kept = &entry->second;
    return true;
  }
};

}  // namespace

void dispatchResourceFile(LinkHost& handle, const char16_t* path, const char16_t* baseName, const void* data,
                          std::uint64_t size) {
  if (handle.invokeCallback<LinkerResourcePathCallback>(LinkerCallback_ResourcePath, path, data, size)) return;
  handle.invokeCallback<LinkerResourceNameCallback>(LinkerCallback_ResourceName, baseName, data, size);
}

LinkerStatus pushArchive(LinkHost& handle, const void* data, std::uint64_t size, std::uint32_t cacheIdHigh,
                         ArchiveMemberSink& sink) {
  ReaderPtr reader(openArchiveFromMemory(data, size));
  if (!isArchiveOpen(*reader)) return LinkerStatus_ArchiveUnreadable;
  std::uint32_t count = getArchiveFileCount(*reader);
  if (count == 0) return LinkerStatus_ArchiveWithoutAssembly;

  std::uint32_t assemblies = 0;
  MemberBytes scratch;  // descriptions and resources, valid during their callback only
  U16String base;
  U16String path;
  Text text;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::u16string_view name;
    getArchiveFileName(*reader, i, &name);
    ArchiveMemberKind kind = classifyArchiveMember(name);
    if (kind == ArchiveMemberKind::Ignored) continue;
    base.assign(archiveMemberBaseName(name, kind));
    switch (kind) {
      case ArchiveMemberKind::Assembly: {
        MemberBytes bytes;
        if (!extractArchiveFile(*reader, i, bytes)) return LinkerStatus_ArchiveUnreadable;
        const ByteBuffer* kept = nullptr;
        if (!sink.pushAssemblyMember(handle, takeBytes(bytes), cacheIdHigh, &kept)) {
          return LinkerStatus_AssemblyRejected;
        }
        ++assemblies;
        handle.invokeCallback<LinkerAssemblyCallback>(LinkerCallback_Assembly, base.c_str(),
                                                      static_cast<const void*>(kept->data), kept->size);
        break;
      }
      case ArchiveMemberKind::Description:
        if (!extractArchiveFile(*reader, i, scratch)) return LinkerStatus_ArchiveUnreadable;
        text.clear();
        if (scratch.size) {
          text.assign(reinterpret_cast<const char*>(scratch.storage.data), static_cast<std::size_t>(scratch.size));
        }
        handle.invokeCallback<LinkerDescriptionCallback>(LinkerCallback_Description, base.c_str(), text.c_str());
        break;
      case ArchiveMemberKind::Resource:
        if (!extractArchiveFile(*reader, i, scratch)) return LinkerStatus_ArchiveUnreadable;
        if (scratch.size == 0) break;
        path.assign(archiveResourcePath(name));
        dispatchResourceFile(handle, path.c_str(), base.c_str(), scratch.storage.data, scratch.size);
        break;
      case ArchiveMemberKind::Ignored:
        break;
    }
  }
  return assemblies ? LinkerStatus_Ok : LinkerStatus_ArchiveWithoutAssembly;
}

LinkerStatus pushArchive(LinkHost& handle, const void* data, std::uint64_t size, std::uint32_t cacheIdHigh) {
  FileCacheMemberSink sink;
  return pushArchive(handle, data, size, cacheIdHigh, sink);
}

}  // namespace talvex
