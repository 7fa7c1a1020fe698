#include "link/linked_image.h"

namespace talvex {

std::uint64_t keyedSlotOf(const InputMap* inputs, std::uint32_t uid) {
  if (inputs == nullptr) return 0;
  const auto found = inputs->find(uid);
  if (found == inputs->end()) return 0;
  const std::uint64_t slot = found->second.keyedSlot & 0xFFFFFFFFu;
  return slot == 0xFFFFFFFFu ? kNoKeyedSlot : slot;
}

std::optional<std::uint64_t> fixupDelta(const FixupContext& context, const Fixup& fixup) {
  using namespace fixupkind;
  // Slot numbers and file bases stay far below 2^32, so a sum cannot wrap past the field checks.
  if (fixup.value > 0xFFFFFFFFu && fixup.kind != kNodeIndex) return std::nullopt;
  switch (fixup.kind) {
    case kNodeIndex: {
      if (fixup.value >= context.nodeCount) return std::nullopt;
      if (context.remap == nullptr) return fixup.value;
      if (fixup.value >= context.remap->size()) return std::nullopt;
      const std::uint32_t mapped = (*context.remap)[static_cast<std::size_t>(fixup.value)];
      if (mapped == kNoneIndex) return std::nullopt;
      return mapped;
    }
    case kKeyedSlot16:
    case kKeyedSlotX86:
    case kKeyedSlotA64:
      return keyedSlotOf(context.inputs, static_cast<std::uint32_t>(fixup.value));
    case kSlotFile1_16:
    case kSlotFile1X86:
    case kSlotFile1A64:
      return fixup.value + context.f1;
    case kSlotFile2_16:
    case kSlotFile2X86:
    case kSlotFile2A64:
      return fixup.value + context.f2;
    case kSlotFile3_16:
    case kSlotFile3X86:
    case kSlotFile3A64:
      return fixup.value + context.f3;
    case kConstantX86:
    case kConstantA64: {
      if (context.constantPositions == nullptr || fixup.value >= context.constantPositions->size())
        return std::nullopt;
      return (*context.constantPositions)[static_cast<std::size_t>(fixup.value)];
    }
    default:
      return 0;
  }
}

bool applyFixup(const FixupContext& context, const Fixup& fixup, std::uint8_t* image, std::uint64_t imageSize) {
  if (fixup.kind < fixupkind::kNodeIndex || fixup.kind > fixupkind::kConstantA64) return true;
  const std::optional<std::uint64_t> delta = fixupDelta(context, fixup);
  if (!delta || fixup.offset > imageSize) return false;
  return patchFixupBytes(image + fixup.offset, imageSize - fixup.offset, fixup.kind, *delta);
}

}  // namespace talvex
