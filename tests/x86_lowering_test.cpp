#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "codegen/ir.h"
#include "codegen/x86/code_generator.h"
#include "support/codegen_program_writer.h"
#include "support/codegen_random_programs.h"
#include "support/cpu_reference_checks.h"
#include "support/x86_lowering.h"
#include "support/x86_runner.h"

namespace talvex {
namespace {

TEST(X86Lowering, RandomProgramsGiveTheReferenceValues) {
  for (std::uint32_t isa : {0x001u, 0x101u}) {
    IrModule module;
    std::uint32_t exact = 0, approximate = 0, loops = 0, outsideDomain = 0;
    for (const testing::RandomProgram& f : testing::unsampledFixtures()) {
      SCOPED_TRACE(::testing::Message() << "seed " << f.seed << " isa " << isa);
      if (testing::reachesSignedZeroAtan2(f.seed)) continue;
      Program p = testing::decodeBytes(f.bytes);
      loops += static_cast<std::uint32_t>(p.loops.size());
      // Engine 11: modulo takes the same zero-remainder step as the reference.
      testing::lowerX86(module, p, {isa, 11, 1, 0, nullptr});
      testing::X86IrRun run = testing::runLoweredIr(module, f.env);
      EXPECT_FALSE(run.capped);
      // Outside the domains the two differ by definition: lanes the reference gives as infinite or NaN are
      // left out.
      const testing::ProgramCheck check = testing::checkAgainstReference(p, f.env, {run.output, run.env.files}, f.tolerance);
      EXPECT_EQ(check.lanes, "");
      EXPECT_EQ(check.files, "");
      outsideDomain += check.outsideDomain;
      // The same records through the register allocation of 8 (32-bit rows) registers give the same bits.
      testing::X86IrRun allocated = testing::runAllocatedIr(module, isa & 1, f.env);
      EXPECT_EQ(allocated.output, run.output);
      (check.approximated ? approximate : exact) += 1;
    }
    EXPECT_GT(approximate, 60u);
    EXPECT_LT(outsideDomain, 12u);
    EXPECT_GT(loops, 20u);
  }
}

// Without approximated kinds every lane and slot is the reference's to the bit, at both levels: floor and
// trunc without SSE4.1 go through a conversion that cannot hold |x| >= 2^31 or -0, and keep such x as it is.
TEST(X86Lowering, ExactRandomProgramsGiveTheReferenceBits) {
  for (std::uint32_t isa : {0x001u, 0x101u}) {
    for (const testing::RandomProgram& f : testing::exactFixtures()) {
      SCOPED_TRACE(::testing::Message() << "seed " << f.seed << " isa " << isa);
      IrModule module;
      Program p = testing::decodeBytes(f.bytes);
      testing::lowerX86(module, p, {isa, 11, 1, 0, nullptr});
      testing::X86IrRun run = testing::runLoweredIr(module, f.env);
      EXPECT_FALSE(run.capped);
      const testing::ProgramCheck check = testing::checkAgainstReference(p, f.env, {run.output, run.env.files}, 0.0);
      EXPECT_EQ(check.lanes, "");
      EXPECT_EQ(check.files, "");
      EXPECT_FALSE(check.approximated);
    }
  }
}

// Hand-worked floor, ceil and trunc where the conversion overflows or loses the sign, on real code at every
// level: a level without SSE4.1 must give what ROUNDPS gives.
TEST(X86Lowering, RoundingKeepsLargeValuesAndSignedZero) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Row { float x, floor, ceil, trunc; };
  const Row rows[] = {
      {1e10f, 1e10f, 1e10f, 1e10f},
      {-1e10f, -1e10f, -1e10f, -1e10f},
      {2147483648.0f, 2147483648.0f, 2147483648.0f, 2147483648.0f},
      {-2147483648.0f, -2147483648.0f, -2147483648.0f, -2147483648.0f},
      {8388607.5f, 8388607.0f, 8388608.0f, 8388607.0f},
      {-8388607.5f, -8388608.0f, -8388607.0f, -8388607.0f},
      {-0.0f, -0.0f, -0.0f, -0.0f},
      {-0.5f, -1.0f, -0.0f, -0.0f},
      {0.5f, 0.0f, 1.0f, 0.0f},
      {-2.5f, -3.0f, -2.0f, -2.0f},
      {inf, inf, inf, inf},
      {-inf, -inf, -inf, -inf},
  };
  // Integer division truncates its quotient: x / 1 as an integer is trunc(x).
  const std::uint32_t kinds[] = {kKindFloor, kKindCeil, kKindDivide};
  for (std::uint32_t isa : {0x001u, 0x101u, 0x000u}) {
    for (const Row& r : rows) {
      const float want[] = {r.floor, r.ceil, r.trunc};
      for (std::uint32_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(::testing::Message() << "x " << r.x << " kind " << kinds[k] << " isa 0x" << std::hex << isa);
        testing::ProgramWriter w;
        std::uint32_t x = w.input(kTypeFloat, 1);
        if (kinds[k] == kKindDivide) {
          w.op(kKindDivide, kTypeInt, {x, w.input(kTypeFloat, 2)});
        } else {
          w.op(kinds[k], kTypeFloat, {x});
        }
        const Program p = w.decode();
        IrModule module;
        X86CodeGenerator g(module, GeneratorContext{}, isa, 19);
        g.compileGraph(p, 1, 0);
        const testing::X86CodeRun code = testing::runX86Code(module, g, testing::cpuMathArguments({r.x, 1.0f}));
        ASSERT_TRUE(code.ok) << code.fault;
        EXPECT_EQ(code.output[0], std::bit_cast<std::uint32_t>(want[k]));
      }
    }
  }
}

}  // namespace
}  // namespace talvex
