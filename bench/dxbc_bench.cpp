// DXBC shaders from decoded programs: lowered, allocated, written and checksummed by the Direct3D 11
// generator. A chain of N float operations (one value live: lerps of the last value, three operations
// each, since a program holds at most 65,535 instructions) at N = 1k, 10k and 100k; a wide variant with N
// values live at once (summed forwards, then backwards, within the 4,096 temps); and the container
// checksum alone on 64 KiB and 640 KiB. Each run also reports its peak heap.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/compile_once.h"
#include "codegen/gpu/dxbc_code_generator.h"
#include "codegen/ir.h"
#include "codegen/program.h"
#include "output/buffer_view.h"
#include "output/byte_buffer.h"
#include "output/byte_writer.h"
#include "output/data_block.h"
#include "support/codegen_program_writer.h"
#include "support/heap_meter.h"
#include "writers/dxbc/checksum.h"

namespace talvex {
namespace {

using testing::ProgramWriter;

// x = lerp(x, b, t) n / 3 times: fsub, fmul and fadd each.
ProgramWriter lerpChain(std::uint32_t operations) {
  ProgramWriter w;
  std::uint32_t x = w.input(kTypeFloat, 1);
  const std::uint32_t b = w.input(kTypeFloat, 2);
  const std::uint32_t t = w.input(kTypeFloat, 3);
  for (std::uint32_t k = 0; k < (operations + 2) / 3; ++k) x = w.op(kKindLerp, kTypeFloat, {x, b, t});
  return w;
}

// n products of the input, summed forwards and then backwards from that sum, so that all n are live.
ProgramWriter liveProducts(std::uint32_t n) {
  ProgramWriter w;
  const std::uint32_t x = w.input(kTypeFloat, 1);
  std::vector<std::uint32_t> values(1, w.op(kKindMultiply, kTypeFloat, {x, w.constantF(1.0f)}));
  for (std::uint32_t k = 1; k < n; ++k) values.push_back(w.op(kKindMultiply, kTypeFloat, {x, w.constantF(1.0f + k)}));
  std::uint32_t sum = values[0];
  for (std::uint32_t k = 1; k < n; ++k) sum = w.op(kKindAdd, kTypeFloat, {sum, values[k]});
  for (std::uint32_t k = n; k-- > 0;) sum = w.op(kKindAdd, kTypeFloat, {sum, values[k]});
  return w;
}

// One function through the generator into a fresh block; false when it did not become a shader.
bool writeShader(IrModule& module, const Program& program, ByteBuffer& buffer, std::uint64_t& size) {
  DxbcCodeGenerator g(module, GeneratorContext{}, 0, 11);
  g.compileGraph(program, 1, 0);
  size = finishIntoBuffer(g, buffer);
  return !g.failed() && !g.faulted();
}

void compile(benchmark::State& state, const ProgramWriter& w) {
  const Program program = w.decode();
  IrModule module;
  ByteBuffer buffer;
  std::uint64_t size = 0;
  testing::startHeapMeter();
  const bool ok = writeShader(module, program, buffer, size);
  const std::uint64_t peak = testing::stopHeapMeter();
  if (!ok) {
    state.SkipWithError("the function did not become a shader");
    return;
  }
  for (auto _ : state) {
    writeShader(module, program, buffer, size);
    benchmark::DoNotOptimize(size);
  }
  state.counters["blob_bytes"] = static_cast<double>(size);
  if (testing::heapMeterAvailable()) state.counters["peak_heap"] = static_cast<double>(peak);
  state.SetComplexityN(state.range(0));
}

void BM_DxbcChain(benchmark::State& state) { compile(state, lerpChain(static_cast<std::uint32_t>(state.range(0)))); }
void BM_DxbcWide(benchmark::State& state) { compile(state, liveProducts(static_cast<std::uint32_t>(state.range(0)))); }

BENCHMARK(BM_DxbcChain)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)->Complexity(benchmark::oN);
BENCHMARK(BM_DxbcWide)->Arg(400)->Arg(4000)->Unit(benchmark::kMicrosecond)->Complexity(benchmark::oN);

void BM_DxbcChecksum(benchmark::State& state) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  for (auto _ : state) benchmark::DoNotOptimize(computeDxbcChecksum(bytes.data(), bytes.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_DxbcChecksum)->Arg(64 << 10)->Arg(640 << 10)->Complexity(benchmark::oN);

}  // namespace
}  // namespace talvex
