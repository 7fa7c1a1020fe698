// Multi-lane values whose lanes are read by others: a vector variable written from a shuffle of its own
// lanes, and single channels of a four-channel sample. One table of small programs with their lanes worked
// out by hand, run as function bytecode on the interpreter and as x86 code on every row and level (64-bit
// rows natively where the host can, 32-bit rows in the emulator).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "codegen/x86/code_generator.h"
#include "support/bytecode_compile_fixture.h"
#include "support/codegen_program_writer.h"
#include "support/x86_lowering.h"

namespace talvex {
namespace {

using testing::floatBits;
using testing::ProgramWriter;

constexpr std::uint32_t kIsaLevels[] = {0x000, 0x001, 0x002, 0x003, 0x100, 0x101, 0x102, 0x103};

// The sampled image: 4 x 4 colour texels, channel c of texel (x, y) is x + 4y + c / 4.
constexpr std::uint32_t kImageSize = 4;
constexpr std::uint32_t kImageReference = 0;
std::array<float, 4> texel(std::uint32_t x, std::uint32_t y) {
  const float base = static_cast<float>(x + kImageSize * y);
  return {base, base + 0.25f, base + 0.5f, base + 0.75f};
}
// The pixel coordinate (0.625, 0.375) lies in texel (2, 1): channels 6, 6.25, 6.5, 6.75.
constexpr float kPixelX = 0.625f;
constexpr float kPixelY = 0.375f;

// The texture as an x86 engine hands it over: float colour texels in the CPU engines' tiles, which for a
// 4 x 4 image put texel (x, y) at x + 4y.
testing::EvalTexture x86Texture() {
  testing::EvalTexture t;
  const float size = kImageSize;
  std::memcpy(t.descriptor.data() + 16, &size, 4);
  std::memcpy(t.descriptor.data() + 20, &size, 4);
  const std::uint32_t limits[4] = {kImageSize - 1, kImageSize - 1, kImageSize - 1, kImageSize - 1};
  std::memcpy(t.descriptor.data() + 32, limits, 16);
  const std::uint32_t shift = 2;
  std::memcpy(t.descriptor.data() + 48, &shift, 4);
  t.texels.resize(kImageSize * kImageSize * 16);
  for (std::uint32_t y = 0; y < kImageSize; ++y) {
    for (std::uint32_t x = 0; x < kImageSize; ++x) std::memcpy(t.texels.data() + 16 * (x + kImageSize * y), texel(x, y).data(), 16);
  }
  return t;
}

struct LaneCase {
  std::string name;
  ProgramWriter program;
  std::vector<float> arguments;  // from slot 1
  std::vector<float> expected;   // the result's lanes
  std::vector<float> variable;   // file-2 variable 0 afterwards, when the program writes it
};

// sequence(set v = x, set v = shuffle(get v, pattern), get v)
ProgramWriter permuteVariable(std::uint32_t type, std::uint32_t pattern) {
  ProgramWriter w;
  const std::uint32_t first = w.setVariable(2, type, w.input(type, 1), 0);
  const std::uint32_t again = w.setVariable(2, type, w.shuffle(type, w.getVariable(2, type, 0), pattern), 0);
  w.op(kKindSequence, type, {first, again, w.getVariable(2, type, 0)});
  return w;
}

// set v = x, then a loop of `limit` passes whose body is set v = shuffle(get v, pattern), then get v.
ProgramWriter permuteVariableInLoop(std::uint32_t type, std::uint32_t pattern, std::uint32_t limit) {
  ProgramWriter w;
  const std::uint32_t first = w.setVariable(2, type, w.input(type, 1), 0);
  const std::uint32_t body = w.setVariable(2, type, w.shuffle(type, w.getVariable(2, type, 0), pattern), 0);
  const std::uint32_t loop = w.loop(type, first, kNone, body, limit);
  w.op(kKindSequence, type, {loop, w.getVariable(2, type, 0)});
  return w;
}

// One lane, or lanes, of a four-channel sample at the pixel coordinate, by a shuffle of type `type`.
ProgramWriter sampleLanes(std::uint32_t type, std::uint32_t pattern) {
  ProgramWriter w;
  const std::uint32_t s = w.sample(kKindSampleImageAt, kTypeFloat4, w.input(kTypeFloat2, 1), kImageReference, 0);
  w.shuffle(type, s, pattern);
  return w;
}

std::vector<LaneCase> laneCases() {
  std::vector<LaneCase> cases;
  const std::vector<float> two = {-2.0f, 0.25f};
  const std::vector<float> four = {1.0f, 2.0f, 3.0f, 4.0f};
  // Shuffle patterns: lane j takes lane (pattern >> 2j) & 3.
  cases.push_back({"two lanes swapped", permuteVariable(kTypeFloat2, 0x1), two, {0.25f, -2.0f}, {0.25f, -2.0f}});
  cases.push_back({"four lanes rotated", permuteVariable(kTypeFloat4, 0x39), four, {2, 3, 4, 1}, {2, 3, 4, 1}});
  cases.push_back({"four lanes reversed", permuteVariable(kTypeFloat4, 0x1B), four, {4, 3, 2, 1}, {4, 3, 2, 1}});
  cases.push_back({"four lanes interleaved", permuteVariable(kTypeFloat4, 0x72), four, {3, 1, 4, 2}, {3, 1, 4, 2}});
  cases.push_back({"lane 3 everywhere", permuteVariable(kTypeFloat4, 0xFF), four, {4, 4, 4, 4}, {4, 4, 4, 4}});
  cases.push_back({"two lanes swapped three times in a loop", permuteVariableInLoop(kTypeFloat2, 0x1, 3), two,
                   {0.25f, -2.0f}, {0.25f, -2.0f}});
  cases.push_back({"two lanes swapped twice in a loop", permuteVariableInLoop(kTypeFloat2, 0x1, 2), two,
                   {-2.0f, 0.25f}, {-2.0f, 0.25f}});
  cases.push_back({"four lanes rotated three times in a loop", permuteVariableInLoop(kTypeFloat4, 0x39, 3), four,
                   {4, 1, 2, 3}, {4, 1, 2, 3}});
  const std::vector<float> pixel = {kPixelX, kPixelY};
  cases.push_back({"sample lane 2 alone", sampleLanes(kTypeFloat, 2), pixel, {6.5f}, {}});
  cases.push_back({"sample lane 1 alone", sampleLanes(kTypeFloat, 1), pixel, {6.25f}, {}});
  cases.push_back({"sample lane 3 alone", sampleLanes(kTypeFloat, 3), pixel, {6.75f}, {}});
  cases.push_back({"sample lanes 2 and 1", sampleLanes(kTypeFloat2, 0x6), pixel, {6.5f, 6.25f}, {}});
  {
    // Two one-lane shuffles of one sample, added by a later one-lane instruction.
    ProgramWriter w;
    const std::uint32_t s = w.sample(kKindSampleImageAt, kTypeFloat4, w.input(kTypeFloat2, 1), kImageReference, 0);
    w.op(kKindAdd, kTypeFloat, {w.shuffle(kTypeFloat, s, 2), w.shuffle(kTypeFloat, s, 1)});
    cases.push_back({"sample lanes 2 and 1 added", w, pixel, {12.75f}, {}});
  }
  return cases;
}

testing::EvalEnvironment environmentOf(const LaneCase& c) {
  testing::EvalEnvironment env;
  for (std::size_t k = 0; k < c.arguments.size(); ++k) env.arguments[1 + k] = floatBits(c.arguments[k]);
  env.files[2].assign(4, floatBits(-7.0f));
  env.textures.push_back(x86Texture());
  return env;
}

void expectLanes(const std::function<std::uint32_t(std::size_t)>& got, const std::vector<float>& want,
                 const char* what) {
  for (std::size_t j = 0; j < want.size(); ++j) EXPECT_EQ(got(j), floatBits(want[j])) << what << " lane " << j;
}

TEST(VectorLanes, FunctionBytecodeGivesTheLanesOfTheTable) {
  for (const LaneCase& c : laneCases()) {
    SCOPED_TRACE(c.name);
    testing::BytecodeCompileFixture fx;
    fx.host.imageChannels.assign(1, true);
    const Program program = c.program.decode();
    const testing::CompiledBytecode code = fx.compile(program);
    testing::BytecodeEnvironment env = testing::bytecodeEnvironment(environmentOf(c), code.counts, fx.host);
    env.sample = [](std::uint32_t, std::uint32_t, float x, float y) {
      return texel(static_cast<std::uint32_t>(std::floor(x * kImageSize)), static_cast<std::uint32_t>(std::floor(y * kImageSize)));
    };
    const testing::BytecodeRun run = testing::runCompiled(code, env, static_cast<std::uint32_t>(c.expected.size()));
    ASSERT_TRUE(run.ok) << run.error;
    ASSERT_EQ(run.result.size(), c.expected.size());
    expectLanes([&](std::size_t j) { return run.result[j]; }, c.expected, "result");
    expectLanes([&](std::size_t j) { return env.files[2][j]; }, c.variable, "variable");
  }
}

TEST(VectorLanes, X86CodeGivesTheLanesOfTheTableOnEveryRow) {
  for (const LaneCase& c : laneCases()) {
    const Program program = c.program.decode();
    for (std::uint32_t isa : kIsaLevels) {
      SCOPED_TRACE(::testing::Message() << c.name << " isa 0x" << std::hex << isa);
      testing::TestHostLink link;
      link.headers[kImageReference] = 1u | (1u << 20);  // colour, float channels on a CPU engine
      IrModule module;
      X86CodeGenerator g(module, GeneratorContext{&link}, isa, 19);
      g.compileGraph(program, 1, 0);
      const testing::X86CodeRun run = testing::runX86Code(module, g, environmentOf(c));
      ASSERT_TRUE(run.ok) << run.fault;
      expectLanes([&](std::size_t j) { return run.output[j]; }, c.expected, "result");
      expectLanes([&](std::size_t j) { return run.files[2][j]; }, c.variable, "variable");
    }
  }
}

}  // namespace
}  // namespace talvex
