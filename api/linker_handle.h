// One link job of a host: what it has pushed, its link state and the results of its last Link.
#pragma once

#include <cstdint>
#include <vector>

#include "api/linker_context.h"
#include "base/allocator.h"
#include "intake/file_cache.h"
#include "link/state/uid_collision_sink.h"
#include "output/byte_buffer.h"
#include "talvex_linker.h"

namespace talvex {

struct LinkStateHolder;
using ByteString = std::vector<std::uint8_t, AlignedAllocator<std::uint8_t>>;

}  // namespace talvex

// Completes the C header's opaque type, so it lives outside the library namespace.
struct LinkerHandle final : talvex::UidCollisionSink {
  void* userData = nullptr;
  LinkerContext* context = nullptr;  // outlives the handle
  talvex::FileCache fileCache;
  talvex::LinkStateHolder* stateHolder = nullptr;  // null while idle (no push since the last Link)
  talvex::ByteBuffer result;
  talvex::ByteString cacheDescription;
  talvex::ByteString cacheMapping;
  std::uint8_t mappingBuilt = 0;
  std::uint8_t deferredDeselectAll = 0;
  LinkMetrics metrics{};
  // Non-zero while one of the context's callbacks runs for this handle; calls that would change the
  // handle under the caller's feet are refused meanwhile.
  std::uint32_t callbackDepth = 0;

  explicit LinkerHandle(LinkerContext* owner) noexcept : context(owner) {}
  LinkerHandle(const LinkerHandle&) = delete;
  LinkerHandle& operator=(const LinkerHandle&) = delete;
  ~LinkerHandle() override;

  bool notifyUidCollision(std::uint32_t kind, std::uint32_t oldUid, std::uint32_t newUid) override;

  bool inCallback() const noexcept { return callbackDepth != 0; }

  // Calls the context's callback `index` as Callback(this, args...); false when it is not set. Every call of a
  // host callback goes through here so that the re-entrancy guard sees it.
  template <class Callback, class... Args>
  bool invokeCallback(int index, Args... args) {
    LinkerCallback raw = context->callbacks[index];
    if (!raw) return false;
    ++callbackDepth;
    struct Leave {
      std::uint32_t& depth;
      ~Leave() { --depth; }
    } leave{callbackDepth};
    reinterpret_cast<Callback>(raw)(this, args...);
    return true;
  }
};
