#include "output/plain_body.h"

namespace talvex {

bool canHoldPlain(const DataBlock& block, const ByteWriter& writer) noexcept {
  if (block.writer != &writer || block.ownsPayload || block.alignment != 4 || block.size < 4 ||
      block.size > kPlainMaxBytes || block.data < sizeof(PlainBodyPrefix))
    return false;
  const std::uint8_t* bytes = blockDataAddress(block);
  std::uint64_t next = 0;  // lowest offset the next index may take
  for (const Fixup& f : block.fixups) {
    if (f.kind != fixupkind::kNodeIndex || f.offset % 4 != 0 || f.offset < next || f.offset + 4 > block.size ||
        f.offset >= 4 * kPlainRefWords || f.value > 0xFFFFFFFFu || loadWordAt(bytes + f.offset) != 0)
      return false;
    next = f.offset + 4;
  }
  return true;
}

BodyRef holdPlain(const DataBlock& block) noexcept {
  std::uint8_t* bytes = blockDataAddress(block);
  PlainBodyPrefix prefix;
  prefix.size = static_cast<std::uint32_t>(block.size);
  prefix.id = kNoBlockId;
  prefix.offset = kPlainUnplaced;
  for (const Fixup& f : block.fixups) {
    storeLittleU32(bytes + f.offset, static_cast<std::uint32_t>(f.value));
    prefix.refMask |= 1u << (f.offset / 4);
  }
  const std::uint64_t at = block.data - sizeof(PlainBodyPrefix);
  std::memcpy(bytes - sizeof(PlainBodyPrefix), &prefix, sizeof prefix);
  return BodyRef::plain(at);
}

}  // namespace talvex
