/*
 * Emits branch-free IR for sine or cosine: the angle is scaled to turns, folded to a quarter turn
 * either side of zero and put through an odd polynomial.
 */
#include "codegen/host_math.h"

namespace talvex {

std::uint32_t approximateSinCos(CodeGenerator& g, std::uint32_t width, std::uint32_t phaseRow,
                                SinCosClassSteps steps, std::uint32_t x) {
  constexpr std::uint32_t f = kIrFlagFloat;
  auto row = [&](std::uint32_t r) { return g.tableConstantAtWidth(r, width); };
  auto op = [&](std::uint32_t code, std::uint32_t a, std::uint32_t b, std::uint32_t imm = 0) {
    return g.emit(code, width, a, b, kNone, imm, f);
  };
  const std::uint32_t t = op(kIrFmul, x, row(kSinCosRowInvTwoPi));
  // The phase picks the function: at x = 0 the cosine row leads to y = 0.25, whose sine is 1, and
  // the sine row to y = 0.
  const std::uint32_t u = op(kIrFadd, t, row(phaseRow));
  // The sign can go because the fold below is symmetric, and without it truncation equals floor.
  const std::uint32_t a = steps.absolute == AbsoluteValueStep::ShiftPair
                              ? op(kIrShiftRightLogical, op(kIrShiftLeft, u, kNone, 1), kNone, 1)
                              : op(kIrAbs, u, kNone);
  const std::uint32_t w = steps.integerPart == IntegerPartStep::Trunc
                              ? op(kIrTrunc, a, kNone)
                              : op(kIrIntToFloat, op(kIrFloatToInt, a, kNone), kNone);
  const std::uint32_t fraction = op(kIrFsub, a, w);
  const std::uint32_t g1 = op(kIrFsub, row(kSinCosRowOne), fraction);
  // Folds the turn at its middle: fractions 0.25 and 0.75 both give 0.25, so y stays within -0.25
  // to 0.25.
  const std::uint32_t m = op(kIrMin, fraction, g1);
  const std::uint32_t y = op(kIrFsub, m, row(kSinCosRowQuarter));
  const std::uint32_t y2 = op(kIrFmul, y, y);
  const std::uint32_t y3 = op(kIrFmul, y2, y);
  std::uint32_t p = op(kIrFsub, op(kIrFmul, y, row(kSinCosRowC1)), op(kIrFmul, y3, row(kSinCosRowC3)));
  const std::uint32_t y5 = op(kIrFmul, y3, y2);
  p = op(kIrFadd, p, op(kIrFmul, y5, row(kSinCosRowC5)));
  const std::uint32_t y7 = op(kIrFmul, y5, y2);
  return op(kIrFsub, p, op(kIrFmul, y7, row(kSinCosRowC7)));
}

}  // namespace talvex
