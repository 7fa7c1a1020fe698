// Owned, 64-byte aligned bytes: the linked result, scratch buffers, extracted archive members.
#pragma once

#include <cstdint>

namespace talvex {

// There is no separate capacity: size is the number of allocated bytes.
struct ByteBuffer {
  std::uint8_t* data = nullptr;
  std::uint64_t size = 0;

  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ByteBuffer(ByteBuffer&& other) noexcept : data(other.data), size(other.size) {
    other.data = nullptr;
    other.size = 0;
  }
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ~ByteBuffer();
};

// Shrinking only lowers size; growing takes new memory and copies the old size bytes (new bytes are not
// cleared). Throws std::bad_alloc with the buffer unchanged.
void resizeByteBuffer(ByteBuffer& buffer, std::uint64_t n);
// Frees the memory; size becomes 0.
void releaseByteBuffer(ByteBuffer& buffer) noexcept;

}  // namespace talvex
