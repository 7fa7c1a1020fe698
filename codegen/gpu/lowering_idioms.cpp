/*
 * Gives the shared lowering idioms, instantiated for the GPU generators, plain function names.
 * Each wrapper passes its arguments on to GlslIdioms, a template over GlslIdiomPolicy, and the
 * policy members defined here supply the slot numbering and the binding marks. All state sits in
 * the generator and its module; nothing is kept here between calls.
 */
#include "codegen/gpu/lowering_idioms.h"

namespace talvex {

void GlslIdiomPolicy::markSlot(Generator& g, std::uint32_t file, std::uint32_t slot, std::uint32_t lanes,
                               std::uint32_t base, std::uint32_t use) {
  // An access without a slot leaves the binding tables as they are.
  if (slot == kNone) return;
  talvex::markSlot(g.module().bindings, file, slot, lanes, base, static_cast<std::uint16_t>(use));
}

// Lane 0's slot, in 32 bits: the slot access of each lane refuses an end past the file's limit, which
// fails the function.
std::uint32_t GlslIdiomPolicy::variableSlot(Generator& g, std::uint32_t file, std::uint32_t local, std::uint32_t,
                                            bool isSet) {
  // File 3 locals start at the generator's resource counter: with the counter at 4, local 2
  // becomes slot 6.
  if (file == 3) return local + g.resourceCounter();
  // File 1 numbers come from the generator, which also learns whether the access writes.
  if (file == 1) return g.allocateVariableSlot(isSet, local);
  return local;
}

std::uint32_t lowerVariableGetGlsl(GpuCodeGenerator& g, const Instruction& instruction, std::uint32_t component,
                                   std::uint32_t file) {
  return GlslIdioms::variableGet(g, instruction, component, file);
}
std::uint32_t lowerVariableSetGlsl(GpuCodeGenerator& g, const Instruction& instruction, std::uint32_t component,
                                   std::uint32_t file) {
  return GlslIdioms::variableSet(g, instruction, component, file);
}
std::uint32_t emitSelectGlsl(GpuCodeGenerator& g, std::uint32_t mask, std::uint32_t a, std::uint32_t b,
                             std::uint32_t flags) {
  return GlslIdioms::select(g, mask, a, b, flags);
}
std::uint32_t approximateExpGlsl(GpuCodeGenerator& g, std::uint32_t x, std::uint32_t flags) {
  return GlslIdioms::exp(g, x, flags);
}
std::uint32_t lowerPowGlsl(GpuCodeGenerator& g, std::uint32_t a, std::uint32_t b, std::uint32_t flags) {
  return GlslIdioms::pow(g, a, b, flags);
}
std::uint32_t lowerModuloGlsl(GpuCodeGenerator& g, std::uint32_t a, std::uint32_t b, bool integer) {
  return GlslIdioms::modulo(g, a, b, integer, false);
}
std::uint32_t lowerAtan2Glsl(GpuCodeGenerator& g, std::uint32_t a, std::uint32_t b) {
  return GlslIdioms::atan2(g, a, b);
}
std::uint32_t lowerRandomGlsl(GpuCodeGenerator& g, std::uint32_t component, std::uint32_t scale) {
  // The state slot is read from the module at each call, so the module must hold it by then.
  return GlslIdioms::random(g, component, g.module().randomStateSlot, scale);
}

}  // namespace talvex
