// Intake costs against input size: each should grow linearly (or n log n) in its n.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "api/linker_context.h"
#include "intake/assembly.h"
#include "intake/assembly_header.h"
#include "link/state/assembly_push.h"
#include "link/state/graph_ops.h"
#include "link/state/link_state.h"
#include "support/assembly_writer.h"
#include "support/temp_files.h"
#include "talvex_linker.h"

namespace {

using talvex::fixture::Bytes;

constexpr std::uint32_t kImage = 0x00010123;

// Output and input uids both count from 1, so two pushes of one image bring the same uids. Outputs
// are spread over the nodes in turn: with 4 outputs and 1 node, all four name node 0. The inner
// test keeps the modulo from dividing by zero when there are no nodes.
Bytes imageWith(std::uint32_t outputs, std::uint32_t inputs, std::uint32_t nodes) {
  talvex::fixture::AssemblyLayout layout;
  for (std::uint32_t i = 0; i < outputs; ++i) {
    layout.outputUids.push_back(i + 1);
    layout.outputDescriptors.push_back(kImage);
    layout.outputNodes.push_back(i % (nodes ? nodes : 1));
  }
  for (std::uint32_t i = 0; i < inputs; ++i) layout.inputs.push_back({1, i + 1});
  for (std::uint32_t i = 0; i < nodes; ++i) layout.nodes.push_back(Bytes{1, 2, 3, 4});
  return talvex::fixture::writeAssembly(layout);
}

void BM_ValidateAndParse(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const talvex::fixture::PlacedBytes image(imageWith(n, n, n));
  std::size_t tableBytes = 0;
  for (auto _ : state) {
    talvex::MessageQueue queue;
    const talvex::AssemblyHeaderReader reader = talvex::readAssemblyHeader(queue, image.data(), image.size());
    talvex::Assembly assembly;
    assembly.queue = &queue;
    benchmark::DoNotOptimize(talvex::parseAssemblyToc(assembly, reader.dataChunk, reader.tocChunk));
    // Capacity rather than size, since the slack of vector growth is memory held too. The value
    // kept is that of the last pass.
    tableBytes = assembly.outputUids.capacity() * sizeof(std::uint32_t) +
                 assembly.inputs.capacity() * sizeof(talvex::AssemblyInput) +
                 assembly.nodeOffsets.capacity() * sizeof(std::uint32_t) +
                 assembly.outputDescs.capacity() * sizeof(talvex::OutputDesc);
  }
  // What the record holds beyond the image it points into: the peak of a parse.
  state.counters["table_bytes"] = static_cast<double>(tableBytes);
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}
// Runs at 64, 100, 1000, 10000 and 64000. The top stays under 65,535, the most that the 16-bit
// output and input counts of an image can hold.
BENCHMARK(BM_ValidateAndParse)->RangeMultiplier(10)->Range(64, 64000)->Complexity(benchmark::oN);

struct QuietSink final : talvex::UidCollisionSink {
  bool notifyUidCollision(std::uint32_t, std::uint32_t, std::uint32_t) override { return true; }
};

// Linker state set up directly, without a context or handle. The state points at the sink beside
// it, so a BareState must not be copied or moved: the copy would still point at the old sink. The
// sink is declared first and so outlives the state.
struct BareState {
  QuietSink sink;
  talvex::LinkerState state;
  BareState() {
    state.settings.options = talvex::kDefaultOptions;
    state.uidSink = &sink;
  }
};

// Every push collides on all of its uids.
void BM_PushSameImage(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const talvex::fixture::PlacedBytes image(imageWith(4, 4, 1));
  for (auto _ : state) {
    // Built and destroyed inside the timed loop, so the figure covers freeing n assemblies as well
    // as pushing them.
    BareState bare;
    for (std::uint32_t i = 0; i < n; ++i) talvex::addAssembly(bare.state, image.data(), image.size(), 0);
    benchmark::DoNotOptimize(bare.state.assemblies.size());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PushSameImage)->RangeMultiplier(10)->Range(100, 100000)->Complexity(benchmark::oNLogN);

// n Connects, each onto a producer with no connection yet, then the order for Link.
void BM_ConnectFreshProducers(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const talvex::fixture::PlacedBytes image(imageWith(1, 1, 1));
  for (auto _ : state) {
    state.PauseTiming();
    // On the heap so that it can be destroyed at a chosen point, while the timer is paused. Only
    // the connections and the ordering are timed.
    auto bare = std::make_unique<BareState>();
    for (std::uint32_t i = 0; i < n; ++i) talvex::addAssembly(bare->state, image.data(), image.size(), 0);
    state.ResumeTiming();
    const auto& assemblies = bare->state.assemblies;
    // Links a chain from its far end: for n = 100, assembly 99 reads 98 first and 1 reads 0 last.
    // Going upwards, producer i - 1 would already have i - 1 assemblies below it. Uids are read
    // from the pushed assemblies because the image gives the same ones to each push.
    for (std::uint32_t i = n - 1; i > 0; --i)
      talvex::connectOutputToInput(bare->state, assemblies[i]->inputs[0].uid, assemblies[i - 1]->outputUids[0]);
    benchmark::DoNotOptimize(talvex::orderAssemblies(bare->state).size());
    state.PauseTiming();
    bare.reset();
    state.ResumeTiming();
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ConnectFreshProducers)->RangeMultiplier(10)->Range(100, 100000)->Complexity(benchmark::oNLogN);

// One Connect from the top of an L-level ladder (two assemblies a level, each fed by both below).
void BM_ConnectOverLadder(benchmark::State& state) {
  const auto levels = static_cast<std::uint32_t>(state.range(0));
  const talvex::fixture::PlacedBytes image(imageWith(1, 2, 1));
  BareState bare;
  auto& s = bare.state;
  auto add = [&] {
    talvex::addAssembly(s, image.data(), image.size(), 0);
    return static_cast<std::uint32_t>(s.assemblies.size() - 1);
  };
  // Each assembly is fed by both of the level below, so the number of downward paths doubles per
  // level: 10 levels have 20 assemblies but 512 paths from the top to level 0. A walk that visited
  // shared assemblies again for every path would not finish at 10,000 levels.
  std::vector<std::array<std::uint32_t, 2>> ladder;
  std::uint32_t bottom = 0;
  std::uint32_t top = 0;
  for (std::uint32_t level = 0; level < levels; ++level) {
    const std::array<std::uint32_t, 2> pair{add(), add()};
    ladder.push_back(pair);
    if (level == 0) bottom = pair[0];
    top = pair[0];
  }
  // Stays unconnected, so a search for it from the top cannot stop early.
  const std::uint32_t fresh = add();
  // From the top down, so that every producer is still unconnected when it is connected.
  for (std::uint32_t level = levels - 1; level > 0; --level) {
    for (std::uint32_t consumer : ladder[level]) {
      for (std::uint32_t k = 0; k < 2; ++k)
        talvex::connectOutputToInput(s, s.assemblies[consumer]->inputs[k].uid,
                                     s.assemblies[ladder[level - 1][k]]->outputUids[0]);
    }
  }
  // The ladder is built once, outside the timing. As the Connect is refused, each pass repeats the
  // same two searches.
  for (auto _ : state) {
    // Refused as a cycle, then a walk of the whole ladder that finds nothing.
    benchmark::DoNotOptimize(talvex::connectOutputToInput(s, s.assemblies[bottom]->inputs[1].uid,
                                                          s.assemblies[top]->outputUids[0]));
    benchmark::DoNotOptimize(talvex::dependsOnAssembly(s, top, fresh));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ConnectOverLadder)->RangeMultiplier(10)->Range(10, 10000)->Complexity(benchmark::oNLogN);

void BM_FilePush(benchmark::State& state) {
  const auto bytes = static_cast<std::uint32_t>(state.range(0));
  talvex::fixture::TempDir dir;
  talvex::fixture::ImageParts parts;
  parts.dataChunk.assign(bytes, 0x5A);
  const std::string path = dir.write("bench.tvxasm", talvex::fixture::writeImage(parts));
  LinkerContext* context = nullptr;
  talvexLinkerContextInit(&context, 0x00010000, 16);
  LinkerHandle* handle = nullptr;
  talvexLinkerHandleInit(&handle, context);
  for (auto _ : state) {
    benchmark::DoNotOptimize(talvexLinkerHandlePushAssemblyFileA(handle, path.c_str()));
    // The link is timed along with the push. It has to stay in the loop, or later passes could
    // take the file from the cache instead of reading it again.
    const std::uint8_t* out = nullptr;
    talvexLinkerHandleLink(handle, &out, nullptr);  // empties the file cache
  }
  // The handle was made from the context, so it is released first.
  talvexLinkerHandleRelease(handle);
  talvexLinkerContextRelease(context);
  state.SetComplexityN(state.range(0));
  // Counts the data chunk only, not the rest of the file around it.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
}
BENCHMARK(BM_FilePush)->RangeMultiplier(10)->Range(1000, 100000000)->Complexity(benchmark::oN);

}  // namespace
