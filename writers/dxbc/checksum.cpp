/*
 * Hashes a byte range with MD5 rounds but closes it differently from MD5. computeDxbcChecksum
 * sends the whole 64-byte blocks through md5Update, then builds the last one or two blocks itself
 * and hands them straight to md5Transform. md5Update keeps a partial block in the state's buffer
 * between calls; the finish relies on that buffer being empty, since it does not look at it.
 */
#include "writers/dxbc/checksum.h"

#include <bit>
#include <cstring>

namespace talvex {
namespace {

constexpr std::uint32_t kSineTable[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Rotation of each step: four per round, repeated.
constexpr unsigned kRotations[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// One 0x80 byte and then zeros. The finish copies from the front as many bytes as it needs, which
// is at least one.
constexpr std::uint8_t kPadding[64] = {0x80};

std::uint32_t readLittleEndian(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

void writeLittleEndian(std::uint8_t* p, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

void md5Init(Md5State& state) noexcept {
  state.bitCountLow = 0;
  state.bitCountHigh = 0;
  state.words[0] = 0x67452301;
  state.words[1] = 0xefcdab89;
  state.words[2] = 0x98badcfe;
  state.words[3] = 0x10325476;
}

// Works on copies and adds them to the incoming words at the end, so words is both input and
// output and the blocks must come in order.
void md5Transform(std::uint32_t words[4], const std::uint8_t block[64]) noexcept {
  std::uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = readLittleEndian(block + 4 * i);
  std::uint32_t a = words[0], b = words[1], c = words[2], d = words[3];
  for (unsigned step = 0; step < 64; ++step) {
    const unsigned round = step / 16;
    std::uint32_t f;
    unsigned g;
    switch (round) {
      case 0:
        f = (b & c) | (~b & d);
        g = step;
        break;
      case 1:
        f = (b & d) | (c & ~d);
        // Each round visits all sixteen words in an order of its own: steps 16, 17 and 18 read
        // words 1, 6 and 11.
        g = (5 * step + 1) & 15;
        break;
      case 2:
        f = b ^ c ^ d;
        g = (3 * step + 5) & 15;
        break;
      default:
        f = c ^ (b | ~d);
        g = (7 * step) & 15;
        break;
    }
    // Taken before the shift below overwrites a; the additions wrap modulo 2^32, as MD5 requires.
    const std::uint32_t sum = a + f + kSineTable[step] + x[g];
    a = d;
    d = c;
    c = b;
    b = b + std::rotl(sum, static_cast<int>(kRotations[round][step & 3]));
  }
  words[0] += a;
  words[1] += b;
  words[2] += c;
  words[3] += d;
}

void md5Update(Md5State& state, const std::uint8_t* bytes, std::size_t length) noexcept {
  // Bytes already waiting in the buffer, read from the count before this call's length is added.
  std::size_t fill = (state.bitCountLow >> 3) & 63;
  const std::uint64_t bits = (std::uint64_t{state.bitCountHigh} << 32 | state.bitCountLow) + 8ull * length;
  state.bitCountLow = static_cast<std::uint32_t>(bits);
  state.bitCountHigh = static_cast<std::uint32_t>(bits >> 32);
  while (length > 0) {
    const std::size_t take = length < 64 - fill ? length : 64 - fill;
    std::memcpy(state.block + fill, bytes, take);
    fill += take;
    bytes += take;
    length -= take;
    if (fill == 64) {
      md5Transform(state.words, state.block);
      fill = 0;
    }
  }
}

DxbcChecksum computeDxbcChecksum(const std::uint8_t* data, std::size_t length) noexcept {
  Md5State state;
  md5Init(state);
  const std::size_t r = length & 63;
  md5Update(state, data, length - r);
  const std::uint32_t bitLength = static_cast<std::uint32_t>(length * 8);
  // Equals 2 * length + 1 while the bit length fits 32 bits: 10 bytes give 80, and 84 >> 2 is 21.
  const std::uint32_t lastWord = (bitLength | 4) >> 2;
  const std::uint8_t* rest = data + (length - r);
  std::uint8_t block[64];
  // The length word, the rest, one padding byte or more and the last word must share 64 bytes.
  // With r = 55 exactly one padding byte fits, with r = 56 none, so from there on two blocks are
  // needed.
  if (r < 56) {
    writeLittleEndian(block, bitLength);
    if (r) std::memcpy(block + 4, rest, r);
    std::memcpy(block + 4 + r, kPadding, 60 - 4 - r);
    writeLittleEndian(block + 60, lastWord);
    md5Transform(state.words, block);
  } else {
    std::memcpy(block, rest, r);
    // Fills the block with 1 to 8 padding bytes; the length then opens a second block that is zero
    // up to its last word.
    std::memcpy(block + r, kPadding, 64 - r);
    md5Transform(state.words, block);
    std::memset(block, 0, sizeof block);
    writeLittleEndian(block, bitLength);
    writeLittleEndian(block + 60, lastWord);
    md5Transform(state.words, block);
  }
  DxbcChecksum out;
  for (int i = 0; i < 4; ++i) writeLittleEndian(out.data() + 4 * i, state.words[i]);
  return out;
}

}  // namespace talvex
