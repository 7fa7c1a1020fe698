// Where a load or store of the AArch64 writer goes: base register, access size and byte offset (or the
// fixup the linker resolves) for each load and store kind.
#pragma once

#include <array>
#include <cstdint>

#include "output/fixup.h"
#include "writers/arm64/registers.h"

namespace talvex {

// How the byte offset of a kind follows from the record's immediate k.
enum class A64OffsetRule : std::uint8_t {
  None,        // the kind does not occur
  Output,      // 32 + 4 k
  Spill,       // 16 k
  TableRow,    // 32 + 16 k
  SlotFile0,   // 4 (s + l), s = k >> 2, l = k & 3
  Seed,        // 16
  RandomWord,  // 16 (60 + k)
  Descriptor,  // k
  Pool,        // patched, value k
  Keyed,       // patched, value k, the field starting at the lane in flag bits 8 and 9
  SlotFile,    // patched, value s + l
};

struct A64KindForm {
  A64OffsetRule rule = A64OffsetRule::None;
  std::uint32_t base = 0;
  std::uint32_t fixupKind = 0;
};

inline constexpr std::uint32_t kA64AccessKinds = 16;

inline constexpr std::array<A64KindForm, kA64AccessKinds> kA64KindForms = {{
    {},
    {A64OffsetRule::Output, kA64Arguments, 0},
    {A64OffsetRule::Spill, kA64Sp, 0},
    {A64OffsetRule::TableRow, kA64ConstantBlock, 0},
    {A64OffsetRule::Pool, kA64ConstantBuffer, fixupkind::kConstantA64},
    {A64OffsetRule::SlotFile0, kA64SlotData, 0},
    {A64OffsetRule::Keyed, kA64SlotData, fixupkind::kKeyedSlotA64},
    {A64OffsetRule::SlotFile, kA64SlotData, fixupkind::kSlotFile1A64},
    {A64OffsetRule::SlotFile, kA64SlotData, fixupkind::kSlotFile2A64},
    {A64OffsetRule::SlotFile, kA64SlotData, fixupkind::kSlotFile3A64},
    {A64OffsetRule::Seed, kA64Arguments, 0},
    {A64OffsetRule::RandomWord, kA64ConstantBlock, 0},
    {A64OffsetRule::Descriptor, kA64Sampler, 0},
    {},
    {},
    {},
}};

struct A64Access {
  bool valid = false;           // false for a kind outside the table
  std::uint32_t base = 0;
  std::uint32_t bytes = 4;      // 4, 8 or 16
  std::uint64_t offset = 0;     // direct byte offset
  std::uint32_t fixupKind = 0;  // 0: direct
  std::uint64_t fixupValue = 0;
  std::uint32_t field = 0;      // first MOVZ immediate of a patched offset
};

// Access size by lanes: 1 lane 4 bytes, 2 lanes 8, 3 or 4 lanes 16; a spill slot is always 16.
A64Access resolveA64Access(std::uint32_t kind, std::uint32_t immediate, std::uint32_t lanes,
                           std::uint32_t flags) noexcept;

}  // namespace talvex
