// The container checksum: the MD5 block transform and initial state, with a finish of its own (the bit
// length goes in front of the last bytes, and the last word of the final block derives from it too).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace talvex {

struct Md5State {
  std::uint32_t bitCountLow = 0;
  std::uint32_t bitCountHigh = 0;
  std::uint32_t words[4] = {0, 0, 0, 0};  // A, B, C, D
  std::uint8_t block[64] = {};
};

void md5Init(Md5State& state) noexcept;
// The compression function: 64 steps in four rounds over the block read as sixteen little-endian words.
void md5Transform(std::uint32_t words[4], const std::uint8_t block[64]) noexcept;
// Counts the bits and transforms the block buffer each time it fills.
void md5Update(Md5State& state, const std::uint8_t* bytes, std::size_t length) noexcept;

using DxbcChecksum = std::array<std::uint8_t, 16>;

// A, B, C, D after the last transform, each little-endian.
DxbcChecksum computeDxbcChecksum(const std::uint8_t* data, std::size_t length) noexcept;

}  // namespace talvex
