// Pixel functions linked on the OpenGL engines: each program of the tables goes through the exports as
// the pixel function of a function node, its shader passes glslangValidator and runs on Mesa, and the
// written lanes are compared with the values its instructions mean, worked out by hand.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "support/codegen_program_writer.h"
#include "support/pixel_functions.h"

namespace talvex {
namespace {

using fixture::Bytes;
using fixture::LinkedShader;
using fixture::TestHost;
using testing::floatBits;
using testing::kNo;
using testing::ProgramWriter;

constexpr float kPi = 3.14159265f;

// A keyed input of the assembly and the words its slot holds when the shader runs.
struct KeyedInput {
  std::uint32_t uid = 0;
  std::uint32_t type = kTypeFloat;
  std::array<std::uint32_t, 4> words{};
};

struct Case {
  const char* name;
  std::function<void(ProgramWriter&)> build;
  std::vector<float> lanes;  // the written lanes, from x
  float tolerance = 0.0f;    // 0: bit for bit; else absolute, or relative where `relative`
  bool relative = false;
  std::vector<KeyedInput> inputs = {};
};

struct Linked {
  LinkedShader shader;
  testing::GlRunResult run;
};

fixture::AssemblyLayout layoutOf(const ProgramWriter& p, const std::vector<KeyedInput>& inputs,
                                 const std::vector<Bytes>& images = {}) {
  fixture::AssemblyLayout layout = fixture::pixelFunctionAssembly(p, images);
  for (const KeyedInput& k : inputs) {
    layout.inputs.push_back({k.type, k.uid});
    for (std::uint32_t w : k.words) layout.inputDefaults.push_back(w);
  }
  return layout;
}

// Validates and runs the blob the link gave the function node.
testing::GlRunResult runShader(const LinkedShader& s, const std::vector<KeyedInput>& inputs,
                               const std::vector<testing::GlImage>& images = {}) {
  const testing::GlslangResult v = testing::validateGlslText(s.blob.text);
  EXPECT_TRUE(v.ok) << v.log << "\n" << s.blob.text;
  std::vector<std::pair<std::uint32_t, std::array<std::uint32_t, 4>>> slots;
  for (const KeyedInput& k : inputs) {
    const testing::LinkedInput* in = s.link.image.input(k.uid);
    if (in != nullptr) slots.push_back({in->slot, k.words});
  }
  testing::GlRunResult r = fixture::runLinkedShader(s.blob, slots, images);
  EXPECT_TRUE(r.ok) << r.error << "\n" << s.blob.text;
  return r;
}

Linked linkAndRun(std::uint32_t engine, const ProgramWriter& p, const std::vector<KeyedInput>& inputs,
                  const std::vector<Bytes>& images = {}, const std::vector<testing::GlImage>& textures = {}) {
  Linked l;
  TestHost host(true, engine);
  EXPECT_EQ(host.pushMemory(fixture::writeAssembly(layoutOf(p, inputs, images))), LinkerStatus_Ok);
  l.shader = fixture::linkShader(host);
  EXPECT_EQ(l.shader.link.status, LinkerStatus_Ok);
  EXPECT_TRUE(l.shader.found);
  if (l.shader.found) l.run = runShader(l.shader, inputs, textures);
  return l;
}

void expectLanes(const Case& c, const testing::GlRunResult& r) {
  for (std::size_t j = 0; j < c.lanes.size(); ++j) {
    const float got = r.colour[j];
    if (c.tolerance == 0.0f) {
      EXPECT_EQ(floatBits(got), floatBits(c.lanes[j])) << "lane " << j << ": " << got << " for " << c.lanes[j];
    } else {
      const float bound = c.relative ? c.tolerance * std::fabs(c.lanes[j]) : c.tolerance;
      EXPECT_NEAR(got, c.lanes[j], bound) << "lane " << j;
    }
  }
}

std::uint32_t intWord(std::int32_t v) { return static_cast<std::uint32_t>(v); }

std::uint32_t binary(ProgramWriter& w, std::uint32_t kind, float a, float b, std::uint32_t type = kTypeFloat) {
  return w.op(kind, type, {w.constantF(a), w.constantF(b)});
}

// A keyed float input, so that the shader computes what a constant would let the compiler fold.
std::uint32_t keyed(ProgramWriter& w, std::uint32_t uid) { return w.inputByUid(kTypeFloat, uid); }
KeyedInput floatInput(std::uint32_t uid, float v) { return {uid, kTypeFloat, {floatBits(v), 0, 0, 0}}; }

std::vector<Case> valueCases() {
  std::vector<Case> out = {
      {"add", [](ProgramWriter& w) { w.op(kKindAdd, kTypeFloat, {keyed(w, 60), w.constantF(2.25f)}); }, {3.75f}, 0, false,
       {floatInput(60, 1.5f)}},
      {"subtract", [](ProgramWriter& w) { binary(w, kKindSubtract, 1.0f, 0.25f); }, {0.75f}},
      {"multiply", [](ProgramWriter& w) { w.op(kKindMultiply, kTypeFloat, {keyed(w, 60), w.constantF(-2.5f)}); },
       {-7.5f}, 0, false, {floatInput(60, 3.0f)}},
      {"divide", [](ProgramWriter& w) { w.op(kKindDivide, kTypeFloat, {w.constantF(1.0f), keyed(w, 60)}); }, {0.25f}, 0,
       false, {floatInput(60, 4.0f)}},
      {"four lanes",
       [](ProgramWriter& w) {
         w.op(kKindAdd, kTypeFloat4, {w.constantV({1.0f, 2.0f, 3.0f, 4.0f}), w.constantV({0.5f, 0.25f, 0.125f, 1.0f})});
       },
       {1.5f, 2.25f, 3.125f, 5.0f}},
      {"select on a true compare",
       [](ProgramWriter& w) {
         const std::uint32_t c = w.op(kKindLess, kTypeBool, {keyed(w, 60), w.constantF(3.0f)});
         w.op(kKindSelect, kTypeFloat, {c, w.constantF(10.0f), w.constantF(20.0f)});
       },
       {10.0f}, 0, false, {floatInput(60, 2.0f)}},
      {"select on a false compare",
       [](ProgramWriter& w) {
         const std::uint32_t c = w.op(kKindGreaterEqual, kTypeBool, {keyed(w, 60), w.constantF(3.0f)});
         w.op(kKindSelect, kTypeFloat, {c, w.constantF(10.0f), w.constantF(20.0f)});
       },
       {20.0f}, 0, false, {floatInput(60, 2.0f)}},
      {"equal and not", [](ProgramWriter& w) {
         const std::uint32_t c = w.op(kKindNot, kTypeBool, {w.op(kKindEqual, kTypeBool, {keyed(w, 60), w.constantF(2.0f)})});
         w.op(kKindSelect, kTypeFloat, {c, w.constantF(10.0f), w.constantF(20.0f)});
       },
       {20.0f}, 0, false, {floatInput(60, 2.0f)}},
      {"floor", [](ProgramWriter& w) { w.op(kKindFloor, kTypeFloat, {keyed(w, 60)}); }, {-3.0f}, 0, false,
       {floatInput(60, -2.5f)}},
      {"ceil", [](ProgramWriter& w) { w.op(kKindCeil, kTypeFloat, {keyed(w, 60)}); }, {-2.0f}, 0, false,
       {floatInput(60, -2.5f)}},
      {"abs and negate", [](ProgramWriter& w) { w.op(kKindNegate, kTypeFloat, {w.op(kKindAbs, kTypeFloat, {keyed(w, 60)})}); },
       {-3.0f}, 0, false, {floatInput(60, -3.0f)}},
      {"sqrt", [](ProgramWriter& w) { w.op(kKindSqrt, kTypeFloat, {keyed(w, 60)}); }, {4.0f}, 0, false,
       {floatInput(60, 16.0f)}},
      {"sqrt below zero", [](ProgramWriter& w) { w.op(kKindSqrt, kTypeFloat, {keyed(w, 60)}); }, {0.0f}, 0, false,
       {floatInput(60, -4.0f)}},
      // Integer values are carried as floats: a quotient truncates, a remainder follows the divisor's sign.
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
      {"to integer", [](ProgramWriter& w) { w.op(kKindToInteger, kTypeInt, {keyed(w, 60)}); }, {-3.0f}, 0, false,
       {floatInput(60, -2.5f)}},
      // All ones: -1 as a signed word, 2^32 - 1 (rounded to 2^32) as an unsigned one.
      {"signed input", [](ProgramWriter& w) { w.inputByUid(kTypeInt, 61); }, {-1.0f}, 0, false,
       {{61, kTypeInt, {0xFFFFFFFFu, 0, 0, 0}}}},
      {"unsigned input", [](ProgramWriter& w) { w.inputByUid(kTypeUint, 61); }, {4294967296.0f}, 0, false,
       {{61, kTypeUint, {0xFFFFFFFFu, 0, 0, 0}}}},
      {"a lane without a value reads zero",
       [](ProgramWriter& w) { w.op(kKindAdd, kTypeFloat, {w.op(kKindNone25, kTypeFloat, {}), w.constantF(2.0f)}); },
       {2.0f}},
      {"file-2 variable set then read",
       [](ProgramWriter& w) {
         const std::uint32_t set = w.setVariable(2, kTypeFloat, keyed(w, 60), 0);
         w.op(kKindSequence, kTypeFloat, {set, w.op(kKindMultiply, kTypeFloat, {w.getVariable(2, kTypeFloat, 0), w.constantF(2.0f)})});
       },
       {6.0f}, 0, false, {floatInput(60, 3.0f)}},
      {"file-1 variable set then read",
       [](ProgramWriter& w) {
         const std::uint32_t set = w.setVariable(1, kTypeFloat, keyed(w, 60), 0);
         w.op(kKindSequence, kTypeFloat, {set, w.op(kKindMultiply, kTypeFloat, {w.getVariable(1, kTypeFloat, 0), w.constantF(2.0f)})});
       },
       {6.0f}, 0, false, {floatInput(60, 3.0f)}},
  };
  // Powers: 0 for a zero base and for a negative base with a fraction; the sign of an odd exponent.
  const std::array<std::array<float, 3>, 6> powers = {{
      {0.0f, 0.0f, 0.0f}, {-2.0f, 3.0f, -8.0f}, {-2.0f, -3.0f, -0.125f}, {-2.0f, 0.5f, 0.0f}, {3.0f, 0.0f, 1.0f},
      {2.0f, 0.5f, 1.41421356f}}};
  for (const auto& [a, b, r] : powers) {
    out.push_back({"pow", [](ProgramWriter& w) { w.op(kKindPow, kTypeFloat, {keyed(w, 60), keyed(w, 62)}); }, {r},
                   4e-6f, true, {floatInput(60, a), floatInput(62, b)}});
  }
  // The angle of the point (a, b).
  const std::array<std::array<float, 3>, 7> angles = {{{1.0f, 0.0f, 0.0f},
                                                       {0.0f, 1.0f, kPi / 2},
                                                       {-1.0f, 0.0f, kPi},
                                                       {0.0f, -1.0f, -kPi / 2},
                                                       {0.0f, 0.0f, 0.0f},
                                                       {-1.0f, -1.0f, -3 * kPi / 4},
                                                       {1.0f, 1.0f, kPi / 4}}};
  for (const auto& [a, b, r] : angles) {
    out.push_back({"atan2",
                   [](ProgramWriter& w) {
                     w.op(kKindAtan2, kTypeFloat, {w.op(kKindConvert13, kTypeFloat2, {keyed(w, 60), keyed(w, 62)})});
                   },
                   {r}, 3e-4f, false, {floatInput(60, a), floatInput(62, b)}});
  }
  return out;
}

TEST(GlslGenerator, LinkedValuesMeanTheirInstructions) {
  for (const Case& c : valueCases()) {
    SCOPED_TRACE(c.name);
    ProgramWriter w;
    c.build(w);
    const Linked l = linkAndRun(12, w, c.inputs);
    if (!l.run.ok) continue;
    expectLanes(c, l.run);
  }
}

}  // namespace
}  // namespace talvex
