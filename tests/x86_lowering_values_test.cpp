#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "codegen/ir.h"
#include "codegen/x86/code_generator.h"
#include "support/codegen_program_writer.h"
#include "support/x86_lowering.h"
#include "support/x86_reference_idioms.h"

namespace talvex {
namespace {

using testing::bitsFloat;
using testing::floatBits;

constexpr std::uint32_t kLevels[] = {0x001, 0x101};

// The root's first four output words of a program over argument slots 1 to 4, through the lowered IR;
// natively on the same row the code must give the same bits.
std::array<std::uint32_t, 4> run(const Program& p, const testing::EvalEnvironment& env, std::uint32_t isa,
                                 std::uint32_t engine = 19, testing::TestHostLink* link = nullptr) {
  IrModule irModule;
  testing::lowerX86(irModule, p, {isa, engine, 1, 0, link});
  testing::X86IrRun ir = testing::runLoweredIr(irModule, env);
  IrModule module;
  X86CodeGenerator g(module, GeneratorContext{link}, isa, engine);
  g.compileGraph(p, 1, 0);
  testing::X86CodeRun code = testing::runX86Code(module, g, env);
  EXPECT_TRUE(code.ok) << code.fault;
  for (std::uint32_t j = 0; j < 4; ++j) EXPECT_EQ(code.output[j], ir.output[j]) << "lane " << j << " isa " << isa;
  return {ir.output[0], ir.output[1], ir.output[2], ir.output[3]};
}

Program unary(std::uint32_t kind) {
  testing::ProgramWriter w;
  w.op(kind, kTypeFloat4, {w.input(kTypeFloat4, 1)});
  return w.decode();
}

testing::EvalEnvironment args(std::initializer_list<float> values) {
  testing::EvalEnvironment env;
  std::uint32_t s = 1;
  for (float v : values) env.arguments[s++] = floatBits(v);
  return env;
}

struct Bound {
  const char* name;
  std::uint32_t kind;
  float lo, hi;
  double (*exact)(double);
  float absolute, relative;  // bounds; relative scales by max(1, |ln x|) for the logarithm
  bool logScale;
};

// Every lane of every sample within its bound against the exact function, and bit for bit the f32
// same-order polynomial where one is written out.
TEST(X86LoweringValues, ApproximationsStayWithinTheirBounds) {
  const Bound bounds[] = {
      {"sin", kKindSin, -100, 100, [](double x) { return std::sin(x); }, 2e-5f, 0, false},
      {"cos", kKindCos, -100, 100, [](double x) { return std::cos(x); }, 2e-5f, 0, false},
      {"tan", kKindTan, -1, 1, [](double x) { return std::tan(x); }, 1e-5f, 0, false},
      {"exp", kKindExp, -87, 88, [](double x) { return std::exp(x); }, 0, 2e-7f, false},
      {"ln", kKindLog, 1e-30f, 1e30f, [](double x) { return std::log(x); }, 0, 2e-7f, true},
  };
  for (const Bound& b : bounds) {
    const Program p = unary(b.kind);
    for (std::uint32_t isa : kLevels) {
      double worst = 0;
      for (std::uint32_t k = 0; k < 200; ++k) {
        float v[4];
        for (std::uint32_t j = 0; j < 4; ++j) {
          const double t = (4.0 * k + j) / 799.0;
          v[j] = b.logScale ? static_cast<float>(std::exp(std::log(b.lo) + t * (std::log(b.hi) - std::log(b.lo))))
                            : static_cast<float>(b.lo + t * (b.hi - b.lo));
        }
        const auto out = run(p, args({v[0], v[1], v[2], v[3]}), isa);
        for (std::uint32_t j = 0; j < 4; ++j) {
          const double want = b.exact(v[j]);
          const double got = bitsFloat(out[j]);
          double bound = b.absolute;
          if (b.relative != 0) bound = b.relative * (b.logScale ? std::fmax(1.0, std::fabs(want)) : std::fabs(want));
          worst = std::fmax(worst, std::fabs(got - want) / (bound > 0 ? bound : 1));
          EXPECT_LE(std::fabs(got - want), bound) << b.name << "(" << v[j] << ") isa " << isa;
          if (b.kind == kKindExp) {
            EXPECT_EQ(out[j], floatBits(testing::referenceExpX86(v[j], isa >> 8))) << v[j];
          }
          if (b.kind == kKindLog) {
            EXPECT_EQ(out[j], floatBits(testing::referenceLogX86(v[j]))) << v[j];
          }
        }
      }
      RecordProperty(std::string(b.name) + (isa >> 8 ? "_sse41" : "_sse2"), std::to_string(worst));
    }
  }
}

TEST(X86LoweringValues, PowAndAtan2StayWithinTheirBounds) {
  testing::ProgramWriter pw;
  pw.op(kKindPow, kTypeFloat, {pw.input(kTypeFloat, 1), pw.input(kTypeFloat, 2)});
  const Program pow = pw.decode();
  testing::ProgramWriter aw;
  aw.op(kKindAtan2, kTypeFloat, {aw.input(kTypeFloat2, 1)});
  const Program atan2 = aw.decode();
  for (std::uint32_t isa : kLevels) {
    for (std::uint32_t k = 0; k < 21; ++k) {
      for (std::uint32_t m = 0; m < 17; ++m) {
        const float a = static_cast<float>(std::exp(std::log(0.01) + k / 20.0 * (std::log(100.0) - std::log(0.01))));
        const float b = -4.0f + 0.5f * static_cast<float>(m);
        const auto out = run(pow, args({a, b}), isa);
        const double want = std::pow(static_cast<double>(a), static_cast<double>(b));
        EXPECT_LE(std::fabs(bitsFloat(out[0]) - want), 4e-6 * want) << "pow(" << a << ", " << b << ")";
        EXPECT_EQ(out[0], floatBits(testing::referencePowX86(a, b, isa >> 8)));
        const float x = -5.0f + 0.5f * static_cast<float>(k), y = -5.0f + 0.625f * static_cast<float>(m);
        const auto angle = run(atan2, args({x, y}), isa);
        if (x != 0.0f || y != 0.0f) {
          EXPECT_LE(std::fabs(bitsFloat(angle[0]) - std::atan2(static_cast<double>(y), static_cast<double>(x))), 3e-4)
              << "atan2 of (" << x << ", " << y << ")";
        }
        EXPECT_EQ(angle[0], floatBits(testing::referenceAtan2X86(x, y)));
      }
    }
  }
}

TEST(X86LoweringValues, SpecialCases) {
  struct Case {
    std::uint32_t kind;
    float x;
    float want;
    bool exact;
  };
  const float pi = bitsFloat(0x40490FDB);
  const Case unaryCases[] = {
      {kKindSin, 0.0f, 0.0f, true},        {kKindExp, 0.0f, 1.0f, true},
      {kKindExp, 100.0f, INFINITY, true},  {kKindExp, -100.0f, 0.0f, true},
      {kKindLog, 1.0f, 0.0f, false},       {kKindLog, -1.0f, 0.0f, true},
      {kKindCeil, -1.5f, -1.0f, true},     {kKindCeil, 1.2f, 2.0f, true},
  };
  for (std::uint32_t isa : kLevels) {
    for (const Case& c : unaryCases) {
      const auto out = run(unary(c.kind), args({c.x, c.x, c.x, c.x}), isa);
      if (c.exact) {
        EXPECT_EQ(bitsFloat(out[0]), c.want) << c.kind << "(" << c.x << ") isa " << isa;
      } else {
        EXPECT_NEAR(bitsFloat(out[0]), c.want, 1e-7) << c.kind << "(" << c.x << ")";
      }
    }
    struct Pair {
      std::uint32_t kind;
      float a, b, want, tolerance;
    };
    const Pair pairs[] = {
        {kKindPow, 0, 0, 0, 0},   {kKindPow, -2, 3, -8, 1e-4f}, {kKindPow, -2, 0.5f, 0, 0},
        {kKindPow, 3, 0, 1, 0},   {kKindPow, -2, 2, 4, 1e-4f},  {kKindAtan2, 1, 0, 0, 0},
        {kKindAtan2, -1, 0, pi, 0}, {kKindAtan2, 0, -1, -pi / 2, 0}, {kKindAtan2, 0, 0, 0, 0},
    };
    for (const Pair& c : pairs) {
      testing::ProgramWriter w;
      if (c.kind == kKindPow) {
        w.op(kKindPow, kTypeFloat, {w.input(kTypeFloat, 1), w.input(kTypeFloat, 2)});
      } else {
        w.op(kKindAtan2, kTypeFloat, {w.input(kTypeFloat2, 1)});
      }
      const auto out = run(w.decode(), args({c.a, c.b}), isa);
      EXPECT_NEAR(bitsFloat(out[0]), c.want, c.tolerance) << c.kind << "(" << c.a << ", " << c.b << ") isa " << isa;
    }
  }
}

TEST(X86LoweringValues, ModuloKeepsTheDivisorOnlyOnCpuEngines) {
  testing::ProgramWriter w;
  w.op(kKindModulo, kTypeFloat, {w.input(kTypeFloat, 1), w.input(kTypeFloat, 2)});
  const Program p = w.decode();
  for (std::uint32_t isa : kLevels) {
    EXPECT_EQ(bitsFloat(run(p, args({-1e-8f, 1.0f}), isa, 19)[0]), 1.0f);
    EXPECT_EQ(bitsFloat(run(p, args({-1e-8f, 1.0f}), isa, 11)[0]), 0.0f);
    EXPECT_EQ(bitsFloat(run(p, args({7.5f, 2.0f}), isa, 19)[0]), 1.5f);
    EXPECT_EQ(bitsFloat(run(p, args({-7.5f, 2.0f}), isa, 11)[0]), 0.5f);
  }
}

TEST(X86LoweringValues, InputsByTypeAndConstantInputs) {
  testing::TestHostLink link;
  link.constants[77] = {floatBits(2.5f), 0, 0, 0};
  testing::EvalEnvironment env;
  env.inputs[5] = {5, 0, 0, 0};
  env.inputs[6] = {0xFFFFFFFFu, 0x80000001u, 0x10000u, 7};
  env.inputs[7] = {0xFFFFFFFFu, 0, 0, 0};
  for (std::uint32_t isa : kLevels) {
    testing::ProgramWriter b;
    b.inputByUid(kTypeBool, 5);
    EXPECT_EQ(run(b.decode(), env, isa, 19, &link)[0], 0xFFFFFFFFu);
    testing::ProgramWriter u;
    u.inputByUid(kTypeUint, 6);
    EXPECT_EQ(bitsFloat(run(u.decode(), env, isa, 19, &link)[0]), 4294967296.0f);
    testing::ProgramWriter s;
    s.inputByUid(kTypeInt, 7);
    EXPECT_EQ(bitsFloat(run(s.decode(), env, isa, 19, &link)[0]), -1.0f);
    testing::ProgramWriter c;
    c.inputByUid(kTypeFloat, 77);
    Program cp = c.decode();
    EXPECT_EQ(bitsFloat(run(cp, env, isa, 19, &link)[0]), 2.5f);
    IrModule m;
    testing::lowerX86(m, cp, {isa, 19, 1, 0, &link});
    EXPECT_EQ(testing::countAccess(m, kIrLoad, kAccessKeyed), 0u) << "a constant input reads no slot";
  }
  // Unsigned words of every size convert exactly where f32 can hold them.
  for (std::uint32_t word : {0u, 1u, 0xFFFFu, 0x10000u, 0x7FFFFFFFu, 0x80000000u, 0x80000001u, 0xFFFFFF7Fu}) {
    testing::EvalEnvironment e;
    e.inputs[6] = {word, 0, 0, 0};
    testing::ProgramWriter u;
    u.inputByUid(kTypeUint, 6);
    EXPECT_EQ(bitsFloat(run(u.decode(), e, 0x101)[0]), static_cast<float>(word)) << word;
  }
}

}  // namespace
}  // namespace talvex
