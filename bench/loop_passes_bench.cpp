// The loop passes of the shared lowering on hostile shapes, at sizes a factor of ten apart: the time per
// instruction must stay flat however deep the loops nest or however long their ranges are, and however
// deep the selects nest that one value is read under.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/compile_once.h"
#include "codegen/code_generator.h"
#include "support/codegen_program_writer.h"
#include "support/codegen_test_lowering.h"

namespace talvex {
namespace {

using testing::kNo;
using testing::ProgramWriter;

// d loops nested around one chain of m adds that every loop's result reads (ranges all start at 0).
Program nestedAroundChain(std::uint32_t m, std::uint32_t d, bool initReadsChain) {
  ProgramWriter w;
  std::uint32_t x = w.constantF(1.0f);
  for (std::uint32_t k = 0; k < m; ++k) x = w.op(kKindAdd, kTypeFloat, {x, x});
  std::uint32_t v = x;
  for (std::uint32_t k = 0; k < d; ++k) {
    const std::uint32_t body = w.op(kKindAdd, kTypeFloat, {v, x});
    v = w.loop(kTypeFloat, initReadsChain ? x : kNo, kNo, body, 1);
  }
  return w.decode();
}

// d loops nested one in the other's result, each with its own short body.
Program deepNesting(std::uint32_t d) {
  ProgramWriter w;
  std::uint32_t v = w.constantF(1.0f);
  for (std::uint32_t k = 0; k < d; ++k) {
    const std::uint32_t body = w.op(kKindAdd, kTypeFloat, {v, w.constantF(2.0f)});
    v = w.loop(kTypeFloat, kNo, kNo, body, 1);
  }
  return w.decode();
}

// Sibling loops whose bodies the root reads before the loops themselves, so their stretches of the schedule
// overlap: root = sum of the bodies' values, then sum of the loops.
Program siblingsReadFirst(std::uint32_t d) {
  ProgramWriter w;
  std::vector<std::uint32_t> bodies, loops;
  for (std::uint32_t k = 0; k < d; ++k) {
    const std::uint32_t c = w.constantF(static_cast<float>(k));
    const std::uint32_t body = w.op(kKindAdd, kTypeFloat, {c, c});
    bodies.push_back(body);
    loops.push_back(w.loop(kTypeFloat, kNo, kNo, body, 1));
  }
  std::uint32_t s = bodies[0];
  for (std::uint32_t k = 1; k < d; ++k) s = w.op(kKindAdd, kTypeFloat, {s, bodies[k]});
  for (std::uint32_t k = 0; k < d; ++k) s = w.op(kKindAdd, kTypeFloat, {s, loops[k]});
  return w.decode();
}

// Loops whose lanes nothing but the next loop's initial value reads, the root reading only the last body:
// every loop made needed brings in the one before it.
Program chainOfInits(std::uint32_t d) {
  ProgramWriter w;
  std::uint32_t previous = kNo;
  for (std::uint32_t k = 0; k < d; ++k) {
    const std::uint32_t c = w.constantF(static_cast<float>(k));
    const std::uint32_t body = w.op(kKindAdd, kTypeFloat, {c, c});
    w.loop(kTypeFloat, previous, kNo, body, 1);
    previous = body;
  }
  w.op(kKindAdd, kTypeFloat, {previous, previous});
  return w.decode();
}

// d loops added up inside the innermost of d selects nested on their first sides: every loop runs under a
// chain of d conditions.
Program loopsUnderNestedSelects(std::uint32_t d) {
  ProgramWriter w;
  const std::uint32_t cond = w.op(kKindLess, kTypeBool, {w.input(kTypeFloat, 1), w.constantF(2.0f)});
  std::uint32_t v = w.constantF(0.0f);
  for (std::uint32_t k = 0; k < d; ++k)
    v = w.op(kKindAdd, kTypeFloat, {v, w.loop(kTypeFloat, kNo, kNo, w.constantF(1.0f), 1)});
  for (std::uint32_t k = 0; k < d; ++k) v = w.op(kKindSelect, kTypeFloat, {cond, v, w.constantF(3.0f)});
  return w.decode();
}

// d selects nested on their first sides, each adding the same x on the taken side: x is read under every
// depth of the chain, and its condition is where all of those meet.
Program sharedUnderNestedSelects(std::uint32_t d) {
  ProgramWriter w;
  const std::uint32_t cond = w.op(kKindLess, kTypeBool, {w.input(kTypeFloat, 1), w.constantF(2.0f)});
  const std::uint32_t x = w.constantF(1.0f);
  const std::uint32_t three = w.constantF(3.0f);
  std::uint32_t v = w.constantF(0.0f);
  for (std::uint32_t k = 0; k < d; ++k)
    v = w.op(kKindSelect, kTypeFloat, {cond, w.op(kKindAdd, kTypeFloat, {v, x}), three});
  return w.decode();
}

// Each shape at about n instructions.
Program chainedShape(std::uint32_t n) { return testing::chainedLoops(n / 8).decode(); }
Program nestedAroundChainShape(std::uint32_t n) { return nestedAroundChain(n / 2, n / 4, false); }
Program nestedAroundInitChainShape(std::uint32_t n) { return nestedAroundChain(n / 2, n / 4, true); }
Program deepNestingShape(std::uint32_t n) { return deepNesting(n / 3); }
Program siblingsReadFirstShape(std::uint32_t n) { return siblingsReadFirst(n / 5); }
Program chainOfInitsShape(std::uint32_t n) { return chainOfInits(n / 4); }
Program loopsUnderNestedSelectsShape(std::uint32_t n) { return loopsUnderNestedSelects(n / 5); }
Program sharedUnderNestedSelectsShape(std::uint32_t n) { return sharedUnderNestedSelects(n / 2); }

void countInstructions(benchmark::State& state, const Program& p) {
  state.counters["instructions"] = static_cast<double>(p.instructions.size());
  state.counters["ns_per_instruction"] =
      benchmark::Counter(static_cast<double>(p.instructions.size()),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetComplexityN(static_cast<std::int64_t>(p.instructions.size()));
}

// The shared lowering alone (each record its own register).
void BM_LowerLoops(benchmark::State& state, Program (*shape)(std::uint32_t)) {
  const Program p = shape(static_cast<std::uint32_t>(state.range(0)));
  IrModule module;
  for (auto _ : state) {
    resetFunctionState(module);
    module.pool.clear();
    testing::TestLowering g(module);
    g.compileGraph(p, 1, 0);
    benchmark::DoNotOptimize(module.instructions.data());
  }
  countInstructions(state, p);
}

// The whole x86 compile: lowering, allocation and the writer.
void BM_X86Loops(benchmark::State& state, Program (*shape)(std::uint32_t)) {
  const Program p = shape(static_cast<std::uint32_t>(state.range(0)));
  IrModule module;
  ByteBuffer buffer;
  for (auto _ : state) benchmark::DoNotOptimize(compileX86Once(module, buffer, p));
  countInstructions(state, p);
}

#define TALVEX_LOOP_SHAPE(bench, shape) \
  BENCHMARK_CAPTURE(bench, shape, shape##Shape)->Arg(600)->Arg(6000)->Arg(60000)->Complexity(benchmark::oN)

TALVEX_LOOP_SHAPE(BM_LowerLoops, chained);
TALVEX_LOOP_SHAPE(BM_LowerLoops, nestedAroundChain);
TALVEX_LOOP_SHAPE(BM_LowerLoops, nestedAroundInitChain);
TALVEX_LOOP_SHAPE(BM_LowerLoops, deepNesting);
TALVEX_LOOP_SHAPE(BM_LowerLoops, siblingsReadFirst);
TALVEX_LOOP_SHAPE(BM_LowerLoops, chainOfInits);
TALVEX_LOOP_SHAPE(BM_LowerLoops, loopsUnderNestedSelects);
TALVEX_LOOP_SHAPE(BM_LowerLoops, sharedUnderNestedSelects);
TALVEX_LOOP_SHAPE(BM_X86Loops, chained);
TALVEX_LOOP_SHAPE(BM_X86Loops, nestedAroundChain);
TALVEX_LOOP_SHAPE(BM_X86Loops, deepNesting);
TALVEX_LOOP_SHAPE(BM_X86Loops, siblingsReadFirst);
TALVEX_LOOP_SHAPE(BM_X86Loops, chainOfInits);
TALVEX_LOOP_SHAPE(BM_X86Loops, loopsUnderNestedSelects);
TALVEX_LOOP_SHAPE(BM_X86Loops, sharedUnderNestedSelects);

}  // namespace
}  // namespace talvex
