// The host's configuration shared by its handles: engine, option words and callbacks.
#pragma once

#include <atomic>
#include <cstdint>

#include "talvex_linker.h"

inline constexpr int kOptionCount = 5;
inline constexpr int kCallbackCount = 7;
inline constexpr std::uint64_t kDefaultOptions[kOptionCount] = {0, 255, 0, 255, 0x10000};

// Completes the C header's opaque type, so it lives outside the library namespace.
struct LinkerContext {
  std::uint32_t apiVersion = 0;
  std::uint32_t engineId = 0;
  // Link states point at these words and read options 1-3 in place; only the low 32 bits count.
  std::uint64_t options[kOptionCount] = {kDefaultOptions[0], kDefaultOptions[1], kDefaultOptions[2],
                                         kDefaultOptions[3], kDefaultOptions[4]};
  LinkerCallback callbacks[kCallbackCount] = {};
  // Handles bound to this context; releasing the context while any remain would leave them dangling.
  // Atomic because handles of one context may be made and released on different threads.
  std::atomic<std::uint32_t> handleCount{0};
};

namespace talvex {

inline std::uint32_t optionWord(const std::uint64_t* options, int index) {
  return static_cast<std::uint32_t>(options[index]);
}

}  // namespace talvex
