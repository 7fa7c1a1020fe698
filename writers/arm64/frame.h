// Stack frame of a generated AArch64 function: spill slots from SP up, then the saved D8 onwards, and the
// prologue and epilogue that build and drop it.
#pragma once

#include <cstdint>

#include "writers/arm64/encoder.h"

namespace talvex {

struct A64Frame {
  std::uint32_t registersUsed = 0;  // registers plus spill slots
  std::uint32_t featureFlags = 0;
  std::uint64_t spillBytes = 0;     // slot s at [SP + 16 s]
  std::uint32_t savedCount = 0;     // D8 to D8 + savedCount - 1 at [SP + spill bytes + 8 i]
  std::uint64_t frameBytes = 0;     // 0: no frame at all
};

A64Frame layoutA64Frame(std::uint32_t registersUsed, std::uint32_t featureFlags) noexcept;

// No SUB reaches a frame of 2^24 bytes or more.
constexpr bool a64FrameFits(const A64Frame& frame) { return frame.frameBytes < kA64ImmediateLimit; }

// The slot data is needed for slot accesses and for the sampler descriptors behind it.
constexpr bool usesA64SlotData(std::uint32_t featureFlags) {
  return (featureFlags & (kA64FeatureSlots | kA64FeatureSamplers)) != 0;
}

enum class A64SimdSave : std::uint8_t { Load = 2, Store = 3 };
// STR or LDR of D8 onwards at [SP + spill bytes + 8 i], through X2 where the scaled field cannot reach.
void saveRestoreA64Simd(A64Code& code, const A64Frame& frame, A64SimdSave mode) noexcept;

// SUB SP and the saves, then the pointer loads of the features in use. The frame must fit.
void writeA64Prologue(A64Code& code, const A64Frame& frame) noexcept;
// The reloads and ADD SP when there is a frame, then RET.
void writeA64Epilogue(A64Code& code, const A64Frame& frame) noexcept;

// With any sampler mode in use: LDR X11, [X10, #56], the descriptor array's base. Returns whether it
// wrote it (the current sampler is then unknown).
bool reloadA64SamplerPointer(A64Code& code, const A64Frame& frame) noexcept;

}  // namespace talvex
