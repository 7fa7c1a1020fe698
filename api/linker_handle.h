// One link job of a host: what it has pushed, its link state and the results of its last Link.
#pragma once

#include <cstdint>

#include "api/linker_context.h"
#include "link/state/link_host.h"
#include "talvex_linker.h"

// Completes the C header's opaque type, so it lives outside the library namespace.
struct LinkerHandle final : talvex::LinkHost {
  void* userData = nullptr;
  LinkerContext* context = nullptr;  // outlives the handle
  talvex::ByteString cacheMapping;

  explicit LinkerHandle(LinkerContext* owner) noexcept : context(owner) {}
  LinkerHandle(const LinkerHandle&) = delete;
  LinkerHandle& operator=(const LinkerHandle&) = delete;
  ~LinkerHandle() override;

  bool notifyUidCollision(std::uint32_t kind, std::uint32_t oldUid, std::uint32_t newUid) override;
  std::uint32_t engineId() const noexcept override { return context->engineId; }
  const std::uint64_t* options() const noexcept override { return context->options; }
  LinkerCallback callback(int index) const noexcept override { return context->callbacks[index]; }
  LinkerHandle* hostHandle() noexcept override { return this; }
};
