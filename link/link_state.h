// Everything a handle collects between two Links. Created by the first push after a Link (or HandleInit),
// consumed by the next Link, dropped undelivered by HandleRelease.
#pragma once

#include <cstdint>

#include "link/target_settings.h"
#include "talvex_linker.h"

namespace talvex {

struct LinkerState {
  // Format version of the last image whose header was read; GetLastTVXASMVersion answers it.
  std::uint32_t lastFormatVersion = 0;
  TargetSettings settings;
  LinkMetrics metrics{};
};

struct LinkStateHolder {
  LinkerState* state = nullptr;
  // Filled from the state by Link before the state is destroyed.
  LinkMetrics metrics{};
};

// The handle's link state, created when there is none: settings from the context's engine id and option
// words as they are now. Throws std::bad_alloc with the handle unchanged.
LinkerState& ensureLinkState(LinkerHandle& handle);
// Null while the handle is idle.
LinkerState* findLinkState(const LinkerHandle& handle) noexcept;
// Destroys the state, its queued messages undelivered, and the holder; the handle becomes idle.
void destroyLinkState(LinkerHandle& handle) noexcept;

}  // namespace talvex
