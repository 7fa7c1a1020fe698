// Reader of untrusted bytes: a read with too few bytes left yields 0 and does not advance.
#pragma once

#include <cstdint>

namespace talvex {

struct BinaryCursor {
  const std::uint8_t* ptr = nullptr;
  std::uint64_t remaining = 0;
};

inline std::uint8_t readCursorU8(BinaryCursor& cursor) {
  if (cursor.remaining < 1) return 0;
  std::uint8_t v = cursor.ptr[0];
  cursor.ptr += 1;
  cursor.remaining -= 1;
  return v;
}

inline std::uint16_t readCursorU16(BinaryCursor& cursor) {
  if (cursor.remaining < 2) return 0;
  auto v = static_cast<std::uint16_t>(cursor.ptr[0] | (cursor.ptr[1] << 8));
  cursor.ptr += 2;
  cursor.remaining -= 2;
  return v;
}

inline std::uint32_t readCursorU32(BinaryCursor& cursor) {
  if (cursor.remaining < 4) return 0;
  std::uint32_t v = static_cast<std::uint32_t>(cursor.ptr[0]) | (static_cast<std::uint32_t>(cursor.ptr[1]) << 8) |
                    (static_cast<std::uint32_t>(cursor.ptr[2]) << 16) |
                    (static_cast<std::uint32_t>(cursor.ptr[3]) << 24);
  cursor.ptr += 4;
  cursor.remaining -= 4;
  return v;
}

// The u32 a read would give, without advancing.
inline std::uint32_t peekCursorU32(BinaryCursor cursor) { return readCursorU32(cursor); }

}  // namespace talvex
