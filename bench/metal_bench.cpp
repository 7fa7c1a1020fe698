// Metal shaders: the writer over an allocated chain of N records (time and peak heap), the GLSL writer
// over the same records for comparison, and a link on engine 2 of a pixel function of N instructions.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "support/assembly_writer.h"
#include "support/codegen_program_writer.h"
#include "support/heap_meter.h"
#include "support/link_fixtures.h"
#include "support/shader_ir_builder.h"
#include "support/x86_code_block.h"
#include "talvex_linker.h"
#include "writers/glsl/glsl_emitter.h"
#include "writers/metal/metal_emitter.h"

namespace talvex {
namespace {

using Clock = std::chrono::steady_clock;
using testing::kFloat;

// A four-lane uniform, then n records alternately adding and multiplying table rows, over eight registers,
// written to the output.
testing::ShaderIrBuilder chainRecords(std::uint32_t n) {
  testing::ShaderIrBuilder b;
  b.markSlot(0, 1, 4, kShaderBaseFloat, kSlotRead);
  std::uint32_t x = b.load(kAccessSlotFile0, 4, 4, kFloat);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t row = b.constant(kAccessSimdTable, 3 + i % 16, 4, kFloat);
    x = b.op(i & 1 ? kIrFmul : kIrFadd, 4, kFloat, x, row, kNone, 0, i % 8);
  }
  b.output(x, 4);
  return b;
}

// One writer over the records (which it finalizes the slot tables of, so each run takes a fresh copy):
// the seconds it took and the bytes it wrote.
template <class Emitter, class Init, class Emit, class Destroy>
std::uint64_t writeOnce(testing::ShaderIrBuilder& copy, Init init, Emit emitRecord, Destroy destroy,
                        double& seconds) {
  GeneratorSummary summary = copy.summary();
  summary.registersUsed = copy.registersUsed();
  const auto start = Clock::now();
  testing::X86CodeBlock block;
  Emitter emitter;
  if (init(emitter, 0, block.view, summary, copy.module()) == ShaderWriteStatus::Ok) {
    for (const IrInstruction& r : copy.module().instructions) {
      if ((r.flags & kIrFlagDead) == 0) emitRecord(emitter, r);
    }
  }
  const bool ok = destroy(emitter) == ShaderWriteStatus::Ok;
  const std::uint64_t bytes = ok ? block.view.pos : 0;
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return bytes;
}

template <class Emitter, class Init, class Emit, class Destroy>
void writerBench(benchmark::State& state, Init init, Emit emitRecord, Destroy destroy) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const testing::ShaderIrBuilder records = chainRecords(n);
  double seconds = 0;
  testing::ShaderIrBuilder metered = records;
  testing::startHeapMeter();
  const std::uint64_t bytes = writeOnce<Emitter>(metered, init, emitRecord, destroy, seconds);
  const std::uint64_t peak = testing::stopHeapMeter();
  if (bytes == 0) {
    state.SkipWithError("the writer failed");
    return;
  }
  for (auto _ : state) {
    testing::ShaderIrBuilder copy = records;
    benchmark::DoNotOptimize(writeOnce<Emitter>(copy, init, emitRecord, destroy, seconds));
    state.SetIterationTime(seconds);
  }
  state.counters["peakHeap"] = static_cast<double>(peak);
  state.counters["textBytes"] = static_cast<double>(bytes);
  state.SetComplexityN(n);
}

void BM_MetalWriterChain(benchmark::State& state) {
  writerBench<MetalEmitter>(state, initMetalEmitter, emitMetalRecord, destroyMetalEmitter);
}
void BM_GlslWriterChain(benchmark::State& state) {
  writerBench<GlslEmitter>(state, initGlslEmitter, emitGlslRecord, destroyGlslEmitter);
}

BENCHMARK(BM_MetalWriterChain)->Arg(1000)->Arg(10000)->UseManualTime()->Complexity(benchmark::oN);
BENCHMARK(BM_GlslWriterChain)->Arg(1000)->Arg(10000)->UseManualTime()->Complexity(benchmark::oN);

// An assembly of one function node without images whose pixel function is a chain of n instructions on a
// keyed input.
std::vector<std::uint8_t> pixelChainAssembly(std::uint32_t n) {
  testing::ProgramWriter w;
  std::uint32_t x = w.inputByUid(kTypeFloat, 60);
  for (std::uint32_t i = 1; i + 1 < n; i += 2) {
    x = w.op(i & 2 ? kKindMultiply : kKindAdd, kTypeFloat, {x, w.constantF(0.5f + static_cast<float>(i % 7))});
  }
  fixture::AssemblyLayout layout;
  fixture::Bytes node;
  fixture::appendU32(node, 40);
  fixture::appendU32(node, 0);
  fixture::appendU32(node, 12);  // the program, behind these three words
  const std::vector<std::uint8_t> program = w.bytes(12);
  node.insert(node.end(), program.begin(), program.end());
  while (node.size() % 4) node.push_back(0);
  layout.nodes = {node};
  layout.outputUids = {1};
  layout.outputDescriptors = {fixture::imageOutput()};
  layout.outputNodes = {0};
  layout.inputs = {{kTypeFloat, 60}};
  layout.inputDefaults = {0x3F800000u, 0, 0, 0};
  return fixture::writeAssembly(layout);
}

// Push and Link on a fresh handle of engine 2: the seconds they took, false when either failed.
bool linkOnce(const std::vector<std::uint8_t>& assembly, double& seconds) {
  LinkerContext* context = nullptr;
  LinkerHandle* handle = nullptr;
  talvexLinkerContextInit(&context, 0x00010000u, 2);
  talvexLinkerHandleInit(&handle, context);
  const auto start = Clock::now();
  bool ok = talvexLinkerHandlePushAssemblyMemory(handle, assembly.data(), assembly.size()) == LinkerStatus_Ok;
  const std::uint8_t* data = nullptr;
  std::uint64_t size = 0;
  ok = ok && talvexLinkerHandleLink(handle, &data, &size) == LinkerStatus_Ok;
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
  talvexLinkerHandleRelease(handle);
  talvexLinkerContextRelease(context);
  return ok;
}

void BM_MetalLinkPixelChain(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const std::vector<std::uint8_t> assembly = pixelChainAssembly(n);
  double seconds = 0;
  testing::startHeapMeter();
  const bool ok = linkOnce(assembly, seconds);
  const std::uint64_t peak = testing::stopHeapMeter();
  if (!ok) {
    state.SkipWithError("link failed");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(linkOnce(assembly, seconds));
    state.SetIterationTime(seconds);
  }
  state.counters["peakHeap"] = static_cast<double>(peak);
  state.SetComplexityN(n);
}

BENCHMARK(BM_MetalLinkPixelChain)->Arg(1000)->Arg(10000)->UseManualTime()->Complexity(benchmark::oN);

}  // namespace
}  // namespace talvex
