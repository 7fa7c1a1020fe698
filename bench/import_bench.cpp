#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <vector>

#include "intake/assembly.h"
#include "link/import/link_builder.h"
#include "link/state/link_state.h"

namespace talvex {
namespace {

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// n nodes of a few common shapes, each reading the node before it; one output per 64 nodes and an input
// read by every fourth node.
struct ImportInput {
  std::vector<std::uint8_t> bytes;
  Assembly assembly;

  explicit ImportInput(std::uint32_t n) {
    const std::uint32_t listAt = 0;
    put32(bytes, 2 | (2 << 3));  // a sub-record list of two points
    for (int i = 0; i < 3; ++i) put32(bytes, 0x8000FFFFu);
    put32(bytes, 0);
    std::vector<std::uint32_t> offsets;
    for (std::uint32_t i = 0; i < n; ++i) {
      offsets.push_back(static_cast<std::uint32_t>(bytes.size()));
      const std::uint32_t previous = i == 0 ? 0 : i - 1;
      switch (i % 4) {
        case 0:  // opcode 2: blend with a literal scalar and a sub-record list
          put32(bytes, 2u | (1u << 17));
          put32(bytes, 5u | (1u << 4) | (2u << 6));
          put32(bytes, previous);
          put32(bytes, previous);
          for (int q = 0; q < 2; ++q) put32(bytes, 0x00010002u);
          put32(bytes, 0x3F800000u);
          put32(bytes, listAt);
          break;
        case 1:  // opcode 10 reading the input
          put32(bytes, 10u | (1u << 24));
          put32(bytes, 77);
          break;
        case 2:  // opcode 20: pair and scalar, an oversized node scaled down
          put32(bytes, 20u | (1u << 26) | (1u << 28) | (12u << 8));
          put32(bytes, previous);
          put32(bytes, 1);
          put32(bytes, 2);
          put32(bytes, 3);
          break;
        default:  // opcode 44: a word array
          put32(bytes, 44u);
          put32(bytes, previous);
          put32(bytes, 1);
          put32(bytes, listAt);
          break;
      }
    }
    assembly.dataChunk = {bytes.data(), bytes.size()};
    assembly.nodeOffsets.assign(offsets.begin(), offsets.end());
    for (std::uint32_t k = 0; k < n / 64; ++k) {
      assembly.outputUids.push_back(1000 + k);
      assembly.outputDescs.push_back({5, 0, 3, k * 64});
    }
    assembly.inputs.push_back({0, 77});
    assembly.formatVersion = 9;
  }
};

void importNodes(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const ImportInput input(n);
  std::uint64_t options[5] = {0, 3, 256, 3, 0x10000};
  double held = 0;
  double used = 0;
  for (auto _ : state) {
    TargetSettings settings;
    settings.engineId = 12;
    settings.options = options;
    const std::size_t before = mallinfo2().uordblks;
    LinkBuilder builder(settings, nullptr);
    LinkMetrics metrics{};
    importAssembly(builder, input.assembly, metrics);
    // Everything the import made is still held here, so this is its peak.
    held = static_cast<double>(mallinfo2().uordblks - before);
    benchmark::DoNotOptimize(metrics.nodeCount);
    // Bytes in use, without the slack of the pool's and the writers' doubling growth.
    std::uint64_t fixups = 0, blocks = 0;
    forEachBlock(builder.pool, [&](DataBlock& b) {
      ++blocks;
      fixups += b.fixups.size();
    });
    used = static_cast<double>(builder.dataWriter.size + blocks * sizeof(DataBlock) + fixups * sizeof(Fixup) +
                               builder.nodes.size() * sizeof(NodeRecord));
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["heldBytesPerNode"] = held / n;
  state.counters["usedBytesPerNode"] = used / n;
}

BENCHMARK(importNodes)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvex
