// Write cursor on one DataBlock inside a ByteWriter, with the little-endian appends and fixup recording
// that every writer uses.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <new>

#include "output/byte_writer.h"
#include "output/checks.h"
#include "output/data_block.h"

namespace talvex {

struct BufferView {
  DataBlock* block = nullptr;        // the region written
  std::uint64_t pos = 0;             // relative to the start of the block
  std::uint8_t* data = nullptr;      // writer buffer data + block offset; recomputed after reallocation
  BufferView* next = nullptr;        // next view in the writer's chain
  BufferView** prevLink = nullptr;   // the link pointing at this view; none while detached
  std::uint64_t reservedEnd = 0;     // bytes of the block reserved in the writer
  std::uint64_t furthest = 0;        // furthest position reached by an append, for detach

  BufferView() = default;
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  // A view that goes away while attached is unlinked (its block's size is left as it is).
  ~BufferView();
};

// Inline: every node body is written through a view of its own.
namespace detail {
inline void linkAtHead(BufferView& view, ByteWriter& writer) noexcept {
  view.next = writer.views;
  if (view.next) view.next->prevLink = &view.next;
  view.prevLink = &writer.views;
  writer.views = &view;
}
}  // namespace detail

// Only pads and starts the block's region, without a view.
inline void attachBufferView(DataBlock& block, ByteWriter& writer) {
  growBy(writer, (0 - writer.size) & 3);
  if (block.ownsPayload) dropBlockPayload(block);
  block.writer = &writer;
  block.data = writer.size;
  writer.lastRegion = &block;
}

// Pads the writer to a multiple of 4 (pad bytes not written), starts the block's region there and attaches
// the view at position 0 at the head of the writer's chain. Throws std::bad_alloc with everything unchanged.
inline void attachBufferView(BufferView& view, DataBlock& block, ByteWriter& writer) {
  TALVEX_CHECK(view.prevLink == nullptr, "attaching a view that is still attached");
  attachBufferView(block, writer);
  view.block = &block;
  view.pos = 0;
  view.furthest = 0;
  view.reservedEnd = 0;
  view.data = writer.buffer->data + block.data;
  detail::linkAtHead(view, writer);
}

// Starts a new region of the view's block at the writer's end (padded to 4), the view staying attached and
// at position 0: one view and one block for many regions one after the other, as import writes node bodies.
// The block's size is left for the caller. Throws std::bad_alloc with everything unchanged.
// With `gap`, the region starts that many bytes past the padded end (room the caller fills in), and `reserve`
// bytes of it are reserved at once.
inline void restartBufferView(BufferView& view, ByteWriter& writer, std::uint64_t gap = 0,
                              std::uint64_t reserve = 0) {
  TALVEX_CHECK(view.prevLink != nullptr && view.block != nullptr, "restarting a view that is not attached");
  TALVEX_CHECK(gap <= UINT32_MAX && reserve <= UINT32_MAX, "a region restarted far past the writer's end");
  const std::uint64_t start = writer.size + ((0 - writer.size) & 3) + gap;
  growBy(writer, start + reserve - writer.size);
  DataBlock& block = *view.block;
  block.writer = &writer;
  block.data = start;
  writer.lastRegion = &block;
  view.pos = 0;
  view.furthest = 0;
  view.reservedEnd = reserve;
  view.data = writer.buffer->data + start;
}

// Attaches a view to a block whose region already exists (block.writer set), at position 0, without
// padding; reservedEnd covers the region (up to the writer's end when it is the last region).
void attachBufferView(BufferView& view, DataBlock& block);

// Grows the block's writer so that n bytes fit at pos (the block must be its writer's last region).
// Throws std::bad_alloc with writer, buffer and views unchanged.
inline void ensureViewCapacity(BufferView& view, std::uint64_t n) {
  if (n <= view.reservedEnd && view.pos <= view.reservedEnd - n) return;
  if (n > UINT64_MAX - view.pos) throw std::bad_alloc();
  const std::uint64_t end = view.pos + n;
  ByteWriter& writer = *view.block->writer;
  TALVEX_CHECK(writer.lastRegion == view.block, "growing a view whose block is not its writer's last region");
  growBy(writer, end - view.reservedEnd);
  view.reservedEnd = end;
}

// Unlinks the view only; the block's size stays.
inline void unlinkBufferView(BufferView& view) noexcept {
  if (!view.prevLink) return;
  *view.prevLink = view.next;
  if (view.next) view.next->prevLink = view.prevLink;
  view.next = nullptr;
  view.prevLink = nullptr;
}

inline BufferView::~BufferView() { unlinkBufferView(*this); }

// Sets the block's size to the largest of its size, pos and the furthest append (a writer that went back
// to patch a placeholder keeps what it wrote after it), then unlinks the view.
inline void detachBufferView(BufferView& view) noexcept {
  if (view.block) {
    const std::uint64_t end = view.pos > view.furthest ? view.pos : view.furthest;
    if (end > view.block->size) view.block->size = end;
  }
  unlinkBufferView(view);
}

// Appends write at data + pos, advance pos by their width and return the position written at. They do
// not grow the writer: reserve first with ensureViewCapacity.
namespace detail {
inline std::uint64_t appendLittleEndian(BufferView& view, std::uint64_t value, unsigned width) noexcept {
  TALVEX_CHECK(width <= view.reservedEnd && view.pos <= view.reservedEnd - width,
               "append past the reserved end of a view");
  std::uint64_t at = view.pos;
  std::uint8_t* out = view.data + at;
  if constexpr (std::endian::native == std::endian::little)
    std::memcpy(out, &value, width);  // one store once the width is known
  else
    for (unsigned i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  view.pos = at + width;
  if (view.pos > view.furthest) view.furthest = view.pos;
  return at;
}
}  // namespace detail

inline std::uint64_t appendU8(BufferView& view, std::uint8_t v) noexcept {
  return detail::appendLittleEndian(view, v, 1);
}
inline std::uint64_t appendU16(BufferView& view, std::uint16_t v) noexcept {
  return detail::appendLittleEndian(view, v, 2);
}
inline std::uint64_t appendU32(BufferView& view, std::uint32_t v) noexcept {
  return detail::appendLittleEndian(view, v, 4);
}
inline std::uint64_t appendU64(BufferView& view, std::uint64_t v) noexcept {
  return detail::appendLittleEndian(view, v, 8);
}
inline std::uint64_t appendF32(BufferView& view, float v) noexcept {
  return detail::appendLittleEndian(view, std::bit_cast<std::uint32_t>(v), 4);
}

// n bytes at the view's position for the caller to fill, taken with one check: for long runs of fields.
inline std::uint8_t* takeViewBytes(BufferView& view, std::uint64_t n) noexcept {
  TALVEX_CHECK(n <= view.reservedEnd && view.pos <= view.reservedEnd - n, "append past the reserved end of a view");
  std::uint8_t* at = view.data + view.pos;
  view.pos += n;
  if (view.pos > view.furthest) view.furthest = view.pos;
  return at;
}

inline void storeLittleU32(std::uint8_t* at, std::uint32_t v) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(at, &v, 4);
  } else {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

// Copies n bytes to the view's position (the source may lie in the same buffer).
inline std::uint64_t appendBytes(BufferView& view, const std::uint8_t* bytes, std::uint64_t n) noexcept {
  TALVEX_CHECK(n <= view.reservedEnd && view.pos <= view.reservedEnd - n, "append past the reserved end of a view");
  std::uint64_t at = view.pos;
  if (n) std::memmove(view.data + at, bytes, static_cast<std::size_t>(n));
  view.pos = at + n;
  if (view.pos > view.furthest) view.furthest = view.pos;
  return at;
}

// Appends {pos, kind, value} to the block's fixup list; writes nothing. Throws std::bad_alloc, list unchanged.
inline void addFixup(BufferView& view, std::uint32_t kind, std::uint64_t value) {
  // Past the offset field's range no buffer could be allocated anyway.
  if (view.pos >= kFixupOffsetLimit) throw std::bad_alloc();
  view.block->fixups.push_back(packFixup(view.pos, kind, value));
}

// A kind-1 fixup to target, then a u32 0.
std::uint64_t emitBlockReference(BufferView& view, DataBlock& target);
// As above; a plain u32 0 without fixup when target is none.
std::uint64_t emitBlockReference(BufferView& view, DataBlock* target);
// Node references: the node's index as a u32 when it has one (not 0xFFFFFFFF), otherwise a kind-1 fixup
// to the node's block and a u32 0.
std::uint64_t emitBlockReference(BufferView& view, std::uint32_t nodeIndex, DataBlock& nodeBlock);

// addFixup, then the word; they return the word's position.
inline std::uint64_t appendFixupU32(BufferView& view, std::uint32_t kind, std::uint64_t value, std::uint32_t word) {
  addFixup(view, kind, value);
  return appendU32(view, word);
}
inline std::uint64_t appendFixupU16(BufferView& view, std::uint32_t kind, std::uint64_t value,
                                    std::uint16_t word = 0) {
  addFixup(view, kind, value);
  return appendU16(view, word);
}

}  // namespace talvex
