/*
 * Builds the scalar and vector rows as lambdas that do nothing until a test hands them a Program.
 * A lambda then sets the inputs, slot marks and feature flags its program needs, appends records,
 * and returns the record whose value is checked. Results are given as bits, so uint results are
 * passed through asFloat and bool results through truth, which gives 1.0 or 0.0. Constants and
 * swizzles are dead records that a writer does not emit by themselves, so rows about them finish
 * with a live operation such as adding zero.
 */
#include "support/shader_form_rows.h"

#include <cmath>

#include "codegen/binding_tables.h"

namespace talvex::testing {

// The expected values are exactly representable, so they can be compared bit for bit without a
// tolerance. Integer operands are chosen so that the result is the pattern of a normal float: isub
// gives 0x40000000 - 0x00800000 = 0x3F800000, which is 1.0. A subnormal or NaN pattern could be
// altered on its way through a float output.
std::vector<ScalarRow> scalarFormRows() {
  // Several operands tell two readings apart. 0xFFFFFFF9 is -7 when signed but about 4.29e9 when
  // unsigned. 0xFE000000 shifted right by 1 is 0x7F000000, while an arithmetic shift would give
  // 0xFF000000. andNot complements its first operand: ~0xC07FFFFF & ~0 is 0x3F800000, and the
  // other way round would be 0. Negative zero is used as a divisor because 1 / -0.0 is -infinity,
  // whereas -0.0 + 0.0 is +0.0 and would hide a lost sign.
  return {
      {"fadd", [](Program& p) { return p.f(kIrFadd, p.in(1.5f), p.in(2.25f)); }, bits(3.75f)},
      {"fsub", [](Program& p) { return p.f(kIrFsub, p.in(1.5f), p.in(2.25f)); }, bits(-0.75f)},
      {"fmul", [](Program& p) { return p.f(kIrFmul, p.in(1.5f), p.in(-4.0f)); }, bits(-6.0f)},
      {"fdiv", [](Program& p) { return p.f(kIrFdiv, p.in(7.0f), p.in(2.0f)); }, bits(3.5f)},
      {"min", [](Program& p) { return p.f(kIrMin, p.in(1.5f), p.in(-2.0f)); }, bits(-2.0f)},
      {"max", [](Program& p) { return p.f(kIrMax, p.in(1.5f), p.in(-2.0f)); }, bits(1.5f)},
      {"abs", [](Program& p) { return p.f(kIrAbs, p.in(-2.5f)); }, bits(2.5f)},
      {"negate", [](Program& p) { return p.f(kIrNegate, p.in(2.5f)); }, bits(-2.5f)},
      {"floor", [](Program& p) { return p.f(kIrFloor, p.in(-2.5f)); }, bits(-3.0f)},
      {"ceil", [](Program& p) { return p.f(kIrCeil, p.in(-2.5f)); }, bits(-2.0f)},
      {"trunc negative", [](Program& p) { return p.f(kIrTrunc, p.in(-3.5f)); }, bits(-3.0f)},
      {"trunc positive", [](Program& p) { return p.f(kIrTrunc, p.in(2.75f)); }, bits(2.0f)},
      {"sqrt", [](Program& p) { return p.f(kIrSqrt, p.in(6.25f)); }, bits(2.5f)},
      {"intToFloat is signed", [](Program& p) { return p.f(kIrIntToFloat, p.inUint(0xFFFFFFF9u)); }, bits(-7.0f)},
      {"floatToInt rounds toward zero, signed",
       [](Program& p) { return p.f(kIrIntToFloat, p.u(kIrFloatToInt, p.in(-2.5f))); }, bits(-2.0f)},
      {"floatToInt of a positive", [](Program& p) { return p.f(kIrIntToFloat, p.u(kIrFloatToInt, p.in(3.99f))); },
       bits(3.0f)},
      {"floatBitsToUint",
       [](Program& p) { return p.asFloat(p.u(kIrIadd, p.u(kIrFloatBitsToUint, p.in(1.0f)), p.inUint(1))); },
       0x3F800001u},
      {"iadd", [](Program& p) { return p.asFloat(p.u(kIrIadd, p.inUint(0x3F800000u), p.inUint(1))); }, 0x3F800001u},
      {"isub", [](Program& p) { return p.asFloat(p.u(kIrIsub, p.inUint(0x40000000u), p.inUint(0x00800000u))); },
       bits(1.0f)},
      {"imul", [](Program& p) { return p.asFloat(p.u(kIrImul, p.inUint(0x1FC00000u), p.inUint(2))); }, bits(1.0f)},
      {"shiftLeft", [](Program& p) { return p.asFloat(p.u(kIrShiftLeft, p.inUint(0x0FE00000u), kNone, 2)); },
       bits(1.0f)},
      {"shiftRightLogical",
       [](Program& p) { return p.asFloat(p.u(kIrShiftRightLogical, p.inUint(0xFE000000u), kNone, 1)); }, 0x7F000000u},
      {"and", [](Program& p) { return p.asFloat(p.u(kIrAnd, p.inUint(0x3FFF0000u), p.inUint(0xFF80FFFFu))); },
       bits(1.0f)},
      {"or", [](Program& p) { return p.asFloat(p.u(kIrOr, p.inUint(0x3F000000u), p.inUint(0x00800000u))); },
       bits(1.0f)},
      {"xor", [](Program& p) { return p.asFloat(p.u(kIrXor, p.inUint(0x3F8000FFu), p.inUint(0x000000FFu))); },
       bits(1.0f)},
      {"not", [](Program& p) { return p.asFloat(p.u(kIrNot, p.inUint(0xC07FFFFFu))); }, bits(1.0f)},
      {"andNot", [](Program& p) { return p.asFloat(p.u(kIrAndNot, p.inUint(0xC07FFFFFu), p.inUint(~0u))); },
       bits(1.0f)},
      {"flt true", [](Program& p) { return p.truth(p.cmp(kIrFlt, p.in(1), p.in(2))); }, bits(1.0f)},
      {"fgt false", [](Program& p) { return p.truth(p.cmp(kIrFgt, p.in(1), p.in(2))); }, bits(0.0f)},
      {"feq true", [](Program& p) { return p.truth(p.cmp(kIrFeq, p.in(2), p.in(2))); }, bits(1.0f)},
      {"fne false", [](Program& p) { return p.truth(p.cmp(kIrFne, p.in(2), p.in(2))); }, bits(0.0f)},
      {"fle equal", [](Program& p) { return p.truth(p.cmp(kIrFle, p.in(2), p.in(2))); }, bits(1.0f)},
      {"fge false", [](Program& p) { return p.truth(p.cmp(kIrFge, p.in(1), p.in(2))); }, bits(0.0f)},
      {"ieq", [](Program& p) { return p.truth(p.cmp(kIrIeq, p.inUint(5), p.inUint(5))); }, bits(1.0f)},
      {"bool and",
       [](Program& p) {
         // 1 < 2 is true and 1 > 2 is false, so this pair gives 0.0 for and but 1.0 for or in the
         // next row.
         return p.truth(p.b.op(kIrAnd, 1, kBool, p.cmp(kIrFlt, p.in(1), p.in(2)), p.cmp(kIrFgt, p.in(1), p.in(2))));
       },
       bits(0.0f)},
      {"bool or",
       [](Program& p) {
         return p.truth(p.b.op(kIrOr, 1, kBool, p.cmp(kIrFlt, p.in(1), p.in(2)), p.cmp(kIrFgt, p.in(1), p.in(2))));
       },
       bits(1.0f)},
      {"bool xor of two trues",
       [](Program& p) {
         // Two trues separate xor from or: xor gives 0.0 where or would give 1.0.
         return p.truth(p.b.op(kIrXor, 1, kBool, p.cmp(kIrFlt, p.in(1), p.in(2)), p.cmp(kIrFlt, p.in(1), p.in(2))));
       },
       bits(0.0f)},
      {"bool andNot",
       [](Program& p) {
         // The complemented operand is again the first: not (1 > 2), and (1 < 2), is true. With
         // the roles swapped the result would be 0.0.
         return p.truth(p.b.op(kIrAndNot, 1, kBool, p.cmp(kIrFgt, p.in(1), p.in(2)), p.cmp(kIrFlt, p.in(1), p.in(2))));
       },
       bits(1.0f)},
      {"bool not", [](Program& p) { return p.truth(p.b.op(kIrNot, 1, kBool, p.cmp(kIrFlt, p.in(1), p.in(2)))); },
       bits(0.0f)},
      {"select",
       [](Program& p) { return p.b.op(kIrSelect, 1, kFloat, p.cmp(kIrFlt, p.in(1), p.in(2)), p.in(3), p.in(4)); },
       bits(3.0f)},
      {"seed",
       [](Program& p) {
         p.input.seed = 0x40490FDBu;
         // The flag travels in the summary that the writer is initialised with, so the row raises
         // it itself next to the load that needs it.
         p.b.summary().featureFlags |= kFeatureSeed;
         return p.asFloat(p.b.load(kAccessSeed, 0, 1, kUint));
       },
       0x40490FDBu},
      {"random table word",
       [](Program& p) {
         // Entry 16 of the table has to be 0x0019660D, since 0x0019660D + 0x3F800000 = 0x3F99660D.
         // Alone, the entry would be a subnormal float, which hardware may flush to zero; the
         // addition gives it a normal exponent.
         return p.asFloat(p.u(kIrIadd, p.b.constant(kAccessRandomTable, 16, 1, kUint), p.inUint(0x3F800000u)));
       },
       0x3F99660Du},
      {"table row", [](Program& p) { return p.f(kIrFadd, p.b.constant(kAccessSimdTable, 13, 1), p.b.zero()); },
       0x40490FDBu},
      {"negative zero keeps its sign", [](Program& p) { return p.f(kIrFdiv, p.one(), p.b.floats({-0.0f})); },
       bits(-INFINITY)},
      {"a quarter prints its bits", [](Program& p) { return p.f(kIrFadd, p.b.floats({0.25f}), p.b.zero()); },
       bits(0.25f)},
      {"allOnes in uint", [](Program& p) { return p.asFloat(p.u(kIrAnd, p.b.allOnes(), p.inUint(0x3F800000u))); },
       bits(1.0f)},
      {"allOnes in bool",
       [](Program& p) { return p.truth(p.b.op(kIrAnd, 1, kBool, p.b.allOnes(), p.cmp(kIrFlt, p.in(1), p.in(2)))); },
       bits(1.0f)},
      {"coordinate x",
       [](Program& p) {
         p.input.uv[0] = 0.25f;
         p.input.uv[1] = 0.75f;
         // Slot file indices count lanes as slot * 4 + lane, so 32 is slot 8, lane 0, and carries
         // uv[0]; the next row reads 33 for uv[1]. Using 0.25 and 0.75 exposes a swap of the two.
         return p.b.load(kAccessSlotFile0, 32, 1, kFloat);
       },
       bits(0.25f)},
      {"coordinate y",
       [](Program& p) {
         p.input.uv[0] = 0.25f;
         p.input.uv[1] = 0.75f;
         return p.b.load(kAccessSlotFile0, 33, 1, kFloat);
       },
       bits(0.75f)},
      {"keyed lane 2",
       [](Program& p) {
         p.b.addKeyed(0x1234, 4, kShaderBaseFloat);
         p.input.values[{BindingSource::Keyed, 0x1234}] = {bits(1), bits(2), bits(3), bits(4)};
         // The bits from 8 up in the flags choose the lane of the keyed slot, here 2, so (1, 2, 3,
         // 4) yields 3. The immediate has to be the same key that was declared and given an input
         // value.
         return p.f(kIrFadd, p.b.constant(kAccessKeyed, 0x1234, 1, kFloat | (2u << 8)), p.b.zero());
       },
       bits(3.0f)},
      {"file 1 uniform",
       [](Program& p) {
         p.b.markSlot(1, 5, 1, kShaderBaseFloat, kSlotRead);
         p.input.values[{BindingSource::File1, 5}] = {bits(2.5f), 0, 0, 0};
         // Slot 5, lane 0 is index 20. The slot is marked read but not written, so its value comes
         // from the input map.
         return p.b.load(kAccessSlotFile1, 5 * 4, 1, kFloat);
       },
       bits(2.5f)},
      {"file 2 uniform",
       [](Program& p) {
         // Two lanes are declared because the load reads lane 1, at index 3 * 4 + 1 = 13, and
         // expects 5.5 rather than 4.5.
         p.b.markSlot(2, 3, 2, kShaderBaseFloat, kSlotRead);
         p.input.values[{BindingSource::File2, 3}] = {bits(4.5f), bits(5.5f), 0, 0};
         return p.b.load(kAccessSlotFile2, 3 * 4 + 1, 1, kFloat);
       },
       bits(5.5f)},
      {"file 3 variable",
       [](Program& p) {
         // A slot that the program writes is a variable: no input value is supplied, and the store
         // has to be appended before the load that reads it back.
         p.b.markSlot(3, 0, 1, kShaderBaseFloat, kSlotWritten | kSlotRead);
         p.b.store(kAccessSlotFile3, 0, p.in(6.5f), 1);
         return p.b.load(kAccessSlotFile3, 0, 1, kFloat);
       },
       bits(6.5f)},
      {"written file 2 slot is a variable",
       [](Program& p) {
         // File 2 supplied a uniform two rows earlier; here the written flag makes slot 4, index
         // 16, a variable instead.
         p.b.markSlot(2, 4, 1, kShaderBaseFloat, kSlotWritten | kSlotRead);
         p.b.store(kAccessSlotFile2, 16, p.in(7.5f), 1);
         return p.b.load(kAccessSlotFile2, 16, 1, kFloat);
       },
       bits(7.5f)},
      {"written file 1 slot is a variable",
       [](Program& p) {
         // The same holds for file 1: slot 2, index 8, gets its value from the store and has no
         // entry in the input map.
         p.b.markSlot(1, 2, 1, kShaderBaseFloat, kSlotWritten | kSlotRead);
         p.b.store(kAccessSlotFile1, 8, p.in(8.5f), 1);
         return p.b.load(kAccessSlotFile1, 8, 1, kFloat);
       },
       bits(8.5f)},
      {"variable written as bool reads as float zero",
       [](Program& p) {
         p.b.markSlot(3, 1, 1, 0, kSlotWritten | kSlotRead);
         const std::uint32_t c = p.cmp(kIrFlt, p.in(1), p.in(2));
         p.b.store(kAccessSlotFile3, 4, c, 1);
         // store() puts only the access kind in the flags, so the bool type is added to the record
         // it has just appended. This has to come before the load is appended, or back() would be
         // another record.
         p.b.module().instructions.back().flags |= kBool;
         // The stored compare is true, yet the float load is expected to give 0.0, so the sum is
         // 0.5. Had the bool been converted to 1.0, the sum would be 1.5.
         return p.f(kIrFadd, p.b.load(kAccessSlotFile3, 4, 1, kFloat), p.in(0.5f));
       },
       bits(0.5f)},
  };
}

// Where a value has fewer than four lanes, as in the last row, the remaining expected entries are
// zero fillers.
std::vector<VectorRow> vectorFormRows() {
  return {
      {"a folded swizzle of a register",
       [](Program& p) {
         const std::uint32_t v = vectorInput(p, {1, 2, 3, 4});
         // A swizzle immediate holds two bits per result lane, lowest lane first. 0x1B selects
         // lanes 3, 2, 1, 0, so (1, 2, 3, 4) comes out reversed.
         return p.b.op(kIrFadd, 4, kFloat, p.b.swizzle(v, 0x1B), p.b.zero(4));
       },
       {bits(4), bits(3), bits(2), bits(1)}},
      {"a swizzle of a swizzle of a constant",
       [](Program& p) {
         const std::uint32_t c = p.b.floats({1, 2, 3, 4});
         // 0x39 selects lanes 1, 2, 3, 0, giving (2, 3, 4, 1), and a second time (3, 4, 1, 2).
         // Both swizzles are dead records, so the writer has to compose them inside the add.
         return p.b.op(kIrFadd, 4, kFloat, p.b.swizzle(p.b.swizzle(c, 0x39), 0x39), p.b.zero(4));
       },
       {bits(3), bits(4), bits(1), bits(2)}},
      {"interleave of three lanes",
       [](Program& p) {
         const std::uint32_t r =
             p.b.op(kIrInterleaveLow32, 3, kFloat, vectorInput(p, {1, 2, 3, 4}), vectorInput(p, {5, 6, 7, 8}, 2));
         // A low interleave of four lanes reads lanes 0 and 1 of its operands, so it does not
         // matter that r has only three.
         return p.b.op(kIrInterleaveLow32, 4, kFloat, r, p.b.floats({9, 10, 11, 12}));
       },
       // (1, 5, 2) then its first two lanes interleaved with (9, 10)
       {bits(1), bits(9), bits(5), bits(10)}},
      {"vector compares and a select keep the chosen bits",
       [](Program& p) {
         const std::uint32_t less = p.b.op(kIrFlt, 4, kBool, vectorInput(p, {0, 1, 0, 1}), p.b.floats({1, 0, 1, 0}));
         // less is (t, f, t, f), so infinity sits in the rejected side of lanes 0 and 1. A blend
         // that multiplied by 0 and 1 would turn those lanes into NaN; a true select keeps even
         // the sign of -0.0.
         return p.b.op(kIrSelect, 4, kFloat, less, p.b.floats({-0.0f, INFINITY, 1, 2}),
                       p.b.floats({INFINITY, 3, -0.0f, 4}));
       },
       {0x80000000u, bits(3), bits(1), bits(4)}},
      {"bool vector logic",
       [](Program& p) {
         const std::uint32_t x = p.b.op(kIrFlt, 4, kBool, vectorInput(p, {0, 0, 2, 2}), p.b.floats({1, 1, 1, 1}));
         const std::uint32_t y = p.b.op(kIrFlt, 4, kBool, vectorInput(p, {0, 2, 0, 2}, 2), p.b.floats({1, 1, 1, 1}));
         // x = (t, t, f, f), y = (t, f, t, f)
         const std::uint32_t both = p.b.op(kIrAnd, 4, kBool, x, y);
         const std::uint32_t either = p.b.op(kIrOr, 4, kBool, x, y);
         const std::uint32_t one = p.b.op(kIrXor, 4, kBool, x, y);
         const std::uint32_t onlyY = p.b.op(kIrAndNot, 4, kBool, x, y);
         const std::uint32_t neither = p.b.op(kIrNot, 4, kBool, either);
         // Lane sums of the five as 1.0 or 0.0, weighted 1, 2, 4, 8, 16.
         std::uint32_t sum = p.b.zero(4);
         // Distinct powers of two let a lane's sum tell which masks were true. If xor were wrongly
         // true in lane 0, the sum would be 7 instead of 3.
         const float weights[] = {1, 2, 4, 8, 16};
         const std::uint32_t masks[] = {both, either, one, onlyY, neither};
         for (int k = 0; k < 5; ++k) {
           // The one-lane weight is repeated across the four lanes by poolConstant, so each lane
           // adds it where its own mask is true.
           const std::uint32_t w = p.b.op(kIrSelect, 4, kFloat, masks[k], p.b.floats({weights[k]}), p.b.zero(4));
           sum = p.b.op(kIrFadd, 4, kFloat, sum, w);
         }
         return sum;
       },
       // lane 0 (t,t): and, or = 3; lane 1 (t,f): or, xor = 6; lane 2 (f,t): or, xor, andNot = 14;
       // lane 3 (f,f): not = 16
       {bits(3), bits(6), bits(14), bits(16)}},
      {"uint vector select",
       [](Program& p) {
         const std::uint32_t less = p.b.op(kIrFlt, 4, kBool, vectorInput(p, {0, 1, 0, 1}), p.b.floats({1, 0, 1, 0}));
         // poolConstant takes raw words, and the select is typed uint, so float bits travel
         // through an integer select. With less as (t, f, t, f) the lanes come from the first,
         // second, first and second constant.
         const std::uint32_t s =
             p.b.op(kIrSelect, 4, kUint, less, p.b.poolConstant({bits(1), bits(2), bits(3), bits(4)}),
                    p.b.poolConstant({bits(5), bits(6), bits(7), bits(8)}));
         return p.asFloat(s, 4);
       },
       {bits(1), bits(6), bits(3), bits(8)}},
      {"intToFloat of a vector is signed",
       [](Program& p) {
         // 0xFFFFFFFE is -2 as a signed integer but 4294967294 as an unsigned one.
         return p.b.op(kIrIntToFloat, 2, kFloat, p.b.poolConstant({0xFFFFFFFEu, 3u}));
       },
       {bits(-2), bits(3), 0, 0}},
  };
}

}  // namespace talvex::testing
