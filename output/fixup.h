// Places in a block patched once the final layout is known, and the patch arithmetic of each kind.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bump_arena.h"

namespace talvex {

// Sixteen bytes: offsets below 2^40 and kinds below 2^24 cover every block and kind a link makes, and most
// nodes carry one or two.
struct Fixup {
  std::uint64_t offset : 40 = 0;  // of the patched field, relative to the block holding the list
  std::uint64_t kind : 24 = 0;
  std::uint64_t value = 0;        // kind-dependent: block pointer, node index, input uid, region index, constant
};
static_assert(sizeof(Fixup) == 16);

// A fixup made in two whole words: built field by field, the bit-fields are stored in parts, and a list
// reading the fixup back at once waits for them.
struct FixupWords {
  std::uint64_t head;  // offset | kind << 40
  std::uint64_t value;
};
inline Fixup packFixup(std::uint64_t offset, std::uint32_t kind, std::uint64_t value) noexcept {
  return std::bit_cast<Fixup>(
      FixupWords{(offset & ((std::uint64_t{1} << 40) - 1)) | std::uint64_t{kind} << 40, value});
}
// The same two words back, for a scan that tests several fields at once.
inline FixupWords fixupWords(const Fixup& fixup) noexcept { return std::bit_cast<FixupWords>(fixup); }
inline constexpr std::uint64_t kFixupOffsetLimit = std::uint64_t{1} << 40;

// The lists of a link's blocks live in its pool's arena; a list on its own uses the heap.
using FixupList = std::vector<Fixup, ArenaAllocator<Fixup>>;

namespace fixupkind {
inline constexpr std::uint32_t kBlockOffset = 1;    // u32 byte offset of another block (layout)
inline constexpr std::uint32_t kNodeIndex = 2;      // u32 node index (de-duplication, pruning)
inline constexpr std::uint32_t kKeyedSlot16 = 3;    // u16 += keyed slot of an input uid
inline constexpr std::uint32_t kSlotFile1_16 = 4;   // u16 = value + F1
inline constexpr std::uint32_t kSlotFile2_16 = 5;   // u16 = value + F2
inline constexpr std::uint32_t kSlotFile3_16 = 6;   // u16 = value + F3
inline constexpr std::uint32_t kKeyedSlotX86 = 7;   // u32 = (slot(uid) + (u32 & 3)) * 4
inline constexpr std::uint32_t kSlotFile1X86 = 8;   // u32 = (value + F1) * 4
inline constexpr std::uint32_t kSlotFile2X86 = 9;
inline constexpr std::uint32_t kSlotFile3X86 = 10;
inline constexpr std::uint32_t kConstantX86 = 11;   // u32 = const(value) * 4
inline constexpr std::uint32_t kKeyedSlotA64 = 12;  // imm16 at bits 5..20 = (imm + slot(uid)) * 4
inline constexpr std::uint32_t kSlotFile1A64 = 13;  // imm16 = (imm + value + F1) * 4
inline constexpr std::uint32_t kSlotFile2A64 = 14;
inline constexpr std::uint32_t kSlotFile3A64 = 15;
inline constexpr std::uint32_t kConstantA64 = 16;   // imm16 = (imm + const(value)) * 4
inline constexpr std::uint32_t kBytecodeLabel = 17; // resolved when the function is finished
inline constexpr std::uint32_t kDenseIndex = 19;    // u8 index resolved during import
}  // namespace fixupkind

// How a kind turns (field, delta) into the new field. The delta is what the kind's lookup gives:
// kind 2 remap[value] (or value), kinds 3, 7, 12 slot(value), kinds 4-6, 8-10, 13-15 value + F1/F2/F3,
// kinds 11, 16 const(value). Every rule refuses (returns nothing) when the result does not fit its field.
enum class FixupRule : std::uint8_t {
  None,          // not patched after placement (kinds 0, 1, 17 and up)
  Replace32,     // u32 = delta
  AddTo16,       // u16 = field + delta
  Replace16,     // u16 = delta
  SlotBytes32,   // u32 = (delta + (field & 3)) * 4
  Scaled32,      // u32 = delta * 4
  Arm64Imm16,    // u32 word: bits 5..20 = (imm16 + delta) * 4, below 65536; other bits kept
};

struct FixupKindInfo {
  std::uint8_t width = 0;  // bytes of the patched field
  FixupRule rule = FixupRule::None;
};

inline constexpr std::uint32_t kFixupKindCount = 20;

inline constexpr std::array<FixupKindInfo, kFixupKindCount> kFixupKinds = {{
    {0, FixupRule::None},         // 0
    {4, FixupRule::None},         // 1: written by block layout
    {4, FixupRule::Replace32},    // 2
    {2, FixupRule::AddTo16},      // 3
    {2, FixupRule::Replace16},    // 4
    {2, FixupRule::Replace16},    // 5
    {2, FixupRule::Replace16},    // 6
    {4, FixupRule::SlotBytes32},  // 7
    {4, FixupRule::Scaled32},     // 8
    {4, FixupRule::Scaled32},     // 9
    {4, FixupRule::Scaled32},     // 10
    {4, FixupRule::Scaled32},     // 11
    {4, FixupRule::Arm64Imm16},   // 12
    {4, FixupRule::Arm64Imm16},   // 13
    {4, FixupRule::Arm64Imm16},   // 14
    {4, FixupRule::Arm64Imm16},   // 15
    {4, FixupRule::Arm64Imm16},   // 16
    {0, FixupRule::None},         // 17
    {0, FixupRule::None},         // 18
    {1, FixupRule::None},         // 19
}};

// The kind's row; kinds outside the table read as {0, None}.
constexpr FixupKindInfo fixupKindInfo(std::uint32_t kind) {
  return kind < kFixupKindCount ? kFixupKinds[kind] : FixupKindInfo{};
}

// The new field for a rule, or nothing when the result does not fit (the caller then leaves the field as
// it is). Rule None returns the field unchanged.
std::optional<std::uint64_t> patchFixupField(FixupRule rule, std::uint64_t field, std::uint64_t delta);

// Patches the little-endian field of the kind at `place` (with `room` bytes readable from there).
// Kinds outside 2..16 are ignored (true, nothing written); false, nothing written, when the field does not
// lie within room or the result does not fit.
bool patchFixupBytes(std::uint8_t* place, std::uint64_t room, std::uint32_t kind, std::uint64_t delta);

}  // namespace talvex
