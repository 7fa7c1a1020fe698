// The twelve {multiplier, increment} pairs of the per-pixel random value (load kind 11 reads word k);
// pair p serves selector p.
#pragma once

#include <cstdint>

namespace talvex {

inline constexpr std::uint32_t kRandomConstantWords = 24;

inline constexpr std::uint32_t kRandomConstantTable[kRandomConstantWords] = {
    0x7ff8a3ed, 0x2aa01d31, 0x4937573b, 0xc7c1, 0x4937573b, 0xc7c1, 0x5ad7fcd1, 0xc72d,
    0x3e1bd4c1, 0xc613,     0x4458b04d, 0xc4eb, 0x4a34f3f5, 0xc3d3, 0x5fbcf1a6, 0xc5d7,
    0x19660d,   0x3c6ef35f, 0x5690fb9d, 0xc59f, 0x70dcb7dc, 0xc3bf, 0x73049d1b, 0xc39d,
};

}  // namespace talvex
