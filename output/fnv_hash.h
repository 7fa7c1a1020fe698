// Hashing of the library's own keys: FNV-1a 64 per field, fields combined into a running seed (from 0).
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvex {

inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

constexpr std::uint64_t fnv1a64(const std::uint8_t* bytes, std::size_t n) noexcept {
  std::uint64_t h = kFnvOffsetBasis;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ bytes[i]) * kFnvPrime;
  return h;
}

// FNV-1a over the `width` little-endian bytes of value.
constexpr std::uint64_t fnv1a64Field(std::uint64_t value, unsigned width) noexcept {
  std::uint64_t h = kFnvOffsetBasis;
  for (unsigned i = 0; i < width; ++i) h = (h ^ ((value >> (8 * i)) & 0xFF)) * kFnvPrime;
  return h;
}

constexpr std::uint64_t hashCombine(std::uint64_t seed, std::uint64_t h) noexcept {
  return seed ^ (h + 0x9e3779b9ull + (seed << 6) + (seed >> 2));
}

}  // namespace talvex
