#include "output/byte_buffer.h"

#include <cstring>
#include <new>

#include "base/allocator.h"

namespace talvex {

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    releaseByteBuffer(*this);
    data = other.data;
    size = other.size;
    other.data = nullptr;
    other.size = 0;
  }
  return *this;
}

ByteBuffer::~ByteBuffer() { releaseByteBuffer(*this); }

void resizeByteBuffer(ByteBuffer& buffer, std::uint64_t n) {
  if (n <= buffer.size) {
    buffer.size = n;
    return;
  }
  if (n > SIZE_MAX) throw std::bad_alloc();
  auto* fresh = static_cast<std::uint8_t*>(allocateAligned(static_cast<std::size_t>(n), kByteBufferAlignment));
  if (buffer.size) std::memcpy(fresh, buffer.data, static_cast<std::size_t>(buffer.size));
  freeAligned(buffer.data);
  buffer.data = fresh;
  buffer.size = n;
}

void releaseByteBuffer(ByteBuffer& buffer) noexcept {
  freeAligned(buffer.data);
  buffer.data = nullptr;
  buffer.size = 0;
}

}  // namespace talvex
