#include "codegen/x86/lowering_idioms.h"

namespace talvex {

std::uint32_t X86IdiomPolicy::randomProduct(Generator& g, std::uint32_t s, std::uint32_t mul) {
  if (isOpSupportedX86(kIrImul, g.isaLevel())) return g.emitBinary(kIrImul, s, mul, 0, 0);
  if (g.width() == 4) {
    // PMULUDQ multiplies lanes 0 and 2; the two halves are spread over them and gathered again.
    std::uint32_t low = g.emitBinary4(kIrUmulWide, g.emitBinary4(kIrInterleaveLow32, mul, mul, 0, 0),
                                      g.emitBinary4(kIrInterleaveLow32, s, s, 0, 0), 0, 0);
    std::uint32_t high = g.emitBinary4(kIrUmulWide, g.emitBinary4(kIrInterleaveHigh32, mul, mul, 0, 0),
                                       g.emitBinary4(kIrInterleaveHigh32, s, s, 0, 0), 0, 0);
    return g.emitBinary4(kIrDeinterleaveEven, low, high, 0, 0);
  }
  // Lane 0 of the 64-bit product holds its low 32 bits.
  return g.emitBinary(kIrUmulWide, s, mul, 0, 0);
}

std::uint32_t lowerVariableGetX86(X86CodeGenerator& g, const Instruction& instruction, std::uint32_t component,
                                  std::uint32_t file) {
  return X86Idioms::variableGet(g, instruction, component, file);
}
std::uint32_t lowerVariableSetX86(X86CodeGenerator& g, const Instruction& instruction, std::uint32_t component,
                                  std::uint32_t file) {
  return X86Idioms::variableSet(g, instruction, component, file);
}
std::uint32_t emitSelectX86(X86CodeGenerator& g, std::uint32_t mask, std::uint32_t a, std::uint32_t b) {
  return X86Idioms::select(g, mask, a, b, 0);
}
std::uint32_t emitFloorX86(X86CodeGenerator& g, std::uint32_t x) { return X86Idioms::floor(g, x); }
std::uint32_t emitTruncX86(X86CodeGenerator& g, std::uint32_t x) { return X86Idioms::trunc(g, x); }
std::uint32_t emitCeilX86(X86CodeGenerator& g, std::uint32_t x) { return X86Idioms::ceil(g, x); }
std::uint32_t emitNegateX86(X86CodeGenerator& g, std::uint32_t x) { return X86Idioms::negate(g, x); }
std::uint32_t emitNotX86(X86CodeGenerator& g, std::uint32_t x) { return X86Idioms::notValue(g, x); }
std::uint32_t emitAbsX86(X86CodeGenerator& g, std::uint32_t x) { return X86Idioms::abs(g, x); }
std::uint32_t approximateLogX86(X86CodeGenerator& g, std::uint32_t x) { return X86Idioms::log(g, x); }
std::uint32_t approximateExpX86(X86CodeGenerator& g, std::uint32_t x) { return X86Idioms::exp(g, x, 0); }
std::uint32_t approximateExp2X86(X86CodeGenerator& g, std::uint32_t x) { return X86Idioms::exp2(g, x); }
std::uint32_t lowerPowX86(X86CodeGenerator& g, std::uint32_t a, std::uint32_t b) { return X86Idioms::pow(g, a, b, 0); }
std::uint32_t lowerModuloX86(X86CodeGenerator& g, std::uint32_t a, std::uint32_t b, bool integer) {
  return X86Idioms::modulo(g, a, b, integer, isCpuEngine(g.engineId()));
}
std::uint32_t lowerAtan2X86(X86CodeGenerator& g, std::uint32_t a, std::uint32_t b) { return X86Idioms::atan2(g, a, b); }
std::uint32_t lowerRandomX86(X86CodeGenerator& g, std::uint32_t component, std::uint32_t scale) {
  return X86Idioms::random(g, component, g.module().randomStateSlot, scale);
}

}  // namespace talvex
