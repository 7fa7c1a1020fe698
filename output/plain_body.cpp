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
  std::uint64_t next = 0;  // lowest offset the next index may take
  for (const Fixup& f : block.fixups) {
    if (f.kind != fixupkind::kNodeIndex || f.offset % 4 != 0 || f.offset < next || f.offset + 4 > block.size ||
        f.offset >= 4 * kPlainRefWords || f.value > 0xFFFFFFFFu || loadWordAt(bytes + f.offset) != f.value)
      return {};
    next = f.offset + 4;
    prefix.refMask |= 1u << (f.offset / 4);
  }
  std::memcpy(bytes - sizeof(PlainBodyPrefix), &prefix, sizeof prefix);
  return BodyRef::plain(block.data - sizeof(PlainBodyPrefix));
}

}  // namespace talvex
