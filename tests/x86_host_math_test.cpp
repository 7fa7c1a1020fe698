/*
 * Compares the sine and cosine code generated for x86 with a reference that evaluates the same
 * polynomial, requiring identical bits. buildSinCos makes a small IR function that loads x, calls
 * one of the approximation routines and stores the result. That module is compiled for each target
 * row and run on batches of four angles. Two further tests check the reference at zero and the
 * instructions chosen at each level.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "codegen/ir.h"
#include "codegen/x86/host_math.h"
#include "support/codegen_test_lowering.h"
#include "support/x86_engine_blocks.h"
#include "support/x86_ir_programs.h"
#include "support/x86_reference_math.h"

namespace talvex {
namespace {

using testing::X86RunMode;

struct Target {
  std::uint32_t row;
  X86RunMode mode;
  // Batches of four angles; the emulator gets 20 instead of 150, so 80 angles rather than 600.
  std::uint32_t batches;
};

std::vector<Target> targets() {
  // The answer for row 1 decides the mode of row 3 as well.
  const bool native = testing::canRunX86Natively(1);
  return {{1, native ? X86RunMode::Native : X86RunMode::Emulated64, native ? 150u : 20u},
          {3, native ? X86RunMode::Native : X86RunMode::Emulated64, native ? 150u : 20u},
          {0, X86RunMode::Emulated32, 20},
          {2, X86RunMode::Emulated32, 20}};
}

enum class Member { Current1, Current4, Pair2, Pair4 };

// x from slot words 0 to 3, the member's result to the pixel words 0 to 3.
void buildSinCos(IrModule& module, std::uint32_t level, Member member, std::uint32_t kind) {
  testing::TestLowering g(module, nullptr, CodegenTarget::X86, level ? 0x101u : 0x001u);
  resetFunctionState(module);
  const std::uint32_t width = member == Member::Current1 ? 1 : member == Member::Pair2 ? 2 : 4;
  g.setWidth(width);
  const std::uint32_t x = g.emit(kIrLoad, width, kNone, kNone, kNone, 0, kAccessSlotFile0 | kIrFlagFloat);
  std::uint32_t v = kNone;
  switch (member) {
    case Member::Current1:
    case Member::Current4: v = approximateSinCosX86(g, kind, x); break;
    // The pair routines take no kind; the test compares their lanes with kind 2 of the reference.
    case Member::Pair2: v = approximateSinCos2X86(g, 0, x); break;
    case Member::Pair4: v = approximateSinCos4X86(g, 0, x); break;
  }
  g.emit(kIrStore, width, v, kNone, kNone, 0, kAccessOutput);
}

TEST(X86HostMath, SineAndCosineMatchTheSameOrderPolynomialBitForBit) {
  struct Case {
    Member member;
    std::uint32_t kind;
  };
  const Case cases[] = {{Member::Current1, 0}, {Member::Current1, 1}, {Member::Current4, 0}, {Member::Current4, 1},
                        {Member::Current4, 2}, {Member::Pair2, 0},    {Member::Pair4, 0}};
  const float edges[] = {0.0f, -0.0f, 1.5707963f, -1.5707963f, 3.14159265f, 100.0f, -100.0f, 1e-30f, 6.2831853f};
  for (const Case& c : cases) {
    for (std::uint32_t level : {0u, 1u}) {
      IrModule module;
      buildSinCos(module, level, c.member, c.kind);
      const std::uint32_t width = c.member == Member::Current1 ? 1 : c.member == Member::Pair2 ? 2 : 4;
      // Has to agree with buildSinCos: the two pair members ignore c.kind and are checked as kind
      // 2, whose result depends on the lane.
      const std::uint32_t kind = c.member == Member::Current1 || c.member == Member::Current4 ? c.kind : 2;
      for (const Target& t : targets()) {
        SCOPED_TRACE(::testing::Message() << "member " << int(c.member) << " kind " << c.kind << " level " << level
                                          << " row " << t.row);
        testing::X86CompiledFunction f = testing::compileX86Ir(module, X64Target{level, t.row}, 0x80);
        // A fixed seed per row gives the same angles on each run, so a failure can be repeated.
        std::mt19937 rng(7 + t.row);
        std::uniform_real_distribution<float> angle(-100.0f, 100.0f);
        for (std::uint32_t batch = 0; batch < t.batches; ++batch) {
          float xs[4];
          for (std::uint32_t j = 0; j < 4; ++j) {
            const std::uint32_t e = batch * 4 + j;
            // The nine edge values come first, filling batches 0 and 1 and lane 0 of batch 2;
            // random angles follow.
            xs[j] = e < std::size(edges) ? edges[e] : angle(rng);
          }
          testing::X86EngineBlocks blocks(t.mode);
          testing::EvalEnvironment env;
          for (std::uint32_t j = 0; j < 4; ++j) env.arguments[j] = std::bit_cast<std::uint32_t>(xs[j]);
          testing::loadX86EngineBlocks(blocks, module, env);
          testing::X86Call call;
          call.code = f.code;
          call.row = t.row;
          testing::X86RunResult r = blocks.run(call);
          ASSERT_TRUE(r.ok()) << r.fault;
          // Lanes past the width are not compared, so a one-lane member checks one angle per
          // batch.
          for (std::uint32_t j = 0; j < width; ++j) {
            const float want = testing::referenceSinCosX86(xs[j], kind, j, level == 1);
            // Comparing bit patterns allows no rounding difference and tells -0 from +0, which a
            // float comparison would treat as equal.
            EXPECT_EQ(blocks.pixelWord(j), std::bit_cast<std::uint32_t>(want)) << "x " << xs[j] << " lane " << j;
          }
        }
      }
    }
  }
}

TEST(X86HostMath, EdgeValuesOfTheApproximation) {
  for (bool sse41 : {false, true}) {
    // Kind 1 is the sine and kind 0 the cosine. The sine of 0 has to be +0 exactly, while the
    // cosine may miss 1 by up to 1e-5.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(testing::referenceSinCosX86(0.0f, 1, 0, sse41)), 0u);
    EXPECT_NEAR(testing::referenceSinCosX86(0.0f, 0, 0, sse41), 1.0f, 1e-5f);
  }
}

// Level 0 keeps to SSE2: the integer part goes through a conversion pair, never ROUNDPS.
TEST(X86HostMath, TheIntegerPartFollowsTheLevel) {
  for (std::uint32_t level : {0u, 1u}) {
    IrModule module;
    buildSinCos(module, level, Member::Current4, 1);
    std::uint32_t trunc = 0, convert = 0;
    for (const IrInstruction& r : module.instructions) {
      trunc += r.opcode == kIrTrunc;
      convert += r.opcode == kIrFloatToInt;
    }
    // Level 0 expects no truncation and one float-to-int conversion, level 1 the reverse. Only the
    // first half of the conversion pair is counted.
    EXPECT_EQ(trunc, level);
    EXPECT_EQ(convert, 1 - level);
  }
}

}  // namespace
}  // namespace talvex
