// Register roles of the AArch64 writer: the general registers the generated code uses and the SIMD
// registers that hold IR values.
#pragma once

#include <cstdint>

namespace talvex {

enum A64Register : std::uint32_t {
  kA64ConstantBlock = 0,  // argument 1: SIMD table rows from byte 32, random words from byte 960
  kA64Arguments = 1,      // argument 2: constant buffer, slot data, seed at 16, pixel vector from 32
  kA64Offset = 2,         // scratch: byte offsets the scaled field cannot hold, and patched ones
  kA64ConstantBuffer = 9,
  kA64SlotData = 10,      // u64 at +56: the sampler descriptors
  kA64Sampler = 11,       // the current 64-byte sampler descriptor
  kA64Texels = 12,        // texel data of the current sampler
  kA64Scratch = 13,       // extracted lanes: texel indices and break conditions
  kA64Sp = 31,            // as a base register and in ADD/SUB immediate forms
};

// IR registers 0 to 31 are V0 to V31; locations from 32 up are spill slots.
inline constexpr std::uint32_t kA64RegisterCount = 32;
// D8 to D15 (the low halves of V8 to V15) belong to the caller.
inline constexpr std::uint32_t kA64FirstSavedSimd = 8;
inline constexpr std::uint32_t kA64SavedSimdEnd = 16;

// Summary feature bits the writer reads.
inline constexpr std::uint32_t kA64FeatureConstantBuffer = 0x1;
inline constexpr std::uint32_t kA64FeatureSlots = 0x80;
inline constexpr std::uint32_t kA64FeatureLoop = 0x100;
inline constexpr std::uint32_t kA64FeatureSamplers = 0xF000;

}  // namespace talvex
