// A whole core link of function-less graphs at 10^3, 10^4 and 10^5 nodes: chains, fan-in, inputs, a
// selection, a created output, a connection and node merging. Reports time and the bytes held at the peak
// (everything the link made, just before the builder goes).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <vector>

#include "link/image/cache_description.h"
#include "link/image/linked_image.h"
#include "link/image/output_building.h"
#include "link/import/link_builder.h"
#include "link/state/assembly_push.h"
#include "link/state/graph_ops.h"
#include "link/state/link_state.h"

namespace talvex {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

struct GraphLayout {
  std::vector<Bytes> nodes;
  std::vector<std::uint32_t> outputUids, outputNodes;
  std::vector<std::uint32_t> inputUids;  // type 0, default 0
};

// The image layout of a pushed assembly: header, block and chunk table, data chunk, table of contents.
Bytes writeImage(const GraphLayout& layout) {
  Bytes data;
  std::vector<std::uint32_t> offsets;
  for (const Bytes& n : layout.nodes) {
    offsets.push_back(static_cast<std::uint32_t>(data.size()));
    data.insert(data.end(), n.begin(), n.end());
  }
  const auto nodeTable = static_cast<std::uint32_t>(data.size());
  for (std::uint32_t o : offsets) put32(data, o);
  const auto outputTable = static_cast<std::uint32_t>(data.size());
  for (std::size_t i = 0; i < layout.outputUids.size(); ++i) put32(data, 0), put32(data, layout.outputNodes[i]);
  const auto defaults = static_cast<std::uint32_t>(data.size());
  for (std::size_t i = 0; i < layout.inputUids.size(); ++i) put32(data, 0);
  Bytes toc;
  put16(toc, static_cast<std::uint16_t>(layout.outputUids.size()));
  put16(toc, static_cast<std::uint16_t>(layout.inputUids.size()));
  for (std::uint32_t uid : layout.outputUids) put32(toc, uid);
  for (std::uint32_t uid : layout.inputUids) put32(toc, 0), put32(toc, uid);
  put32(toc, static_cast<std::uint32_t>(layout.nodes.size()));
  put32(toc, nodeTable), put32(toc, outputTable), put32(toc, defaults);

  Bytes image{'T', 'V', 'A', 'M'};
  put16(image, 0), put16(image, 2), put32(image, 0), put32(image, 0);
  const auto total = static_cast<std::uint32_t>(52 + data.size() + toc.size());
  put32(image, total), put32(image, 28), put32(image, 0), put32(image, total - 28);
  put32(image, 0x00010002), put32(image, 0), put32(image, 1);
  put32(image, static_cast<std::uint32_t>(data.size())), put32(image, 2);
  image.insert(image.end(), data.begin(), data.end());
  image.insert(image.end(), toc.begin(), toc.end());
  return image;
}

Bytes node(std::uint32_t header, std::initializer_list<std::uint32_t> words) {
  Bytes b;
  put32(b, header | 0x3300);
  for (std::uint32_t w : words) put32(b, w);
  return b;
}

// A producer chain of n/4 nodes; a consumer of n/2 nodes in fan-in pairs over bitmaps of n/64 inputs, its
// input 1 fed by the producer; n/4 identical leaves, one output each.
std::vector<Bytes> images(std::uint32_t n) {
  GraphLayout producer;
  producer.nodes.push_back(node(12, {}));
  for (std::uint32_t i = 1; i < n / 4; ++i) producer.nodes.push_back(node(20, {i - 1}));
  producer.outputUids = {1};
  producer.outputNodes = {n / 4 - 1};

  GraphLayout consumer;
  const std::uint32_t inputs = std::max<std::uint32_t>(n / 64, 1);
  for (std::uint32_t k = 0; k < inputs; ++k) consumer.inputUids.push_back(100 + k);
  for (std::uint32_t i = 0; i < n / 2; ++i) {
    if (i % 2 == 0)
      consumer.nodes.push_back(node(32, {100 + (i / 2) % inputs}));
    else
      consumer.nodes.push_back(node(38, {i - 1, i / 2}));
    if (i % 64 == 63) {
      consumer.outputUids.push_back(1000 + i);
      consumer.outputNodes.push_back(i);
    }
  }

  GraphLayout leaves;
  for (std::uint32_t i = 0; i < n / 4; ++i) {
    leaves.nodes.push_back(node(12, {}));
    leaves.outputUids.push_back(100000 + i);
    leaves.outputNodes.push_back(i);
  }
  return {writeImage(producer), writeImage(consumer), writeImage(leaves)};
}

// Freed memory stays with the process between iterations, so each link is measured on warm pages and the
// 10x steps compare the link's own work rather than the kernel's first touch of fresh mappings.
const bool kWarmHeap = [] {
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  return true;
}();

void linkGraph(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const std::vector<Bytes> pushed = images(n);
  std::uint64_t options[5] = {0, 255, 0, 255, 0x10000};
  double held = 0;
  std::uint64_t imageBytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto* linkState = createObject<LinkerState>();
    initTargetSettings(linkState->settings, 12, options);
    for (const Bytes& image : pushed) addAssembly(*linkState, image.data(), image.size(), 1);
    connectOutputToInput(*linkState, 101, 1);
    selectOutput(*linkState, 0, 100000);
    CreateOutputDesc desc{};
    desc.width = 64, desc.height = 64, desc.baseOutputUid = 100001;
    std::uint32_t created = 0;
    createOutput(*linkState, &created, desc);
    const std::size_t before = mallinfo2().uordblks;
    state.ResumeTiming();

    ByteBuffer result;
    CacheDescriptionBytes description;
    {
      LinkBuilder builder(linkState->settings, &linkState->inputConstants);
      for (std::uint32_t index : orderAssemblies(*linkState))
        importAssembly(builder, *linkState->assemblies[index], linkState->metrics);
      applySelection(builder, linkState->selection.mode, linkState->selection.exceptions);
      for (const auto& [uid, out] : linkState->createdOutputs) emitOutput(builder, out);
      for (const auto& list : linkState->connections)
        for (const Connection& c : list) emitConnection(builder, c.inputUid, c.outputUid);
      serializeLinkedAssembly(builder, result);
      writeCacheDescription(builder, description);
      held = static_cast<double>(mallinfo2().uordblks - before);
    }
    imageBytes = result.size;

    state.PauseTiming();
    destroyObject(linkState);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["peakBytesPerNode"] = held / n;
  state.counters["imageBytes"] = static_cast<double>(imageBytes);
}

BENCHMARK(linkGraph)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvex
