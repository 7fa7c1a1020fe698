/*
 * Turns small hand-built record sequences into shaders, runs them on a software Vulkan driver and
 * compares the pixel that comes out. Each case fills a fresh DxbcRecords through its build
 * function; the written blob becomes a container, vkd3d-compiler makes SPIR-V of it, and lavapipe
 * draws one pixel at a fixed coordinate with the case's uniforms bound. The raw bits of the pixel
 * are then held against the listed lanes. So these cases pin what the shader computes, whatever
 * instructions the writer chose.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "support/dxbc_consumers.h"
#include "support/dxbc_records.h"
#include "support/lavapipe_pixel.h"

namespace talvex {
namespace {

using testing::DxbcRecords;

// Both have exact float values, and so do products such as 0.75 * 3 = 2.25, which lets the cases
// compare bit for bit.
constexpr float kU = 0.25f, kV = 0.75f;  // the pixel's coordinate
constexpr std::uint32_t kAllOnes = 0xFFFFFFFFu;

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// One checked component of the pixel. Components a case does not list are not compared.
struct Lane {
  std::uint32_t lane;
  float value;
  float tolerance = 0;  // 0: bit for bit
};

// The build function records the shader and must store its result with output. Entry i of uniforms
// becomes cb0[i] with y, z and w zero.
struct Case {
  const char* name;
  std::function<void(DxbcRecords&)> build;
  std::vector<Lane> expected;
  std::vector<float> uniforms = {};  // cb0 registers, lane x of each
};

// A register holding four float lanes.
std::uint32_t vec4(DxbcRecords& r, float x, float y, float z, float w) {
  // The copy makes the constant a register value, so the instruction under test reads a register
  // and not an immediate.
  return r.value(kIrCopy, 4, {r.constantF(4, x, y, z, w)});
}
std::uint32_t scalar(DxbcRecords& r, float x) { return r.value(kIrCopy, 1, {r.constantF(1, x)}); }
std::uint32_t u(DxbcRecords& r) { return r.value(kIrCopy, 1, {r.coordinate(1)}); }
std::uint32_t toFloat(DxbcRecords& r, std::uint32_t v) { return r.value(kIrIntToFloat, 1, {v}); }
std::uint32_t toInt(DxbcRecords& r, float x) { return r.value(kIrFloatToInt, 1, {r.constantF(1, x)}); }

// A shuffle whose destination the allocator put in the register of into.
void shuffleInto(DxbcRecords& r, std::uint32_t op, std::uint32_t a, std::uint32_t b, std::uint32_t into) {
  // The destination is changed after the shuffle is recorded, so the shuffle writes a register
  // that one of its own sources still occupies.
  const std::uint32_t s = r.value(op, 4, {a, b});
  r.reuseRegister(s, into);
  r.output(s, 4);
}

TEST(DxbcOnLavapipe, ComputedValuesOfHandBuiltRecords) {
  const Case cases[] = {
      {"constant", [](DxbcRecords& r) { r.output(r.constantF(4, 0.25f, 0.5f, 0.75f, 1.0f), 4); },
       {{0, 0.25f}, {1, 0.5f}, {2, 0.75f}, {3, 1.0f}}},
      {"the coordinate", [](DxbcRecords& r) { r.output(r.value(kIrCopy, 2, {r.coordinate(2)}), 2); },
       {{0, kU}, {1, kV}}},
      {"coordinate times (2, 3)",
       [](DxbcRecords& r) { r.output(r.value(kIrFmul, 2, {r.coordinate(2), r.constantF(2, 2, 3)}), 2); },
       {{0, 0.5f}, {1, 2.25f}}},
      {"u - 0.0 and 1 - |-u|",
       [](DxbcRecords& r) {
         // The subtraction leaves 0.25 unchanged to the last bit.
         const std::uint32_t x = u(r);
         r.output(r.value(kIrFsub, 1, {x, r.row(0, 1)}), 1, 0);
         // Three nested modifiers fold into one operand: -|-0.25| is -0.25, and adding table row
         // 5, which is 1.0, gives 0.75.
         const std::uint32_t m = r.folded(kIrNegate, 1, r.folded(kIrAbs, 1, r.folded(kIrNegate, 1, x)));
         r.output(r.value(kIrFadd, 1, {m, r.row(5, 1)}), 1, 1);
       },
       {{0, kU}, {1, 0.75f}}},
      {"interleaveLow32", [](DxbcRecords& r) {
         // The result is {a0, b0, a1, b1}.
         r.output(r.value(kIrInterleaveLow32, 4, {vec4(r, 1, 2, 3, 4), vec4(r, 5, 6, 7, 8)}), 4);
       }, {{0, 1}, {1, 5}, {2, 2}, {3, 6}}},
      {"interleaveHigh32", [](DxbcRecords& r) {
         // The upper halves are taken in the same pattern: {a2, b2, a3, b3}.
         r.output(r.value(kIrInterleaveHigh32, 4, {vec4(r, 1, 2, 3, 4), vec4(r, 5, 6, 7, 8)}), 4);
       }, {{0, 3}, {1, 7}, {2, 4}, {3, 8}}},
      {"deinterleaveEven", [](DxbcRecords& r) {
         // Lanes 0 and 2 of a come first, then lanes 0 and 2 of b.
         r.output(r.value(kIrDeinterleaveEven, 4, {vec4(r, 1, 2, 3, 4), vec4(r, 5, 6, 7, 8)}), 4);
       }, {{0, 1}, {1, 3}, {2, 5}, {3, 7}}},
      {"deinterleaveOdd", [](DxbcRecords& r) {
         r.output(r.value(kIrDeinterleaveOdd, 4, {vec4(r, 1, 2, 3, 4), vec4(r, 5, 6, 7, 8)}), 4);
       }, {{0, 2}, {1, 4}, {2, 6}, {3, 8}}},
      {"interleaveLow32 into its second operand's register",
       [](DxbcRecords& r) {
         // b is both a source and the destination R. Writing a's lanes first would make R (5, 2,
         // 6, 4), and lane 1, which needs the old R.x, would read 5 in place of 1.
         const std::uint32_t b = vec4(r, 1, 2, 3, 4);
         shuffleInto(r, kIrInterleaveLow32, vec4(r, 5, 6, 7, 8), b, b);
       },
       {{0, 5}, {1, 1}, {2, 6}, {3, 2}}},
      {"interleaveLow32 of R and -R into R",
       [](DxbcRecords& r) {
         // Both sources are R, one of them negated. Were b's lanes moved first, R.y would already
         // be -1 when lane 2 reads it as a1, giving -1 in place of 2.
         const std::uint32_t a = vec4(r, 1, 2, 3, 4);
         shuffleInto(r, kIrInterleaveLow32, a, r.folded(kIrNegate, 4, a), a);
       },
       {{0, 1}, {1, -1}, {2, 2}, {3, -2}}},
      {"select on flt and on fgt (operands exchanged)",
       [](DxbcRecords& r) {
         // With u = 0.25, flt against 0.5 holds and picks 10, while fgt does not and picks 20.
         // Were fgt written as a less-than without exchanging its operands, it would pick 10 as
         // well.
         const std::uint32_t x = u(r);
         const std::uint32_t half = r.constantF(1, 0.5f);
         r.output(r.value(kIrSelect, 1, {r.value(kIrFlt, 1, {x, half}), r.constantF(1, 10), r.constantF(1, 20)}), 1, 0);
         r.output(r.value(kIrSelect, 1, {r.value(kIrFgt, 1, {x, half}), r.constantF(1, 10), r.constantF(1, 20)}), 1, 1);
         // Comparing x with itself tells less-or-equal from a strict less, which would pick 20.
         r.output(r.value(kIrSelect, 1, {r.value(kIrFle, 1, {x, x}), r.constantF(1, 10), r.constantF(1, 20)}), 1, 2);
       },
       {{0, 10}, {1, 20}, {2, 10}}},
      {"signed integer conversions and arithmetic",
       [](DxbcRecords& r) {
         // Conversion to integer truncates toward zero: 7.9 becomes 7, and 7 + 3 is 10.
         r.output(toFloat(r, r.value(kIrIadd, 1, {toInt(r, 7.9f), r.constant(1, 3)})), 1, 0);
         // Truncation gives -7, where rounding down would give -8.
         r.output(toFloat(r, toInt(r, -7.9f)), 1, 1);
         // imul is written as umul, which vkd3d-compiler 1.2 skips with a fixme line: no lane here.
         r.output(toFloat(r, r.constant(1, kAllOnes)), 1, 3);
       },
       {{0, 10}, {1, -7}, {3, -1}}},
      {"shifts",
       [](DxbcRecords& r) {
         // A logical shift by 28 leaves the low four bits set, 15. The arithmetic shift copies the
         // sign bit in, so all ones stays -1.
         const std::uint32_t ones = r.folded(kIrAllOnes, 4);
         r.output(toFloat(r, r.value(kIrShiftRightLogical, 1, {ones}, 28)), 1, 0);
         r.output(toFloat(r, r.value(kIrShiftRightArithmetic, 1, {ones}, 4)), 1, 1);
         r.output(toFloat(r, r.value(kIrShiftLeft, 1, {toInt(r, 3)}, 4)), 1, 2);
       },
       {{0, 15}, {1, -1}, {2, 48}}},
      {"bitwise logic on lane masks",
       [](DxbcRecords& r) {
         // Comparison results are masks of all ones or all zeros, and the logic operations below
         // work on such masks.
         const std::uint32_t t = r.value(kIrIeq, 1, {toInt(r, 1), r.constant(1, 1)});  // all ones
         const std::uint32_t zero = r.folded(kIrZero, 4);
         // Gives 1 for a set mask and 2 for a clear one. The mask itself is not output, since all
         // ones read as a float is a NaN.
         auto pick = [&](std::uint32_t mask, std::uint32_t lane) {
           r.output(r.value(kIrSelect, 1, {mask, r.constantF(1, 1), r.constantF(1, 2)}), 1, lane);
         };
         pick(r.value(kIrXor, 1, {t, r.folded(kIrAllOnes, 4)}), 0);
         pick(r.value(kIrOr, 1, {zero, t}), 1);
         pick(r.value(kIrAnd, 1, {t, r.value(kIrNot, 1, {zero})}), 2);
         pick(r.value(kIrNot, 1, {t}), 3);
       },
       {{0, 2}, {1, 1}, {2, 1}, {3, 2}}},
      {"rounding",
       [](DxbcRecords& r) {
         // The inputs tell the four modes apart: floor takes -1.5 to -2, while trunc takes -1.75
         // to -1.
         r.output(r.value(kIrFloor, 1, {r.constantF(1, -1.5f)}), 1, 0);
         r.output(r.value(kIrCeil, 1, {r.constantF(1, 1.25f)}), 1, 1);
         // A tie goes to the even neighbour, so 2.5 gives 2 and not 3.
         r.output(r.value(kIrRound, 1, {r.constantF(1, 2.5f)}), 1, 2);
         r.output(r.value(kIrTrunc, 1, {r.constantF(1, -1.75f)}), 1, 3);
       },
       {{0, -2}, {1, 2}, {2, 2}, {3, -1}}},
      {"min, max, div, sqrt",
       [](DxbcRecords& r) {
         const std::uint32_t two = scalar(r, 2), five = scalar(r, 5);
         r.output(r.value(kIrMin, 1, {two, five}), 1, 0);
         r.output(r.value(kIrMax, 1, {two, five}), 1, 1);
         r.output(r.value(kIrFdiv, 1, {r.row(5, 1), r.constantF(1, 4)}), 1, 2);
         r.output(r.value(kIrSqrt, 1, {r.constantF(1, 16)}), 1, 3);
       },
       {{0, 2}, {1, 5}, {2, 0.25f}, {3, 4}}},
      {"exp2, log2, rsqrt, sin and cos",
       [](DxbcRecords& r) {
         // These functions are approximated by the driver, so the lanes carry a tolerance of 1e-5.
         r.output(r.value(kIrExp2, 1, {r.constantF(1, 3)}), 1, 0);
         r.output(r.value(kIrLog2, 1, {r.constantF(1, 8)}), 1, 1);
         r.output(r.value(kIrRsqrt, 1, {r.constantF(1, 4)}), 1, 2);
         const std::uint32_t x = u(r);
         r.output(r.value(kIrFadd, 1, {r.value(kIrSin, 1, {x}), r.value(kIrCos, 1, {x})}), 1, 3);
       },
       {{0, 8, 1e-5f}, {1, 3, 1e-5f}, {2, 0.5f, 1e-5f}, {3, 0.2474040f + 0.9689124f, 1e-5f}}},
      {"a loop counts to 3",
       [](DxbcRecords& r) {
         const std::uint32_t counter = scalar(r, 0);
         r.effect(kIrLoop, 1);
         // The test stands at the top of the loop, so the counter is compared as 0, 1, 2 and 3,
         // and the loop ends at 3 with three additions done.
         r.effect(kIrBreakIf, 1, r.value(kIrFge, 1, {counter, r.constantF(1, 3)}));
         const std::uint32_t next = r.value(kIrFadd, 1, {counter, r.row(5, 1)});
         // Writing the sum back into the counter's register is what carries it to the next round.
         // With a register of its own, the counter would stay 0 and the loop would not end.
         r.module.instructions[next].destination = r.module.instructions[counter].destination;
         r.effect(kIrEndLoop, 1);
         r.output(counter, 1);
       },
       {{0, 3}}},
      {"the seed is cb0[0]", [](DxbcRecords& r) { r.output(r.value(kIrCopy, 1, {r.seed(1)}), 1); },
       {{0, 3.5f}}, {3.5f}},
      {"uniform slots in binding-table order, and a written file-2 slot",
       [](DxbcRecords& r) {
         // The registers hold 1, 2, 4, 8 and 16. Five reads reach 31 only when each register is
         // read once, so a skipped or repeated register shows in the sum.
         std::uint32_t sum = r.value(kIrFadd, 1, {r.seed(1), r.slot(0, 3, 0, 1, 1)});
         sum = r.value(kIrFadd, 1, {sum, r.keyed(0x4000, 1, 1)});
         sum = r.value(kIrFadd, 1, {sum, r.slot(1, 0, 0, 1, 1)});
         sum = r.value(kIrFadd, 1, {sum, r.slot(2, 1, 0, 1, 1)});
         // The store makes this slot a variable rather than a constant register. It is read back
         // as 31 and doubled by table row 6, giving 62.
         r.storeVariable(2, 2, sum, 1);
         r.output(r.value(kIrFmul, 1, {r.slot(2, 2, 0, 1, 1), r.row(6, 1)}), 1);
       },
       {{0, 62}}, {1, 2, 4, 8, 16}},
      {"two lanes stored from component 1, one from component 3",
       [](DxbcRecords& r) {
         const std::uint32_t v = vec4(r, 1, 2, 3, 4);
         r.output(v, 2, 1);
         // 0xE4 is the identity swizzle, and flipping all its bits reverses it to 0x1B, wzyx. Lane
         // 0 is then v.w, 4, which lands in component 3.
         r.output(r.folded(kIrSwizzle, 4, v, 0xE4 ^ 0xFF), 1, 3);
       },
       {{1, 1}, {2, 2}, {3, 4}}},
      {"the fallback shader", [](DxbcRecords& r) { r.output(r.value(kIrAndNot, 1, {u(r), u(r)}), 1); }, {{0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DxbcRecords r;
    c.build(r);
    // The fallback case yields a usable blob as well, so it runs through the same steps as the
    // others.
    const testing::DxbcBlob blob = r.write();
    const testing::ToolRun compiled = testing::compileDxbcContainer(testing::dxbcContainer(blob.bytes));
    // A failed assertion here leaves the test function, so later cases do not run. The trace names
    // the case that stopped it.
    ASSERT_EQ(compiled.exitCode, 0) << compiled.output;
    std::vector<std::array<std::uint32_t, 4>> registers;
    for (float x : c.uniforms) registers.push_back({bits(x), 0, 0, 0});
    const testing::PixelResult pixel = testing::drawPixelOnLavapipe(compiled.spirv, kU, kV, registers);
    ASSERT_EQ(pixel.error, "");
    for (const Lane& l : c.expected) {
      const float got = std::bit_cast<float>(pixel.bits[l.lane]);
      // Comparing bit patterns keeps 0.0 and -0.0 apart, which a float comparison would treat as
      // equal.
      if (l.tolerance == 0) {
        EXPECT_EQ(pixel.bits[l.lane], bits(l.value)) << "lane " << l.lane << ": " << got << ", not " << l.value;
      } else {
        EXPECT_NEAR(got, l.value, l.tolerance) << "lane " << l.lane;
      }
    }
  }
}

}  // namespace
}  // namespace talvex
