/*
 * Turns a record's kind, immediate and lane count into one A64Access by looking up a per-kind form
 * and applying its offset rule. A rule fills either the direct offset or the fixup value, not
 * both.
 */
#include "writers/arm64/operand.h"

namespace talvex {

A64Access resolveA64Access(std::uint32_t kind, std::uint32_t immediate, std::uint32_t lanes,
                           std::uint32_t flags) noexcept {
  // The mask keeps the index inside the table: kind 17 lands on entry 1 here and is then refused
  // by the range check.
  const A64KindForm& form = kA64KindForms[kind & (kA64AccessKinds - 1)];
  A64Access access;
  if (kind >= kA64AccessKinds || form.rule == A64OffsetRule::None) return access;
  access.valid = true;
  access.base = form.base;
  access.bytes = form.rule == A64OffsetRule::Spill ? 16 : lanes <= 1 ? 4 : lanes == 2 ? 8 : 16;
  access.fixupKind = form.fixupKind;
  const std::uint64_t k = immediate;
  // k = 9 is slot 2, lane 1 and gives 3, which file 0 reads at byte 12.
  const std::uint64_t slotLane = (k >> 2) + (k & 3);
  switch (form.rule) {
    case A64OffsetRule::Output: access.offset = 32 + 4 * k; break;
    case A64OffsetRule::Spill: access.offset = 16 * k; break;
    case A64OffsetRule::TableRow: access.offset = 32 + 16 * k; break;
    case A64OffsetRule::SlotFile0: access.offset = 4 * slotLane; break;
    case A64OffsetRule::Seed: access.offset = 16; break;
    case A64OffsetRule::RandomWord: access.offset = 16 * (60 + k); break;
    case A64OffsetRule::Descriptor: access.offset = k; break;
    case A64OffsetRule::Pool: access.fixupValue = k; break;
    case A64OffsetRule::Keyed:
      access.fixupValue = k;
      access.field = (flags >> 8) & 3;
      break;
    case A64OffsetRule::SlotFile: access.fixupValue = slotLane; break;
    case A64OffsetRule::None: break;
  }
  return access;
}

}  // namespace talvex
