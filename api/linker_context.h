// The host's configuration shared by its handles: engine, option words and callbacks.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/target_settings.h"
#include "talvex_linker.h"

inline constexpr int kCallbackCount = 7;

// Completes the C header's opaque type, so it lives outside the library namespace.
struct LinkerContext {
  std::uint32_t apiVersion = 0;
  std::uint32_t engineId = 0;
  // Link states point at these words and read options 1-3 in place; only the low 32 bits count.
  std::uint64_t options[talvex::kOptionCount] = {talvex::kDefaultOptions[0], talvex::kDefaultOptions[1],
                                                 talvex::kDefaultOptions[2], talvex::kDefaultOptions[3],
                                                 talvex::kDefaultOptions[4]};
  LinkerCallback callbacks[kCallbackCount] = {};
  // Handles bound to this context; releasing the context while any remain would leave them dangling.
  // Atomic because handles of one context may be made and released on different threads.
  std::atomic<std::uint32_t> handleCount{0};
};
