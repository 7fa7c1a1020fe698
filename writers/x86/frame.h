// Stack frame of a generated x86 function: spill slots, the Windows x64 XMM saves, the saved general
// registers, and the prologue and epilogue that build and drop it.
#pragma once

#include <cstdint>

#include "writers/x86/encoder.h"

namespace talvex {

// Summary feature bits the frame depends on.
inline constexpr std::uint32_t kX64FeatureConstantBuffer = 0x1;
inline constexpr std::uint32_t kX64FeatureSlots = 0x80;
inline constexpr std::uint32_t kX64FeatureLoop = 0x100;
inline constexpr std::uint32_t kX64FeatureSamplers = 0xF000;

struct X64Frame {
  std::uint32_t row = 1;
  std::uint32_t registersUsed = 0;  // registers plus spill slots
  std::uint32_t featureFlags = 0;
  std::uint32_t spillBytes = 0;     // slot s at [RSP + 16 s]
  std::uint32_t xmmSaveBytes = 0;   // Windows x64: XMM6 and up, above the spill slots
  std::uint32_t frameBytes = 0;     // what the prologue takes off the stack pointer; 0 on 64-bit rows: nothing
};

X64Frame layoutX64Frame(std::uint32_t row, std::uint32_t registersUsed, std::uint32_t featureFlags) noexcept;

// The slot data is needed for slot reads and for the texture descriptors behind it.
constexpr bool usesX64SlotData(std::uint32_t featureFlags) {
  return (featureFlags & (kX64FeatureSlots | kX64FeatureSamplers)) != 0;
}
// The scratch register (RBP/EBP) and, in 32-bit code, ESI and EDI are taken by loops and samplers.
constexpr bool usesX64Scratch(std::uint32_t featureFlags) {
  return (featureFlags & (kX64FeatureLoop | kX64FeatureSamplers)) != 0;
}

enum class X64XmmSave : std::uint8_t { Store, Reload };
// Windows x64 with at least 7 registers: XMM6 to XMMn-1 at [RSP + spill bytes + 16 (k - 6)]. Returns the
// bytes of the save area (0 on the other rows).
std::uint32_t saveRestoreX64Xmm(X64Code& code, const X64Frame& frame, X64XmmSave mode) noexcept;

// The prologue ends with the pointer loads of the used columns; the epilogue ends with RET.
void writeX64Prologue(X64Code& code, const X64Frame& frame) noexcept;
void writeX64Epilogue(X64Code& code, const X64Frame& frame) noexcept;

// With any sampler mode in use: MOV col 4, [col 3 + 56], the descriptor array's base. Returns whether it
// wrote it (the current texture is then unknown).
bool reloadX64SamplerPointer(X64Code& code, const X64Frame& frame) noexcept;

}  // namespace talvex
