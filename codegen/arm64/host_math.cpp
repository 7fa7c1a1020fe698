/*
 * Ties the shared sine and cosine approximation to arm64: an entry picks the lane width and the
 * phase row, adds the same step choice, and hands back the shared routine's result.
 */
#include "codegen/arm64/host_math.h"

#include "codegen/capabilities.h"
#include "codegen/host_math.h"

namespace talvex {
namespace {

constexpr SinCosClassSteps kArm64Steps{AbsoluteValueStep::AbsOpcode, IntegerPartStep::Trunc};
// Stops the build if the arm64 column loses an opcode these steps rely on.
static_assert(isOpSupportedArm64(kIrAbs) && isOpSupportedArm64(kIrTrunc));

}  // namespace

std::uint32_t approximateSinCosArm64(CodeGenerator& g, std::uint32_t kind, std::uint32_t x) {
  return approximateSinCos(g, g.width(), sinCosPhaseRow(kind), kArm64Steps, x);
}

std::uint32_t approximateSinCos2Arm64(CodeGenerator& g, std::uint32_t, std::uint32_t x) {
  return approximateSinCos(g, 2, kSinCosRowInterleaved, kArm64Steps, x);
}

std::uint32_t approximateSinCos4Arm64(CodeGenerator& g, std::uint32_t, std::uint32_t x) {
  return approximateSinCos(g, 4, kSinCosRowInterleaved, kArm64Steps, x);
}

}  // namespace talvex
