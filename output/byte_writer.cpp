#include "output/byte_writer.h"

#include "output/buffer_view.h"

namespace talvex {

ByteWriter::ByteWriter(ByteBuffer& target) : buffer(&target) { resizeByteBuffer(target, kWriterInitialSize); }

ByteWriter::~ByteWriter() {
  BufferView* view = views;
  while (view) {
    BufferView* following = view->next;
    view->next = nullptr;
    view->prevLink = nullptr;
    view = following;
  }
}

void growWriterCapacity(ByteWriter& writer, std::uint64_t needed) {
  std::uint64_t capacity = writer.buffer->size;
  if (needed <= capacity) return;
  if (capacity == 0) capacity = kWriterInitialSize;  // only when someone emptied the buffer under us
  while (capacity < needed) {
    if (capacity > UINT64_MAX / 2) throw std::bad_alloc();
    capacity *= 2;
  }
  const std::uint8_t* before = writer.buffer->data;
  resizeByteBuffer(*writer.buffer, capacity);
  if (writer.buffer->data != before) repointBufferViews(writer.views);
}

void reserveWriterExactly(ByteWriter& writer, std::uint64_t capacity) {
  if (capacity <= writer.buffer->size) return;
  const std::uint8_t* before = writer.buffer->data;
  resizeByteBuffer(*writer.buffer, capacity);
  if (writer.buffer->data != before) repointBufferViews(writer.views);
}

void repointBufferViews(BufferView* view) noexcept {
  for (; view; view = view->next) view->data = view->block->writer->buffer->data + view->block->data;
}

}  // namespace talvex
