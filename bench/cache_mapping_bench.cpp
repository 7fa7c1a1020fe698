// GetCacheMapping against a previous blob, over descriptions growing in cached nodes and inputs: time per
// node should stay flat, and the blob grows with the description.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "api/linker_handle.h"
#include "output/byte_buffer.h"
#include "talvex_linker.h"

namespace talvex {
namespace {

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

constexpr std::uint32_t kNodesPerEntry = 1000;
constexpr std::uint32_t kInputsPerEntry = 250;

// Entries of 1000 nodes and 250 inputs; every fifth input a float4 constant read by three nodes. The
// generation shifts the linked indices and value positions and changes every other constant's value.
std::vector<std::uint8_t> description(std::uint32_t nodes, std::uint32_t generation) {
  const std::uint32_t entries = nodes / kNodesPerEntry;
  std::vector<std::uint8_t> out;
  put32(out, entries);
  for (std::uint32_t e = 0; e < entries; ++e) {
    const std::uint32_t base = e * kNodesPerEntry + generation;
    put32(out, e);
    put32(out, 1);
    put32(out, kNodesPerEntry);
    put32(out, kInputsPerEntry);
    for (std::uint32_t k = 0; k < kNodesPerEntry; ++k) put32(out, k % 97 == 0 ? 0xFFFFFFFFu : base + k);
    std::uint32_t extras = 0;
    for (std::uint32_t j = 0; j < kInputsPerEntry; ++j) {
      if (j % 5 == 0) {
        put32(out, (3u << 20) | (4u << 16) | 0xFFFF);
        extras += 7;
      } else {
        put32(out, (j * 4 + generation) & 0xFFFF);
      }
    }
    put32(out, extras);
    for (std::uint32_t j = 0; j < kInputsPerEntry; j += 5) {
      put32(out, j % 10 == 0 ? generation : 0);
      for (std::uint32_t c = 1; c < 4; ++c) put32(out, c);
      for (std::uint32_t u = 0; u < 3; ++u) put32(out, base + (j + u * 7) % kNodesPerEntry);
    }
  }
  return out;
}

std::vector<std::uint8_t> blobOf(const std::vector<std::uint8_t>& desc) {
  std::vector<std::uint8_t> blob;
  put32(blob, 0x434D4150u);
  put32(blob, 0x00010000u);
  put32(blob, 0);
  put32(blob, static_cast<std::uint32_t>(desc.size()));
  blob.insert(blob.end(), desc.begin(), desc.end());
  return blob;
}

void BM_GetCacheMapping(benchmark::State& state) {
  const auto nodes = static_cast<std::uint32_t>(state.range(0));
  LinkerContext* context = nullptr;
  LinkerHandle* handle = nullptr;
  talvexLinkerContextInit(&context, 0x00010000, 12);
  talvexLinkerHandleInit(&handle, context);
  // The handle as a Link leaves it; the previous blob is that of the generation before.
  resizeByteBuffer(handle->result, 64);
  const auto current = description(nodes, 1);
  handle->cacheDescription.assign(current.begin(), current.end());
  const auto previous = blobOf(description(nodes, 0));
  const auto* previousWords = reinterpret_cast<const std::uint32_t*>(previous.data());

  std::uint64_t blobBytes = 0;
  for (auto _ : state) {
    handle->mappingBuilt = 0;
    const std::uint8_t* data = nullptr;
    if (talvexLinkerHandleGetCacheMapping(handle, &data, &blobBytes, previousWords) != LinkerStatus_Ok) {
      state.SkipWithError("GetCacheMapping failed");
      break;
    }
    benchmark::DoNotOptimize(data);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * nodes);
  state.counters["blob_bytes"] = static_cast<double>(blobBytes);
  state.counters["blob_bytes_per_node"] = static_cast<double>(blobBytes) / nodes;
  talvexLinkerHandleRelease(handle);
  talvexLinkerContextRelease(context);
}
BENCHMARK(BM_GetCacheMapping)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace talvex
