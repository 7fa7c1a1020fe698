/*
 * Checks the DXBC container checksum against fixed digests and a second implementation. The
 * checksum shares its transform and update with MD5 but finishes a message differently, so lengths
 * around the one-block limit test the finish, while md5Init and md5Update are driven separately
 * with ordinary MD5 padding. The last test compares both implementations on growing prefixes of
 * one pseudo-random buffer.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/dxbc_reference_checksum.h"
#include "writers/dxbc/checksum.h"

namespace talvex {
namespace {

template <class Bytes>
std::string hex(const Bytes& bytes) {
  std::string s;
  // Two hex digits and the terminator that snprintf writes.
  char b[3];
  for (std::uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%02x", v);
    s += b;
  }
  return s;
}

std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i);
  return v;
}

TEST(DxbcChecksum, KnownAnswers) {
  struct Case {
    std::size_t length;
    // Number of 64-byte blocks transformed. A final block needs a leading word, the remaining
    // data, 0x80 and a last word: 4 + 52 + 1 + 4 = 61 fits, 4 + 56 + 1 + 4 = 65 does not.
    std::size_t transforms;
    const char* result;
  };
  // Hashed bytes i mod 256; each final block worked out from the finish rule (r = 52 still fits one
  // block, r = 56 needs two).
  const Case cases[] = {
      {0, 1, "140d60f6b775e2ba4e4abed401b2e9a1"},  {52, 1, "b428fa059ee0172d5ba401322e5b07b5"},
      {56, 2, "00f9cc964ff2ec81959d4a3f092ce63f"}, {60, 2, "d98a05681c6f0439ba5a8dab5efe1853"},
      {64, 2, "f42eb06ca921c878e435e3b8d4f92b13"}, {116, 2, "4d90f78e92e5ff5667e80480f714c2a8"},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> bytes = counting(c.length);
    EXPECT_EQ(hex(computeDxbcChecksum(bytes.data(), bytes.size())), c.result) << "L = " << c.length;
    EXPECT_EQ(hex(testing::referenceDxbcChecksum(bytes.data(), bytes.size())), c.result) << "L = " << c.length;
    EXPECT_EQ(testing::referenceDxbcChecksumBlocks(c.length), c.transforms) << "L = " << c.length;
  }
  // One block: 18 00 00 00, "abc", 0x80, zeros, and the word 7 last. Plain MD5 of "abc" differs.
  const auto* abc = reinterpret_cast<const std::uint8_t*>("abc");
  // The leading 0x18 is 24, the length of three bytes in bits.
  EXPECT_EQ(hex(computeDxbcChecksum(abc, 3)), "fbf0ffb01d1f9d12864dff8830d1b4a3");
  EXPECT_EQ(hex(testing::referenceDxbcChecksum(abc, 3)), "fbf0ffb01d1f9d12864dff8830d1b4a3");
}

// The transform and the update are the RFC's: finished the RFC's way they give its test-suite digests.
TEST(DxbcChecksum, TransformAndUpdateAreThoseOfPlainMd5) {
  struct Case {
    const char* message;
    const char* digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    const std::string m = c.message;
    Md5State state;
    md5Init(state);
    // Fed in two pieces, so that a block fills across calls.
    const std::size_t half = m.size() / 2;
    md5Update(state, reinterpret_cast<const std::uint8_t*>(m.data()), half);
    // For the 80-byte message the first call leaves 40 bytes waiting; this one completes the block
    // with 24 and leaves 16.
    md5Update(state, reinterpret_cast<const std::uint8_t*>(m.data()) + half, m.size() - half);
    // Saved before padding, because md5Update counts the padding bytes too.
    const std::uint32_t low = state.bitCountLow, high = state.bitCountHigh;
    EXPECT_EQ(low, 8 * m.size());
    EXPECT_EQ(high, 0u);
    const std::uint8_t pad[64] = {0x80};
    const std::size_t used = m.size() % 64;
    // Pads to 8 bytes short of a block: 3 used bytes take 53 more. From 56 on the padding runs
    // into another block, at most 64 bytes, which is all that pad holds.
    md5Update(state, pad, used < 56 ? 56 - used : 120 - used);
    std::uint8_t length[8];
    for (int i = 0; i < 4; ++i) {
      length[i] = static_cast<std::uint8_t>(low >> (8 * i));
      length[4 + i] = static_cast<std::uint8_t>(high >> (8 * i));
    }
    // These eight bytes complete the last block, so its transform runs and the state words become
    // the digest, read low byte first.
    md5Update(state, length, 8);
    std::uint8_t digest[16];
    for (int i = 0; i < 16; ++i) digest[i] = static_cast<std::uint8_t>(state.words[i / 4] >> (8 * (i % 4)));
    EXPECT_EQ(hex(digest), c.digest) << '"' << m << '"';
  }
}

TEST(DxbcChecksum, AgreesWithTheSecondImplementationOnEveryRemainder) {
  std::vector<std::uint8_t> bytes(400);
  // A fixed start gives the same bytes on each run.
  std::uint32_t x = 12345;
  for (std::uint8_t& b : bytes) {
    x = x * 1103515245 + 12345;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  // Lengths 0 to 400 meet each remainder modulo 64 at least six times, with different numbers of
  // full blocks before it.
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    ASSERT_EQ(hex(computeDxbcChecksum(bytes.data(), n)), hex(testing::referenceDxbcChecksum(bytes.data(), n)))
        << "L = " << n;
  }
}

}  // namespace
}  // namespace talvex
