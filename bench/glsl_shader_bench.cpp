// GLSL shaders from programs: chains, many live values, nested selects and chained loops at 1,000 and 10,000
// instructions, decoded program to finished shader blob by the OpenGL generator. Each case also times
// glslang's front end parsing that shader's text (version raised to 400, since glslang refuses `precise`
// under 330, default resources), and reports glslang's time over ours, the peak heap of one compile and that
// heap per instruction.
#include <benchmark/benchmark.h>

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench/compile_once.h"
#include "codegen/gpu/glsl_code_generator.h"
#include "codegen/program.h"
#include "support/codegen_program_writer.h"
#include "support/heap_meter.h"
#include "support/x86_code_block.h"

namespace talvex {
namespace {

using Clock = std::chrono::steady_clock;
using testing::kNo;
using testing::ProgramWriter;

constexpr std::uint32_t kUid = 60;

// x, then n adds and multiplies by constants, each reading the one before.
ProgramWriter chain(std::uint32_t n) {
  ProgramWriter w;
  std::uint32_t x = w.inputByUid(kTypeFloat, kUid);
  for (std::uint32_t k = 0; w.size() < n; ++k)
    x = w.op(k & 1 ? kKindMultiply : kKindAdd, kTypeFloat, {x, w.constantF(0.5f + static_cast<float>(k % 7))});
  return w;
}

// About n/3 values of x all live at once, then summed.
ProgramWriter manyLive(std::uint32_t n) {
  ProgramWriter w;
  const std::uint32_t x = w.inputByUid(kTypeFloat, kUid);
  std::vector<std::uint32_t> live;
  for (std::uint32_t k = 0; 3 * live.size() + 2 < n; ++k)
    live.push_back(w.op(kKindMultiply, kTypeFloat, {x, w.constantF(1.0f + static_cast<float>(k))}));
  std::uint32_t sum = x;
  for (std::uint32_t v : live) sum = w.op(kKindAdd, kTypeFloat, {sum, v});
  return w;
}

// select(c, select(c, ... ), k) nested n deep, a variable written at the bottom.
ProgramWriter nestedSelects(std::uint32_t n) {
  ProgramWriter w;
  const std::uint32_t c = w.op(kKindGreater, kTypeBool, {w.inputByUid(kTypeFloat, kUid), w.constantF(0.0f)});
  std::uint32_t v = w.setVariable(1, kTypeFloat, w.constantF(1.0f), 0);
  const std::uint32_t two = w.constantF(2.0f);
  while (w.size() < n) v = w.op(kKindSelect, kTypeFloat, {c, v, two});
  return w;
}

// Loops one after another, each of six instructions counting a variable up twice.
ProgramWriter chainedLoops(std::uint32_t n) { return testing::chainedLoops(n / 6); }

using Shape = ProgramWriter (*)(std::uint32_t);
constexpr Shape kShapes[] = {chain, manyLive, nestedSelects, chainedLoops};

CompiledShader compile(IrModule& module, const Program& program) {
  return compileShaderOnce<GlslCodeGenerator>(module, program, 12);
}

// The shader text of a blob with its first line raised to "#version 400".
std::string raisedText(const std::vector<std::uint8_t>& blob) {
  if (blob.size() < 32) return {};
  std::uint32_t size = 0;
  std::memcpy(&size, blob.data() + 28, 4);
  if (32 + std::size_t{size} > blob.size()) return {};
  const std::string text(reinterpret_cast<const char*>(blob.data()) + 32, size);
  const std::size_t lineEnd = text.find('\n');
  return lineEnd == std::string::npos ? std::string() : "#version 400" + text.substr(lineEnd);
}

bool parseWithGlslang(const std::string& text) {
  glslang::TShader shader(EShLangFragment);
  const char* strings[] = {text.c_str()};
  shader.setStrings(strings, 1);
  return shader.parse(GetDefaultResources(), 400, false, EShMsgDefault);
}

struct Glslang {
  Glslang() { glslang::InitializeProcess(); }
  ~Glslang() { glslang::FinalizeProcess(); }
};

constexpr int kWarmUp = 2;
constexpr int kGlslangRuns = 3;

// range(0): shape; range(1): instructions.
void shaderFromProgram(benchmark::State& state) {
  static Glslang glslang;
  const ProgramWriter w = kShapes[state.range(0)](static_cast<std::uint32_t>(state.range(1)));
  const Program program = w.decode();
  IrModule module;
  // One metered compile first, outside the timed runs.
  testing::startHeapMeter();
  const CompiledShader first = compile(module, program);
  const std::uint64_t peak = testing::stopHeapMeter();
  const std::string text = raisedText(first.blob);
  if (!first.ok || text.empty() || !parseWithGlslang(text)) {
    state.SkipWithError("the shader did not compile or glslang refused it");
    return;
  }
  for (int k = 0; k < kWarmUp; ++k) benchmark::DoNotOptimize(compile(module, program).blob.data());

  // glslang's time for the same text, warmed up, the best of a few runs.
  double glslangSeconds = 0;
  for (int k = 0; k < kWarmUp + kGlslangRuns; ++k) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(parseWithGlslang(text));
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (k == kWarmUp || (k > kWarmUp && s < glslangSeconds)) glslangSeconds = s;
  }

  double oursSeconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const CompiledShader c = compile(module, program);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(c.blob.data());
    oursSeconds += s;
    state.SetIterationTime(s);
  }
  const double mean = oursSeconds / static_cast<double>(state.iterations());
  state.counters["instructions"] = static_cast<double>(program.instructions.size());
  state.counters["textBytes"] = static_cast<double>(text.size());
  state.counters["glslangMs"] = 1e3 * glslangSeconds;
  state.counters["glslangOverOurs"] = mean > 0 ? glslangSeconds / mean : 0;
  state.counters["peakHeap"] = static_cast<double>(peak);
  state.counters["heapPerInstruction"] = static_cast<double>(peak) / static_cast<double>(program.instructions.size());
}

BENCHMARK(shaderFromProgram)
    ->ArgNames({"shape", "instructions"})
    ->ArgsProduct({{0, 1, 2, 3}, {1000, 10000}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace talvex
