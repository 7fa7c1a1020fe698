// Pushes: images from memory and files become assemblies of the link state, their colliding uids renumbered.
#pragma once

#include <cstdint>
#include <memory>

#include "intake/assembly.h"
#include "link/state/link_state.h"
#include "talvex_linker.h"

namespace talvex {

struct AssemblyDeleter {
  void operator()(Assembly* assembly) const noexcept { destroyAssembly(assembly); }
};
using AssemblyPtr = std::unique_ptr<Assembly, AssemblyDeleter>;

// Each push either succeeds, or fails with its status and a queued message, or throws std::bad_alloc with
// the handle (link state, file cache, deferred selection) exactly as before the call.
LinkerStatus pushAssemblyFileA(LinkHost& handle, const char* path, std::uint32_t cacheIdHigh);
LinkerStatus pushAssemblyFileW(LinkHost& handle, const char16_t* path, std::uint32_t cacheIdHigh);
// The bytes must stay valid and unchanged until the next Link or HandleRelease. archiveFlag, when given, is
// set when the bytes were an archive.
LinkerStatus pushAssemblyMemory(LinkHost& handle, const void* data, std::uint64_t size,
                                std::uint32_t cacheIdHigh, std::uint8_t* archiveFlag);

// Validates the image (messages to queue), records its format version and builds its record into out.
bool pushAssemblyImage(LinkerState& state, MessageQueue& queue, const void* data, std::uint64_t size,
                       std::uint32_t cacheIdHigh, AssemblyPtr& out);
// Appends the image's assembly with its colliding uids renumbered, then tells the host of each renumbering.
// False when the image is rejected (or no uid is left to renumber with).
bool addAssembly(LinkerState& state, const void* data, std::uint64_t size, std::uint32_t cacheIdHigh);

}  // namespace talvex
