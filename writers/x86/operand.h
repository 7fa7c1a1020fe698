// Memory operands of the x86 writer: where each load and store kind lives, from the convention row.
#pragma once

#include <array>
#include <cstdint>

#include "writers/x86/encoder.h"
#include "writers/x86/registers.h"

namespace talvex {

// How a kind's element number becomes the displacement.
enum class X64IndexForm : std::uint8_t {
  None,          // fixed displacement
  Scaled,        // offset + scale x index
  ValueBytes,    // offset + value bytes x index
  SlotWords,     // scale x ((index >> 2) + (index & 3)): slot s lane j
  Placeholder,   // the relocated disp32, the fixup value = index
  SlotPlaceholder,   // the relocated disp32, the fixup value = slot + lane
  KeyedPlaceholder,  // the relocated disp32 plus the keyed lane, the fixup value = index
};

inline constexpr std::uint8_t kX64BaseStack = 0xFF;  // RSP/ESP instead of a column

struct X64MemKindInfo {
  std::uint8_t base = kX64BaseStack;  // a column of the convention row, or the stack
  X64IndexForm form = X64IndexForm::None;
  std::int32_t offset = 0;
  std::int32_t scale = 0;
  std::uint8_t fixupKind = 0;
  bool oneLaneWhenSingle = false;  // a one-lane access gets kX64OneLane
  bool occurs = false;
};

// Load and store kinds 0 to 15; kinds 0, 13, 14 and 15 never reach the writer.
inline constexpr std::array<X64MemKindInfo, 16> kX64MemKinds = {{
    {},
    {kX64ColArguments, X64IndexForm::ValueBytes, 32, 0, 0, false, true},            // 1 pixel vector
    {kX64BaseStack, X64IndexForm::Scaled, 0, 16, 0, false, true},                   // 2 spill slot
    {kX64ColConstantBlock, X64IndexForm::Scaled, 32, 16, 0, false, true},           // 3 SIMD table row
    {kX64ColConstantBuffer, X64IndexForm::Placeholder, 0, 0, 11, true, true},        // 4 pool constant
    {kX64ColSlotData, X64IndexForm::SlotWords, 0, 4, 0, true, true},                 // 5 slot file 0
    {kX64ColSlotData, X64IndexForm::KeyedPlaceholder, 0, 0, 7, true, true},          // 6 keyed slot
    {kX64ColSlotData, X64IndexForm::SlotPlaceholder, 0, 0, 8, true, true},           // 7 slot file 1
    {kX64ColSlotData, X64IndexForm::SlotPlaceholder, 0, 0, 9, true, true},           // 8 slot file 2
    {kX64ColSlotData, X64IndexForm::SlotPlaceholder, 0, 0, 10, true, true},          // 9 slot file 3
    {kX64ColArguments, X64IndexForm::None, 16, 0, 0, false, true},                   // 10 seed
    {kX64ColConstantBlock, X64IndexForm::Scaled, 960, 16, 0, false, true},          // 11 random word
    {kX64ColTexture, X64IndexForm::Scaled, 0, 1, 0, false, true},                    // 12 descriptor byte
    {},
    {},
    {},
}};

// What a memory operand needs beyond its kind: the element, the lanes read, the keyed slot's first lane
// (flags bits 8 and 9 of the record) and the bytes per pixel-vector element.
struct X64MemAccess {
  std::uint32_t kind = 0;
  std::uint32_t index = 0;
  std::uint32_t lanes = 4;
  std::uint32_t keyedLane = 0;
  std::uint32_t valueBytes = 4;
};

// The operand [base + displacement] of the access with the reg field = destination. Kinds with a fixup
// write the placeholder disp32 and carry {kind, value}.
X64Operand makeX64MemOperand(std::uint32_t row, std::uint32_t destination, const X64MemAccess& access) noexcept;

// The aligned 16-byte forms need a displacement that is a multiple of 16; a relocated displacement counts as
// its placeholder only where the relocation keeps that alignment (pool constants, laid out in 16-byte rows).
// Slot words are placed word by word, so relocated slot accesses never count as aligned.
bool isX64Aligned16(const X64Operand& operand) noexcept;
// The 8-byte MOVQ forms need a multiple of 8 (same rule).
bool isX64Aligned8(const X64Operand& operand) noexcept;

}  // namespace talvex
