// Slot-file high-water marks that code generators raise while compiling; the link builder holds them for
// the whole link and sizes the slot files of the linked image from them.
#pragma once

#include <cstdint>
#include <string_view>

namespace talvex {

inline constexpr std::uint32_t kFixedSlotCount = 16;  // slot file 0
inline constexpr std::uint32_t kSlotFileLimit = 65535;

// Raised when a format field would have to hold more than it can; the link fails with it.
inline constexpr std::uint32_t kFormatLimitLevel = 2;
inline constexpr std::uint32_t kFormatLimitCode = 0x3005;
inline constexpr std::string_view kFormatLimitText = "linked image exceeds a format limit";

struct SlotCounts {
  std::uint32_t files[4] = {kFixedSlotCount, 0, 0, 0};
  std::uint32_t file1Base = 0;
  bool limitExceeded = false;  // a slot beyond 65535 was asked for
};

// Raises file's count to at least end (the number of slots in use). File 0 is fixed: an end past its 16
// slots is refused. Files 1-3 refuse an end past 65535 and mark the counts. Returns false when refused.
inline bool raiseSlotCount(SlotCounts& counts, std::uint32_t file, std::uint64_t end) {
  if (file == 0) return end <= kFixedSlotCount;
  if (file > 3) return false;
  if (end > kSlotFileLimit) {
    counts.limitExceeded = true;
    return false;
  }
  if (end > counts.files[file]) counts.files[file] = static_cast<std::uint32_t>(end);
  return true;
}

}  // namespace talvex
