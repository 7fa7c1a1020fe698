// Drives attach, reserve, append, seek, detach and growth on one writer from the input bytes, keeping a
// shadow copy of every byte written, and reads blocks back through the input cursor.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "intake/binary_cursor.h"
#include "output/buffer_view.h"
#include "output/byte_buffer.h"
#include "output/byte_writer.h"
#include "output/data_block.h"

namespace talvex {
namespace {

// Runs a random sequence of operations over up to 24 blocks that share one growing buffer. The
// Harness holds the real writer and, for each block, a shadow of what was appended. After every
// operation the chain of views is checked. The bytes are compared whenever the buffer has moved,
// and once more at the end, since a move is when contents or view pointers could be lost.
constexpr std::uint64_t kMaxWriterBytes = 4u << 20;
constexpr std::size_t kMaxBlocks = 24;

// The shadow is indexed from the start of the block, and bytes whose known flag is unset are not
// compared. The views are declared after the block they point to, so they are destroyed before it.
struct ShadowBlock {
  DataBlock block;
  std::vector<std::uint8_t> bytes;
  std::vector<bool> known;
  // Going back to patch lowers pos, so the highest end reached is kept here to predict the size at
  // detach.
  std::uint64_t furthest = 0;  // of the open primary view
  std::unique_ptr<BufferView> view;
  std::unique_ptr<BufferView> extra;  // a second view on the existing region
};

void require(bool condition) {
  if (!condition) std::abort();
}

struct Harness {
  ByteBuffer buffer;
  ByteWriter writer{buffer};
  // A deque, because views and the writer hold addresses of these blocks, and emplace_back on a
  // deque does not move existing elements.
  std::deque<ShadowBlock> blocks;

  // Stores the value low byte first, as the appends must. For example, 0x01020304 at offset 6 with
  // width 4 gives bytes 4, 3, 2, 1 at offsets 6 to 9.
  void record(ShadowBlock& s, std::uint64_t at, std::uint64_t value, unsigned width) {
    if (s.bytes.size() < at + width) {
      s.bytes.resize(at + width);
      s.known.resize(at + width);
    }
    for (unsigned i = 0; i < width; ++i) {
      s.bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
      s.known[at + i] = true;
    }
  }

  // Walks the list while keeping the address of the pointer that led to each view, which its
  // prevLink must equal. A view's data pointer must follow the current buffer base, so growth that
  // moves the buffer has to update every linked view. The final count catches views that were lost
  // from the list or left on it after closing.
  void checkViews() {
    require(reinterpret_cast<std::uintptr_t>(buffer.data) % 64 == 0);
    require(writer.size <= buffer.size);
    std::size_t chained = 0;
    BufferView** link = &writer.views;
    for (BufferView* v = writer.views; v; v = v->next) {
      require(v->prevLink == link);
      require(v->data == buffer.data + v->block->data);
      require(v->block->data + v->reservedEnd <= writer.size);
      link = &v->next;
      ++chained;
    }
    std::size_t open = 0;
    for (ShadowBlock& s : blocks) open += (s.view != nullptr) + (s.extra != nullptr);
    require(chained == open);
  }

  void checkBytes() {
    for (ShadowBlock& s : blocks) {
      const std::uint8_t* at = buffer.data + s.block.data;
      for (std::size_t i = 0; i < s.bytes.size(); ++i) require(!s.known[i] || at[i] == s.bytes[i]);
      // The cursor over the block reads the same little-endian words and stops at the end.
      BinaryCursor cursor{at, s.bytes.size()};
      std::size_t i = 0;
      while (cursor.remaining >= 4) {
        std::uint32_t v = readCursorU32(cursor);
        std::uint32_t expected;
        std::memcpy(&expected, at + i, 4);
        require(v == expected);
        i += 4;
      }
      std::uint64_t left = cursor.remaining;
      // A read that does not fit must return zero and leave the cursor where it was. With a 7-byte
      // block, one word is read, this read fails with 3 bytes left, and then a 16-bit and an 8-bit
      // read take the rest.
      require(readCursorU32(cursor) == 0 && cursor.remaining == left);
      if (left >= 2) {
        require(readCursorU16(cursor) == static_cast<std::uint16_t>(at[i] | (at[i + 1] << 8)));
        i += 2;
      }
      if (cursor.remaining == 1) require(readCursorU8(cursor) == at[i]);
      require(readCursorU8(cursor) == 0 && cursor.remaining == 0);
    }
  }

  // Returns the block whose region was placed last, or null before the first attach. New regions
  // start at or after the writer's old end, so this is the one that growth at the end extends.
  ShadowBlock* lastRegion() {
    for (ShadowBlock& s : blocks)
      if (&s.block == writer.lastRegion) return &s;
    return nullptr;
  }
};

void run(FuzzedDataProvider& in) {
  Harness h;
  const std::uint8_t* dataBefore = h.buffer.data;
  while (in.remaining_bytes() > 0) {
    // Every pass consumes at least this byte, so the loop ends even when the chosen operation does
    // nothing.
    std::uint8_t op = in.ConsumeIntegralInRange<std::uint8_t>(0, 7);
    ShadowBlock* pick = h.blocks.empty() ? nullptr
                                         : &h.blocks[in.ConsumeIntegralInRange<std::size_t>(0, h.blocks.size() - 1)];
    switch (op) {
      case 0: {  // start a block with a view
        if (h.blocks.size() >= kMaxBlocks) break;
        ShadowBlock& s = h.blocks.emplace_back();
        s.view = std::make_unique<BufferView>();
        std::uint64_t before = h.writer.size;
        attachBufferView(*s.view, s.block, h.writer);
        // The region starts at the old writer size rounded up to 4: a size of 10 gives 12, and a
        // size of 12 stays 12.
        require(s.block.data % 4 == 0 && s.block.data >= before && s.block.data < before + 4);
        break;
      }
      case 1: {  // reserve through the last region's view
        ShadowBlock* s = h.lastRegion();
        if (!s || !s->view) break;
        // Small requests often fit the room already reserved, while large ones force the buffer to
        // grow.
        std::uint64_t n = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint64_t>(0, 64)
                                           : in.ConsumeIntegralInRange<std::uint64_t>(0, 300000);
        if (h.writer.size + n + s->view->pos > kMaxWriterBytes) break;
        std::uint64_t reserved = s->view->reservedEnd;
        ensureViewCapacity(*s->view, n);
        // Reserving must make room for n bytes from pos and must never shrink an earlier
        // reservation.
        require(s->view->reservedEnd >= s->view->pos + n && s->view->reservedEnd >= reserved);
        break;
      }
      case 2: {  // append
        if (!pick || !pick->view) break;
        BufferView& v = *pick->view;
        static constexpr unsigned kWidths[] = {1, 2, 4, 8, 4};
        unsigned which = in.ConsumeIntegralInRange<unsigned>(0, 4);
        unsigned width = kWidths[which];
        // Appends that would pass the reservation are skipped, so they are exercised only within
        // reserved room.
        if (v.pos + width > v.reservedEnd) break;
        std::uint64_t value = in.ConsumeIntegral<std::uint64_t>();
        std::uint64_t at = 0;
        switch (which) {
          case 0: at = appendU8(v, static_cast<std::uint8_t>(value)); break;
          case 1: at = appendU16(v, static_cast<std::uint16_t>(value)); break;
          case 2: at = appendU32(v, static_cast<std::uint32_t>(value)); break;
          case 3: at = appendU64(v, value); break;
          default: {
            float f;
            std::uint32_t bits = static_cast<std::uint32_t>(value);
            std::memcpy(&f, &bits, 4);
            at = appendF32(v, f);
            value = bits;  // NaN payloads must survive too
          }
        }
        require(at + width == v.pos);
        h.record(*pick, at, value, width);
        if (v.pos > pick->furthest) pick->furthest = v.pos;
        break;
      }
      case 3: {  // go back to patch
        if (!pick || !pick->view) break;
        // Moves backwards only. After writing 12 bytes and going back to 4, one 32-bit append
        // leaves pos at 8, yet the detached size must still be 12.
        pick->view->pos = in.ConsumeIntegralInRange<std::uint64_t>(0, pick->view->pos);
        break;
      }
      case 4: {  // detach
        if (!pick || !pick->view) break;
        // The expected size is worked out first, because detaching changes block.size.
        std::uint64_t expected = pick->block.size;
        if (pick->view->pos > expected) expected = pick->view->pos;
        if (pick->furthest > expected) expected = pick->furthest;
        detachBufferView(*pick->view);
        pick->view.reset();
        require(pick->block.size == expected);
        break;
      }
      case 5: {  // a second view on an existing region, read back and dropped
        if (!pick || pick->extra) break;
        pick->extra = std::make_unique<BufferView>();
        attachBufferView(*pick->extra, pick->block);
        require(pick->extra->reservedEnd >= pick->block.size);
        if (in.ConsumeBool()) {
          unlinkBufferView(*pick->extra);
          pick->extra.reset();
        }
        break;
      }
      case 6: {  // grow the writer directly, as inline-checking writers do
        std::uint64_t n = in.ConsumeIntegralInRange<std::uint64_t>(0, 70000);
        if (h.writer.size + n > kMaxWriterBytes) break;
        ShadowBlock* last = h.lastRegion();
        growBy(h.writer, n);
        // Growing the writer directly does not go through the view, so its reservation is extended
        // by hand to match the new end.
        if (last && last->view) last->view->reservedEnd += n;
        break;
      }
      default: {  // drop the extra view
        if (!pick || !pick->extra) break;
        // There is no explicit unlink here: the view's destructor alone has to take it off the
        // writer's list, which checkViews then confirms.
        pick->extra.reset();
        break;
      }
    }
    h.checkViews();
    if (h.buffer.data != dataBefore) {
      h.checkBytes();
      dataBefore = h.buffer.data;
    }
  }
  h.checkBytes();
  // Views go away with their blocks before the writer; the writer leaves any others detached.
  h.blocks.clear();
  require(h.writer.views == nullptr);
}

}  // namespace
}  // namespace talvex

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  talvex::run(in);
  return 0;
}
