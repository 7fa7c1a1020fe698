// What link/ sees of the host's handle: the context's engine, option words and callbacks, and what the
// stages keep on the handle between calls. The handle implements it, so link/ never sees the handle's type.
#pragma once

#include <cstdint>
#include <vector>

#include "base/allocator.h"
#include "intake/file_cache.h"
#include "link/import/content_seams.h"
#include "link/state/uid_collision_sink.h"
#include "output/byte_buffer.h"
#include "talvex_linker.h"

namespace talvex {

struct LinkStateHolder;
using ByteString = std::vector<std::uint8_t, AlignedAllocator<std::uint8_t>>;

class LinkHost : public UidCollisionSink {
 public:
  FileCache fileCache;
  LinkStateHolder* stateHolder = nullptr;  // null while idle (no push since the last Link)
  ByteBuffer result;
  ByteString cacheDescription;
  std::uint8_t mappingBuilt = 0;
  std::uint8_t deferredDeselectAll = 0;
  LinkMetrics metrics{};
  // Non-zero while one of the context's callbacks runs for this handle; calls that would change the
  // handle under the caller's feet are refused meanwhile.
  std::uint32_t callbackDepth = 0;
  // What this handle's links hand embedded content to; none means the link's own. Tests stand in for the
  // compilers here.
  ContentSeams contentSeams;

  virtual std::uint32_t engineId() const noexcept = 0;
  // The context's option words; link states read them in place.
  virtual const std::uint64_t* options() const noexcept = 0;
  // The context's callback `index`, null when it is not set.
  virtual LinkerCallback callback(int index) const noexcept = 0;
  // The handle as the host knows it: the first argument of every callback.
  virtual LinkerHandle* hostHandle() noexcept = 0;

  bool inCallback() const noexcept { return callbackDepth != 0; }

  // Calls the context's callback `index` as Callback(handle, args...); false when it is not set. Every call of
  // a host callback goes through here so that the re-entrancy guard sees it.
  template <class Callback, class... Args>
  bool invokeCallback(int index, Args... args) {
    LinkerCallback raw = callback(index);
    if (!raw) return false;
    ++callbackDepth;
    struct Leave {
      std::uint32_t& depth;
      ~Leave() { --depth; }
    } leave{callbackDepth};
    reinterpret_cast<Callback>(raw)(hostHandle(), args...);
    return true;
  }
};

}  // namespace talvex
