// The small lowering routines every code generator class shares: variable reads and writes, one-record
// wrappers over what a target lacks, and the expansions of the mathematical instructions no target runs
// directly. Each routine is written once here; a class policy holds what the classes do differently, and
// each class names its members after these (lowerPowX86, ...). The routines keep no state.
//
// A policy provides:
//   using Generator;                       the class, a CodeGenerator
//   kSelect, kNegate, kAbs, kNot           wrapper forms
//   kLog, kExpBits, kExp2                  expansion forms
//   kRandomMerge, kRandomMantissa          how a conditional random step merges and becomes a float
//   kFlagsArgument                         whether exponential and power pass their flags argument on
//   valueTypeFlags(type)                   the base-type flags of a value type (0 where no writer reads them)
//   markSlot(g, file, slot, lanes, base, use)   binding-table hook (empty on the CPU classes)
//   hasCondition(g, component), conditionMask(g, component)
//   variableSlot(g, file, local, lane, isSet)   the slot a variable access addresses
//   resourceCounter(g)                     the class's own file-3 slots, before the variables
//   randomProduct(g, s, mul)               low 32 bits of s x mul
#pragma once

#include <cstdint>

#include "codegen/code_generator.h"
#include "codegen/ir.h"
#include "codegen/program.h"

namespace talvex {

enum class SelectForm : std::uint8_t { Record, Masks };           // select / or(and(m, a), andNot(m, b))
enum class NegateForm : std::uint8_t { Record, XorSignBit };      // negate / xor(x, row 2)
enum class AbsForm : std::uint8_t { Record, AndNotSignBit };      // abs / andNot(row 2, x)
enum class NotForm : std::uint8_t { Record, XorAllOnes };         // not (bool flags) / xor(x, allOnes)
enum class LogForm : std::uint8_t { Polynomial, Log2TimesLn2, LnRecord };
enum class ExpBitsForm : std::uint8_t { Raw, UintBitsToFloat };  // how 2^n's bits become a float
enum class Exp2Form : std::uint8_t { Polynomial, Record };
enum class RandomMergeForm : std::uint8_t { AndMask, SelectRecord };
enum class RandomMantissaForm : std::uint8_t { OrOne, BitCasts };

// SIMD table rows of the idioms.
inline constexpr std::uint32_t kRowSignMask = 2;
inline constexpr std::uint32_t kRowTwo = 6;
inline constexpr std::uint32_t kRowPi = 13;
inline constexpr std::uint32_t kRowHalfPi = 15;
inline constexpr std::uint32_t kRowAtanFirst = 19;     // 19 to 22
inline constexpr std::uint32_t kRowExp2First = 23;     // 23 to 27: 1/3! to 1/7!
inline constexpr std::uint32_t kRowLogFirst = 28;      // 28 to 36
inline constexpr std::uint32_t kRowLn2High = 37;
inline constexpr std::uint32_t kRowLn2Low = 38;
inline constexpr std::uint32_t kRowLog2E = 39;
inline constexpr std::uint32_t kRowExpFirst = 40;      // 40 to 45
inline constexpr std::uint32_t kRowLn2 = 46;
inline constexpr std::uint32_t kRowMantissaMask = 48;
inline constexpr std::uint32_t kRowLogHalf = 49;
inline constexpr std::uint32_t kRowInfinity = 50;
inline constexpr std::uint32_t kRow2PowMinus24 = 51;
inline constexpr std::uint32_t kRow126 = 56;
inline constexpr std::uint32_t kRow127 = 57;

// Shared by the CPU classes: a one-operand record at width 2, and lane 1 of a value as a scalar.
std::uint32_t emitUnary2(CodeGenerator& g, std::uint32_t op, std::uint32_t a, std::uint32_t immediate);
std::uint32_t extractLane1(CodeGenerator& g, std::uint32_t a);

template <class Policy>
struct LoweringIdioms {
  using G = typename Policy::Generator;

  static std::uint32_t bin(G& g, std::uint32_t op, std::uint32_t a, std::uint32_t b, std::uint32_t flags = 0) {
    return g.emitBinary(op, a, b, 0, flags);
  }
  static std::uint32_t row(G& g, std::uint32_t r) { return g.tableConstant(r); }
  static std::uint32_t typeBase(std::uint32_t t) {
    return t == kIrFlagFloat ? 1 : t == kIrFlagUint ? 2 : t == kIrFlagBool ? 3 : 0;
  }

  static std::uint32_t select(G& g, std::uint32_t mask, std::uint32_t a, std::uint32_t b, std::uint32_t flags) {
    if constexpr (Policy::kSelect == SelectForm::Masks) {
      return bin(g, kIrOr, bin(g, kIrAnd, mask, a), bin(g, kIrAndNot, mask, b));
    } else {
      return g.emit(kIrSelect, g.width(), mask, a, b, 0, flags);
    }
  }

  // Records where the target has them (on x86 at instruction-set level 1), else the conversions.
  static std::uint32_t floor(G& g, std::uint32_t x) {
    if (isOpSupported(g.target(), kIrFloor, g.isaLevel())) return g.emitUnary(kIrFloor, x, 0, 0);
    std::uint32_t i = g.emitUnary(kIrFloatToInt, x, 0, 0);
    std::uint32_t t = g.emitUnary(kIrIntToFloat, i, 0, 0);
    return keepUnconverted(g, x, i, bin(g, kIrFsub, t, bin(g, kIrAnd, bin(g, kIrFlt, x, t), row(g, kRowOne))));
  }
  static std::uint32_t ceil(G& g, std::uint32_t x) {
    if (isOpSupported(g.target(), kIrCeil, g.isaLevel())) return g.emitUnary(kIrCeil, x, 0, 0);
    std::uint32_t i = g.emitUnary(kIrFloatToInt, x, 0, 0);
    std::uint32_t t = g.emitUnary(kIrIntToFloat, i, 0, 0);
    return keepUnconverted(g, x, i, bin(g, kIrFadd, t, bin(g, kIrAnd, bin(g, kIrFlt, t, x), row(g, kRowOne))));
  }
  static std::uint32_t trunc(G& g, std::uint32_t x) {
    if (isOpSupported(g.target(), kIrTrunc, g.isaLevel())) return g.emitUnary(kIrTrunc, x, 0, 0);
    std::uint32_t i = g.emitUnary(kIrFloatToInt, x, 0, 0);
    return keepUnconverted(g, x, i, g.emitUnary(kIrIntToFloat, i, 0, 0));
  }
  // The conversion answers 0x80000000 for NaN, infinities and |x| >= 2^31, each of which (and -2^31 itself)
  // is its own floor, ceil and trunc. A rounded 0 takes x's sign, as -0 and ceil and trunc of (-1, 0) need;
  // every other rounded result has its sign already.
  static std::uint32_t keepUnconverted(G& g, std::uint32_t x, std::uint32_t i, std::uint32_t rounded) {
    std::uint32_t unconverted = bin(g, kIrIeq, i, row(g, kRowSignMask));
    std::uint32_t r = select(g, unconverted, x, rounded, kIrFlagFloat);
    return bin(g, kIrOr, r, bin(g, kIrAnd, x, row(g, kRowSignMask)));
  }
  static std::uint32_t negate(G& g, std::uint32_t x) {
    if constexpr (Policy::kNegate == NegateForm::XorSignBit) {
      return bin(g, kIrXor, x, row(g, kRowSignMask));
    } else {
      return g.emitUnary(kIrNegate, x, 0, 0);
    }
  }
  static std::uint32_t notValue(G& g, std::uint32_t x) {
    if constexpr (Policy::kNot == NotForm::XorAllOnes) {
      return bin(g, kIrXor, x, g.allOnesConstant());
    } else {
      return g.emitUnary(kIrNot, x, 0, kIrFlagBool);
    }
  }
  static std::uint32_t abs(G& g, std::uint32_t x) {
    if constexpr (Policy::kAbs == AbsForm::AndNotSignBit) {
      return bin(g, kIrAndNot, row(g, kRowSignMask), x);
    } else {
      return g.emitUnary(kIrAbs, x, 0, 0);
    }
  }

  // Natural logarithm; the polynomial gives 0 wherever x is not greater than 0.
  static std::uint32_t log(G& g, std::uint32_t x) {
    if constexpr (Policy::kLog == LogForm::LnRecord) {
      return g.emitUnary(kIrLn, x, 0, 0);
    } else if constexpr (Policy::kLog == LogForm::Log2TimesLn2) {
      return bin(g, kIrFmul, g.emitUnary(kIrLog2, x, 0, 0), row(g, kRowLn2));
    } else {
      std::uint32_t pos = bin(g, kIrFlt, g.zeroConstant(), x);
      std::uint32_t m = bin(g, kIrOr, bin(g, kIrAnd, x, row(g, kRowMantissaMask)), row(g, kRowLogHalf));
      std::uint32_t e = bin(g, kIrFsub, g.emitUnary(kIrIntToFloat, g.emitUnary(kIrShiftRightLogical, x, 23, 0), 0, 0),
                            row(g, kRow126));
      std::uint32_t u = bin(g, kIrFsub, row(g, kRowOne), m);
      std::uint32_t q = row(g, kRowLogFirst + 8);
      for (std::uint32_t r = kRowLogFirst + 7; r + 1 > kRowLogFirst; --r) q = bin(g, kIrFadd, bin(g, kIrFmul, u, q), row(g, r));
      q = bin(g, kIrFadd, bin(g, kIrFmul, u, q), row(g, kRowOne));
      std::uint32_t l = bin(g, kIrFadd, bin(g, kIrFmul, q, negate(g, u)), bin(g, kIrFmul, e, row(g, kRowLn2)));
      return bin(g, kIrAnd, l, pos);
    }
  }

  // e^x: 0 below 2^-126, positive infinity above 2^127.
  static std::uint32_t exp(G& g, std::uint32_t x, std::uint32_t flags) {
    if constexpr (!Policy::kFlagsArgument) flags = 0;
    std::uint32_t n = floor(g, bin(g, kIrFmul, x, row(g, kRowLog2E)));
    std::uint32_t r = bin(g, kIrFsub, bin(g, kIrFsub, x, bin(g, kIrFmul, n, row(g, kRowLn2High))),
                          bin(g, kIrFmul, n, row(g, kRowLn2Low)));
    std::uint32_t p = row(g, kRowExpFirst + 5);
    for (std::uint32_t k = kRowExpFirst + 4; k + 1 > kRowExpFirst; --k) p = bin(g, kIrFadd, bin(g, kIrFmul, r, p), row(g, k));
    for (int k = 0; k < 2; ++k) p = bin(g, kIrFadd, bin(g, kIrFmul, r, p), row(g, kRowOne));
    std::uint32_t b = bin(g, kIrFadd, n, row(g, kRow127));
    std::uint32_t e = g.emitUnary(kIrShiftLeft, g.emitUnary(kIrFloatToInt, b, 0, 0), 23, 0);
    if constexpr (Policy::kExpBits == ExpBitsForm::UintBitsToFloat) e = g.emitUnary(kIrUintBitsToFloat, e, 0, kIrFlagFloat);
    std::uint32_t y = bin(g, kIrFmul, e, p);
    y = select(g, bin(g, kIrFlt, g.zeroConstant(), b), y, g.zeroConstant(), flags);
    return select(g, bin(g, kIrFlt, row(g, kRow127), n), row(g, kRowInfinity), y, flags);
  }

  static std::uint32_t exp2(G& g, std::uint32_t x) {
    if constexpr (Policy::kExp2 == Exp2Form::Record) {
      return g.emitUnary(kIrExp2, x, 0, 0);
    } else {
      x = bin(g, kIrMin, bin(g, kIrMax, x, negate(g, row(g, kRow126))), row(g, kRow126));
      std::uint32_t n = floor(g, x);
      std::uint32_t f = bin(g, kIrFsub, x, n);
      std::uint32_t e = bin(g, kIrAnd, row(g, kRowInfinity),
                            bin(g, kIrIadd, g.emitUnary(kIrShiftLeft, g.emitUnary(kIrFloatToInt, n, 0, 0), 23, 0),
                                row(g, kRowOne)),
                            kIrFlagBool);
      std::uint32_t t = bin(g, kIrFmul, f, row(g, kRowLn2));
      std::uint32_t p = row(g, kRowExp2First + 4);
      constexpr std::uint32_t kRest[] = {kRowExp2First + 3, kRowExp2First + 2, kRowExp2First + 1, kRowExp2First,
                                         kRowHalf, kRowOne, kRowOne};
      for (std::uint32_t r : kRest) p = bin(g, kIrFadd, bin(g, kIrFmul, t, p), row(g, r));
      return bin(g, kIrFmul, e, p);
    }
  }

  // a^b: 0 for a zero base and for a negative base with a non-integer exponent; a negative base with an
  // odd integer exponent gives a negative result.
  static std::uint32_t pow(G& g, std::uint32_t a, std::uint32_t b, std::uint32_t flags) {
    if constexpr (!Policy::kFlagsArgument) flags = 0;
    std::uint32_t A = abs(g, a);
    std::uint32_t e = exp(g, bin(g, kIrFmul, log(g, A), b), flags);
    std::uint32_t neg = bin(g, kIrFne, a, A);
    std::uint32_t bi = g.emitUnary(kIrFloatToInt, b, 0, 0);
    std::uint32_t isInt = bin(g, kIrFeq, b, g.emitUnary(kIrIntToFloat, bi, 0, 0));
    std::uint32_t h = g.emitUnary(kIrFloatToInt, bin(g, kIrFdiv, b, row(g, kRowTwo)), 0, 0);
    std::uint32_t odd = notValue(g, bin(g, kIrIeq, bi, bin(g, kIrIadd, h, h)));
    std::uint32_t r = select(g, bin(g, kIrAnd, neg, bin(g, kIrAnd, isInt, odd, kIrFlagBool), kIrFlagBool),
                             negate(g, e), e, flags);
    r = select(g, bin(g, kIrAnd, neg, notValue(g, isInt), kIrFlagBool), g.zeroConstant(), r, flags);
    return select(g, bin(g, kIrFeq, A, g.zeroConstant()), g.zeroConstant(), r, flags);
  }

  // a - floor(a / b) b; on engines other than the CPU engines a remainder equal to b becomes 0.
  static std::uint32_t modulo(G& g, std::uint32_t a, std::uint32_t b, bool integer, bool cpuEngine) {
    std::uint32_t q = bin(g, kIrFdiv, a, b);
    std::uint32_t t = bin(g, kIrFsub, a, bin(g, kIrFmul, floor(g, q), b));
    if (!cpuEngine) t = select(g, bin(g, kIrFeq, t, b), g.zeroConstant(), t, kIrFlagFloat);
    return integer ? trunc(g, t) : t;
  }

  // The angle of the point (a, b), 0 at the origin.
  static std::uint32_t atan2(G& g, std::uint32_t a, std::uint32_t b) {
    constexpr std::uint32_t f = kIrFlagFloat;
    std::uint32_t zero = g.zeroConstant();
    std::uint32_t c = bin(g, kIrFlt, abs(g, a), abs(g, b));
    std::uint32_t m1 = bin(g, kIrFsub, zero, row(g, kRowOne));
    std::uint32_t off = bin(g, kIrFmul, select(g, c, row(g, kRowHalfPi), row(g, kRowPi), f),
                            select(g, bin(g, kIrFlt, b, zero), m1, row(g, kRowOne), f));
    off = select(g, bin(g, kIrOr, bin(g, kIrFlt, a, zero), c, kIrFlagBool), off, zero, f);
    std::uint32_t den = select(g, c, b, a, f);
    std::uint32_t num = select(g, c, bin(g, kIrFmul, a, m1), b, f);
    std::uint32_t nz = bin(g, kIrFne, den, zero);
    std::uint32_t t = bin(g, kIrFdiv, num, den);
    std::uint32_t u = abs(g, t);
    std::uint32_t u2 = bin(g, kIrFmul, u, u);
    std::uint32_t p = bin(g, kIrFadd,
                          bin(g, kIrFadd, bin(g, kIrFadd, bin(g, kIrFmul, u, row(g, kRowAtanFirst)),
                                              bin(g, kIrFmul, u2, row(g, kRowAtanFirst + 1))),
                              bin(g, kIrFmul, bin(g, kIrFmul, u, u2), row(g, kRowAtanFirst + 2))),
                          bin(g, kIrFmul, bin(g, kIrFmul, u2, u2), row(g, kRowAtanFirst + 3)));
    std::uint32_t s = select(g, bin(g, kIrFlt, zero, t), p, bin(g, kIrFmul, p, m1), f);
    return select(g, nz, bin(g, kIrFadd, s, off), zero, f);
  }

  // One step of the pseudo-random state in slot r of file 3 and its value in [0, 1) times scale; under a
  // condition the state advances only where the condition holds.
  static std::uint32_t random(G& g, std::uint32_t component, std::uint32_t r, std::uint32_t scale) {
    const std::uint32_t mode = g.module().selector;
    const bool conditional = Policy::hasCondition(g, component);
    std::uint32_t m = conditional ? Policy::conditionMask(g, component) : kNone;
    std::uint32_t mul = g.emitLoad(kAccessRandomTable, 2 * mode, kIrFlagConstant | kIrFlagUint);
    if (conditional) mul = bin(g, kIrIadd, mul, g.allOnesConstant());
    std::uint32_t s = g.emitLoadSlot(3, r * 4, kIrFlagUint);
    std::uint32_t inc = g.emitLoad(kAccessRandomTable, 2 * mode + 1, kIrFlagConstant | kIrFlagUint);
    std::uint32_t step = bin(g, kIrIadd, Policy::randomProduct(g, s, mul), inc);
    if (conditional) {
      if constexpr (Policy::kRandomMerge == RandomMergeForm::SelectRecord) {
        step = bin(g, kIrIadd, s, g.emit(kIrSelect, g.width(), m, step, g.zeroConstant(), 0, kIrFlagUint));
      } else {
        step = bin(g, kIrIadd, s, bin(g, kIrAnd, step, m));
      }
    }
    g.emitStoreSlot(3, step, r * 4);
    std::uint32_t shifted = g.emitUnary(kIrShiftLeft, step, 8, 0);
    std::uint32_t value;
    if (mode == 0) {
      value = bin(g, kIrFmul, g.emitUnary(kIrIntToFloat, g.emitUnary(kIrShiftRightLogical, shifted, 8, 0), 0, 0),
                  row(g, kRow2PowMinus24));
    } else {
      std::uint32_t w = g.emitUnary(kIrShiftRightLogical, shifted, 9, 0);
      std::uint32_t v;
      if constexpr (Policy::kRandomMantissa == RandomMantissaForm::BitCasts) {
        v = g.emitUnary(kIrUintBitsToFloat,
                        bin(g, kIrOr, w, g.emitUnary(kIrFloatBitsToUint, row(g, kRowOne), 0, kIrFlagUint), kIrFlagUint),
                        0, kIrFlagFloat);
      } else {
        v = bin(g, kIrOr, w, row(g, kRowOne), kIrFlagUint);
      }
      value = bin(g, kIrFsub, v, row(g, kRowOne));
    }
    return bin(g, kIrFmul, value, scale);
  }

  // A read of variable file f (1 to 3) by one component.
  static std::uint32_t variableGet(G& g, const Instruction& ins, std::uint32_t component, std::uint32_t file) {
    const FrameComponent& comp = g.module().frame.components[component];
    const std::uint32_t lane = comp.lane;
    const std::uint32_t lanes = g.module().frame.nodes[comp.owner].lanes;
    const std::uint32_t t = Policy::valueTypeFlags(ins.type);
    const std::uint32_t s = Policy::variableSlot(g, file, ins.words[0] & 0xFFFF, lane, false);
    Policy::markSlot(g, file, s, lanes, typeBase(t), 1);
    return g.emitLoadSlot(file, s * 4 + lane, t);
  }

  // A write of variable file f; a component on an untaken branch stores the old value again.
  static std::uint32_t variableSet(G& g, const Instruction& ins, std::uint32_t component, std::uint32_t file) {
    const FrameComponent& comp = g.module().frame.components[component];
    const std::uint32_t lane = comp.lane;
    const std::uint32_t lanes = g.module().frame.nodes[comp.owner].lanes;
    const std::uint32_t t = Policy::valueTypeFlags(ins.type);
    std::uint32_t v = g.inputValue(component, 0);
    const std::uint32_t s = Policy::variableSlot(g, file, ins.words[0] & 0xFFFF, lane, true);
    if (Policy::hasCondition(g, component)) {
      std::uint32_t m = Policy::conditionMask(g, component);
      std::uint32_t old = g.emitLoadSlot(file, s * 4 + lane, t);
      v = select(g, m, v, old, t);
    }
    Policy::markSlot(g, file, s, lanes, typeBase(t), 2);
    return g.emitStoreSlot(file, v, s * 4 + lane);
  }
};

}  // namespace talvex
