/*
 * Computes the container checksum as MD5 with a different ending. Whole 64-byte blocks go through
 * the transform first, then tail builds the closing one or two blocks from the remainder and the
 * bit count, and these go through the same transform. The running state is a single Md5Words that
 * the blocks update in message order, so they cannot be reordered.
 */
#include "support/dxbc_reference_checksum.h"

#include <cmath>
#include <vector>

namespace talvex::testing {
namespace {

struct Md5Words {
  std::uint32_t a = 0x67452301, b = 0xefcdab89, c = 0x98badcfe, d = 0x10325476;
};

// s must be 1 to 31, since a shift by 32 is undefined; the rounds below use 4 to 23.
std::uint32_t rotate(std::uint32_t x, unsigned s) { return (x << s) | (x >> (32 - s)); }

// T[i] = floor(2^32 |sin(i)|), i = 1..64.
const std::array<std::uint32_t, 64>& sineTable() {
  // Computed on the first call and kept. Entry 0 holds T[1], floor(2^32 * sin(1)) = 0xD76AA478
  // with the angle in radians, which is why the rounds read t[i - 1].
  static const std::array<std::uint32_t, 64> t = [] {
    std::array<std::uint32_t, 64> out{};
    for (int i = 0; i < 64; ++i) out[i] = static_cast<std::uint32_t>(std::floor(std::fabs(std::sin(i + 1.0)) * 4294967296.0));
    return out;
  }();
  return t;
}

// Reads exactly 64 bytes at p and mixes them into w. Words are assembled low byte first whatever
// the host's byte order: 01 02 03 04 becomes 0x04030201.
void block(Md5Words& w, const std::uint8_t* p) {
  std::uint32_t x[16];
  for (int i = 0; i < 16; ++i) {
    x[i] = static_cast<std::uint32_t>(p[4 * i]) | static_cast<std::uint32_t>(p[4 * i + 1]) << 8 |
           static_cast<std::uint32_t>(p[4 * i + 2]) << 16 | static_cast<std::uint32_t>(p[4 * i + 3]) << 24;
  }
  const auto& t = sineTable();
  std::uint32_t a = w.a, b = w.b, c = w.c, d = w.d;
  // The four rounds as RFC 1321 writes them: [abcd k s i] means a = b + ((a + F(b,c,d) + X[k] + T[i]) <<< s).
  auto ff = [&](std::uint32_t& p1, std::uint32_t q, std::uint32_t r, std::uint32_t s1, int k, unsigned s, int i) {
    p1 = q + rotate(p1 + ((q & r) | (~q & s1)) + x[k] + t[i - 1], s);
  };
  auto gg = [&](std::uint32_t& p1, std::uint32_t q, std::uint32_t r, std::uint32_t s1, int k, unsigned s, int i) {
    p1 = q + rotate(p1 + ((q & s1) | (r & ~s1)) + x[k] + t[i - 1], s);
  };
  auto hh = [&](std::uint32_t& p1, std::uint32_t q, std::uint32_t r, std::uint32_t s1, int k, unsigned s, int i) {
    p1 = q + rotate(p1 + (q ^ r ^ s1) + x[k] + t[i - 1], s);
  };
  auto ii = [&](std::uint32_t& p1, std::uint32_t q, std::uint32_t r, std::uint32_t s1, int k, unsigned s, int i) {
    p1 = q + rotate(p1 + (r ^ (q | ~s1)) + x[k] + t[i - 1], s);
  };
  // Each step reads the register the previous one wrote, so the order is fixed. The message words
  // are taken in sequence in this round, then from 1 in steps of 5, from 5 in steps of 3 and from
  // 0 in steps of 7, modulo 16.
  ff(a, b, c, d, 0, 7, 1);   ff(d, a, b, c, 1, 12, 2);  ff(c, d, a, b, 2, 17, 3);  ff(b, c, d, a, 3, 22, 4);
  ff(a, b, c, d, 4, 7, 5);   ff(d, a, b, c, 5, 12, 6);  ff(c, d, a, b, 6, 17, 7);  ff(b, c, d, a, 7, 22, 8);
  ff(a, b, c, d, 8, 7, 9);   ff(d, a, b, c, 9, 12, 10); ff(c, d, a, b, 10, 17, 11); ff(b, c, d, a, 11, 22, 12);
  ff(a, b, c, d, 12, 7, 13); ff(d, a, b, c, 13, 12, 14); ff(c, d, a, b, 14, 17, 15); ff(b, c, d, a, 15, 22, 16);
  gg(a, b, c, d, 1, 5, 17);  gg(d, a, b, c, 6, 9, 18);  gg(c, d, a, b, 11, 14, 19); gg(b, c, d, a, 0, 20, 20);
  gg(a, b, c, d, 5, 5, 21);  gg(d, a, b, c, 10, 9, 22); gg(c, d, a, b, 15, 14, 23); gg(b, c, d, a, 4, 20, 24);
  gg(a, b, c, d, 9, 5, 25);  gg(d, a, b, c, 14, 9, 26); gg(c, d, a, b, 3, 14, 27);  gg(b, c, d, a, 8, 20, 28);
  gg(a, b, c, d, 13, 5, 29); gg(d, a, b, c, 2, 9, 30);  gg(c, d, a, b, 7, 14, 31);  gg(b, c, d, a, 12, 20, 32);
  hh(a, b, c, d, 5, 4, 33);  hh(d, a, b, c, 8, 11, 34); hh(c, d, a, b, 11, 16, 35); hh(b, c, d, a, 14, 23, 36);
  hh(a, b, c, d, 1, 4, 37);  hh(d, a, b, c, 4, 11, 38); hh(c, d, a, b, 7, 16, 39);  hh(b, c, d, a, 10, 23, 40);
  hh(a, b, c, d, 13, 4, 41); hh(d, a, b, c, 0, 11, 42); hh(c, d, a, b, 3, 16, 43);  hh(b, c, d, a, 6, 23, 44);
  hh(a, b, c, d, 9, 4, 45);  hh(d, a, b, c, 12, 11, 46); hh(c, d, a, b, 15, 16, 47); hh(b, c, d, a, 2, 23, 48);
  ii(a, b, c, d, 0, 6, 49);  ii(d, a, b, c, 7, 10, 50); ii(c, d, a, b, 14, 15, 51); ii(b, c, d, a, 5, 21, 52);
  ii(a, b, c, d, 12, 6, 53); ii(d, a, b, c, 3, 10, 54); ii(c, d, a, b, 10, 15, 55); ii(b, c, d, a, 1, 21, 56);
  ii(a, b, c, d, 8, 6, 57);  ii(d, a, b, c, 15, 10, 58); ii(c, d, a, b, 6, 15, 59); ii(b, c, d, a, 13, 21, 60);
  ii(a, b, c, d, 4, 6, 61);  ii(d, a, b, c, 11, 10, 62); ii(c, d, a, b, 2, 15, 63); ii(b, c, d, a, 9, 21, 64);
  // The block's result is added to the state it started from, modulo 2^32, not stored over it.
  w.a += a;
  w.b += b;
  w.c += c;
  w.d += d;
}

void putWord(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The bytes after the last whole block of the message: the bit count in front of the remainder when both
// fit one block with the 0x80 byte and the last word, otherwise the remainder padded and a block of its own.
std::vector<std::uint8_t> tail(const std::uint8_t* rest, std::size_t r, std::uint32_t bits) {
  // For a message of 100 bytes bits is 800 and the last word 200 | 1 = 201.
  const std::uint32_t last = (bits >> 2) | 1;
  std::vector<std::uint8_t> out;
  // The limit is a remainder of 55: bit count in bytes 0 to 3, data in 4 to 58, 0x80 at 59 and the
  // last word at 60. With 56 the data fills bytes 0 to 55 of a first block, and the bit count
  // opens a second.
  if (r + 4 < 60) {
    out.assign(64, 0);
    putWord(out, 0, bits);
    for (std::size_t i = 0; i < r; ++i) out[4 + i] = rest[i];
    out[4 + r] = 0x80;
    putWord(out, 60, last);
  } else {
    out.assign(128, 0);
    for (std::size_t i = 0; i < r; ++i) out[i] = rest[i];
    out[r] = 0x80;
    putWord(out, 64, bits);
    putWord(out, 124, last);
  }
  return out;
}

}  // namespace

std::array<std::uint8_t, 16> referenceDxbcChecksum(const std::uint8_t* data, std::size_t length) {
  Md5Words w;
  const std::size_t whole = length / 64;
  for (std::size_t i = 0; i < whole; ++i) block(w, data + 64 * i);
  // Runs even when length is a multiple of 64: the remainder is then empty and the closing block
  // holds just the bit count, 0x80 and the last word. The bit count keeps its low 32 bits.
  const std::vector<std::uint8_t> end = tail(data + 64 * whole, length % 64, static_cast<std::uint32_t>(length * 8));
  for (std::size_t i = 0; i < end.size(); i += 64) block(w, end.data() + i);
  std::array<std::uint8_t, 16> out{};
  const std::uint32_t words[4] = {w.a, w.b, w.c, w.d};
  for (int i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>(words[i / 4] >> (8 * (i % 4)));
  return out;
}

// The 56 restates the choice made in tail and must change with it: 55 bytes take 1 block, 56 take
// 2, and 64 take 2, one whole and one closing.
std::size_t referenceDxbcChecksumBlocks(std::size_t length) { return length / 64 + (length % 64 < 56 ? 1 : 2); }

}  // namespace talvex::testing
