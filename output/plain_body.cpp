#include "output/plain_body.h"

namespace talvex {

BodyRef tryHoldPlain(const DataBlock& block, const ByteWriter& writer) noexcept {
  if (block.writer != &writer || block.ownsPayload || block.alignment != 4 || block.size < 4 ||
      block.size > kPlainMaxBytes || block.data < sizeof(PlainBodyPrefix))
    return {};
  std::uint8_t* bytes = blockDataAddress(block);
  PlainBodyPrefix prefix;
  prefix.size = static_cast<std::uint32_t>(block.size);
  prefix.id = kNoBlockId;
  prefix.offset = kPlainUnplaced;
  // Read as the two words packFixup makes: kind, whole word and mask range are one test of the head.
  constexpr std::uint64_t kWordOffsets = 4 * (kPlainRefWords - 1);
  constexpr std::uint64_t kIndexHead = std::uint64_t{fixupkind::kNodeIndex} << 40;
  static_assert((kWordOffsets & (kWordOffsets + 4)) == 0, "the mask's word offsets are one run of bits");
  std::uint64_t next = 0;  // lowest offset the next index may take
  for (const Fixup& f : block.fixups) {
    const FixupWords words = fixupWords(f);
    const std::uint64_t offset = words.head & kWordOffsets;
    if ((words.head & ~kWordOffsets) != kIndexHead || offset < next || offset + 4 > block.size ||
        (words.value >> 32) != 0 || loadWordAt(bytes + offset) != words.value)
      return {};
    next = offset + 4;
    prefix.refMask |= 1u << (offset / 4);
  }
  std::memcpy(bytes - sizeof(PlainBodyPrefix), &prefix, sizeof prefix);
  return BodyRef::plain(block.data - sizeof(PlainBodyPrefix));
}

}  // namespace talvex
