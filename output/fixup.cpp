#include "output/fixup.h"

namespace talvex {
namespace {

constexpr std::uint64_t kMaxU16 = 0xFFFF;
constexpr std::uint64_t kMaxU32 = 0xFFFFFFFF;
// The immediate of a move-wide instruction word.
constexpr unsigned kArm64ImmShift = 5;
constexpr std::uint64_t kArm64ImmMask = 0xFFFF;
constexpr std::uint64_t kArm64KeptBits = 0xFFE0001F;

}  // namespace

std::optional<std::uint64_t> patchFixupField(FixupRule rule, std::uint64_t field, std::uint64_t delta) {
  switch (rule) {
    case FixupRule::None:
      return field;
    case FixupRule::Replace32:
      if (delta > kMaxU32) return std::nullopt;
      return delta;
    case FixupRule::AddTo16:
      if (field > kMaxU16 || delta > kMaxU16 - field) return std::nullopt;
      return field + delta;
    case FixupRule::Replace16:
      if (delta > kMaxU16) return std::nullopt;
      return delta;
    case FixupRule::SlotBytes32: {
      if (delta > kMaxU32) return std::nullopt;
      std::uint64_t slot = delta + (field & 3);
      if (slot > kMaxU32 / 4) return std::nullopt;
      return slot * 4;
    }
    case FixupRule::Scaled32:
      if (delta > kMaxU32 / 4) return std::nullopt;
      return delta * 4;
    case FixupRule::Arm64Imm16: {
      if (field > kMaxU32 || delta > kMaxU16) return std::nullopt;
      std::uint64_t sum = ((field >> kArm64ImmShift) & kArm64ImmMask) + delta;
      // The scaled byte offset has to stay a 16-bit immediate.
      if (sum * 4 > kArm64ImmMask) return std::nullopt;
      return ((sum * 4) << kArm64ImmShift) | (field & kArm64KeptBits);
    }
  }
  return std::nullopt;
}

bool patchFixupBytes(std::uint8_t* place, std::uint64_t room, std::uint32_t kind, std::uint64_t delta) {
  if (kind < fixupkind::kNodeIndex || kind > fixupkind::kConstantA64) return true;
  const FixupKindInfo info = fixupKindInfo(kind);
  if (room < info.width) return false;
  std::uint64_t field = 0;
  for (unsigned i = 0; i < info.width; ++i) field |= std::uint64_t{place[i]} << (8 * i);
  std::optional<std::uint64_t> patched = patchFixupField(info.rule, field, delta);
  if (!patched) return false;
  for (unsigned i = 0; i < info.width; ++i) place[i] = static_cast<std::uint8_t>(*patched >> (8 * i));
  return true;
}

}  // namespace talvex
