#include <gtest/gtest.h>

#include "codegen/ir.h"
#include "support/codegen_agreement.h"
#include "support/codegen_random_programs.h"

namespace talvex {
namespace {

TEST(Agreement, RandomProgramsGiveTheReferenceValues) {
  IrModule module;  // one module for all, as in a link
  std::uint32_t exact = 0, loops = 0;
  for (const testing::RandomProgram& f : testing::agreementFixtures()) {
    SCOPED_TRACE(f.seed);
    Program p = testing::decodeBytes(f.bytes);
    ASSERT_GT(p.instructions.size(), 1u) << "the generator wrote a program the decoder refuses";
    loops += static_cast<std::uint32_t>(p.loops.size());
    testing::BothResults r = testing::runBoth(module, p, f.env);
    EXPECT_FALSE(r.reference.capped);
    EXPECT_FALSE(r.irCapped);
    EXPECT_EQ(testing::compareLanes(r, f.tolerance), "");
    EXPECT_TRUE(r.variablesAgree);
    if (f.tolerance == 0.0f) ++exact;
  }
  EXPECT_GT(exact, 40u);
  EXPECT_GT(loops, 20u);
}

}  // namespace
}  // namespace talvex
