// The GPU members of the lowering idioms (GLSL, and the Metal and SPIR-V generators that share its
// lowering): select, negate, abs and not as records, the natural logarithm and base-2 exponential as
// records, bit casts around the exponential's and the random value's float bits, and the base-type flags
// the text writers read.
#pragma once

#include <cstdint>

#include "codegen/capabilities.h"
#include "codegen/gpu/gpu_code_generator.h"
#include "codegen/lowering_idioms.h"

namespace talvex {

struct GlslIdiomPolicy {
  using Generator = GpuCodeGenerator;
  static constexpr SelectForm kSelect = SelectForm::Record;
  static constexpr NegateForm kNegate = NegateForm::Record;
  static constexpr AbsForm kAbs = AbsForm::Record;
  static constexpr NotForm kNot = NotForm::Record;
  static constexpr LogForm kLog = LogForm::LnRecord;
  static constexpr ExpBitsForm kExpBits = ExpBitsForm::UintBitsToFloat;
  static constexpr Exp2Form kExp2 = Exp2Form::Record;
  static constexpr RandomMergeForm kRandomMerge = RandomMergeForm::SelectRecord;
  static constexpr RandomMantissaForm kRandomMantissa = RandomMantissaForm::BitCasts;
  static constexpr bool kFlagsArgument = true;

  static constexpr std::uint32_t valueTypeFlags(std::uint32_t type) { return Generator::valueTypeFlagsGpu(type); }
  static void markSlot(Generator& g, std::uint32_t file, std::uint32_t slot, std::uint32_t lanes, std::uint32_t base,
                       std::uint32_t use);
  static bool hasCondition(Generator& g, std::uint32_t component) { return g.hasCondition(component); }
  static std::uint32_t conditionMask(Generator& g, std::uint32_t component) { return g.conditionMask(component); }
  static std::uint32_t variableSlot(Generator& g, std::uint32_t file, std::uint32_t local, std::uint32_t lane,
                                    bool isSet);
  static std::uint32_t randomProduct(Generator& g, std::uint32_t s, std::uint32_t mul) {
    return g.emitBinary(kIrImul, s, mul, 0, 0);
  }
};

// The forms follow from what the GLSL column has.
static_assert(isOpSupportedGlsl(kIrSelect) && isOpSupportedGlsl(kIrNegate) && isOpSupportedGlsl(kIrAbs) &&
              isOpSupportedGlsl(kIrNot) && isOpSupportedGlsl(kIrLn) && isOpSupportedGlsl(kIrExp2) &&
              isOpSupportedGlsl(kIrImul) && isOpSupportedGlsl(kIrUintBitsToFloat));

using GlslIdioms = LoweringIdioms<GlslIdiomPolicy>;

std::uint32_t lowerVariableGetGlsl(GpuCodeGenerator& g, const Instruction& instruction, std::uint32_t component,
                                   std::uint32_t file);
std::uint32_t lowerVariableSetGlsl(GpuCodeGenerator& g, const Instruction& instruction, std::uint32_t component,
                                   std::uint32_t file);
std::uint32_t emitSelectGlsl(GpuCodeGenerator& g, std::uint32_t mask, std::uint32_t a, std::uint32_t b,
                             std::uint32_t flags);
std::uint32_t approximateExpGlsl(GpuCodeGenerator& g, std::uint32_t x, std::uint32_t flags);
std::uint32_t lowerPowGlsl(GpuCodeGenerator& g, std::uint32_t a, std::uint32_t b, std::uint32_t flags);
std::uint32_t lowerModuloGlsl(GpuCodeGenerator& g, std::uint32_t a, std::uint32_t b, bool integer);
std::uint32_t lowerAtan2Glsl(GpuCodeGenerator& g, std::uint32_t a, std::uint32_t b);
std::uint32_t lowerRandomGlsl(GpuCodeGenerator& g, std::uint32_t component, std::uint32_t scale);

}  // namespace talvex
