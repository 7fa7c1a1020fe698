#include "output/byte_writer.h"

#include <new>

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

void growBy(ByteWriter& writer, std::uint64_t n) {
  if (n > UINT64_MAX - writer.size) throw std::bad_alloc();
  std::uint64_t needed = writer.size + n;
  std::uint64_t capacity = writer.buffer->size;
  if (needed > capacity) {
    if (capacity == 0) capacity = kWriterInitialSize;  // only when someone emptied the buffer under us
    while (capacity < needed) {
      if (capacity > UINT64_MAX / 2) throw std::bad_alloc();
      capacity *= 2;
    }
    const std::uint8_t* before = writer.buffer->data;
    resizeByteBuffer(*writer.buffer, capacity);
    if (writer.buffer->data != before) repointBufferViews(writer.views);
  }
  writer.size = needed;
}

void repointBufferViews(BufferView* view) noexcept {
  for (; view; view = view->next) view->data = view->block->writer->buffer->data + view->block->data;
}

}  // namespace talvex
