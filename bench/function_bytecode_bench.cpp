/*
 * Times compiling programs to function bytecode, importing nodes that share one function, and
 * converting bitmaps as they are written. The compile cases encode a program by hand, decode it
 * once before timing, then run the function compiler against a host with fixed answers. Each
 * compile or import pass builds its own buffers or builder, so that setup is part of the measured
 * time. The bitmap case keeps one buffer and rewinds it instead.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "codegen/function_compiler.h"
#include "intake/assembly.h"
#include "link/import/link_builder.h"
#include "link/import/resource_payloads.h"
#include "link/state/link_state.h"
#include "output/block_pool.h"
#include "output/buffer_view.h"
#include "output/byte_writer.h"

namespace talvex {
namespace {

// Program bytes written by hand: head word kind | type << 6 | L << 10, then L u16 body words.
struct Bytes {
  std::vector<std::uint8_t> v;
  void u16(std::uint32_t x) {
    v.push_back(static_cast<std::uint8_t>(x));
    v.push_back(static_cast<std::uint8_t>(x >> 8));
  }
  std::uint32_t count = 0;
  // Returns the new instruction's index, which later instructions use as an operand. The shifts
  // leave 6 bits for the kind, 4 for the type and 6 for the length, so a body holds at most 63
  // words. Kind 35 of type 4 with one operand gives 35 + 256 + 1024 = 1315, stored as 0x23 0x05.
  std::uint32_t op(std::uint32_t kind, std::uint32_t type, std::initializer_list<std::uint32_t> body) {
    u16(kind | (type << 6) | (static_cast<std::uint32_t>(body.size()) << 10));
    for (std::uint32_t w : body) u16(w);
    return count++;
  }
  std::vector<std::uint8_t> program() const {
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8)};
    out.insert(out.end(), v.begin(), v.end());
    return out;
  }
};

constexpr std::uint32_t kFloat = 4, kBool = 1;

Program decode(const std::vector<std::uint8_t>& bytes) {
  Program program = initProgram(nullptr);
  ProgramReader reader{bytes.data(), bytes.size(), 0};
  decodeProgram(program, reader);
  return program;
}

// Chains (each value used once), diamonds (each used twice) and nested selects.
std::vector<std::uint8_t> shape(int kind, std::uint32_t n) {
  Bytes b;
  std::uint32_t x = b.op(1, kFloat, {1});
  const std::uint32_t c = kind == 2 ? b.op(33, kBool, {x, x}) : 0;
  // A pass adds one instruction (kind 0) or three and starts only while count is at most n - 4, so
  // the total stays below n. At n = 65000 the diamonds end at 64,999, which still fits the u16
  // count in front of the program.
  while (b.count + 3 < n) {
    if (kind == 0) {
      x = b.op(35, kFloat, {x});
    } else if (kind == 1) {
      // The inner calls finish before the outer one writes its head word, so operands precede
      // their user, and the braces fix their order from left to right.
      x = b.op(18, kFloat, {b.op(40, kFloat, {x}), b.op(23, kFloat, {x})});
    } else {
      const std::uint32_t y = b.op(23, kFloat, {x});
      // The old x is read by y and by the inner operation, and this result is the next x, so each
      // pass nests one select deeper on the same condition c.
      x = b.op(9, kFloat, {c, y, b.op(20, kFloat, {x, y})});
    }
  }
  return b.program();
}

// Keeps no state, so one instance can serve every pass.
struct NullHost final : LinkQueries {
  std::uint32_t renamedInputUid(std::uint32_t uid) override { return uid; }
  const std::uint32_t* constantInput(std::uint32_t) override { return nullptr; }
  void recordInputRead(std::uint32_t) override {}
  std::uint32_t allocateVariableSlot(bool, std::uint32_t local) override { return local; }
  std::uint32_t imageHeaderWord(std::uint32_t) override { return 0; }
  std::uint32_t textureNumber(std::uint32_t) override { return kNone; }
  std::uint32_t textureCount() const override { return 0; }
  bool outputFlag() override { return false; }
};

void compileShape(benchmark::State& state, int kind) {
  const Program program = decode(shape(kind, static_cast<std::uint32_t>(state.range(0))));
  NullHost host;
  for (auto _ : state) {
    ByteBuffer buffer;
    ByteWriter writer(buffer);
    BlockPool pool;
    DataBlock* block = allocBlock(pool, 4);
    BufferView view;
    attachBufferView(view, *block, writer);
    SlotCounts counts;
    FunctionCompiler compiler(host, counts);
    compiler.compileFunction(view, program, false);
    benchmark::DoNotOptimize(view.pos);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void compileChain(benchmark::State& state) { compileShape(state, 0); }
void compileDiamonds(benchmark::State& state) { compileShape(state, 1); }
void compileNestedSelects(benchmark::State& state) { compileShape(state, 2); }
BENCHMARK(compileChain)->Arg(6500)->Arg(65000)->Unit(benchmark::kMillisecond);
BENCHMARK(compileDiamonds)->Arg(6500)->Arg(65000)->Unit(benchmark::kMillisecond);
BENCHMARK(compileNestedSelects)->Arg(6500)->Arg(13000)->Arg(26000)->Arg(65000)->Unit(benchmark::kMillisecond);

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// n tail-only nodes naming one function, imported on engine 27: one compile, n references.
void sharedFunctionNodes(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  std::vector<std::uint8_t> chunk;
  for (std::uint32_t i = 0; i < n; ++i) {
    put32(chunk, 28u | (1u << 16));
    // Offset of the shared function in the chunk: n nodes of 8 bytes come first, so for n = 10000
    // every node names 80000.
    put32(chunk, 8 * n);
  }
  Bytes b;
  b.op(18, kFloat, {b.op(1, kFloat, {1}), b.op(1, kFloat, {2})});
  const std::vector<std::uint8_t> program = b.program();
  chunk.insert(chunk.end(), program.begin(), program.end());
  Assembly assembly;
  // Taken after the last insert, because growing the vector can move its bytes and leave an
  // earlier pointer dangling.
  assembly.dataChunk = {chunk.data(), chunk.size()};
  for (std::uint32_t i = 0; i < n; ++i) assembly.nodeOffsets.push_back(8 * i);
  assembly.formatVersion = 9;
  std::uint64_t options[5] = {0, 3, 0, 3, 0x10000};
  for (auto _ : state) {
    TargetSettings settings;
    initTargetSettings(settings, 27, options);
    LinkBuilder builder(settings, nullptr);
    LinkMetrics metrics{};
    importAssembly(builder, assembly, metrics);
    benchmark::DoNotOptimize(builder.nodes.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(sharedFunctionNodes)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Bitmap conversion on write: a fast path (gray u8 to u16) and the general one (RGBA u16 to gray half).
void bitmapWrite(benchmark::State& state, std::uint32_t from, std::uint32_t to) {
  const auto pixels = static_cast<std::uint64_t>(state.range(0));
  std::vector<std::uint8_t> source(pixels * 8, 0x5A);
  BitmapPayload payload({source.data(), source.size()}, from, to, pixels);
  ByteBuffer buffer;
  ByteWriter writer(buffer);
  BlockPool pool;
  DataBlock* block = allocBlock(pool, 64);
  BufferView view;
  attachBufferView(view, *block, writer);
  // Reserves the whole result before timing, so that the loop measures conversion and not buffer
  // growth.
  ensureViewCapacity(view, payload.size());
  for (auto _ : state) {
    // Without the rewind each pass would write after the one before it, past the reserved room.
    view.pos = 0;
    payload.write(view);
    benchmark::DoNotOptimize(view.data);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
void bitmapFast(benchmark::State& state) { bitmapWrite(state, 1, 5); }
void bitmapGeneral(benchmark::State& state) { bitmapWrite(state, 7, 17); }
BENCHMARK(bitmapFast)->Arg(1 << 16)->Arg(1 << 20);
BENCHMARK(bitmapGeneral)->Arg(1 << 16)->Arg(1 << 20);

}  // namespace
}  // namespace talvex
