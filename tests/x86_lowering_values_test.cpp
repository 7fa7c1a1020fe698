/*
 * Compares arithmetic lowered for x86 with exact functions, reference formulas and hand-worked
 * values. The tests build small programs, put the arguments in an EvalEnvironment and call run,
 * which evaluates the lowered IR, executes the generated machine code and requires the same bits
 * from both. Since run returns the IR's words, a check on its result speaks for the native code
 * too.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "codegen/ir.h"
#include "codegen/x86/code_generator.h"
#include "support/codegen_program_writer.h"
#include "support/cpu_reference_checks.h"
#include "support/x86_lowering.h"
#include "support/x86_reference_idioms.h"

namespace talvex {
namespace {

using testing::bitsFloat;
using testing::floatBits;

// Bit 8 is the SSE4.1 switch that the tests read as isa >> 8: clear in 0x001, set in 0x101.
constexpr std::uint32_t kLevels[] = {0x001, 0x101};

// The root's first four output words of a program over argument slots 1 to 4, through the lowered IR;
// natively on the same row the code must give the same bits.
std::array<std::uint32_t, 4> run(const Program& p, const testing::EvalEnvironment& env, std::uint32_t isa,
                                 std::uint32_t engine = 19, testing::TestHostLink* link = nullptr) {
  // The IR path and the native path each fill a module of their own, so neither sees the other's
  // records. A link, when given, serves both.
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

testing::EvalEnvironment args(std::initializer_list<float> values) { return testing::cpuMathArguments(values); }

// Every lane of every sample within its bound against the exact function, and bit for bit the f32
// same-order polynomial where one is written out.
TEST(X86LoweringValues, ApproximationsStayWithinTheirBounds) {
  for (const testing::CpuMathBound& b : testing::cpuMathBounds()) {
    const Program p = testing::cpuUnaryProgram(b.kind);
    for (std::uint32_t isa : kLevels) {
      double worst = 0;
      for (std::uint32_t k = 0; k < testing::kCpuMathSamples; ++k) {
        float v[4];
        for (std::uint32_t j = 0; j < 4; ++j) v[j] = testing::cpuMathSample(b, k, j);
        const auto out = run(p, args({v[0], v[1], v[2], v[3]}), isa);
        for (std::uint32_t j = 0; j < 4; ++j) {
          const double want = b.exact(v[j]);
          const double got = bitsFloat(out[j]);
          const double bound = testing::cpuMathAllowed(b, want);
          // The error as a share of its bound: 1e-6 under a bound of 4e-6 counts as 0.25. A zero
          // bound is replaced by 1 to avoid dividing by it, which keeps the plain error.
          worst = std::fmax(worst, std::fabs(got - want) / (bound > 0 ? bound : 1));
          // A NaN result fails here, because no ordering with NaN holds, while fmax drops it from
          // the recorded worst case.
          EXPECT_LE(std::fabs(got - want), bound) << b.name << "(" << v[j] << ") isa " << isa;
          if (b.kind == kKindExp) {
            // The exponential's reference takes the level as an argument; the logarithm's below is
            // the same for both levels.
            EXPECT_EQ(out[j], floatBits(testing::referenceExpX86(v[j], isa >> 8))) << v[j];
          }
          if (b.kind == kKindLog) {
            EXPECT_EQ(out[j], floatBits(testing::referenceLogX86(v[j]))) << v[j];
          }
        }
      }
      // Goes into the test report per function and level, so a shrinking margin can be seen while
      // the test still passes.
      RecordProperty(std::string(b.name) + (isa >> 8 ? "_sse41" : "_sse2"), std::to_string(worst));
    }
  }
}

TEST(X86LoweringValues, PowAndAtan2StayWithinTheirBounds) {
  const Program pow = testing::cpuPowProgram();
  const Program atan2 = testing::cpuAtan2Program();
  for (std::uint32_t isa : kLevels) {
    for (std::uint32_t k = 0; k < testing::kCpuGridRows; ++k) {
      for (std::uint32_t m = 0; m < testing::kCpuGridColumns; ++m) {
        const auto [a, b] = testing::cpuPowPoint(k, m);
        const auto out = run(pow, args({a, b}), isa);
        const double want = std::pow(static_cast<double>(a), static_cast<double>(b));
        // The allowance is a fraction of the result and so presumes a positive power; a negative
        // one would make the right side negative.
        EXPECT_LE(std::fabs(bitsFloat(out[0]) - want), testing::kCpuPowRelativeBound * want) << "pow(" << a << ", " << b << ")";
        EXPECT_EQ(out[0], floatBits(testing::referencePowX86(a, b, isa >> 8)));
        const auto [x, y] = testing::cpuAtan2Point(k, m);
        // The program takes x first and y second, the reverse of std::atan2.
        const auto angle = run(atan2, args({x, y}), isa);
        // The origin has no direction, so the bound is skipped there; the bit comparison further
        // down still pins what the code returns.
        if (x != 0.0f || y != 0.0f) {
          EXPECT_LE(std::fabs(bitsFloat(angle[0]) - std::atan2(static_cast<double>(y), static_cast<double>(x))),
                    testing::kCpuAtan2AbsoluteBound)
              << "atan2 of (" << x << ", " << y << ")";
        }
        EXPECT_EQ(angle[0], floatBits(testing::referenceAtan2X86(x, y)));
      }
    }
  }
}

TEST(X86LoweringValues, SpecialCases) {
  for (std::uint32_t isa : kLevels) {
    for (const testing::CpuMathCase& c : testing::cpuMathCases()) {
      const float got = bitsFloat(run(testing::cpuMathCaseProgram(c), testing::cpuMathCaseArguments(c), isa)[0]);
      // Zero tolerance asks for equality of floats, under which -0.0 equals 0.0 and a NaN equals
      // nothing.
      if (c.tolerance == 0.0f) {
        EXPECT_EQ(got, c.want) << c.kind << "(" << c.a << ", " << c.b << ") isa " << isa;
      } else {
        EXPECT_NEAR(got, c.want, c.tolerance) << c.kind << "(" << c.a << ", " << c.b << ") isa " << isa;
      }
    }
  }
}

TEST(X86LoweringValues, ModuloKeepsTheDivisorOnlyOnCpuEngines) {
  testing::ProgramWriter w;
  w.op(kKindModulo, kTypeFloat, {w.input(kTypeFloat, 1), w.input(kTypeFloat, 2)});
  const Program p = w.decode();
  for (std::uint32_t isa : kLevels) {
    // -1e-8 modulo 1 is 1 - 1e-8, which rounds to 1.0 because f32 values just below 1 are about
    // 6e-8 apart. Engine 19 returns this divisor, engine 11 gives 0 instead.
    EXPECT_EQ(bitsFloat(run(p, args({-1e-8f, 1.0f}), isa, 19)[0]), 1.0f);
    EXPECT_EQ(bitsFloat(run(p, args({-1e-8f, 1.0f}), isa, 11)[0]), 0.0f);
    EXPECT_EQ(bitsFloat(run(p, args({7.5f, 2.0f}), isa, 19)[0]), 1.5f);
    // The quotient is rounded down, not towards zero: -7.5 - (-4) * 2 = 0.5, where truncation
    // would leave -1.5.
    EXPECT_EQ(bitsFloat(run(p, args({-7.5f, 2.0f}), isa, 11)[0]), 0.5f);
  }
}

TEST(X86LoweringValues, InputsByTypeAndConstantInputs) {
  testing::TestHostLink link;
  // Input 77 has its value in the link and no entry in env.inputs, so 2.5 can only come from the
  // constant.
  link.constants[77] = {floatBits(2.5f), 0, 0, 0};
  testing::EvalEnvironment env;
  env.inputs[5] = {5, 0, 0, 0};
  env.inputs[6] = {0xFFFFFFFFu, 0x80000001u, 0x10000u, 7};
  env.inputs[7] = {0xFFFFFFFFu, 0, 0, 0};
  for (std::uint32_t isa : kLevels) {
    testing::ProgramWriter b;
    b.inputByUid(kTypeBool, 5);
    // A nonzero bool input, 5 here, becomes a mask of all ones rather than the number 1.
    EXPECT_EQ(run(b.decode(), env, isa, 19, &link)[0], 0xFFFFFFFFu);
    testing::ProgramWriter u;
    u.inputByUid(kTypeUint, 6);
    // 2^32 - 1 needs 32 significant bits, f32 has 24, so it rounds up to 2^32. The signed input
    // below reads the same word as -1.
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
    // The cast rounds to nearest and the lowered code must do the same: 0xFFFFFF7F lies 127 above
    // 0xFFFFFF00, where values are 256 apart, and goes down to 4294967040.
    EXPECT_EQ(bitsFloat(run(u.decode(), e, 0x101)[0]), static_cast<float>(word)) << word;
  }
}

}  // namespace
}  // namespace talvex
