#include "codegen/x86/host_math.h"

#include "codegen/capabilities.h"
#include "codegen/host_math.h"

namespace talvex {
namespace {

SinCosClassSteps x86Steps(const CodeGenerator& g) {
  return SinCosClassSteps{AbsoluteValueStep::ShiftPair,
                          allowsSse41(g.isaLevel()) ? IntegerPartStep::Trunc : IntegerPartStep::ConvertTwice};
}

}  // namespace

std::uint32_t approximateSinCosX86(CodeGenerator& g, std::uint32_t kind, std::uint32_t x) {
  return approximateSinCos(g, g.width(), sinCosPhaseRow(kind), x86Steps(g), x);
}

std::uint32_t approximateSinCos2X86(CodeGenerator& g, std::uint32_t, std::uint32_t x) {
  return approximateSinCos(g, 2, kSinCosRowInterleaved, x86Steps(g), x);
}

std::uint32_t approximateSinCos4X86(CodeGenerator& g, std::uint32_t, std::uint32_t x) {
  return approximateSinCos(g, 4, kSinCosRowInterleaved, x86Steps(g), x);
}

}  // namespace talvex
