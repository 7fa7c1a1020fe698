// Appends regions (one DataBlock each) to a ByteBuffer, growing it by doubling.
#pragma once

#include <cstdint>
#include <new>

#include "output/byte_buffer.h"

namespace talvex {

struct BufferView;
struct DataBlock;

// Every writer starts with a buffer of exactly this size, so doubling always has a base.
inline constexpr std::uint64_t kWriterInitialSize = 32768;

struct ByteWriter {
  ByteBuffer* buffer = nullptr;  // not owned; its size is the capacity
  std::uint64_t size = 0;        // bytes in use
  BufferView* views = nullptr;   // head of the chain of attached views
  // The region started last; only its view may grow (growth happens at the writer's end).
  DataBlock* lastRegion = nullptr;

  // Sets the buffer's size to exactly kWriterInitialSize (reallocating only when smaller).
  // Throws std::bad_alloc with the buffer unchanged.
  explicit ByteWriter(ByteBuffer& target);
  ByteWriter(const ByteWriter&) = delete;
  ByteWriter& operator=(const ByteWriter&) = delete;
  // Views still attached are unlinked (their data pointers are left dangling, never followed).
  ~ByteWriter();
};

// size += n; when that passes the capacity, the capacity doubles until it fits, the whole old capacity is
// copied into new 64-byte aligned memory and the attached views are re-pointed. New bytes are not cleared.
// A caller growing a writer directly while a view is open on its last region raises that view's reservedEnd.
// Throws std::bad_alloc (size overflow, doubling past 2^63, exhausted memory) with writer, buffer and views
// unchanged. growWriterCapacity is its reallocating half (the capacity becomes at least needed; size stays).
void growWriterCapacity(ByteWriter& writer, std::uint64_t needed);
inline void growBy(ByteWriter& writer, std::uint64_t n) {
  if (n > UINT64_MAX - writer.size) throw std::bad_alloc();
  const std::uint64_t needed = writer.size + n;
  if (needed > writer.buffer->size) growWriterCapacity(writer, needed);
  writer.size = needed;
}

// The capacity becomes exactly `capacity` when it is less, for a writer whose final size is known in advance.
// Throws std::bad_alloc with writer, buffer and views unchanged.
void reserveWriterExactly(ByteWriter& writer, std::uint64_t capacity);

// For the view and every view chained behind it: data = writer buffer data + block offset.
void repointBufferViews(BufferView* view) noexcept;

}  // namespace talvex
