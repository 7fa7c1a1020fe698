#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "intake/assembly.h"
#include "link/import/link_builder.h"
#include "support/word_seam.h"

namespace talvex {
namespace {

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

using fixture::WordSeam;

constexpr std::uint32_t kD3 = 8;

// One value node (R = 8) whose tree is written after it.
struct Tree {
  std::vector<std::uint8_t> bytes;
  std::uint32_t rootHole = 0;

  Tree() {
    put32(bytes, 8);
    put32(bytes, 8u << 10);
    rootHole = static_cast<std::uint32_t>(bytes.size());
    put32(bytes, 0);
    for (std::uint32_t i = 0; i < 8; ++i) put32(bytes, 0);
  }
  std::uint32_t at() const { return static_cast<std::uint32_t>(bytes.size()); }
  // A placement leaf with a literal scale and a slot selector.
  std::uint32_t leaf(std::uint32_t slot) {
    const std::uint32_t area = at();
    put32(bytes, 0x40000000u);
    put32(bytes, 0x40400000u);
    const std::uint32_t record = at();
    put32(bytes, kD3 | (2u << 6) | ((slot & 7) << 8) | (1u << 25));
    put32(bytes, area);
    return record;
  }
  std::uint32_t pair(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t record = at();
    put32(bytes, 1 | kD3);
    put32(bytes, a);
    put32(bytes, b);
    return record;
  }
  std::uint32_t list(const std::vector<std::uint32_t>& children) {
    const std::uint32_t record = at();
    put32(bytes, 2 | kD3 | (static_cast<std::uint32_t>(children.size()) << 8));
    for (std::uint32_t child : children) put32(bytes, child);
    return record;
  }
  void root(std::uint32_t record) {
    for (int i = 0; i < 4; ++i) bytes[rootHole + i] = static_cast<std::uint8_t>(record >> (8 * i));
  }
};

// n distinct leaves under lists of 255.
Tree wideTree(std::uint32_t n) {
  Tree t;
  std::vector<std::uint32_t> level;
  for (std::uint32_t i = 0; i < n; ++i) level.push_back(t.leaf(i));
  while (level.size() > 1) {
    std::vector<std::uint32_t> up;
    for (std::size_t i = 0; i < level.size(); i += 255)
      up.push_back(t.list({level.begin() + static_cast<std::ptrdiff_t>(i),
                           level.begin() + static_cast<std::ptrdiff_t>(std::min(level.size(), i + 255))}));
    level = up;
  }
  t.root(level.front());
  return t;
}

// n levels of 255-child lists, every child naming the level below.
Tree sharedTree(std::uint32_t n) {
  Tree t;
  std::uint32_t below = t.leaf(1);
  for (std::uint32_t i = 0; i < n; ++i) below = t.list(std::vector<std::uint32_t>(255, below));
  t.root(below);
  return t;
}

// A chain of n one-child lists.
Tree deepTree(std::uint32_t n) {
  Tree t;
  std::uint32_t below = t.leaf(2);
  for (std::uint32_t i = 0; i < n; ++i) below = t.list({below});
  t.root(below);
  return t;
}

// n pairs, each naming the pair below as both children: 2^n paths over n records.
Tree ladderTree(std::uint32_t n) {
  Tree t;
  std::uint32_t below = t.leaf(3);
  for (std::uint32_t i = 0; i < n; ++i) below = t.pair(below, below);
  t.root(below);
  return t;
}

void importTree(benchmark::State& state, const Tree& tree, std::uint32_t engine, std::uint64_t records) {
  Assembly assembly;
  assembly.dataChunk = {tree.bytes.data(), tree.bytes.size()};
  assembly.nodeOffsets.push_back(0);
  assembly.formatVersion = 9;
  std::uint64_t options[5] = {0, 3, 0, 3, 0x10000};
  for (auto _ : state) {
    TargetSettings settings;
    initTargetSettings(settings, engine, options);
    WordSeam seam;
    LinkBuilder builder(settings, nullptr, {&seam});
    LinkMetrics metrics{};
    importAssembly(builder, assembly, metrics);
    benchmark::DoNotOptimize(builder.dataWriter.size);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * records));
}

void wideValueTree(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  importTree(state, wideTree(n), static_cast<std::uint32_t>(state.range(1)), n);
}
void sharedValueTree(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  importTree(state, sharedTree(n), static_cast<std::uint32_t>(state.range(1)), 255ull * n);
}
void deepValueTree(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  importTree(state, deepTree(n), static_cast<std::uint32_t>(state.range(1)), n);
}
void ladderValueTree(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  importTree(state, ladderTree(n), static_cast<std::uint32_t>(state.range(1)), n);
}

// Engine 12 writes lane blocks, engine 27 field blocks.
BENCHMARK(wideValueTree)->ArgsProduct({{650, 6500, 65000}, {12, 27}})->Unit(benchmark::kMillisecond);
BENCHMARK(sharedValueTree)->ArgsProduct({{25, 250}, {12, 27}})->Unit(benchmark::kMicrosecond);
// Time follows the records written, not the depth or the paths through shared children (a ladder of n
// has 2^n).
BENCHMARK(deepValueTree)->ArgsProduct({{250, 10000, 100000}, {12, 27}})->Unit(benchmark::kMicrosecond);
BENCHMARK(ladderValueTree)->ArgsProduct({{250, 10000, 100000}, {12, 27}})->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace talvex
