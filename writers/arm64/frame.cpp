/*
 * Builds the instruction words that open and close a generated function. layoutA64Frame turns the
 * register count into byte sizes, and the prologue, the epilogue and the SIMD transfer loop take
 * them from that one A64Frame, so stores and loads meet at the same offsets. The prologue must
 * load X10 before X11, because the sampler pointer is read through the slot data.
 */
#include "writers/arm64/frame.h"

#include <algorithm>

namespace talvex {
namespace {

constexpr std::uint32_t kLoadConstantBuffer = kA64LdrX | a64Fields(kA64ConstantBuffer, kA64Arguments, 0);
// The immediate counts 8-byte units: 1 here is byte 8, and the 7 below is byte 56.
constexpr std::uint32_t kLoadSlotData = kA64LdrX | 1u << 10 | a64Fields(kA64SlotData, kA64Arguments, 0);
constexpr std::uint32_t kLoadSamplers = kA64LdrX | 7u << 10 | a64Fields(kA64Sampler, kA64SlotData, 0);

}  // namespace

A64Frame layoutA64Frame(std::uint32_t registersUsed, std::uint32_t featureFlags) noexcept {
  A64Frame frame;
  frame.registersUsed = registersUsed;
  frame.featureFlags = featureFlags;
  frame.spillBytes = registersUsed > kA64RegisterCount ? 16ull * (registersUsed - kA64RegisterCount) : 0;
  frame.savedCount = registersUsed > kA64FirstSavedSimd
                         ? std::min(registersUsed, kA64SavedSimdEnd) - kA64FirstSavedSimd
                         : 0;
  // Rounded up to 16, the alignment AArch64 demands of SP: 35 registers need 48 + 64 = 112 bytes,
  // 11 registers need 24 and get 32.
  frame.frameBytes = (frame.spillBytes + 8ull * frame.savedCount + 15) & ~std::uint64_t{15};
  return frame;
}

void saveRestoreA64Simd(A64Code& code, const A64Frame& frame, A64SimdSave mode) noexcept {
  for (std::uint32_t i = 0; i < frame.savedCount; ++i) {
    encodeA64SimdTransfer(code, mode == A64SimdSave::Store, 8, kA64FirstSavedSimd + i, kA64Sp,
                          frame.spillBytes + 8ull * i);
  }
}

void writeA64Prologue(A64Code& code, const A64Frame& frame) noexcept {
  if (frame.frameBytes != 0) {
    encodeA64SubImm(code, kA64Sp, frame.frameBytes);
    saveRestoreA64Simd(code, frame, A64SimdSave::Store);
  }
  if (frame.featureFlags & kA64FeatureConstantBuffer) putA64Word(code, kLoadConstantBuffer);
  if (usesA64SlotData(frame.featureFlags)) putA64Word(code, kLoadSlotData);
  reloadA64SamplerPointer(code, frame);
}

void writeA64Epilogue(A64Code& code, const A64Frame& frame) noexcept {
  if (frame.frameBytes != 0) {
    // The loads address the saves from the lowered SP, so they must come before the ADD.
    saveRestoreA64Simd(code, frame, A64SimdSave::Load);
    encodeA64AddImm(code, kA64Sp, frame.frameBytes);
  }
  putA64Word(code, kA64Ret);
}

bool reloadA64SamplerPointer(A64Code& code, const A64Frame& frame) noexcept {
  if ((frame.featureFlags & kA64FeatureSamplers) == 0) return false;
  putA64Word(code, kLoadSamplers);
  return true;
}

}  // namespace talvex
