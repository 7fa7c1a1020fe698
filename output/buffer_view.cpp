#include "output/buffer_view.h"

namespace talvex {

void attachBufferView(BufferView& view, DataBlock& block) {
  TALVEX_CHECK(view.prevLink == nullptr, "attaching a view that is still attached");
  TALVEX_CHECK(block.writer != nullptr, "attaching a view to a block without a region");
  ByteWriter& writer = *block.writer;
  view.block = &block;
  view.pos = 0;
  view.furthest = 0;
  view.reservedEnd = writer.lastRegion == &block ? writer.size - block.data : block.size;
  view.data = writer.buffer->data + block.data;
  detail::linkAtHead(view, writer);
}

std::uint64_t emitBlockReference(BufferView& view, DataBlock& target) {
  addFixup(view, fixupkind::kBlockOffset, blockFixupValue(&target));
  return appendU32(view, 0);
}

std::uint64_t emitBlockReference(BufferView& view, DataBlock* target) {
  if (!target) return appendU32(view, 0);
  return emitBlockReference(view, *target);
}

std::uint64_t emitBlockReference(BufferView& view, std::uint32_t nodeIndex, DataBlock& nodeBlock) {
  if (nodeIndex != kNoBlockId) return appendU32(view, nodeIndex);
  return emitBlockReference(view, nodeBlock);
}

}  // namespace talvex
