// The arm64 members of the lowering idioms: one-record select, negate, abs and not (the machine has BSL,
// FNEG, FABS and NOT), the CPU logarithm and base-2 exponential polynomials, and the flags argument of the
// exponential and the power passed on (the generator gives 0).
#pragma once

#include <cstdint>

#include "codegen/arm64/code_generator.h"
#include "codegen/capabilities.h"
#include "codegen/lowering_idioms.h"

namespace talvex {

struct Arm64IdiomPolicy : CpuIdiomPolicyBase<Arm64CodeGenerator> {
  static constexpr SelectForm kSelect = SelectForm::Record;
  static constexpr NegateForm kNegate = NegateForm::Record;
  static constexpr AbsForm kAbs = AbsForm::Record;
  static constexpr NotForm kNot = NotForm::Record;
  static constexpr LogForm kLog = LogForm::Polynomial;
  static constexpr ExpBitsForm kExpBits = ExpBitsForm::Raw;
  static constexpr Exp2Form kExp2 = Exp2Form::Polynomial;
  static constexpr RandomMergeForm kRandomMerge = RandomMergeForm::AndMask;
  static constexpr RandomMantissaForm kRandomMantissa = RandomMantissaForm::OrOne;
  static constexpr bool kFlagsArgument = true;

  // MUL .4S keeps the low 32 bits of every lane's product.
  static std::uint32_t randomProduct(Generator& g, std::uint32_t s, std::uint32_t mul) {
    return g.emitBinary(kIrImul, s, mul, 0, 0);
  }
};

// The forms follow from what the arm64 column has and lacks.
static_assert(isOpSupportedArm64(kIrSelect) && isOpSupportedArm64(kIrNegate) && isOpSupportedArm64(kIrAbs) &&
              isOpSupportedArm64(kIrNot) && isOpSupportedArm64(kIrImul) && !isOpSupportedArm64(kIrLn) &&
              !isOpSupportedArm64(kIrExp2) && !isOpSupportedArm64(kIrUintBitsToFloat));

using Arm64Idioms = LoweringIdioms<Arm64IdiomPolicy>;

std::uint32_t lowerVariableGetArm64(Arm64CodeGenerator& g, const Instruction& instruction, std::uint32_t component,
                                    std::uint32_t file);
std::uint32_t lowerVariableSetArm64(Arm64CodeGenerator& g, const Instruction& instruction, std::uint32_t component,
                                    std::uint32_t file);
std::uint32_t emitSelectArm64(Arm64CodeGenerator& g, std::uint32_t mask, std::uint32_t a, std::uint32_t b,
                              std::uint32_t flags);
std::uint32_t emitFloorArm64(Arm64CodeGenerator& g, std::uint32_t x);
std::uint32_t emitTruncArm64(Arm64CodeGenerator& g, std::uint32_t x);
std::uint32_t emitCeilArm64(Arm64CodeGenerator& g, std::uint32_t x);
std::uint32_t emitNegateArm64(Arm64CodeGenerator& g, std::uint32_t x);
std::uint32_t emitNotArm64(Arm64CodeGenerator& g, std::uint32_t x);
std::uint32_t emitAbsArm64(Arm64CodeGenerator& g, std::uint32_t x);
std::uint32_t approximateLogArm64(Arm64CodeGenerator& g, std::uint32_t x);
std::uint32_t approximateExpArm64(Arm64CodeGenerator& g, std::uint32_t x, std::uint32_t flags);
std::uint32_t approximateExp2Arm64(Arm64CodeGenerator& g, std::uint32_t x);
std::uint32_t lowerPowArm64(Arm64CodeGenerator& g, std::uint32_t a, std::uint32_t b, std::uint32_t flags);
std::uint32_t lowerModuloArm64(Arm64CodeGenerator& g, std::uint32_t a, std::uint32_t b, bool integer);
std::uint32_t lowerAtan2Arm64(Arm64CodeGenerator& g, std::uint32_t a, std::uint32_t b);
std::uint32_t lowerRandomArm64(Arm64CodeGenerator& g, std::uint32_t component, std::uint32_t scale);

}  // namespace talvex
