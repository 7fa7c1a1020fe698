// Program decoding, the lowering framework, constant interning and constant-buffer layout at sizes a factor
// of ten apart: time and memory must grow linearly. Where a size leaves this machine's per-core cache, an
// extra size past it shows the per-element cost staying flat.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "codegen/code_generator.h"
#include "codegen/constant_buffer.h"
#include "codegen/frame.h"
#include "codegen/program.h"
#include "support/codegen_test_lowering.h"

namespace talvex {
namespace {

class Bytes {
 public:
  void u16(std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  void pad() {
    while (out.size() % 4) out.push_back(0);
  }
  void constant(float f) {
    std::size_t head = out.size();
    u16(0);
    pad();
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    u16(bits & 0xFFFF);
    u16(bits >> 16);
    auto length = static_cast<std::uint32_t>((out.size() - head - 2) / 2);
    std::uint32_t h = kKindConstant | (kTypeFloat << 6) | (length << 10);
    out[head] = static_cast<std::uint8_t>(h);
    out[head + 1] = static_cast<std::uint8_t>(h >> 8);
  }
  void generic(std::uint32_t kind, std::uint32_t type, std::initializer_list<std::uint32_t> ops) {
    u16(kind | (type << 6) | (static_cast<std::uint32_t>(ops.size()) << 10));
    for (std::uint32_t o : ops) u16(o);
  }
  void loop(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t limit) {
    std::size_t head = out.size();
    u16(0);
    u16(a);
    u16(b);
    u16(c);
    pad();
    u16(limit & 0xFFFF);
    u16(limit >> 16);
    auto length = static_cast<std::uint32_t>((out.size() - head - 2) / 2);
    std::uint32_t h = kKindLoop | (kTypeFloat << 6) | (length << 10);
    out[head] = static_cast<std::uint8_t>(h);
    out[head + 1] = static_cast<std::uint8_t>(h >> 8);
  }
  std::vector<std::uint8_t> out;
};

// A chain of adds with a counted loop over every eight instructions.
std::vector<std::uint8_t> chainWithLoops(std::uint32_t n) {
  Bytes b;
  b.u16(n);
  b.constant(1.0f);
  std::uint32_t i = 1;
  while (i < n) {
    if (i % 8 == 7) {
      b.loop(i - 7, 0xFFFF, i - 1, 3);
    } else if (i % 8 == 1) {
      b.constant(0.5f);  // starts the next loop body
    } else {
      b.generic(kKindAdd, kTypeFloat, {i - 1, i - 1});
    }
    ++i;
  }
  return b.out;
}

std::vector<std::uint8_t> nestedSelects(std::uint32_t n) {
  Bytes b;
  b.u16(n);
  b.constant(1.0f);
  b.generic(kKindLess, kTypeBool, {0, 0});
  for (std::uint32_t i = 2; i < n; ++i) b.generic(kKindSelect, kTypeFloat, {1, i - 1, i % 3 == 0 ? 0 : i - 1});
  return b.out;
}

Program decode(const std::vector<std::uint8_t>& bytes) {
  Program p = initProgram(nullptr);
  ProgramReader reader{bytes.data(), bytes.size(), 0};
  decodeProgram(p, reader);
  return p;
}

void BM_DecodeProgram(benchmark::State& state) {
  auto bytes = chainWithLoops(static_cast<std::uint32_t>(state.range(0)));
  std::size_t memory = 0;
  for (auto _ : state) {
    Program p = decode(bytes);
    memory = p.instructions.capacity() * sizeof(Instruction) + p.loops.capacity() * sizeof(LoopPair);
    benchmark::DoNotOptimize(p.instructions.data());
  }
  state.counters["bytes"] = static_cast<double>(memory);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_DecodeProgram)->Arg(6500)->Arg(65000)->Complexity(benchmark::oN);

void runFrame(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
  Program p = decode(bytes);
  FrameRecords frame;
  std::size_t memory = 0;
  for (auto _ : state) {
    layoutFrame(frame, p);
    scheduleNodes(frame, kComponentMark);
    assignConditions(frame);
    memory = frame.components.capacity() * sizeof(FrameComponent) + frame.uses.capacity() * sizeof(FrameUse);
    benchmark::DoNotOptimize(frame.schedule.data());
  }
  state.counters["bytes"] = static_cast<double>(memory);
  state.SetComplexityN(state.range(0));
}

void BM_FrameChain(benchmark::State& state) {
  runFrame(state, chainWithLoops(static_cast<std::uint32_t>(state.range(0))));
}
BENCHMARK(BM_FrameChain)->Arg(650)->Arg(6500)->Arg(20000)->Arg(65000)->Complexity(benchmark::oN);

void BM_FrameNestedSelects(benchmark::State& state) {
  runFrame(state, nestedSelects(static_cast<std::uint32_t>(state.range(0))));
}
BENCHMARK(BM_FrameNestedSelects)->Arg(6500)->Arg(65000)->Complexity(benchmark::oN);

void BM_InternConstant(benchmark::State& state) {
  auto n = static_cast<std::uint32_t>(state.range(0));
  IrModule module;  // one per link: its memory is reused by every function
  for (auto _ : state) {
    module.pool.clear();
    testing::TestLowering g(module, nullptr, CodegenTarget::X86, 0x103);
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::uint32_t lanes[4] = {0x41000000u + k, 0x42000000u + (k & 7), 0, 0};
      benchmark::DoNotOptimize(g.internConstant(lanes, 1 + (k & 1)));
      // Each constant is asked for again, as lowered code does.
      benchmark::DoNotOptimize(g.internConstant(lanes, 1 + (k & 1)));
    }
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_InternConstant)->Arg(650)->Arg(6500)->Arg(65000)->Arg(200000)->Complexity(benchmark::oN);

void BM_LayoutConstantBuffer(benchmark::State& state) {
  std::mt19937 rng(3);
  IrModule module;
  for (std::int64_t k = 0; k < state.range(0); ++k) {
    IrConstant c;
    for (auto& l : c.lanes) l = rng() % 1024;
    c.width = c.widestUse = 1 + rng() % 4;
    module.pool.push_back(c);
  }
  for (auto _ : state) {
    layoutConstantBuffer(module);
    benchmark::DoNotOptimize(module.constantBuffer.data());
  }
  state.counters["bytes"] = static_cast<double>(module.constantBuffer.capacity() * 4);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LayoutConstantBuffer)->Arg(6500)->Arg(65000)->Complexity(benchmark::oNLogN);

}  // namespace
}  // namespace talvex
