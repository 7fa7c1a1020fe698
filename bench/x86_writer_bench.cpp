// x86 code from IR: a chain of N float operations (one value live) and a wide variant (N values live),
// built, allocated and written by this library, against the same functions built with asmjit's Compiler
// (register allocation and finalize included).
#include <benchmark/benchmark.h>

#include <asmjit/x86.h>

#include "codegen/ir.h"
#include "codegen/x86/register_allocator.h"
#include "output/buffer_view.h"
#include "output/byte_buffer.h"
#include "output/byte_writer.h"
#include "output/data_block.h"
#include "writers/x86/emitter.h"

namespace talvex {
namespace {

constexpr std::uint32_t kF = kIrFlagFloat;

void buildChain(IrModule& m, std::uint32_t n, bool wide) {
  resetFunctionState(m);
  std::uint32_t x = emit(m, kIrLoad, 4, kNone, kNone, kNone, 0, kAccessSlotFile0 | kF);
  if (!wide) {
    for (std::uint32_t i = 0; i < n; ++i) {
      std::uint32_t row = emit(m, kIrLoad, 4, kNone, kNone, kNone, 3 + i % 16, kAccessSimdTable | kIrFlagConstant | kF);
      x = emit(m, i & 1 ? kIrFmul : kIrFadd, 4, x, row, kNone, 0, kF);
    }
  } else {
    std::vector<std::uint32_t> live;
    live.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      std::uint32_t row = emit(m, kIrLoad, 4, kNone, kNone, kNone, 3 + i % 16, kAccessSimdTable | kIrFlagConstant | kF);
      live.push_back(emit(m, kIrFadd, 4, x, row, kNone, 0, kF));
    }
    for (std::uint32_t i = 0; i < n; ++i) x = emit(m, kIrFmul, 4, x, live[i], kNone, 0, kF);
  }
  emit(m, kIrStore, 4, x, kNone, kNone, 0, kAccessOutput);
}

void ours(benchmark::State& state, bool wide) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  IrModule module;
  ByteBuffer buffer;
  for (auto _ : state) {
    buildChain(module, n, wide);
    X86AllocationState alloc;
    alloc.module = &module;
    alloc.registerCount = 16;
    allocateRegistersX86(alloc);
    ByteWriter writer(buffer);
    DataBlock block;
    BufferView view;
    attachBufferView(view, block, writer);
    writeX64Function(X64Target{1, 1}, view, module, GeneratorSummary{alloc.registersUsed, 0x80, 0}, 1);
    benchmark::DoNotOptimize(view.pos);
    detachBufferView(view);
  }
  state.SetComplexityN(state.range(0));
}

void theirs(benchmark::State& state, bool wide) {
  using namespace asmjit;
  const auto n = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    CodeHolder code;
    code.init(Environment::host());
    x86::Compiler cc(&code);
    FuncNode* func = cc.addFunc(FuncSignatureT<void, const void*, void*>());
    x86::Gp table = cc.newIntPtr();
    x86::Gp args = cc.newIntPtr();
    func->setArg(0, table);
    func->setArg(1, args);
    x86::Gp slots = cc.newIntPtr();
    cc.mov(slots, x86::ptr(args, 8));
    x86::Xmm x = cc.newXmm();
    cc.movdqu(x, x86::ptr(slots));
    if (!wide) {
      for (std::uint32_t i = 0; i < n; ++i) {
        x86::Mem row = x86::ptr(table, static_cast<std::int32_t>(32 + 16 * (3 + i % 16)));
        if (i & 1) {
          cc.mulps(x, row);
        } else {
          cc.addps(x, row);
        }
      }
    } else {
      std::vector<x86::Xmm> live;
      live.reserve(n);
      for (std::uint32_t i = 0; i < n; ++i) {
        x86::Xmm v = cc.newXmm();
        cc.movaps(v, x);
        cc.addps(v, x86::ptr(table, static_cast<std::int32_t>(32 + 16 * (3 + i % 16))));
        live.push_back(v);
      }
      for (std::uint32_t i = 0; i < n; ++i) cc.mulps(x, live[i]);
    }
    cc.movdqa(x86::ptr(args, 32), x);
    cc.endFunc();
    cc.finalize();
    benchmark::DoNotOptimize(code.codeSize());
  }
  state.SetComplexityN(state.range(0));
}

void BM_X86ChainOurs(benchmark::State& s) { ours(s, false); }
void BM_X86ChainAsmjit(benchmark::State& s) { theirs(s, false); }
void BM_X86WideOurs(benchmark::State& s) { ours(s, true); }
void BM_X86WideAsmjit(benchmark::State& s) { theirs(s, true); }

BENCHMARK(BM_X86ChainOurs)->Arg(100)->Arg(1000)->Arg(10000)->Complexity();
BENCHMARK(BM_X86ChainAsmjit)->Arg(100)->Arg(1000)->Arg(10000)->Complexity();
BENCHMARK(BM_X86WideOurs)->Arg(100)->Arg(1000)->Arg(10000)->Complexity();
BENCHMARK(BM_X86WideAsmjit)->Arg(100)->Arg(1000)->Arg(10000)->Complexity();

}  // namespace
}  // namespace talvex
