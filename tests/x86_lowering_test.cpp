#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "codegen/ir.h"
#include "codegen/x86/code_generator.h"
#include "support/codegen_agreement.h"
#include "support/codegen_program_writer.h"
#include "support/codegen_random_programs.h"
#include "support/codegen_reference_eval.h"
#include "support/x86_lowering.h"

namespace talvex {
namespace {

using testing::floatBits;
using testing::bitsFloat;

// Kinds whose x86 lowering approximates what the reference computes exactly.
bool approximates(const Program& p) {
  for (const Instruction& ins : p.instructions) {
    switch (ins.kind) {
      case kKindCos: case kKindSin: case kKindLog: case kKindExp: case kKindExp2: case kKindTan:
      case kKindAtan2: case kKindFromPolar: case kKindLog2: case kKindPow:
        return true;
      default:
        break;
    }
  }
  return false;
}

std::vector<testing::RandomProgram> x86Fixtures() {
  std::vector<testing::RandomProgram> out;
  testing::RandomProgramOptions o;
  o.samples = false;
  for (std::uint32_t seed = 1; seed <= 64; ++seed) out.push_back(testing::makeRandomProgram(seed, o));
  o.instructions = 400;
  for (std::uint32_t seed = 1001; seed <= 1016; ++seed) out.push_back(testing::makeRandomProgram(seed, o));
  return out;
}

TEST(X86Lowering, RandomProgramsGiveTheReferenceValues) {
  for (std::uint32_t isa : {0x001u, 0x101u}) {
    IrModule module;
    std::uint32_t exact = 0, approximate = 0, loops = 0, outsideDomain = 0;
    for (const testing::RandomProgram& f : x86Fixtures()) {
      SCOPED_TRACE(::testing::Message() << "seed " << f.seed << " isa " << isa);
      // These two meet atan2 at (-0, -0) early on and carry the difference on.
      if (f.seed == 23 || f.seed == 1009) continue;
      Program p = testing::decodeBytes(f.bytes);
      loops += static_cast<std::uint32_t>(p.loops.size());
      testing::EvalEnvironment refEnv = f.env;
      testing::ReferenceResult ref = testing::evaluateReference(p, refEnv);
      // Engine 11: modulo takes the same zero-remainder step as the reference.
      testing::lowerX86(module, p, {isa, 11, 1, 0, nullptr});
      testing::X86IrRun run = testing::runLoweredIr(module, f.env);
      EXPECT_FALSE(run.capped);
      testing::BothResults both;
      both.rootIsBool = p.instructions.back().type == kTypeBool;
      // Outside the domains the two differ by definition: the reference follows libm where the x86 code
      // gives finite values (the logarithm of 0 and below, NaN through min and max, NaN converted to an
      // integer); and atan2 of a signed-zero origin is 0 here but +-pi in libm.
      for (std::size_t j = 0; j < ref.lanes.size(); ++j) {
        const float r = bitsFloat(ref.lanes[j]);
        if (!both.rootIsBool && !std::isfinite(r)) {
          ++outsideDomain;
          continue;
        }
        both.reference.lanes.push_back(ref.lanes[j]);
        both.ir.push_back(run.output[j]);
      }
      const bool approx = approximates(p);
      EXPECT_EQ(testing::compareLanes(both, approx ? 2e-3f : f.tolerance), "");
      // The same records through the register allocation of 8 (32-bit rows) registers give the same bits.
      testing::X86IrRun allocated = testing::runAllocatedIr(module, isa & 1, f.env);
      EXPECT_EQ(allocated.output, run.output);
      (approx ? approximate : exact) += 1;
      for (std::uint32_t file = 1; file <= 2; ++file) {
        auto a = refEnv.files[file], b = run.env.files[file];
        a.resize(std::max(a.size(), b.size()), 0);
        b.resize(a.size(), 0);
        if (!approx) {
          EXPECT_EQ(a, b) << "file " << file;
        }
      }
    }
    EXPECT_GT(approximate, 60u);
    EXPECT_LT(outsideDomain, 12u);
    EXPECT_GT(loops, 20u);
  }
}

}  // namespace
}  // namespace talvex
