// x86 code from a decoded program: a chain of N float operations (one value live) and a wide variant (N
// values live, summed at the end), lowered, allocated and written by the x86 code generator. Compare with
// the asmjit Compiler figures of the x86 writer benchmark, which build the same shapes from registers.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/compile_once.h"

namespace talvex {
namespace {

void putU16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void instruction(std::vector<std::uint8_t>& out, std::uint32_t kind, std::uint32_t type,
                 std::initializer_list<std::uint32_t> body) {
  putU16(out, kind | (type << 6) | (static_cast<std::uint32_t>(body.size()) << 10));
  for (std::uint32_t w : body) putU16(out, w);
}

// Program bytes: two argument inputs, then N operations alternating add and multiply.
std::vector<std::uint8_t> chainProgram(std::uint32_t n, bool wide) {
  std::vector<std::uint8_t> out;
  const std::uint32_t count = 2 + n + (wide ? n - 1 : 0);
  putU16(out, count);
  instruction(out, kKindInput, kTypeFloat, {1});
  instruction(out, kKindInput, kTypeFloat, {2});
  std::uint32_t x = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t index = 2 + i;
    instruction(out, (i & 1) ? kKindMultiply : kKindAdd, kTypeFloat, {wide ? 0u : x, 1});
    x = index;
  }
  if (wide) {
    // Every operation's value stays live until this sum.
    std::uint32_t sum = 2;
    for (std::uint32_t i = 1; i < n; ++i) {
      instruction(out, kKindAdd, kTypeFloat, {sum, 2 + i});
      sum = 2 + n + i - 1;
    }
  }
  return out;
}

void compile(benchmark::State& state, bool wide) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const std::vector<std::uint8_t> bytes = chainProgram(n, wide);
  Program program = initProgram(nullptr);
  ProgramReader reader{bytes.data(), bytes.size(), 0};
  decodeProgram(program, reader);
  if (program.instructions.size() < n) state.SkipWithError("the program did not decode");
  IrModule module;
  ByteBuffer buffer;
  for (auto _ : state) benchmark::DoNotOptimize(compileX86Once(module, buffer, program));
  state.SetComplexityN(state.range(0));
}

void BM_X86ProgramChain(benchmark::State& s) { compile(s, false); }
void BM_X86ProgramWide(benchmark::State& s) { compile(s, true); }

BENCHMARK(BM_X86ProgramChain)->Arg(100)->Arg(1000)->Arg(10000)->Complexity();
BENCHMARK(BM_X86ProgramWide)->Arg(100)->Arg(1000)->Arg(10000)->Complexity();

}  // namespace
}  // namespace talvex
