#include <gtest/gtest.h>

#include <cstdint>

#include "intake/binary_cursor.h"

namespace talvex {
namespace {

TEST(BinaryCursor, ReadsLittleEndianAndAdvances) {
  const std::uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  BinaryCursor cursor{bytes, sizeof bytes};
  EXPECT_EQ(readCursorU32(cursor), 0x04030201u);
  EXPECT_EQ(readCursorU16(cursor), 0x0605u);
  EXPECT_EQ(readCursorU8(cursor), 0x07u);
  EXPECT_EQ(cursor.remaining, 0u);
  EXPECT_EQ(cursor.ptr, bytes + 7);
}

TEST(BinaryCursor, ShortReadsYieldZeroWithoutAdvancing) {
  // More bytes behind the cursor than it may read: a read must stop at remaining, not at the array.
  const std::uint8_t bytes[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  struct Case {
    std::uint64_t left;
    bool u8;
    bool u16;
    bool u32;  // whether a read of that width succeeds
  };
  for (Case c : {Case{0, false, false, false}, Case{1, true, false, false}, Case{2, true, true, false},
                 Case{3, true, true, false}}) {
    SCOPED_TRACE(c.left);
    BinaryCursor cursor{bytes, c.left};
    EXPECT_EQ(readCursorU32(cursor), 0u);
    EXPECT_EQ(cursor.remaining, c.left);
    EXPECT_EQ(cursor.ptr, bytes);
    std::uint16_t v16 = readCursorU16(cursor);
    EXPECT_EQ(v16, c.u16 ? 0xFFFFu : 0u);
    EXPECT_EQ(cursor.remaining, c.u16 ? c.left - 2 : c.left);
    BinaryCursor bytesOnly{bytes, c.left};
    EXPECT_EQ(readCursorU8(bytesOnly), c.u8 ? 0xFFu : 0u);
    EXPECT_EQ(bytesOnly.remaining, c.u8 ? c.left - 1 : 0u);
  }
}

TEST(BinaryCursor, ReadsPastTheEndKeepYieldingZero) {
  const std::uint8_t bytes[] = {0xAA, 0xBB};
  BinaryCursor cursor{bytes, sizeof bytes};
  EXPECT_EQ(readCursorU32(cursor), 0u);
  EXPECT_EQ(readCursorU16(cursor), 0xBBAAu);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(readCursorU8(cursor), 0u);
    EXPECT_EQ(readCursorU16(cursor), 0u);
    EXPECT_EQ(readCursorU32(cursor), 0u);
  }
  EXPECT_EQ(cursor.remaining, 0u);
  EXPECT_EQ(cursor.ptr, bytes + 2);
}

}  // namespace
}  // namespace talvex
