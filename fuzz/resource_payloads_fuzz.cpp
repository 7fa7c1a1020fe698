// Payloads over short and odd spans: every write stays inside its span and writes exactly its size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "link/import/resource_payloads.h"
#include "output/block_pool.h"
#include "output/buffer_view.h"
#include "output/byte_writer.h"

namespace {

using namespace talvex;

// Picks one of three payload kinds from the first byte, takes its parameters from the next three
// and uses the rest as source data. The parameters do not depend on the source length, so a
// payload may describe more data than its span holds. Each one goes through writeAll.
constexpr std::uint32_t kFormats[] = {0, 1, 2, 3, 5, 6, 7, 9, 17, 18, 19, 33, 34, 35, 40};

// Reserves exactly the size the payload reports, then requires the write to end there, so a short
// write fails as well as a long one.
void writeAll(ResourcePayload& payload) {
  ByteBuffer buffer;
  ByteWriter writer(buffer);
  BlockPool pool;
  DataBlock* block = allocBlock(pool, 64);
  BufferView view;
  attachBufferView(view, *block, writer);
  ensureViewCapacity(view, payload.size());
  payload.write(view);
  if (view.pos != payload.size()) std::abort();
  detachBufferView(view);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint8_t which = data[0];
  // The source is copied so that reading one byte past it is caught.
  const std::size_t n = size - 4;
  auto* copy = static_cast<std::uint8_t*>(std::malloc(n ? n : 1));
  for (std::size_t i = 0; i < n; ++i) copy[i] = data[4 + i];
  const BinaryCursor span{n ? copy : nullptr, n};
  const std::uint32_t a = data[1], b = data[2], c = data[3];
  switch (which % 3) {
    case 0: {
      const std::uint32_t from = kFormats[a % std::size(kFormats)], to = kFormats[b % std::size(kFormats)];
      BitmapPayload payload(span, from, to, c * 17u);
      writeAll(payload);
      break;
    }
    case 1: {
      const std::size_t half = n / 2;
      // An odd length leaves the extra byte in the second span: 5 splits into 2 and 3.
      BlobPayload payload({span.ptr, half}, a * 3u, {span.ptr ? span.ptr + half : nullptr, n - half}, b);
      writeAll(payload);
      break;
    }
    default: {
      RecordArrayPayload payload(span, c, a & 3, (b & 1) != 0);
      writeAll(payload);
      break;
    }
  }
  std::free(copy);
  return 0;
}
