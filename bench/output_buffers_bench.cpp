/*
 * Measures appending 32-bit values one at a time through a BufferView, with a capacity request
 * before each, and reports the backing buffer's final size against the bytes written. Each
 * iteration starts with a new buffer, so its growth is part of the time.
 */
#include <benchmark/benchmark.h>

#include <cstdint>

#include "output/buffer_view.h"
#include "output/byte_buffer.h"
#include "output/byte_writer.h"
#include "output/data_block.h"

namespace talvex {
namespace {

// Appends u32 records through one view, reserving before each, as the node and code writers do.
void appendU32Records(benchmark::State& state) {
  const std::uint64_t bytes = static_cast<std::uint64_t>(state.range(0));
  std::uint64_t capacity = 0;
  for (auto _ : state) {
    ByteBuffer buffer;
    ByteWriter writer(buffer);
    DataBlock block;
    BufferView view;
    attachBufferView(view, block, writer);
    // At 1 << 20 bytes this makes 262,144 appends.
    for (std::uint64_t i = 0; i < bytes / 4; ++i) {
      ensureViewCapacity(view, 4);
      appendU32(view, static_cast<std::uint32_t>(i));
    }
    detachBufferView(view);
    benchmark::DoNotOptimize(buffer.data);
    // Taken while the buffer still exists; the counters report the last iteration's value.
    capacity = buffer.size;
  }
  state.counters["capacity"] = static_cast<double>(capacity);
  state.counters["written"] = static_cast<double>(bytes);
  state.counters["capacity_per_byte"] = static_cast<double>(capacity) / static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(appendU32Records)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvex
