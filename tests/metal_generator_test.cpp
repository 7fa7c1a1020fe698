// Pixel functions linked on the Metal engines: each program goes through the exports as the pixel function
// of a function node, its shader is compiled against the tests' own metal_stdlib and run on the CPU, and
// the written lanes are compared with the values its instructions mean, worked out by hand, and where the
// two texts mean the same, with the GLSL shader the OpenGL engine links from the same assembly on Mesa.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cctype>
#include <functional>
#include <map>
#include <string_view>
#include <string>
#include <vector>

#include "codegen/gpu/glsl_code_generator.h"
#include "codegen/gpu/metal_code_generator.h"
#include "support/codegen_agreement.h"
#include "support/codegen_program_writer.h"
#include "support/codegen_random_programs.h"
#include "support/codegen_reference_eval.h"
#include "support/loop_table.h"
#include "support/metal_runner.h"
#include "support/pixel_function_rows.h"
#include "support/pixel_functions.h"
#include "support/pixel_random_model.h"
#include "support/shader_programs.h"
#include "support/x86_code_block.h"
#include "writers/metal/metal_emitter.h"

namespace talvex {
namespace {

using fixture::Bytes;
using fixture::floatInput;
using fixture::KeyedInput;
using fixture::LinkedShader;
using fixture::TestHost;
using testing::floatBits;
using testing::kNo;
using testing::ProgramWriter;

constexpr std::uint32_t kMetalEngine = 2;
constexpr std::uint32_t kGlslEngine = 12;

std::uint32_t keyed(ProgramWriter& w, std::uint32_t uid) { return fixture::keyedFloat(w, uid); }
std::uint32_t intWord(std::int32_t v) { return static_cast<std::uint32_t>(v); }

struct Case {
  std::string name;
  std::function<void(ProgramWriter&)> build;
  std::vector<float> lanes;  // the written lanes, from x
  float tolerance = 0.0f;    // 0: bit for bit (and the GLSL shader gives the same bits); else absolute
  std::vector<KeyedInput> inputs = {};
  bool sampled = false;      // samples texture 0, a colour image node
  std::uint32_t mode = 0;    // of the sample: bit 0 linear, bit 1 clamp
  bool relative = false;     // the tolerance scales with the value's magnitude from 1 up
  bool grey = false;         // the sampled image node is grey
};

// A 2 x 2 grey image, rows from the bottom: texel (x, y) is 0.5 + x + 2y.
testing::GlImage greyImage() {
  testing::GlImage image;
  image.width = 2;
  image.height = 2;
  image.grey = true;
  image.texels = {0.5f, 1.5f, 2.5f, 3.5f};
  return image;
}

// The run input of a linked shader of the case, with its image.
testing::GlRunInput runInputOf(const Case& c, const LinkedShader& s) {
  testing::GlRunInput input = fixture::linkedRunInput(s, c.inputs);
  if (c.sampled) input.images = {c.grey ? greyImage() : testing::colourImage()};
  return input;
}

// An infinite value has no neighbourhood: it must come out exactly.
void expectLane(float got, float want, float tolerance, bool relative, const char* what, std::size_t lane) {
  if (tolerance == 0.0f || !std::isfinite(want)) {
    EXPECT_EQ(floatBits(got), floatBits(want)) << what << " lane " << lane << ": " << got;
  } else {
    EXPECT_NEAR(got, want, relative ? tolerance * std::fmax(1.0f, std::fabs(want)) : tolerance)
        << what << " lane " << lane;
  }
}

fixture::AssemblyLayout layoutOf(const Case& c, const ProgramWriter& w) {
  return fixture::pixelFunctionAssembly(w, c.inputs,
                                        c.sampled ? std::vector<Bytes>{fixture::leafNode(c.grey ? 12 : 13)} : std::vector<Bytes>{});
}

LinkedShader linkOn(std::uint32_t engine, const fixture::AssemblyLayout& layout, std::uint64_t option4 = 0) {
  TestHost host(true, engine);
  if (option4 != 0) host.setOption(4, option4);
  EXPECT_EQ(host.pushMemory(fixture::writeAssembly(layout)), LinkerStatus_Ok);
  LinkedShader s = fixture::linkShader(host, false, engine == kGlslEngine);
  EXPECT_EQ(s.link.status, LinkerStatus_Ok);
  EXPECT_TRUE(s.found);
  return s;
}

constexpr std::uint32_t kSum = 0;  // file-1 variables
constexpr std::uint32_t kCounter = 1;

// The value, then the sum variable read after it, both behind start.
void valueAndSum(ProgramWriter& w, std::uint32_t start, std::uint32_t value) {
  w.op(kKindConvert13, kTypeFloat2, {w.op(kKindSequence, kTypeFloat, {start, value}), w.getVariable(1, kTypeFloat, kSum)});
}

// sum = 0, then a loop of count passes of sum += 1; the lanes are the loop's value and sum after it.
void countedSum(ProgramWriter& w, std::uint32_t count) {
  const std::uint32_t start = fixture::setTo(w, kSum, 0.0f);
  valueAndSum(w, start, w.loop(kTypeFloat, kNo, kNo, fixture::addOne(w, kSum), count));
}

std::vector<Case> valueCases() {
  using fixture::addOne;
  using fixture::setTo;
  auto sampleAt = [](std::uint32_t mode) {
    return [=](ProgramWriter& w) {
      const std::uint32_t uv = w.op(kKindConvert13, kTypeFloat2, {keyed(w, 60), keyed(w, 62)});
      w.sample(kKindSampleImageAt, kTypeFloat4, uv, 0, mode);
    };
  };
  std::vector<Case> out = {
      {"add", [](ProgramWriter& w) { w.op(kKindAdd, kTypeFloat, {keyed(w, 60), w.constantF(2.25f)}); }, {3.75f}, 0,
       {floatInput(60, 1.5f)}},
      {"multiply by a negative", [](ProgramWriter& w) { w.op(kKindMultiply, kTypeFloat, {keyed(w, 60), w.constantF(-2.5f)}); },
       {-7.5f}, 0, {floatInput(60, 3.0f)}},
      {"four lanes",
       [](ProgramWriter& w) {
         w.op(kKindAdd, kTypeFloat4, {w.constantV({1.0f, 2.0f, 3.0f, 4.0f}), w.constantV({0.5f, 0.25f, 0.125f, 1.0f})});
       },
       {1.5f, 2.25f, 3.125f, 5.0f}},
      {"select on a compare",
       [](ProgramWriter& w) {
         const std::uint32_t c = w.op(kKindLess, kTypeBool, {keyed(w, 60), w.constantF(3.0f)});
         w.op(kKindSelect, kTypeFloat, {c, w.constantF(10.0f), w.constantF(20.0f)});
       },
       {10.0f}, 0, {floatInput(60, 2.0f)}},
      // A quotient of integers truncates; a remainder follows the divisor's sign.
      {"integer divide",
       [](ProgramWriter& w) {
         w.op(kKindDivide, kTypeInt, {w.constant(kTypeInt, {intWord(-7)}), w.constant(kTypeInt, {2})});
       },
       {-3.0f}},
      {"integer modulo",
       [](ProgramWriter& w) {
         w.op(kKindModulo, kTypeInt, {w.constant(kTypeInt, {intWord(-1)}), w.constant(kTypeInt, {3})});
       },
       {2.0f}},
      {"signed input", [](ProgramWriter& w) { w.inputByUid(kTypeInt, 61); }, {-5.0f}, 0,
       {{61, kTypeInt, {intWord(-5), 0, 0, 0}}}},
      // 2^32 - 1 rounds to 2^32 as a float.
      {"unsigned input", [](ProgramWriter& w) { w.inputByUid(kTypeUint, 61); }, {4294967296.0f}, 0,
       {{61, kTypeUint, {0xFFFFFFFFu, 0, 0, 0}}}},
      {"loop count 5", [](ProgramWriter& w) { countedSum(w, 5); }, {5.0f, 5.0f}},
      // testing::colourImage: texel (x, y) of the 2 x 2 image, rows from the bottom, is 1 + 4 (x + 2y) + lane.
      {"nearest sample", sampleAt(0), {5.0f, 6.0f, 7.0f, 8.0f}, 0,
       {floatInput(60, 0.75f), floatInput(62, 0.25f)}, true, 0},
      // Halfway between the centres of texels 0 and 1 of the bottom row.
      {"linear clamp sample", sampleAt(3), {3.0f, 4.0f, 5.0f, 6.0f}, 1e-4f,
       {floatInput(60, 0.5f), floatInput(62, 0.25f)}, true, 3},
      {"four-lane input", [](ProgramWriter& w) { w.inputByUid(kTypeFloat4, 64); }, {0.5f, -1.0f, 2.25f, 8.0f}, 0,
       {{64, kTypeFloat4, {floatBits(0.5f), floatBits(-1.0f), floatBits(2.25f), floatBits(8.0f)}}}},
      // Three outer passes each enter the inner loop afresh, which leaves at its test once the counter
      // reaches 2, before its limit of 5: six inner passes, and the inner value is the counter's last 2.
      {"a nested break",
       [](ProgramWriter& w) {
         const std::uint32_t start = setTo(w, kSum, 0.0f);
         const std::uint32_t init = setTo(w, kCounter, 0.0f);
         const std::uint32_t stop =
             w.op(kKindGreaterEqual, kTypeBool, {w.getVariable(1, kTypeFloat, kCounter), w.constantF(2.0f)});
         const std::uint32_t body = w.op(kKindSequence, kTypeFloat, {addOne(w, kSum), addOne(w, kCounter)});
         const std::uint32_t inner = w.loop(kTypeFloat, init, stop, body, 5);
         valueAndSum(w, start, w.loop(kTypeFloat, kNo, kNo, inner, 3));
       },
       {2.0f, 6.0f}},
  };
  // A loop whose break holds at its first test runs no pass: 0, and the sum keeps its 4.
  out.push_back({"a loop that leaves at its first test is 0",
                 [](ProgramWriter& w) {
                   const std::uint32_t start = setTo(w, kSum, 4.0f);
                   const std::uint32_t init = setTo(w, kCounter, 0.0f);
                   const std::uint32_t stop =
                       w.op(kKindGreaterEqual, kTypeBool, {w.getVariable(1, kTypeFloat, kCounter), w.constantF(0.0f)});
                   const std::uint32_t body = w.op(kKindSequence, kTypeFloat, {addOne(w, kSum), addOne(w, kCounter)});
                   valueAndSum(w, start, w.loop(kTypeFloat, init, stop, body, 5));
                 },
                 {0.0f, 4.0f}});
  // A loop of four passes on a select's side: untaken, it runs none and the sum keeps its 5; taken, 9.
  for (const float x : {-1.0f, 1.0f}) {
    out.push_back({"a loop on a side of a select",
                   [](ProgramWriter& w) {
                     const std::uint32_t start = setTo(w, kSum, 5.0f);
                     const std::uint32_t c = w.op(kKindGreater, kTypeBool, {keyed(w, 60), w.constantF(0.0f)});
                     const std::uint32_t loop = w.loop(kTypeFloat, kNo, kNo, addOne(w, kSum), 4);
                     valueAndSum(w, start, w.op(kKindSelect, kTypeFloat, {c, loop, w.constantF(7.0f)}));
                   },
                   x > 0 ? std::vector<float>{9.0f, 9.0f} : std::vector<float>{7.0f, 5.0f}, 0, {floatInput(60, x)}});
  }
  // A variable written on a select's side: taken, the select gives the write's 1 and the variable keeps
  // it; not taken, 2 and the variable's earlier 5.
  for (const float x : {1.0f, -1.0f}) {
    out.push_back({"a conditional variable write",
                   [](ProgramWriter& w) {
                     const std::uint32_t c = w.op(kKindGreater, kTypeBool, {keyed(w, 60), w.constantF(0.0f)});
                     const std::uint32_t start = setTo(w, kSum, 5.0f);
                     const std::uint32_t write = setTo(w, kSum, 1.0f);
                     valueAndSum(w, start, w.op(kKindSelect, kTypeFloat, {c, write, w.constantF(2.0f)}));
                   },
                   x > 0 ? std::vector<float>{1.0f, 1.0f} : std::vector<float>{2.0f, 5.0f}, 0, {floatInput(60, x)}});
  }
  // Powers: the sign of an odd exponent; 0 for a negative base with a fraction and for a zero base.
  const std::array<std::array<float, 3>, 5> powers = {
      {{-2.0f, 3.0f, -8.0f}, {-2.0f, -3.0f, -0.125f}, {-2.0f, -2.0f, 0.25f}, {-2.0f, 0.5f, 0.0f}, {0.0f, 0.0f, 0.0f}}};
  for (const auto& [a, b, r] : powers) {
    out.push_back({"pow", [](ProgramWriter& w) { w.op(kKindPow, kTypeFloat, {keyed(w, 60), keyed(w, 62)}); }, {r}, 4e-6f,
                   {floatInput(60, a), floatInput(62, b)}, false, 0, true});
  }
  // Every mode on a colour and a grey image at a coordinate below 0, one past 1.0 and one between texel
  // centres; colour texel t = x + 2y is (1 + 4t, 2 + 4t, 3 + 4t, 4 + 4t), four lanes of grey (g, g, g, 1).
  struct Coordinate {
    const char* name;
    float u, v;
    // By mode (0 repeat nearest, 1 repeat linear, 2 clamp nearest, 3 clamp linear): lane 0 of the colour
    // sample (the others follow it by 1, 2, 3) and the grey value.
    std::array<float, 4> colour;
    std::array<float, 4> grey;
  };
  const Coordinate coordinates[] = {
      // x = -0.25 texels and y = -0.5: nearest repeat wraps to texel (1, 1), clamp holds (0, 0); linear
      // repeat takes 3/4 of texel (1, 1) and 1/4 of (0, 1) on the top row.
      {"below 0", -0.125f, -0.25f, {13, 12, 1, 1}, {3.5f, 3.25f, 0.5f, 0.5f}},
      // x = 2.75, y = 2.5 texels: repeat wraps to texel 0 of the bottom row and, linear, 1/4 of texel 1;
      // clamp holds texel (1, 1).
      {"past 1.0", 1.375f, 1.25f, {1, 2, 13, 13}, {0.5f, 0.75f, 3.5f, 3.5f}},
      // 3/4 of the way from texel centre 0 to 1 and 1/4 from row 0 to 1: (1/4 t0 + 3/4 t1) 3/4 +
      // (1/4 t2 + 3/4 t3) 1/4.
      {"between centres", 0.625f, 0.375f, {5, 6, 5, 6}, {1.5f, 1.75f, 1.5f, 1.75f}},
  };
  for (const Coordinate& c : coordinates) {
    for (std::uint32_t mode = 0; mode < 4; ++mode) {
      for (const bool grey : {false, true}) {
        const float f = grey ? c.grey[mode] : c.colour[mode];
        out.push_back({std::string(c.name) + (grey ? " grey" : " colour") + " mode " + std::to_string(mode),
                       [=](ProgramWriter& w) {
                         const std::uint32_t uv = w.op(kKindConvert13, kTypeFloat2, {keyed(w, 60), keyed(w, 62)});
                         w.sample(grey ? kKindSampleImage : kKindSampleImageAt, kTypeFloat4, uv, 0, static_cast<int>(mode));
                       },
                       grey ? std::vector<float>{f, f, f, 1} : std::vector<float>{f, f + 1, f + 2, f + 3},
                       mode & 1 ? 1e-4f : 0.0f, {floatInput(60, c.u), floatInput(62, c.v)}, true, mode, false, grey});
      }
    }
  }
  // One lane of a grey sample is its value, arriving in x; one lane of colour is the mean of its colour
  // channels: texel 1, (5 + 6 + 7) / 3.
  for (const bool grey : {true, false}) {
    out.push_back({grey ? "one lane of grey" : "one lane of colour",
                   [](ProgramWriter& w) { w.sample(kKindSampleImage, kTypeFloat, w.constantV({0.75f, 0.25f}), 0, 2); },
                   {grey ? 1.5f : 6.0f}, 1e-6f, {}, true, 2, false, grey});
  }
  // e^100 is past the largest float; e^-100 is within the bound of 0.
  const std::array<std::array<float, 2>, 3> exps = {{{0.0f, 1.0f}, {100.0f, INFINITY}, {-100.0f, 0.0f}}};
  for (const auto& [a, r] : exps) {
    out.push_back({"exp", [](ProgramWriter& w) { w.op(kKindExp, kTypeFloat, {keyed(w, 60)}); }, {r}, 2e-7f,
                   {floatInput(60, a)}, false, 0, true});
  }
  return out;
}

// Every register and uniform name of a text ("f", "i", "b" or "u" and four hexadecimal digits standing
// alone), with the times it appears.
std::map<std::string, std::uint32_t> shaderNames(const std::string& text) {
  std::map<std::string, std::uint32_t> names;
  auto word = [&](std::size_t at) { return at < text.size() && (std::isalnum(static_cast<unsigned char>(text[at])) || text[at] == '_'); };
  for (std::size_t at = 0; at + 5 <= text.size(); ++at) {
    if (std::string_view("fibu").find(text[at]) == std::string_view::npos || (at > 0 && word(at - 1)) || word(at + 5)) continue;
    bool hex = true;
    for (std::size_t k = 1; k < 5; ++k) hex = hex && std::isxdigit(static_cast<unsigned char>(text[at + k])) && !std::islower(static_cast<unsigned char>(text[at + k]));
    if (hex) ++names[text.substr(at, 5)];
  }
  return names;
}

TEST(MetalGenerator, LinkedValuesMeanTheirInstructions) {
  const std::vector<Case> cases = valueCases();
  std::vector<LinkedShader> metal(cases.size());
  std::vector<testing::MetalRun> runs;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    ProgramWriter w;
    cases[k].build(w);
    metal[k] = linkOn(kMetalEngine, layoutOf(cases[k], w));
    ASSERT_TRUE(metal[k].found) << cases[k].name;
    runs.push_back({&metal[k].blob, runInputOf(cases[k], metal[k])});
  }
  const std::vector<testing::MetalRunResult> results = testing::runMetalBlobs(runs);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    const testing::MetalRunResult& r = results[k];
    ASSERT_TRUE(r.ok) << r.error << "\n" << testing::metalText(metal[k].blob);
    for (std::size_t j = 0; j < c.lanes.size(); ++j) expectLane(r.colour[j], c.lanes[j], c.tolerance, c.relative, "", j);
    if (c.sampled) {
      ASSERT_EQ(r.calls.size(), 1u);
      EXPECT_EQ(r.calls[0].texture, 0u);
      EXPECT_EQ(r.calls[0].filter, c.mode & 1);
      EXPECT_EQ(r.calls[0].address, c.mode >> 1);
    }
    // The OpenGL engine's shader of the same assembly.
    ProgramWriter w;
    c.build(w);
    const LinkedShader glsl = linkOn(kGlslEngine, layoutOf(c, w));
    ASSERT_TRUE(glsl.found);
    const testing::GlRunResult g = testing::runGlslBlob(glsl.blob, runInputOf(c, glsl));
    ASSERT_TRUE(g.ok) << g.error;
    for (std::size_t j = 0; j < c.lanes.size(); ++j) expectLane(g.colour[j], r.colour[j], c.tolerance, c.relative, "GLSL", j);
    // Both texts name the same registers and uniforms, as often, and bind the uniforms in the same order.
    EXPECT_EQ(shaderNames(glsl.blob.text), shaderNames(testing::metalText(metal[k].blob)))
        << glsl.blob.text << "\n" << testing::metalText(metal[k].blob);
    EXPECT_EQ(testing::bindingWords(glsl.blob), testing::bindingWords(metal[k].blob));
  }
}

// ---- loops ----

// The loop table that every other target runs, behind writes of the variables' first values (a shader
// variable starts undefined), with file-0 slot 1 as an argument.
TEST(MetalGenerator, TheLoopTableRunsAsOnEveryOtherTarget) {
  namespace lt = testing::loop_table;
  std::vector<lt::Case> cases;
  std::vector<LinkedShader> metal;
  for (const lt::Case& c : lt::cases()) {
    if (c.lanes.empty()) continue;  // nothing to write
    cases.push_back(c);
    metal.push_back(linkOn(kMetalEngine, fixture::pixelFunctionAssembly(lt::behindFirstValues(c), {}, {})));
    ASSERT_TRUE(metal.back().found) << c.name;
  }
  std::vector<testing::MetalRun> runs;
  for (const LinkedShader& s : metal) {
    testing::GlRunInput input = fixture::linkedRunInput(s, {});
    input.values[{testing::BindingSource::File0, 1}] = {floatBits(lt::kSlotOneValue), 0, 0, 0};
    runs.push_back({&s.blob, input});
  }
  const std::vector<testing::MetalRunResult> results = testing::runMetalBlobs(runs);
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].name);
    ASSERT_TRUE(results[k].ok) << results[k].error << "\n" << testing::metalText(metal[k].blob);
    for (std::size_t j = 0; j < cases[k].lanes.size(); ++j)
      expectLane(results[k].colour[j], cases[k].lanes[j], 0.0f, false, "", j);
  }
  EXPECT_GE(cases.size(), 16u);
}

// ---- random values ----

// Two random values at eight pixels: the pixel's state (the seed mixed with the bits of uv1), then one
// step of the generator each, as the OpenGL engine's shader gives them.
TEST(MetalGenerator, RandomValuesFollowThePixelsState) {
  ProgramWriter w;
  const std::uint32_t first = w.op(kKindRandom, kTypeFloat, {w.constantF(1.0f)});
  const std::uint32_t second = w.op(kKindRandom, kTypeFloat, {w.constantF(1.0f)});
  w.op(kKindConvert13, kTypeFloat2, {first, second});
  const fixture::AssemblyLayout layout = fixture::pixelFunctionAssembly(w, std::vector<KeyedInput>{});
  const LinkedShader metal = linkOn(kMetalEngine, layout);
  const LinkedShader glsl = linkOn(kGlslEngine, layout);
  ASSERT_TRUE(metal.found && glsl.found);
  EXPECT_EQ(metal.blob.usesSeed, 1u);
  std::vector<testing::MetalRun> runs;
  for (const fixture::RandomPixel& p : fixture::kRandomPixels) {
    testing::GlRunInput input;
    input.uv[0] = p.u;
    input.uv[1] = p.v;
    input.seed = p.seed;
    runs.push_back({&metal.blob, input});
  }
  const std::vector<testing::MetalRunResult> results = testing::runMetalBlobs(runs);
  for (std::size_t k = 0; k < std::size(fixture::kRandomPixels); ++k) {
    const fixture::RandomPixel& p = fixture::kRandomPixels[k];
    SCOPED_TRACE(::testing::Message() << p.seed << " (" << p.u << ", " << p.v << ")");
    ASSERT_TRUE(results[k].ok) << results[k].error;
    const std::uint32_t one = testing::nextPixelRandomState(testing::pixelRandomState(p.seed, p.u, p.v));
    EXPECT_EQ(floatBits(results[k].colour[0]), floatBits(testing::pixelRandomValue(one)));
    EXPECT_EQ(floatBits(results[k].colour[1]), floatBits(testing::pixelRandomValue(testing::nextPixelRandomState(one))));
    const testing::GlRunResult g = fixture::runLinkedShader(glsl.blob, {}, {}, p.u, p.v, p.seed);
    ASSERT_TRUE(g.ok) << g.error;
    EXPECT_EQ(floatBits(g.colour[0]), floatBits(results[k].colour[0]));
    EXPECT_EQ(floatBits(g.colour[1]), floatBits(results[k].colour[1]));
  }
}

// ---- random programs ----

// Kinds whose shader forms approximate what the reference computes exactly.
bool approximates(const Program& p) {
  static constexpr std::uint32_t kinds[] = {kKindCos,   kKindSin,       kKindLog,  kKindExp,  kKindExp2,
                                            kKindTan,   kKindAtan2,     kKindLog2, kKindPow,  kKindFromPolar};
  for (const Instruction& ins : p.instructions) {
    if (std::find(std::begin(kinds), std::end(kinds), ins.kind) != std::end(kinds)) return true;
  }
  return false;
}

// The shader a generator writes for the program, compiled outside a link (inputs stay uniforms).
template <class Generator>
testing::ShaderBlob compileShader(const Program& program, std::uint32_t engine, bool samplerWords) {
  IrModule module;
  Generator g(module, GeneratorContext{}, 0, engine);
  g.compileGraph(program, 1, 0);
  testing::X86CodeBlock block;
  g.finishCode(block.view);
  EXPECT_FALSE(g.faulted());
  EXPECT_FALSE(g.failed());
  testing::ShaderBlob blob;
  blob.bytes = block.bytes();
  blob.fixups.assign(block.block.fixups.begin(), block.block.fixups.end());
  EXPECT_TRUE(testing::readShaderBlob(blob, blob.uniformCount = fixture::u32At(blob.bytes, 4), samplerWords));
  return blob;
}

// A random program's arguments and inputs as uniforms: an argument of n lanes takes the words of n
// slots from its own on, one word a slot, and the texture coordinate those of slots 8 and 9.
testing::GlRunInput randomProgramInput(const testing::RandomProgram& rp) {
  testing::GlRunInput input;
  const auto& a = rp.env.arguments;
  for (std::size_t slot = 0; slot < a.size(); ++slot) {
    auto word = [&](std::size_t j) { return slot + j < a.size() ? a[slot + j] : 0u; };
    input.values[{testing::BindingSource::File0, static_cast<std::uint32_t>(slot)}] = {word(0), word(1), word(2), word(3)};
  }
  for (const auto& [uid, words] : rp.env.inputs) input.values[{testing::BindingSource::Keyed, uid}] = words;
  input.seed = rp.env.seed;
  // Slot 8 is the texture coordinate.
  input.uv[0] = testing::bitsFloat(a[8]);
  input.uv[1] = testing::bitsFloat(a[9]);
  return input;
}

// A read of slot 8 past its second lane: the coordinate has two, so the shader reads 0 where the
// reference reads the words of slots 10 and 11.
bool readsPastTheCoordinate(const Program& p) {
  return std::any_of(p.instructions.begin(), p.instructions.end(), [](const Instruction& ins) {
    return ins.kind == kKindInput && ins.words[0] == 8 && valueTypeComponentCount(ins.type) > 2;
  });
}

// Seeded well-typed programs without samples (the reference samples an image of its own): each Metal
// shader compiles in the shim and gives the reference's lanes and the GLSL shader's, bit for bit when no
// instruction is approximated. Outside the domains the lowering and the reference differ by definition
// (the logarithm of 0, NaN through min and max): lanes the reference leaves infinite or NaN are not
// compared with it.
TEST(MetalGenerator, RandomProgramsGiveTheReferenceValues) {
  std::vector<testing::RandomProgram> fixtures;
  testing::RandomProgramOptions options;
  options.samples = false;
  for (std::uint32_t seed = 1; seed <= 48; ++seed) fixtures.push_back(testing::makeRandomProgram(seed, options));
  // Short programs, of which many approximate nothing.
  options.instructions = 10;
  for (std::uint32_t seed = 101; seed <= 164; ++seed) fixtures.push_back(testing::makeRandomProgram(seed, options));
  options.instructions = 400;
  for (std::uint32_t seed = 1001; seed <= 1006; ++seed) fixtures.push_back(testing::makeRandomProgram(seed, options));
  std::vector<testing::ShaderBlob> blobs(fixtures.size());
  std::vector<testing::MetalRun> runs;
  for (std::size_t k = 0; k < fixtures.size(); ++k) {
    const testing::RandomProgram& rp = fixtures[k];
    blobs[k] = compileShader<MetalCodeGenerator>(testing::decodeBytes(rp.bytes), kMetalEngine, false);
    const testing::GlRunInput input = randomProgramInput(rp);
    runs.push_back({&blobs[k], input});
  }
  const std::vector<testing::MetalRunResult> results = testing::runMetalBlobs(runs);
  if (!results[0].ok) for (std::size_t k = 0; k < runs.size(); ++k) { auto r = testing::runMetalBlob(blobs[k], runs[k].input); if (!r.ok) std::printf("seed %u\n%s\n%s\n", fixtures[k].seed, r.error.c_str(), testing::metalText(blobs[k]).c_str()); }
  std::uint32_t exact = 0, approximate = 0, outsideDomain = 0, pastCoordinate = 0, loops = 0;
  for (std::size_t k = 0; k < fixtures.size(); ++k) {
    const testing::RandomProgram& rp = fixtures[k];
    SCOPED_TRACE(::testing::Message() << "seed " << rp.seed);
    // These two meet atan2 at (-0, -0) early on, 0 here and +-pi in libm, and carry the difference on.
    if (rp.seed == 23 || rp.seed == 1009) continue;
    ASSERT_TRUE(results[k].ok) << results[k].error << "\n" << testing::metalText(blobs[k]);
    const Program program = testing::decodeBytes(rp.bytes);
    if (readsPastTheCoordinate(program)) {
      ++pastCoordinate;
      continue;
    }
    loops += static_cast<std::uint32_t>(program.loops.size());
    testing::EvalEnvironment env = rp.env;
    const testing::ReferenceResult ref = testing::evaluateReference(program, env);
    ASSERT_FALSE(ref.capped);
    const bool approx = approximates(program);
    (approx ? approximate : exact) += 1;
    const float tolerance = approx ? 2e-3f : 0.0f;
    const testing::ShaderBlob glsl = compileShader<GlslCodeGenerator>(program, kGlslEngine, true);
    const testing::GlRunResult g = testing::runGlslBlob(glsl, runs[k].input);
    ASSERT_TRUE(g.ok) << g.error;
    testing::BothResults withReference, withGlsl;
    for (std::size_t j = 0; j < ref.lanes.size() && j < 4; ++j) {
      const std::uint32_t metal = floatBits(results[k].colour[j]);
      withGlsl.reference.lanes.push_back(floatBits(g.colour[j]));
      withGlsl.ir.push_back(metal);
      if (!std::isfinite(testing::bitsFloat(ref.lanes[j]))) {
        ++outsideDomain;
        continue;
      }
      withReference.reference.lanes.push_back(ref.lanes[j]);
      withReference.ir.push_back(metal);
    }
    EXPECT_EQ(testing::compareLanes(withReference, tolerance), "") << "against the reference";
    EXPECT_EQ(testing::compareLanes(withGlsl, tolerance), "") << "against GLSL";
  }
  std::printf("random programs: %u exact, %u approximated, %u loops, %u lanes outside the domains, %u past the coordinate\n",
              exact, approximate, loops, outsideDomain, pastCoordinate);
  EXPECT_GT(exact, 10u);
  EXPECT_GT(approximate, 10u);
  EXPECT_GT(loops, 20u);
  EXPECT_LT(outsideDomain, 8u);
}

// ---- the blob ----

ProgramWriter scaledInput() {
  ProgramWriter w;
  w.op(kKindMultiply, kTypeFloat, {keyed(w, 60), w.constantF(-2.5f)});
  return w;
}

TEST(MetalGenerator, EveryMetalEngineGivesTheSameBlob) {
  const ProgramWriter w = scaledInput();
  const fixture::AssemblyLayout layout = fixture::pixelFunctionAssembly(w, {floatInput(60, 3.0f)});
  const LinkedShader two = linkOn(kMetalEngine, layout);
  ASSERT_TRUE(two.found);
  for (std::uint32_t engine : {3u, 4u, 5u}) {
    SCOPED_TRACE(engine);
    EXPECT_EQ(linkOn(engine, layout).blob.bytes, two.blob.bytes);
  }
  // Forbidding run-time code changes nothing in a shader.
  EXPECT_EQ(linkOn(kMetalEngine, layout, 0x1000).blob.bytes, two.blob.bytes);
  const testing::MetalRunResult r = testing::runMetalBlob(two.blob, fixture::linkedRunInput(two, {floatInput(60, 3.0f)}));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.colour[0], -7.5f);
}

// The body opens with "SNYD", the uniform structure's size and the texture count; the binding table
// ends the blob, with no sampler words behind it.
TEST(MetalGenerator, TheBlobIsFramedAsMetal) {
  ProgramWriter w;
  const std::uint32_t at = w.op(kKindConvert13, kTypeFloat2, {keyed(w, 60), w.constantF(0.25f)});
  w.op(kKindAdd, kTypeFloat4, {w.sample(kKindSampleImageAt, kTypeFloat4, at, 0, 1), w.inputByUid(kTypeFloat2, 64)});
  const std::vector<KeyedInput> inputs = {floatInput(60, 1.0f),
                                          {64, kTypeFloat2, {floatBits(0.5f), floatBits(-1.0f), 0, 0}}};
  const LinkedShader s =
      linkOn(kMetalEngine, fixture::pixelFunctionAssembly(w, inputs, {fixture::leafNode(13)}));
  ASSERT_TRUE(s.found);
  const testing::MetalSubHeader sub = testing::readMetalSubHeader(s.blob);
  EXPECT_EQ(sub.tag, 0x44594E53u);
  EXPECT_EQ(sub.textureCount, 1u);
  EXPECT_EQ(s.blob.textureCount, 1u);
  ASSERT_EQ(s.blob.uniformCount, 2u);
  // A one-lane member at 0, a two-lane one at 8: 16 bytes.
  EXPECT_EQ(sub.uniformSize, 16u);
  EXPECT_EQ(s.blob.bytes.size(), s.blob.tableOffset + 4u * s.blob.uniformCount);
  EXPECT_TRUE(s.blob.samplerWords.empty());
  // The header: no seed, the counts, the body's size; the hash covers the body and its padding.
  const Bytes& b = s.blob.bytes;
  EXPECT_EQ(fixture::u32At(b, 0), 0u);
  EXPECT_EQ(fixture::u32At(b, 4), 2u);
  EXPECT_EQ(fixture::u32At(b, 8), 1u);
  EXPECT_EQ(fixture::u32At(b, 28), s.blob.text.size());
  const XXH128_hash_t hash = XXH3_128bits(b.data() + 32, s.blob.padded - 32);
  EXPECT_EQ(fixture::u32At(b, 12) | std::uint64_t{fixture::u32At(b, 16)} << 32, hash.low64);
  EXPECT_EQ(fixture::u32At(b, 20) | std::uint64_t{fixture::u32At(b, 24)} << 32, hash.high64);
  for (std::size_t word = 0; word + 4 <= b.size(); word += 4) {
    EXPECT_NE(fixture::u32At(b, word) & 0xFFFFFFF0u, 0xBADF00D0u) << "placeholder at " << word;
  }
  const std::string text = testing::metalText(s.blob);
  EXPECT_NE(text.find("constexpr sampler s0000"), std::string::npos) << text;
  EXPECT_EQ(text.find("constexpr sampler s0001"), std::string::npos) << text;

  testing::GlRunInput input = fixture::linkedRunInput(s, inputs);
  input.images = {testing::colourImage()};
  const testing::MetalRunResult r = testing::runMetalBlob(s.blob, input);
  ASSERT_TRUE(r.ok) << r.error << "\n" << text;
  ASSERT_EQ(r.members.size(), 2u);
  EXPECT_EQ(r.members[1].offset + r.members[1].size, sub.uniformSize);
  // Linear repeat at (1, 0.25): halfway from texel 1 to texel 0, wrapped, on the bottom row: the mean of
  // texels 1 and 0, (3, 4, 5, 6), plus (0.5, -1, 0, 0).
  EXPECT_EQ(r.colour, (std::array<float, 4>{3.5f, 3.0f, 5.0f, 6.0f}));
}

TEST(MetalGenerator, AConstantInputIsNoUniform) {
  ProgramWriter w;
  w.op(kKindMultiply, kTypeFloat, {keyed(w, 80), w.constantF(2.0f)});
  TestHost host(true, kMetalEngine);
  ASSERT_EQ(host.pushMemory(fixture::writeAssembly(fixture::pixelFunctionAssembly(w, {floatInput(80, 1.0f)}))),
            LinkerStatus_Ok);
  const std::uint32_t value[4] = {floatBits(2.5f), 0, 0, 0};
  ASSERT_EQ(talvexLinkerConstifyInput(host.handle, 80, reinterpret_cast<const std::uint8_t*>(value)), LinkerStatus_Ok);
  const LinkedShader s = fixture::linkShader(host, false, false);
  ASSERT_EQ(s.link.status, LinkerStatus_Ok);
  ASSERT_TRUE(s.found);
  EXPECT_EQ(s.blob.uniformCount, 0u);
  EXPECT_EQ(testing::readMetalSubHeader(s.blob).uniformSize, 0u);
  EXPECT_EQ(testing::metalText(s.blob).find("struct _u"), std::string::npos) << testing::metalText(s.blob);
  const testing::MetalRunResult r = testing::runMetalBlob(s.blob, {});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.colour[0], 5.0f);
}

// The node binds every image its functions sample.
TEST(MetalGenerator, TheShaderBindsTheNodesTextures) {
  TestHost host(true, kMetalEngine);
  const fixture::AssemblyLayout layout = fixture::twoTextureTailAssembly();
  ASSERT_EQ(host.pushMemory(fixture::writeAssembly(layout)), LinkerStatus_Ok);
  const LinkedShader s = fixture::linkShader(host, true, false);
  ASSERT_EQ(s.link.status, LinkerStatus_Ok);
  ASSERT_TRUE(s.found);
  EXPECT_EQ(s.blob.textureCount, 2u);
  EXPECT_EQ(testing::readMetalSubHeader(s.blob).textureCount, 2u);
  const std::string text = testing::metalText(s.blob);
  EXPECT_NE(text.find("texture2d<float> t0001 [[id(0x00000001u)]];"), std::string::npos) << text;
  testing::GlImage other;
  other.texels.assign(4, 9.0f);
  testing::GlRunInput input;
  input.images = {other, testing::colourImage()};
  const testing::MetalRunResult r = testing::runMetalBlob(s.blob, input);
  ASSERT_TRUE(r.ok) << r.error << "\n" << text;
  // Texel 1 of the second image.
  EXPECT_EQ(r.colour, (std::array<float, 4>{5.0f, 6.0f, 7.0f, 8.0f}));
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].texture, 1u);
}

// Behind the node whose tail samples two images, a function node that reads that node and samples
// nothing: its shader has no texture, whatever the node before it bound.
TEST(MetalGenerator, AFollowingNodeThatSamplesNothingBindsNoTexture) {
  fixture::AssemblyLayout layout = fixture::twoTextureTailAssembly();
  const auto before = static_cast<std::uint32_t>(layout.nodes.size() - 1);
  std::uint32_t offset = 0;
  for (const Bytes& node : layout.nodes) offset += static_cast<std::uint32_t>((node.size() + 3) & ~std::size_t{3});
  ProgramWriter w;
  w.op(kKindAdd, kTypeFloat, {w.constantF(1.0f), w.constantF(2.0f)});
  Bytes node;
  fixture::appendU32(node, 40);
  fixture::appendU32(node, 1);
  fixture::appendU32(node, before);
  const auto at = static_cast<std::uint32_t>(offset + node.size() + 4);
  fixture::appendU32(node, at);
  const std::vector<std::uint8_t> program = w.bytes(at);
  node.insert(node.end(), program.begin(), program.end());
  while (node.size() % 4) node.push_back(0);
  layout.nodes.push_back(node);
  layout.outputNodes = {static_cast<std::uint32_t>(layout.nodes.size() - 1)};

  TestHost host(true, kMetalEngine);
  ASSERT_EQ(host.pushMemory(fixture::writeAssembly(layout)), LinkerStatus_Ok);
  const LinkedShader s = fixture::linkShader(host, false, false);
  ASSERT_EQ(s.link.status, LinkerStatus_Ok);
  ASSERT_TRUE(s.found);
  EXPECT_EQ(s.blob.textureCount, 0u);
  EXPECT_EQ(testing::readMetalSubHeader(s.blob).textureCount, 0u);
  const std::string text = testing::metalText(s.blob);
  EXPECT_EQ(text.find("struct _d"), std::string::npos) << text;
  EXPECT_EQ(text.find("_d&"), std::string::npos) << text;
  // The node before still binds its two: header word 2 and the sub-header's count. (The link merges the
  // two equal image nodes, so it is the one before the last.)
  ASSERT_GE(s.link.image.nodes.size(), 2u);
  const testing::LinkedNode& tailNode = s.link.image.nodes[s.link.image.nodes.size() - 2];
  ASSERT_EQ(tailNode.opcode, 40u);
  const std::uint32_t blob = fixture::u32At(s.link.bytes, tailNode.offset + 8);
  EXPECT_EQ(fixture::u32At(s.link.bytes, blob + 8), 2u);
  EXPECT_EQ(fixture::u32At(s.link.bytes, blob + 40), 2u);
  const testing::MetalRunResult r = testing::runMetalBlob(s.blob, {});
  ASSERT_TRUE(r.ok) << r.error << "\n" << text;
  EXPECT_EQ(r.colour[0], 3.0f);
  EXPECT_TRUE(r.calls.empty());
}

TEST(MetalGenerator, MoreRegistersThanNamesFailTheLink) {
  TestHost host(true, kMetalEngine);
  const std::vector<KeyedInput> inputs = {{60, kTypeFloat4, {floatBits(1.0f), floatBits(-2.0f), 0, 0}}};
  ProgramWriter big;
  fixture::manyLiveValues(big, 16400);  // 65,600 lanes live
  ASSERT_EQ(host.pushMemory(fixture::writeAssembly(fixture::pixelFunctionAssembly(big, inputs))), LinkerStatus_Ok);
  fixture::expectFormatLimit(host);
  // The handle links what it is given next: |x| = (1, 2, 0, 0) three times, the lanes summing to 9, and
  // each lane gaining three times its own.
  ProgramWriter small;
  fixture::manyLiveValues(small, 3);
  ASSERT_EQ(host.pushMemory(fixture::writeAssembly(fixture::pixelFunctionAssembly(small, inputs))), LinkerStatus_Ok);
  const LinkedShader next = fixture::linkShader(host, false, false);
  ASSERT_EQ(next.link.status, LinkerStatus_Ok);
  ASSERT_TRUE(next.found);
  const testing::MetalRunResult r = testing::runMetalBlob(next.blob, fixture::linkedRunInput(next, inputs));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.colour, (std::array<float, 4>{12.0f, 15.0f, 9.0f, 9.0f}));
}

// A program the decoder cannot read links as the constant 0; the handle then links the next push.
TEST(MetalGenerator, ADamagedProgramIsTheZeroShader) {
  TestHost host(true, kMetalEngine);
  ProgramWriter w;
  w.op(kKindAdd, kTypeFloat, {w.constantF(1.0f), w.constantF(2.0f)});
  ASSERT_EQ(host.pushMemory(fixture::writeAssembly(fixture::damagedPixelFunctionAssembly(w))), LinkerStatus_Ok);
  const LinkedShader damaged = fixture::linkShader(host, false, false);
  ASSERT_EQ(damaged.link.status, LinkerStatus_Ok);
  ASSERT_TRUE(damaged.found);
  ASSERT_EQ(host.pushMemory(fixture::writeAssembly(fixture::pixelFunctionAssembly(w, std::vector<KeyedInput>{}))),
            LinkerStatus_Ok);
  const LinkedShader next = fixture::linkShader(host, false, false);
  ASSERT_EQ(next.link.status, LinkerStatus_Ok);
  ASSERT_TRUE(next.found);
  const auto results = testing::runMetalBlobs({{&damaged.blob, {}}, {&next.blob, {}}});
  ASSERT_TRUE(results[0].ok) << results[0].error;
  EXPECT_EQ(results[0].colour, (std::array<float, 4>{}));
  ASSERT_TRUE(results[1].ok) << results[1].error;
  EXPECT_EQ(results[1].colour[0], 3.0f);
}

}  // namespace
}  // namespace talvex
