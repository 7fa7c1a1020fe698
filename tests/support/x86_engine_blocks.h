// The blocks an engine hands a generated x86 function: the constant block (SIMD table rows from byte 32,
// random words from byte 960, each word four times in its 16-byte row), the argument block (constant
// buffer and slot data pointers, seed at 16, the pixel vector from 32), the constant buffer, the slot data
// (the texture descriptor pointer at byte 56) and texture descriptors with their texels.
#pragma once

#include <cstdint>
#include <vector>

#include "support/x86_memory.h"
#include "support/x86_runner.h"

namespace talvex::testing {

inline constexpr std::uint32_t kX86TableRows = 58;
inline constexpr std::uint32_t kX86RandomWords = 24;

struct X86EngineBlocks {
  X86TestMemory memory;
  std::uint32_t constants = 0, arguments = 0, constantBuffer = 0, slots = 0, descriptors = 0;
  std::vector<std::uint32_t> texels;  // one region per texture

  // Table rows default to the float r in every lane of row r; slot data holds slotWords words.
  X86EngineBlocks(X86RunMode mode, std::uint32_t slotWords = 128, std::uint32_t constantWords = 64,
                  std::uint32_t textureCount = 1, std::uint32_t texelBytes = 4096);

  void setTableRow(std::uint32_t row, const std::uint32_t lanes[4]);
  void setRandomWord(std::uint32_t k, std::uint32_t word);
  // Pixel vector word i (argument block byte 32 + 4 i).
  void setPixelWord(std::uint32_t i, std::uint32_t word) { memory.putU32(arguments, 32 + 4 * i, word); }
  std::uint32_t pixelWord(std::uint32_t i) const { return memory.u32(arguments, 32 + 4 * i); }
  float pixelFloat(std::uint32_t i) const { return memory.f32(arguments, 32 + 4 * i); }
  void setSlotWord(std::uint32_t w, std::uint32_t word) { memory.putU32(slots, 4 * w, word); }
  std::uint32_t slotWord(std::uint32_t w) const { return memory.u32(slots, 4 * w); }
  void setConstantWord(std::uint32_t w, std::uint32_t word) { memory.putU32(constantBuffer, 4 * w, word); }
  std::uint8_t* descriptor(std::uint32_t t) { return memory.host(descriptors) + 64 * t; }

  // Runs code with the two block pointers as arguments.
  X86RunResult run(X86Call call);
};

}  // namespace talvex::testing
