/*
 * Gives the members of LoweringIdioms under Arm64IdiomPolicy plain function names: a call goes
 * straight to the matching static member, arguments in the same order, and its result comes back
 * unchanged. Two entries add an argument read from the generator: modulo whether the engine is a
 * CPU one, random the module's state slot. Nothing is stored here, so a change to an emitted
 * sequence belongs in the policy or the shared template.
 */
#include "codegen/arm64/lowering_idioms.h"

namespace talvex {

std::uint32_t lowerVariableGetArm64(Arm64CodeGenerator& g, const Instruction& instruction, std::uint32_t component,
                                    std::uint32_t file) {
  return Arm64Idioms::variableGet(g, instruction, component, file);
}
std::uint32_t lowerVariableSetArm64(Arm64CodeGenerator& g, const Instruction& instruction, std::uint32_t component,
                                    std::uint32_t file) {
  return Arm64Idioms::variableSet(g, instruction, component, file);
}
std::uint32_t emitSelectArm64(Arm64CodeGenerator& g, std::uint32_t mask, std::uint32_t a, std::uint32_t b,
                              std::uint32_t flags) {
  return Arm64Idioms::select(g, mask, a, b, flags);
}
std::uint32_t emitFloorArm64(Arm64CodeGenerator& g, std::uint32_t x) { return Arm64Idioms::floor(g, x); }
std::uint32_t emitTruncArm64(Arm64CodeGenerator& g, std::uint32_t x) { return Arm64Idioms::trunc(g, x); }
std::uint32_t emitCeilArm64(Arm64CodeGenerator& g, std::uint32_t x) { return Arm64Idioms::ceil(g, x); }
std::uint32_t emitNegateArm64(Arm64CodeGenerator& g, std::uint32_t x) { return Arm64Idioms::negate(g, x); }
std::uint32_t emitNotArm64(Arm64CodeGenerator& g, std::uint32_t x) { return Arm64Idioms::notValue(g, x); }
std::uint32_t emitAbsArm64(Arm64CodeGenerator& g, std::uint32_t x) { return Arm64Idioms::abs(g, x); }
std::uint32_t approximateLogArm64(Arm64CodeGenerator& g, std::uint32_t x) { return Arm64Idioms::log(g, x); }
std::uint32_t approximateExpArm64(Arm64CodeGenerator& g, std::uint32_t x, std::uint32_t flags) {
  return Arm64Idioms::exp(g, x, flags);
}
std::uint32_t approximateExp2Arm64(Arm64CodeGenerator& g, std::uint32_t x) { return Arm64Idioms::exp2(g, x); }
std::uint32_t lowerPowArm64(Arm64CodeGenerator& g, std::uint32_t a, std::uint32_t b, std::uint32_t flags) {
  return Arm64Idioms::pow(g, a, b, flags);
}
// Whether the engine is a CPU one is asked on each call, because it depends on the generator's
// engine id and not on the policy.
std::uint32_t lowerModuloArm64(Arm64CodeGenerator& g, std::uint32_t a, std::uint32_t b, bool integer) {
  return Arm64Idioms::modulo(g, a, b, integer, isCpuEngine(g.engineId()));
}
std::uint32_t lowerAtan2Arm64(Arm64CodeGenerator& g, std::uint32_t a, std::uint32_t b) {
  return Arm64Idioms::atan2(g, a, b);
}
// The state slot is read at the time of the call; resetGraphState puts it back to kNone, so a slot
// does not outlive its graph.
std::uint32_t lowerRandomArm64(Arm64CodeGenerator& g, std::uint32_t component, std::uint32_t scale) {
  return Arm64Idioms::random(g, component, g.module().randomStateSlot, scale);
}

}  // namespace talvex
