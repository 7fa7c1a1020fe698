// The x86 members of the lowering idioms: selects from masks, sign-bit negate and abs, not by exclusive
// or, floor and trunc by conversions below SSE4.1, the CPU logarithm and base-2 exponential polynomials,
// and no flags argument on the exponential and the power.
#pragma once

#include <cstdint>

#include "codegen/capabilities.h"
#include "codegen/lowering_idioms.h"
#include "codegen/x86/code_generator.h"

namespace talvex {

struct X86IdiomPolicy : CpuIdiomPolicyBase<X86CodeGenerator> {
  static constexpr SelectForm kSelect = SelectForm::Masks;
  static constexpr NegateForm kNegate = NegateForm::XorSignBit;
  static constexpr AbsForm kAbs = AbsForm::AndNotSignBit;
  static constexpr NotForm kNot = NotForm::XorAllOnes;
  static constexpr LogForm kLog = LogForm::Polynomial;
  static constexpr ExpBitsForm kExpBits = ExpBitsForm::Raw;
  static constexpr Exp2Form kExp2 = Exp2Form::Polynomial;
  static constexpr RandomMergeForm kRandomMerge = RandomMergeForm::AndMask;
  static constexpr RandomMantissaForm kRandomMantissa = RandomMantissaForm::OrOne;
  static constexpr bool kFlagsArgument = false;

  static std::uint32_t randomProduct(Generator& g, std::uint32_t s, std::uint32_t mul);
};

// The forms follow from what the x86 table lacks.
static_assert(!isOpSupportedX86(kIrSelect, 0x101) && !isOpSupportedX86(kIrNegate, 0x101) &&
              !isOpSupportedX86(kIrAbs, 0x101) && !isOpSupportedX86(kIrNot, 0x101) &&
              !isOpSupportedX86(kIrLn, 0x101) && !isOpSupportedX86(kIrExp2, 0x101));

using X86Idioms = LoweringIdioms<X86IdiomPolicy>;

std::uint32_t lowerVariableGetX86(X86CodeGenerator& g, const Instruction& instruction, std::uint32_t component,
                                  std::uint32_t file);
std::uint32_t lowerVariableSetX86(X86CodeGenerator& g, const Instruction& instruction, std::uint32_t component,
                                  std::uint32_t file);
std::uint32_t emitSelectX86(X86CodeGenerator& g, std::uint32_t mask, std::uint32_t a, std::uint32_t b);
std::uint32_t emitFloorX86(X86CodeGenerator& g, std::uint32_t x);
std::uint32_t emitTruncX86(X86CodeGenerator& g, std::uint32_t x);
std::uint32_t emitCeilX86(X86CodeGenerator& g, std::uint32_t x);
std::uint32_t emitNegateX86(X86CodeGenerator& g, std::uint32_t x);
std::uint32_t emitNotX86(X86CodeGenerator& g, std::uint32_t x);
std::uint32_t emitAbsX86(X86CodeGenerator& g, std::uint32_t x);
std::uint32_t approximateLogX86(X86CodeGenerator& g, std::uint32_t x);
std::uint32_t approximateExpX86(X86CodeGenerator& g, std::uint32_t x);
std::uint32_t approximateExp2X86(X86CodeGenerator& g, std::uint32_t x);
std::uint32_t lowerPowX86(X86CodeGenerator& g, std::uint32_t a, std::uint32_t b);
std::uint32_t lowerModuloX86(X86CodeGenerator& g, std::uint32_t a, std::uint32_t b, bool integer);
std::uint32_t lowerAtan2X86(X86CodeGenerator& g, std::uint32_t a, std::uint32_t b);
std::uint32_t lowerRandomX86(X86CodeGenerator& g, std::uint32_t component, std::uint32_t scale);

}  // namespace talvex
