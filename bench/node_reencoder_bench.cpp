/*
 * Times reencodeNode over a synthetic chunk of n encoded nodes. The chunk is built once, outside
 * the timing; each iteration then sets up new output storage and link tables, walks the recorded
 * offsets in order and re-encodes each node into a block of its own. The tables, the dense map and
 * the metrics are shared by all nodes of an iteration, and setting them up counts towards the
 * measured time.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "link/functions/function_compiler_seam.h"
#include "link/import/node_reencoder.h"
#include "link/import/payload_factory.h"
#include "link/import/value_record_seam.h"
#include "output/block_pool.h"
#include "output/buffer_view.h"
#include "output/byte_writer.h"

namespace talvex {
namespace {

// Low byte first whatever the host's byte order: 0x00010002 goes out as 02 00 01 00.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// n nodes cycling through a few common shapes, each referring to the node before it.
struct Chunk {
  std::vector<std::uint8_t> bytes;
  // Byte position of each node's header word. The shared list fills the first 20 bytes, so node 0
  // starts at 20 and, being 32 bytes long, puts node 1 at 52.
  std::vector<std::uint32_t> offsets;

  explicit Chunk(std::uint32_t n) {
    const std::uint32_t listAt = 0;
    put32(bytes, 2 | (2 << 3));  // a sub-record list of two points, shared by the blend nodes
    for (int i = 0; i < 3; ++i) put32(bytes, 0x8000FFFFu);
    put32(bytes, 0);
    for (std::uint32_t i = 0; i < n; ++i) {
      offsets.push_back(static_cast<std::uint32_t>(bytes.size()));
      // Node 0 has no predecessor, so it names index 0, itself.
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
        case 1:  // opcode 13: a colour literal
          put32(bytes, 13u | (1u << 24));
          for (int q = 0; q < 4; ++q) put32(bytes, 0x3F000000u);
          break;
        case 2:  // opcode 20: pair and scalar
          put32(bytes, 20u | (1u << 26) | (1u << 28));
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
  }
};

void reencodeNodes(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const Chunk chunk(n);
  for (auto _ : state) {
    BlockPool pool;
    ByteBuffer buffer;
    ByteWriter writer(buffer);
    BuilderVector<DataBlock*> resources;
    InputMap inputs;
    SharedRecordMap shared;
    // Sized for all n nodes up front: records are filled in place and their addresses go into the
    // contexts.
    BuilderVector<NodeRecord> nodes(n);
    DenseIndexMap dense;
    FunctionCompilerSeam functions;
    PayloadFactory payloads;
    ValueRecordSeam values;
    LinkMetrics metrics{};
    RelinkTables tables;
    tables.pool = &pool;
    tables.dataWriter = &writer;
    tables.resources = &resources;
    tables.inputs = &inputs;
    tables.sharedRecords = &shared;
    tables.nodes = &nodes;
    tables.seams = {&functions, &payloads, &values};
    tables.engine = 12;
    // Spans the whole chunk, since the list that nodes refer to lies outside their own words.
    const BinaryCursor data{chunk.bytes.data(), chunk.bytes.size()};
    for (std::uint32_t j = 0; j < n; ++j) {
      BinaryCursor span = dataSpanAt(data, chunk.offsets[j]);
      NodeRecord& record = nodes[j];
      // The header is read first; reencodeNode then gets the same cursor.
      record.header = readCursorU32(span);
      DataBlock& body = *allocBlock(pool, 4);
      record.body = &body;
      BufferView view;
      attachBufferView(view, body, writer);
      ensureViewCapacity(view, 4);
      // Each body opens with one zero word, written before reencodeNode gets the view.
      appendU32(view, 0);
      RelinkContext context;
      context.node = &record;
      context.denseMap = &dense;
      context.view = &view;
      context.data = data;
      context.formatVersion = 9;
      context.link = &tables;
      context.local = j;
      reencodeNode(context, span, metrics);
      detachBufferView(view);
    }
    benchmark::DoNotOptimize(writer.size);
  }
  // Items are nodes, so the rates at both sizes compare directly.
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(reencodeNodes)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvex
