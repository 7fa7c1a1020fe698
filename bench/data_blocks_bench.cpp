#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "output/block_dedup.h"
#include "output/block_layout.h"
#include "output/block_pool.h"
#include "output/buffer_view.h"
#include "support/block_fixtures.h"

namespace talvex {
namespace {

enum class Shape { Chain, WideDag, Duplicates };

using testing_support::DedupNode;

// n blocks of 8 to 16 bytes on one node-data writer; every block is a node body.
struct Graph {
  BlockPool pool;
  ByteBuffer buffer;
  ByteWriter writer{buffer};
  std::vector<DedupNode> nodes;

  Graph(Shape shape, std::uint32_t n) {
    std::mt19937 rng(7);
    std::vector<DataBlock*> blocks(n);
    for (auto& b : blocks) b = allocBlock(pool, 4);
    for (std::uint32_t i = 0; i < n; ++i) {
      BufferView view;
      attachBufferView(view, *blocks[i], writer);
      ensureViewCapacity(view, 16);
      appendU32(view, shape == Shape::Duplicates ? i / 2 : i);
      if (shape == Shape::Chain && i + 1 < n) emitBlockReference(view, *blocks[i + 1]);
      if (shape == Shape::WideDag && i > 0) {
        emitBlockReference(view, *blocks[rng() % i]);
        emitBlockReference(view, *blocks[rng() % i]);
      }
      if (shape == Shape::Duplicates && i >= 2) emitBlockReference(view, *blocks[(i / 2 - 1) * 2 + (i & 1)]);
      detachBufferView(view);
    }
    nodes.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) nodes[i].body = blocks[i];
  }
};

void dedupeAndLayout(benchmark::State& state, Shape shape) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  std::uint64_t imageBytes = 0;
  std::uint64_t capacity = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto graph = std::make_unique<Graph>(shape, n);
    ByteBuffer out;
    ByteWriter writer(out);
    DataBlock* root = allocBlock(graph->pool, 4);
    BufferView view;
    attachBufferView(view, *root, writer);
    state.ResumeTiming();

    BlockDedupTable table(kDedupReferencesBit | kMergeNodesBit);
    dedupeBlocks(table, graph->nodes);
    ensureViewCapacity(view, 4ull * n);
    for (DedupNode& node : graph->nodes) emitBlockReference(view, *node.body);
    benchmark::DoNotOptimize(writeAllBlocks(graph->pool, view));
    detachBufferView(view);

    state.PauseTiming();
    imageBytes = root->size;
    capacity = out.size;
    graph.reset();
    state.ResumeTiming();
  }
  state.counters["blocks"] = n;
  state.counters["image_bytes"] = static_cast<double>(imageBytes);
  state.counters["result_capacity"] = static_cast<double>(capacity);
}

BENCHMARK_CAPTURE(dedupeAndLayout, chain, Shape::Chain)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(dedupeAndLayout, wide_dag, Shape::WideDag)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(dedupeAndLayout, duplicates, Shape::Duplicates)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvex
