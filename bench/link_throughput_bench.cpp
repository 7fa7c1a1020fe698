// Push and Link through the C interface, as a host does, for chains and wide graphs of 10^3 to 10^5 nodes on
// engine 27, and on engine 19 with a few function nodes behind them. Beside the time per node it reports how
// many times longer the link takes than one memcpy of its input and output bytes in the same run, and the
// peak heap of push and Link over those bytes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "support/graph_shapes.h"
#include "support/heap_meter.h"
#include "talvex_linker.h"

namespace talvex {
namespace {

using Clock = std::chrono::steady_clock;
using fixture::Bytes;

struct Run {
  std::uint64_t imageBytes = 0;
  bool ok = false;
};

// One push and Link on a fresh handle; the image stays with the handle until release.
Run pushAndLink(LinkerHandle* handle, const Bytes& assembly) {
  Run run;
  if (talvexLinkerHandlePushAssemblyMemory(handle, assembly.data(), assembly.size()) != LinkerStatus_Ok) return run;
  const std::uint8_t* data = nullptr;
  run.ok = talvexLinkerHandleLink(handle, &data, &run.imageBytes) == LinkerStatus_Ok;
  return run;
}

struct Session {
  LinkerContext* context = nullptr;
  LinkerHandle* handle = nullptr;
  explicit Session(std::uint32_t engine) {
    talvexLinkerContextInit(&context, 0x00010000u, engine);
    // x86 code for a fixed instruction-set level, so every machine links the same functions.
    if (engine == 19) talvexLinkerContextSetOption(context, LinkerOption_RuntimeCodeTarget, 0x103);
    talvexLinkerHandleInit(&handle, context);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    talvexLinkerHandleRelease(handle);
    talvexLinkerContextRelease(context);
  }
};

constexpr int kCopies = 4;

// range(0): 0 chain, 1 wide; range(1): engine; range(2): nodes.
void linkThroughExports(benchmark::State& state) {
  const bool wide = state.range(0) == 1;
  const auto engine = static_cast<std::uint32_t>(state.range(1));
  const auto n = static_cast<std::uint32_t>(state.range(2));
  fixture::AssemblyLayout layout = wide ? fixture::wideGraph(n) : fixture::chainGraph(n);
  if (engine == 19) {
    layout.inputs.push_back({0, 77});
    layout.inputDefaults.push_back(0);
    fixture::appendFunctionNodes(layout, fixture::sampleFunctions(77), 7);
  }
  const Bytes assembly = fixture::writeAssembly(layout);

  // One metered run first: its image size sizes the memcpy, and the meter stays out of the timed runs.
  std::uint64_t peak = 0;
  Run first;
  {
    Session s(engine);
    testing::startHeapMeter();
    first = pushAndLink(s.handle, assembly);
    peak = testing::stopHeapMeter();
  }
  if (!first.ok) {
    state.SkipWithError("link failed");
    return;
  }
  const std::uint64_t moved = assembly.size() + first.imageBytes;
  Bytes source(assembly);
  source.resize(moved, 0x5A);
  Bytes target(moved, 0);

  double linkSeconds = 0, copySeconds = 0;
  for (auto _ : state) {
    Session s(engine);
    const auto start = Clock::now();
    const Run run = pushAndLink(s.handle, assembly);
    const auto linked = Clock::now();
    benchmark::DoNotOptimize(run);
    // The copy runs on the same warm buffers every time, as the link's own input is warm; a few copies a run
    // keep the clock's granularity out of the small sizes.
    for (int k = 0; k < kCopies; ++k) {
      std::memcpy(target.data(), source.data(), moved);
      benchmark::ClobberMemory();
    }
    const auto copied = Clock::now();
    const double seconds = std::chrono::duration<double>(linked - start).count();
    linkSeconds += seconds;
    copySeconds += std::chrono::duration<double>(copied - linked).count() / kCopies;
    state.SetIterationTime(seconds);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["nsPerNode"] = 1e9 * linkSeconds / iterations / n;
  state.counters["xMemcpy"] = copySeconds > 0 ? linkSeconds / copySeconds : 0;
  state.counters["peakHeapOverBytes"] = static_cast<double>(peak) / static_cast<double>(moved);
  state.counters["bytes"] = static_cast<double>(moved);
}

BENCHMARK(linkThroughExports)
    ->ArgNames({"wide", "engine", "nodes"})
    ->ArgsProduct({{0, 1}, {27, 19}, {1000, 10000, 100000}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvex
