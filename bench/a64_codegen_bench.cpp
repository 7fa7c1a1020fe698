// AArch64 code from a decoded program against the same function built with asmjit's a64::Compiler
// (register allocation and finalize included, for AArch64 on this host). Three shapes of N float
// operations: a chain (one value live), a wide one (N values live, summed at the end, so thousands of
// spill slots) and the chain as the body of a counted loop. Each run reports ours/asmjit, the time per
// operation and the peak heap of one compile from a fresh module.
#include <benchmark/benchmark.h>

#include <asmjit/arm/a64compiler.h>
#include <asmjit/core.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "bench/compile_once.h"
#include "codegen/arm64/code_generator.h"
#include "codegen/ir.h"
#include "codegen/program.h"
#include "output/buffer_view.h"
#include "output/byte_buffer.h"
#include "output/byte_writer.h"
#include "output/data_block.h"
#include "support/codegen_program_writer.h"
#include "support/heap_meter.h"

namespace talvex {
namespace {

using Clock = std::chrono::steady_clock;

enum Shape : std::int64_t { kChain = 0, kWide = 1, kLoop = 2 };

constexpr std::uint32_t kLoopPasses = 3;

// Operation k of a chain: add and multiply in turn.
std::uint32_t chainKind(std::uint32_t k) { return k & 1 ? kKindMultiply : kKindAdd; }

Program shapeProgram(Shape shape, std::uint32_t n) {
  testing::ProgramWriter w;
  const std::uint32_t a = w.input(kTypeFloat, 1);
  const std::uint32_t b = w.input(kTypeFloat, 2);
  if (shape == kWide) {
    // Every operation's value stays live until this sum: it nests to the right, so its first operand is
    // computed and kept before the rest of the sum asks for the next one.
    std::vector<std::uint32_t> live;
    live.reserve(n);
    for (std::uint32_t k = 0; k < n; ++k) live.push_back(w.op(chainKind(k), kTypeFloat, {a, b}));
    std::uint32_t sum = live[n - 1];
    for (std::uint32_t k = n - 1; k-- > 0;) sum = w.op(kKindAdd, kTypeFloat, {live[k], sum});
    return w.decode();
  }
  std::uint32_t x = a;
  std::uint32_t init = testing::kNo;
  if (shape == kLoop) {
    init = w.setVariable(1, kTypeFloat, a, 0);
    x = w.getVariable(1, kTypeFloat, 0);
  }
  for (std::uint32_t k = 0; k < n; ++k) x = w.op(chainKind(k), kTypeFloat, {x, b});
  if (shape == kLoop) w.loop(kTypeFloat, init, testing::kNo, w.setVariable(1, kTypeFloat, x, 0), kLoopPasses);
  return w.decode();
}

// One function into a fresh code block; module is reused as a link reuses it.
std::uint64_t compileOurs(IrModule& module, const Program& program, ByteBuffer& buffer) {
  Arm64CodeGenerator g(module, GeneratorContext{}, 0x10000, 22);
  g.compileGraph(program, 1, 0);
  return finishIntoBuffer(g, buffer);
}

// The same function for asmjit: X0 the constant block, X1 the arguments (slot words at X1 + 4 k, the
// output at X1 + 32), the loop's variable in the slot data. 0 when finalize fails: its AArch64 backend
// addresses spill slots with the scaled offset alone, so thousands of live values give
// kErrorInvalidDisplacement.
std::uint64_t compileAsmjit(Shape shape, std::uint32_t n) {
  using namespace asmjit;
  CodeHolder code;
  code.init(Environment(Arch::kAArch64));
  a64::Compiler cc(&code);
  FuncNode* func = cc.addFunc(FuncSignatureT<void, const void*, void*>());
  a64::Gp table = cc.newIntPtr();
  a64::Gp args = cc.newIntPtr();
  func->setArg(0, table);
  func->setArg(1, args);
  a64::Vec a = cc.newVecQ();
  a64::Vec b = cc.newVecQ();
  cc.ldr(a.s(), a64::ptr(args, 4));
  cc.ldr(b.s(), a64::ptr(args, 8));
  auto op = [&](std::uint32_t k, const a64::Vec& d, const a64::Vec& x) {
    if (k & 1) {
      cc.fmul(d.s4(), x.s4(), b.s4());
    } else {
      cc.fadd(d.s4(), x.s4(), b.s4());
    }
  };
  if (shape == kWide) {
    std::vector<a64::Vec> live;
    live.reserve(n);
    for (std::uint32_t k = 0; k < n; ++k) {
      a64::Vec v = cc.newVecQ();
      op(k, v, a);
      live.push_back(v);
    }
    for (std::uint32_t k = 1; k < n; ++k) cc.fadd(live[0].s4(), live[0].s4(), live[k].s4());
    cc.str(live[0].q(), a64::ptr(args, 32));
  } else if (shape == kLoop) {
    a64::Gp slots = cc.newIntPtr();
    a64::Gp count = cc.newUInt32();
    cc.ldr(slots, a64::ptr(args, 56));
    cc.str(a.s(), a64::ptr(slots));
    cc.mov(count, kLoopPasses);
    Label head = cc.newLabel();
    cc.bind(head);
    cc.ldr(a.s(), a64::ptr(slots));
    for (std::uint32_t k = 0; k < n; ++k) op(k, a, a);
    cc.str(a.s(), a64::ptr(slots));
    cc.subs(count, count, 1);
    cc.b_ne(head);
    cc.str(a.q(), a64::ptr(args, 32));
  } else {
    for (std::uint32_t k = 0; k < n; ++k) op(k, a, a);
    cc.str(a.q(), a64::ptr(args, 32));
  }
  cc.endFunc();
  if (cc.finalize() != kErrorOk) return 0;
  return code.codeSize();
}

double seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

// range(0): the shape; range(1): N.
void BM_A64CodegenAgainstAsmjit(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const auto n = static_cast<std::uint32_t>(state.range(1));
  const Program program = shapeProgram(shape, n);
  if (program.instructions.size() < n) {
    state.SkipWithError("the program did not decode");
    return;
  }
  // One metered compile of each first, from nothing: the meter stays out of the timed runs.
  std::uint64_t oursHeap = 0, theirHeap = 0, codeBytes = 0;
  bool theirsFinalize = false;
  {
    testing::startHeapMeter();
    {
      IrModule module;
      ByteBuffer buffer;
      codeBytes = compileOurs(module, program, buffer);
    }
    oursHeap = testing::stopHeapMeter();
    testing::startHeapMeter();
    theirsFinalize = compileAsmjit(shape, n) != 0;
    theirHeap = testing::stopHeapMeter();
    if (codeBytes == 0) {
      state.SkipWithError("the function did not compile");
      return;
    }
  }
  if (!theirsFinalize) state.SetLabel("asmjit cannot finalize: spill slots beyond its displacement");
  IrModule module;
  ByteBuffer buffer;
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(compileOurs(module, program, buffer));
    const auto mid = Clock::now();
    if (theirsFinalize) benchmark::DoNotOptimize(compileAsmjit(shape, n));
    const auto end = Clock::now();
    ours += seconds(start, mid);
    theirs += seconds(mid, end);
    state.SetIterationTime(seconds(start, mid));
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["nsPerOp"] = 1e9 * ours / iterations / n;
  state.counters["heapBytesPerOp"] = static_cast<double>(oursHeap) / n;
  if (theirsFinalize) {
    state.counters["oursOverAsmjit"] = ours / theirs;
    state.counters["asmjitNsPerOp"] = 1e9 * theirs / iterations / n;
    state.counters["asmjitHeapBytesPerOp"] = static_cast<double>(theirHeap) / n;
  }
  state.counters["codeBytes"] = static_cast<double>(codeBytes);
}

BENCHMARK(BM_A64CodegenAgainstAsmjit)
    ->ArgNames({"shape", "n"})
    ->ArgsProduct({{kChain, kWide, kLoop}, {100, 1000, 10000}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace talvex
