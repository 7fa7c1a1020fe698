#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "codegen/ir.h"
#include "codegen/x86/code_generator.h"
#include "support/codegen_program_writer.h"
#include "support/codegen_random_programs.h"
#include "support/cpu_reference_checks.h"
#include "support/x86_lowering.h"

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

}  // namespace
}  // namespace talvex
