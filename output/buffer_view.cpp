#include "output/buffer_view.h"

namespace talvex {
namespace {

void linkAtHead(BufferView& view, ByteWriter& writer) noexcept {
  view.next = writer.views;
  if (view.next) view.next->prevLink = &view.next;
  view.prevLink = &writer.views;
  writer.views = &view;
}

}  // namespace

BufferView::~BufferView() { unlinkBufferView(*this); }

void attachBufferView(DataBlock& block, ByteWriter& writer) {
  growBy(writer, (0 - writer.size) & 3);
  block.writer = &writer;
  block.data = writer.size;
  writer.lastRegion = &block;
}

void attachBufferView(BufferView& view, DataBlock& block, ByteWriter& writer) {
  TALVEX_CHECK(view.prevLink == nullptr, "attaching a view that is still attached");
  attachBufferView(block, writer);
  view.block = &block;
  view.pos = 0;
  view.furthest = 0;
  view.reservedEnd = 0;
  view.data = writer.buffer->data + block.data;
  linkAtHead(view, writer);
}

void attachBufferView(BufferView& view, DataBlock& block) {
  TALVEX_CHECK(view.prevLink == nullptr, "attaching a view that is still attached");
  TALVEX_CHECK(block.writer != nullptr, "attaching a view to a block without a region");
  ByteWriter& writer = *block.writer;
  view.block = &block;
  view.pos = 0;
  view.furthest = 0;
  view.reservedEnd = writer.lastRegion == &block ? writer.size - block.data : block.size;
  view.data = writer.buffer->data + block.data;
  linkAtHead(view, writer);
}

void unlinkBufferView(BufferView& view) noexcept {
  if (!view.prevLink) return;
  *view.prevLink = view.next;
  if (view.next) view.next->prevLink = view.prevLink;
  view.next = nullptr;
  view.prevLink = nullptr;
}

void detachBufferView(BufferView& view) noexcept {
  if (view.block) {
    std::uint64_t end = view.pos > view.furthest ? view.pos : view.furthest;
    if (end > view.block->size) view.block->size = end;
  }
  unlinkBufferView(view);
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
