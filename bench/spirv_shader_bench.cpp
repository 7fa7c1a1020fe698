// SPIR-V modules from programs: a chain of N float operations at N = 100, 1,000 and 10,000, decoded program
// to finished shader blob by the Vulkan generator (compileGraph and finishCode). Each chain is also
// compiled by glslang from the equivalent GLSL 450 (input at location 1, output at location 0, the block at
// set 1 binding 0) to SPIR-V 1.2: parse, link and GlslangToSpv, with InitializeProcess outside the timing;
// the case reports glslang's time over ours. A second shape keeps many registers live across many loops,
// where every loop boundary flushes the register cache. Both report the peak heap of one compile.
#include <benchmark/benchmark.h>

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>
#include <spirv-tools/libspirv.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench/compile_once.h"
#include "codegen/gpu/spirv_code_generator.h"
#include "codegen/program.h"
#include "support/codegen_program_writer.h"
#include "support/heap_meter.h"
#include "support/x86_code_block.h"

namespace talvex {
namespace {

using Clock = std::chrono::steady_clock;
using testing::ProgramWriter;

constexpr std::uint32_t kUid = 60;

float chainConstant(std::uint32_t k) { return 0.5f + static_cast<float>(k % 7); }

// x, then n adds and multiplies by constants, each reading the one before.
ProgramWriter chain(std::uint32_t n) {
  ProgramWriter w;
  std::uint32_t x = w.inputByUid(kTypeFloat, kUid);
  for (std::uint32_t k = 0; k < n; ++k) x = w.op(k & 1 ? kKindMultiply : kKindAdd, kTypeFloat, {x, w.constantF(chainConstant(k))});
  return w;
}

// The same chain as GLSL 450 with the module's interface.
std::string chainText(std::uint32_t n) {
  std::string s =
      "#version 450\n"
      "layout(location = 1) in vec2 uv1;\n"
      "layout(location = 0) out vec4 ocolor0;\n"
      "layout(std140, set = 1, binding = 0) uniform pfx_sl_ubo { float u0; } ubo;\n"
      "void main() {\n  float x = ubo.u0;\n";
  for (std::uint32_t k = 0; k < n; ++k) {
    s += k & 1 ? "  x = x * " : "  x = x + ";
    s += std::to_string(chainConstant(k)) + ";\n";
  }
  return s + "  ocolor0 = vec4(x);\n}\n";
}

// n/3 values of x live across n/18 chained loops (six instructions each), then summed.
ProgramWriter liveAcrossLoops(std::uint32_t n) {
  ProgramWriter w;
  const std::uint32_t x = w.inputByUid(kTypeFloat, kUid);
  std::vector<std::uint32_t> live;
  for (std::uint32_t k = 0; 3 * live.size() < n; ++k)
    live.push_back(w.op(kKindMultiply, kTypeFloat, {x, w.constantF(1.0f + static_cast<float>(k))}));
  std::uint32_t sequence = live.back();
  for (std::uint32_t k = 0; 18 * k < n; ++k) {
    const std::uint32_t get = w.getVariable(1, kTypeFloat, 0);
    const std::uint32_t set = w.setVariable(1, kTypeFloat, w.op(kKindAdd, kTypeFloat, {get, w.constantF(0.5f)}), 0);
    sequence = w.op(kKindSequence, kTypeFloat, {sequence, w.loop(kTypeFloat, testing::kNo, testing::kNo, set, 2)});
  }
  std::uint32_t sum = sequence;
  for (std::uint32_t v : live) sum = w.op(kKindAdd, kTypeFloat, {sum, v});
  return w;
}

CompiledShader compile(const Program& program) {
  IrModule module;
  return compileShaderOnce<SpirvCodeGenerator>(module, program, 18);
}

// Parse, link and GlslangToSpv; the module's word count, 0 when glslang refused the text.
std::size_t glslangToSpirv(const std::string& text) {
  glslang::TShader shader(EShLangFragment);
  const char* strings[] = {text.c_str()};
  shader.setStrings(strings, 1);
  shader.setEnvInput(glslang::EShSourceGlsl, EShLangFragment, glslang::EShClientVulkan, 100);
  shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_1);
  shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_2);
  const auto messages = static_cast<EShMessages>(EShMsgSpvRules | EShMsgVulkanRules);
  if (!shader.parse(GetDefaultResources(), 450, false, messages)) return 0;
  glslang::TProgram program;
  program.addShader(&shader);
  if (!program.link(messages)) return 0;
  std::vector<unsigned> words;
  glslang::GlslangToSpv(*program.getIntermediate(EShLangFragment), words);
  return words.size();
}

struct Glslang {
  Glslang() { glslang::InitializeProcess(); }
  ~Glslang() { glslang::FinalizeProcess(); }
};

constexpr int kWarmUp = 2;
constexpr int kGlslangRuns = 3;

// The mean of the timed runs, each reported as its iteration time.
double timeOurs(benchmark::State& state, const Program& program) {
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const CompiledShader c = compile(program);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(c.blob.data());
    seconds += s;
    state.SetIterationTime(s);
  }
  return seconds / static_cast<double>(state.iterations());
}

// Whether the module of a blob (bytes [60, 60 + word 56)) passes the validator for Vulkan 1.1.
bool validModule(const std::vector<std::uint8_t>& blob) {
  std::uint32_t bytes = 0;
  if (blob.size() < 60) return false;
  std::memcpy(&bytes, blob.data() + 56, 4);
  if (bytes % 4 != 0 || 60 + std::size_t{bytes} > blob.size()) return false;
  std::vector<std::uint32_t> words(bytes / 4);
  std::memcpy(words.data(), blob.data() + 60, bytes);
  const spv_context context = spvContextCreate(SPV_ENV_VULKAN_1_1);
  spv_const_binary_t binary{words.data(), words.size()};
  const bool valid = spvValidate(context, &binary, nullptr) == SPV_SUCCESS;
  spvContextDestroy(context);
  return valid;
}

// One metered compile outside the timed runs; false when the generator refused the program or wrote an
// invalid module.
bool meterAndWarm(benchmark::State& state, const Program& program) {
  testing::startHeapMeter();
  const CompiledShader first = compile(program);
  const std::uint64_t peak = testing::stopHeapMeter();
  if (!first.ok || !validModule(first.blob)) {
    state.SkipWithError("the generator refused the program or its module is invalid");
    return false;
  }
  for (int k = 0; k < kWarmUp; ++k) benchmark::DoNotOptimize(compile(program).blob.data());
  state.counters["instructions"] = static_cast<double>(program.instructions.size());
  state.counters["moduleBytes"] = static_cast<double>(first.blob.size());
  state.counters["peakHeap"] = static_cast<double>(peak);
  state.counters["heapPerInstruction"] = static_cast<double>(peak) / static_cast<double>(program.instructions.size());
  return true;
}

// range(0): operations in the chain.
void spirvChainAgainstGlslang(benchmark::State& state) {
  static Glslang glslang;
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const Program program = chain(n).decode();
  if (!meterAndWarm(state, program)) return;
  const std::string text = chainText(n);
  // glslang's time for the same chain, warmed up, the best of a few runs.
  double glslangSeconds = 0;
  for (int k = 0; k < kWarmUp + kGlslangRuns; ++k) {
    const auto start = Clock::now();
    const std::size_t words = glslangToSpirv(text);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (words == 0) {
      state.SkipWithError("glslang refused the chain");
      return;
    }
    if (k == kWarmUp || (k > kWarmUp && s < glslangSeconds)) glslangSeconds = s;
  }
  const double ours = timeOurs(state, program);
  state.counters["glslangMs"] = 1e3 * glslangSeconds;
  state.counters["glslangOverOurs"] = ours > 0 ? glslangSeconds / ours : 0;
}

// range(0): the program's size, about three quarters of its instructions.
void spirvLiveAcrossLoops(benchmark::State& state) {
  const Program program = liveAcrossLoops(static_cast<std::uint32_t>(state.range(0))).decode();
  if (!meterAndWarm(state, program)) return;
  timeOurs(state, program);
}

BENCHMARK(spirvChainAgainstGlslang)
    ->ArgName("operations")
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
// A program names its operands in 16 bits: 40,000 gives about 53,000 instructions.
BENCHMARK(spirvLiveAcrossLoops)->ArgName("size")->Arg(400)->Arg(4000)->Arg(40000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace talvex
