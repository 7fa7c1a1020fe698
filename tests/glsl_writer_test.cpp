// GLSL shaders written from hand-built records, checked by glslangValidator and run on Mesa: each
// program's output pixel is compared with the value its records mean, worked out by hand.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "codegen/binding_tables.h"
#include "support/gl_harness.h"
#include "support/shader_ir_builder.h"

namespace talvex {
namespace {

using testing::BindingSource;
using testing::kBool;
using testing::kFloat;
using testing::kUint;

constexpr std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
constexpr std::uint32_t kLinear = 1u << 20;
constexpr std::uint32_t kClamp = 1u << 21;

// A program under construction: inputs are file-0 uniforms, one slot per value.
struct Program {
  testing::ShaderIrBuilder b;
  testing::GlRunInput input;
  std::uint32_t nextSlot = 1;

  std::uint32_t inWord(std::uint32_t word, std::uint32_t base, std::uint32_t flag) {
    if (nextSlot == 8) ++nextSlot;  // slot 8 is the texture coordinate
    const std::uint32_t s = nextSlot++;
    b.markSlot(0, s, 1, base, kSlotRead);
    input.values[{BindingSource::File0, s}] = {word, 0, 0, 0};
    return b.load(kAccessSlotFile0, s * 4, 1, flag);
  }
  std::uint32_t in(float v) { return inWord(bits(v), kShaderBaseFloat, kFloat); }
  std::uint32_t inUint(std::uint32_t w) { return inWord(w, kShaderBaseUint, kUint); }
  std::uint32_t one() { return b.constant(kAccessSimdTable, 5, 1); }
  std::uint32_t asFloat(std::uint32_t u, std::uint32_t lanes = 1) {
    return b.op(kIrUintBitsToFloat, lanes, kFloat, u);
  }
  std::uint32_t truth(std::uint32_t c) { return b.op(kIrSelect, 1, kFloat, c, one(), b.zero()); }
  std::uint32_t f(std::uint32_t op, std::uint32_t a, std::uint32_t bb = kNone) {
    return b.op(op, 1, kFloat, a, bb);
  }
  std::uint32_t u(std::uint32_t op, std::uint32_t a, std::uint32_t bb = kNone, std::uint32_t imm = 0) {
    return b.op(op, 1, kUint, a, bb, kNone, imm);
  }
  std::uint32_t cmp(std::uint32_t op, std::uint32_t a, std::uint32_t bb) { return b.op(op, 1, kBool, a, bb); }
};

struct Ran {
  testing::ShaderBlob blob;
  testing::GlRunResult gl;
};

// Writes, validates and runs; failures are reported against the shader text.
Ran run(Program& p, ShaderWriteStatus expected = ShaderWriteStatus::Ok) {
  Ran r;
  r.blob = testing::writeGlslBlob(p.b);
  EXPECT_EQ(r.blob.status, expected);
  const testing::GlslangResult v = testing::validateGlslText(r.blob.text);
  EXPECT_TRUE(v.ok) << v.log << "\n" << r.blob.text;
  r.gl = testing::runGlslBlob(r.blob, p.input);
  EXPECT_TRUE(r.gl.ok) << r.gl.error << "\n" << r.blob.text;
  return r;
}

std::uint32_t laneBits(const Ran& r, std::size_t j) { return bits(r.gl.colour[j]); }

struct ScalarCase {
  const char* name;
  std::function<std::uint32_t(Program&)> build;
  std::uint32_t expected;  // bits of the float in x (and, copied, in y, z, w)
};

TEST(GlslWriter, ScalarFormsComputeTheirMeaning) {
  const ScalarCase cases[] = {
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
      {"round half down", [](Program& p) { return p.f(kIrRound, p.in(-2.5f)); }, bits(-2.0f)},
      {"round half up", [](Program& p) { return p.f(kIrRound, p.in(2.5f)); }, bits(3.0f)},
      {"trunc negative", [](Program& p) { return p.f(kIrTrunc, p.in(-3.5f)); }, bits(-3.0f)},
      {"trunc positive", [](Program& p) { return p.f(kIrTrunc, p.in(2.75f)); }, bits(2.0f)},
      {"sqrt", [](Program& p) { return p.f(kIrSqrt, p.in(6.25f)); }, bits(2.5f)},
      {"intToFloat is signed", [](Program& p) { return p.f(kIrIntToFloat, p.inUint(0xFFFFFFF9u)); }, bits(-7.0f)},
      {"floatToInt rounds toward zero, signed",
       [](Program& p) { return p.f(kIrIntToFloat, p.u(kIrFloatToInt, p.in(-2.5f))); }, bits(-2.0f)},
      {"floatToInt of a positive",
       [](Program& p) { return p.f(kIrIntToFloat, p.u(kIrFloatToInt, p.in(3.99f))); }, bits(3.0f)},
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
       [](Program& p) { return p.asFloat(p.u(kIrShiftRightLogical, p.inUint(0xFE000000u), kNone, 1)); },
       0x7F000000u},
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
         return p.truth(p.b.op(kIrXor, 1, kBool, p.cmp(kIrFlt, p.in(1), p.in(2)), p.cmp(kIrFlt, p.in(1), p.in(2))));
       },
       bits(0.0f)},
      {"bool andNot",
       [](Program& p) {
         return p.truth(
             p.b.op(kIrAndNot, 1, kBool, p.cmp(kIrFgt, p.in(1), p.in(2)), p.cmp(kIrFlt, p.in(1), p.in(2))));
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
         p.b.summary().featureFlags |= kFeatureSeed;
         return p.asFloat(p.b.load(kAccessSeed, 0, 1, kUint));
       },
       0x40490FDBu},
      {"random table word",
       [](Program& p) {
         return p.asFloat(p.u(kIrIadd, p.b.constant(kAccessRandomTable, 16, 1, kUint), p.inUint(0x3F800000u)));
       },
       0x3F99660Du},
      {"table row", [](Program& p) { return p.f(kIrFadd, p.b.constant(kAccessSimdTable, 13, 1), p.b.zero()); },
       0x40490FDBu},
      {"negative zero keeps its sign",
       [](Program& p) { return p.f(kIrFdiv, p.one(), p.b.floats({-0.0f})); }, bits(-INFINITY)},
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
         return p.f(kIrFadd, p.b.constant(kAccessKeyed, 0x1234, 1, kFloat | (2u << 8)), p.b.zero());
       },
       bits(3.0f)},
      {"file 1 uniform",
       [](Program& p) {
         p.b.markSlot(1, 5, 1, kShaderBaseFloat, kSlotRead);
         p.input.values[{BindingSource::File1, 5}] = {bits(2.5f), 0, 0, 0};
         return p.b.load(kAccessSlotFile1, 5 * 4, 1, kFloat);
       },
       bits(2.5f)},
      {"file 2 uniform",
       [](Program& p) {
         p.b.markSlot(2, 3, 2, kShaderBaseFloat, kSlotRead);
         p.input.values[{BindingSource::File2, 3}] = {bits(4.5f), bits(5.5f), 0, 0};
         return p.b.load(kAccessSlotFile2, 3 * 4 + 1, 1, kFloat);
       },
       bits(5.5f)},
      {"file 3 variable",
       [](Program& p) {
         p.b.markSlot(3, 0, 1, kShaderBaseFloat, kSlotWritten | kSlotRead);
         p.b.store(kAccessSlotFile3, 0, p.in(6.5f), 1);
         return p.b.load(kAccessSlotFile3, 0, 1, kFloat);
       },
       bits(6.5f)},
      {"written file 2 slot is a variable",
       [](Program& p) {
         p.b.markSlot(2, 4, 1, kShaderBaseFloat, kSlotWritten | kSlotRead);
         p.b.store(kAccessSlotFile2, 16, p.in(7.5f), 1);
         return p.b.load(kAccessSlotFile2, 16, 1, kFloat);
       },
       bits(7.5f)},
      {"written file 1 slot is a variable",
       [](Program& p) {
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
         p.b.module().instructions.back().flags |= kBool;
         return p.f(kIrFadd, p.b.load(kAccessSlotFile3, 4, 1, kFloat), p.in(0.5f));
       },
       bits(0.5f)},
  };
  for (const ScalarCase& c : cases) {
    SCOPED_TRACE(c.name);
    Program p;
    p.b.output(c.build(p), 1);
    const Ran r = run(p);
    for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(laneBits(r, j), c.expected) << "lane " << j;
  }
}

TEST(GlslWriter, TranscendentalsStayWithinTheirBounds) {
  struct Case {
    std::uint32_t op;
    float a;
    float b;
    double expected;
    double bound;
  };
  const Case cases[] = {
      {kIrLn, 7.389056f, 0, 2.0, 4e-7},       {kIrLog2, 8.0f, 0, 3.0, 6e-7},
      {kIrExp2, 3.0f, 0, 8.0, 8e-6},          {kIrSin, 0.5f, 0, 0.479425538604203, 1e-6},
      {kIrCos, 0.5f, 0, 0.8775825618903728, 1e-6}, {kIrRsqrt, 4.0f, 0, 0.5, 1e-6},
      {kIrAtan2, 1.0f, 0.0f, 0.0, 3e-4},      {kIrAtan2, 0.0f, 1.0f, 1.5707963267948966, 3e-4},
      {kIrAtan2, -1.0f, 0.0f, 3.141592653589793, 3e-4}, {kIrAtan2, -1.0f, -1.0f, -2.356194490192345, 3e-4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(irOpcodeName(c.op)) + " " + std::to_string(c.a));
    Program p;
    const std::uint32_t a = p.in(c.a);
    const std::uint32_t b = c.op == kIrAtan2 ? p.in(c.b) : kNone;
    p.b.output(p.f(c.op, a, b), 1);
    const Ran r = run(p);
    EXPECT_NEAR(r.gl.colour[0], c.expected, c.bound);
  }
}

// A four-lane uniform (1, 2, 3, 4) in slot 1 of file 0.
std::uint32_t vectorInput(Program& p, std::array<float, 4> v, std::uint32_t slot = 1) {
  p.b.markSlot(0, slot, 4, kShaderBaseFloat, kSlotRead);
  p.input.values[{BindingSource::File0, slot}] = {bits(v[0]), bits(v[1]), bits(v[2]), bits(v[3])};
  return p.b.load(kAccessSlotFile0, slot * 4, 4, kFloat);
}

TEST(GlslWriter, VectorFormsComputeEveryLane) {
  struct Case {
    const char* name;
    std::function<std::uint32_t(Program&)> build;
    std::array<std::uint32_t, 4> expected;
  };
  const Case cases[] = {
      {"a folded swizzle of a register",
       [](Program& p) {
         const std::uint32_t v = vectorInput(p, {1, 2, 3, 4});
         return p.b.op(kIrFadd, 4, kFloat, p.b.swizzle(v, 0x1B), p.b.zero(4));
       },
       {bits(4), bits(3), bits(2), bits(1)}},
      {"a swizzle of a swizzle of a constant",
       [](Program& p) {
         const std::uint32_t c = p.b.floats({1, 2, 3, 4});
         return p.b.op(kIrFadd, 4, kFloat, p.b.swizzle(p.b.swizzle(c, 0x39), 0x39), p.b.zero(4));
       },
       {bits(3), bits(4), bits(1), bits(2)}},
      {"interleave of three lanes",
       [](Program& p) {
         const std::uint32_t r = p.b.op(kIrInterleaveLow32, 3, kFloat, vectorInput(p, {1, 2, 3, 4}),
                                        vectorInput(p, {5, 6, 7, 8}, 2));
         return p.b.op(kIrInterleaveLow32, 4, kFloat, r, p.b.floats({9, 10, 11, 12}));
       },
       // (1, 5, 2) then its first two lanes interleaved with (9, 10)
       {bits(1), bits(9), bits(5), bits(10)}},
      {"vector compares and a select keep the chosen bits",
       [](Program& p) {
         const std::uint32_t less = p.b.op(kIrFlt, 4, kBool, vectorInput(p, {0, 1, 0, 1}), p.b.floats({1, 0, 1, 0}));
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
         const float weights[] = {1, 2, 4, 8, 16};
         const std::uint32_t masks[] = {both, either, one, onlyY, neither};
         for (int k = 0; k < 5; ++k) {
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
         const std::uint32_t s = p.b.op(kIrSelect, 4, kUint, less,
                                        p.b.poolConstant({bits(1), bits(2), bits(3), bits(4)}),
                                        p.b.poolConstant({bits(5), bits(6), bits(7), bits(8)}));
         return p.asFloat(s, 4);
       },
       {bits(1), bits(6), bits(3), bits(8)}},
      {"intToFloat of a vector is signed",
       [](Program& p) {
         return p.b.op(kIrIntToFloat, 2, kFloat, p.b.poolConstant({0xFFFFFFFEu, 3u}));
       },
       {bits(-2), bits(3), 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program p;
    const std::uint32_t v = c.build(p);
    p.b.output(v, p.b.module().instructions[v].lanes);
    const Ran r = run(p);
    const std::uint32_t lanes = p.b.module().instructions[v].lanes;
    for (std::uint32_t j = 0; j < lanes; ++j) EXPECT_EQ(laneBits(r, j), c.expected[j]) << "lane " << j;
  }
}

TEST(GlslWriter, OnlyXWrittenFillsTheOtherComponents) {
  Program p;
  p.b.output(p.in(2.5f), 1);
  const Ran only = run(p);
  for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(only.gl.colour[j], 2.5f);

  Program q;
  q.b.output(q.in(2.5f), 1, 0);
  q.b.output(q.in(3.5f), 1, 1);
  q.b.output(q.b.floats({4.5f, 4.5f}), 2, 2);
  const Ran all = run(q);
  const float expected[] = {2.5f, 3.5f, 4.5f, 4.5f};
  for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(all.gl.colour[j], expected[j]);
}

TEST(GlslWriter, OneRegisterCarriesAVariablePerBase) {
  Program p;
  const std::uint32_t x = p.b.op(kIrFadd, 1, kFloat, p.in(2.5f), p.b.zero(), kNone, 0, 7);
  p.b.output(x, 1, 0);
  const std::uint32_t y = p.b.op(kIrIadd, 1, kUint, p.inUint(0x3F800000u), p.inUint(1), kNone, 0, 7);
  p.b.output(p.asFloat(y), 1, 1);
  const Ran r = run(p);
  EXPECT_EQ(r.gl.colour[0], 2.5f);
  EXPECT_EQ(laneBits(r, 1), 0x3F800001u);
  EXPECT_NE(r.blob.text.find("vec4 f0007;"), std::string::npos);
  EXPECT_NE(r.blob.text.find("uvec4 i0007;"), std::string::npos);
}

TEST(GlslWriter, AStorePastTheLastComponentIsRefused) {
  Program p;
  p.b.output(p.b.floats({1, 2, 3, 4}), 4, 0);
  // Components 3 and 4 of the output: there is no fifth; nothing is written for it.
  p.b.output(p.b.floats({9, 9}), 2, 3);
  const Ran r = run(p, ShaderWriteStatus::InternalFault);
  const float expected[] = {1, 2, 3, 4};
  for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(r.gl.colour[j], expected[j]);
}

TEST(GlslWriter, RegisterNamesEndAtTheFormatLimit) {
  // 65,535 ordinary registers and one variable: the variable is register FFFF, the last name.
  Program p;
  p.b.markSlot(3, 0, 1, kShaderBaseFloat, kSlotWritten | kSlotRead);
  p.b.store(kAccessSlotFile3, 0, p.in(1.25f), 1);
  p.b.output(p.b.load(kAccessSlotFile3, 0, 1, kFloat), 1);
  p.b.summary().registersUsed = 0xFFFF;
  const Ran r = run(p);
  EXPECT_EQ(r.gl.colour[0], 1.25f);
  EXPECT_NE(r.blob.text.find("fFFFF"), std::string::npos);

  // One more variable would share a name with register 0: nothing is written.
  testing::ShaderIrBuilder b;
  b.markSlot(3, 0, 1, kShaderBaseFloat, kSlotWritten | kSlotRead);
  b.markSlot(3, 1, 1, kShaderBaseFloat, kSlotWritten | kSlotRead);
  b.output(b.floats({1}), 1);
  b.summary().registersUsed = 0xFFFF;
  const testing::ShaderBlob refused = testing::writeGlslBlob(b);
  EXPECT_EQ(refused.status, ShaderWriteStatus::FormatLimit);
  EXPECT_TRUE(refused.bytes.empty());
}

// A 2x2 colour image: texel (x, y) holds 1 + 4 (x + 2y) and the three numbers after it.
testing::GlImage colourImage() {
  testing::GlImage image;
  image.width = 2;
  image.height = 2;
  for (float t = 0; t < 4; ++t) {
    for (float k = 0; k < 4; ++k) image.texels.push_back(1 + 4 * t + k);
  }
  return image;
}

TEST(GlslWriter, SamplesFollowTheirModesAndEmulations) {
  struct Case {
    const char* name;
    std::uint32_t textureFlags;
    std::uint32_t recordFlags;
    float u;
    float v;
    bool grey;
    std::uint32_t samplerWord;
    std::array<float, 4> expected;
  };
  const Case cases[] = {
      {"nearest clamp", 0x12, kClamp, 0.3f, 0.8f, false, 0x09, {9, 10, 11, 12}},
      {"nearest clamp past the edges", 0x12, kClamp, -0.4f, 1.6f, false, 0x09, {9, 10, 11, 12}},
      {"linear clamp between two texels", 0x14, kLinear | kClamp, 0.5f, 0.25f, false, 0x0A, {3, 4, 5, 6}},
      {"nearest repeat wraps", 0x0A, 0, 1.3f, -0.2f, false, 0x05, {9, 10, 11, 12}},
      {"nearest emulated on a linear texture", 0x16, kClamp, 0.3f, 0.8f, false, 0x0B, {9, 10, 11, 12}},
      {"clamp emulated on a repeating texture", 0x1A, kClamp, 1.7f, -0.3f, false, 0x0D, {5, 6, 7, 8}},
      {"repeat on the same texture", 0x1A, 0, 1.7f, -0.3f, false, 0x0D, {13, 14, 15, 16}},
      {"both emulated", 0x1E, kClamp, 1.7f, -0.3f, false, 0x0F, {5, 6, 7, 8}},
      {"grey through channel weights", 0x32, kClamp, 0.8f, 0.8f, true, 0x19, {3.5f, 3.5f, 3.5f, 3.5f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program p;
    p.b.addTexture(c.textureFlags);
    const std::uint32_t coordinate = p.b.floats({c.u, c.v});
    p.b.output(p.b.op(kIrSampleTexture, 4, kFloat | c.recordFlags, coordinate, kNone, kNone, 0), 4);
    testing::GlImage image = colourImage();
    if (c.grey) {
      image.grey = true;
      image.texels = {0.5f, 1.5f, 2.5f, 3.5f};
    }
    p.input.images = {image};
    const Ran r = run(p);
    ASSERT_EQ(r.blob.samplerWords.size(), 1u);
    EXPECT_EQ(r.blob.samplerWords[0], c.samplerWord);
    for (std::size_t j = 0; j < 4; ++j) EXPECT_FLOAT_EQ(r.gl.colour[j], c.expected[j]) << "lane " << j;
  }
}

TEST(GlslWriter, TexturesGoToTheirOwnUnits) {
  Program p;
  p.b.addTexture(0x12);
  p.b.addTexture(0x12);
  p.b.addTexture(0x12);
  const std::uint32_t coordinate = p.b.floats({0.25f, 0.25f});
  p.b.output(p.b.op(kIrSampleTexture, 4, kFloat | kClamp, coordinate, kNone, kNone, 2), 4);
  for (float base : {100.0f, 200.0f, 300.0f}) {
    testing::GlImage image;
    image.texels = {base, base + 1, base + 2, base + 3};
    p.input.images.push_back(image);
  }
  const Ran r = run(p);
  EXPECT_EQ(r.blob.textureCount, 3u);
  const float expected[] = {300, 301, 302, 303};
  for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(r.gl.colour[j], expected[j]);
}

// Loops as the generator writes them: counters and the accumulator live in file-3 variables, and each
// pass decrements its counter and leaves when it reaches 0.
void counted(Program& p, std::uint32_t counterSlot, float count, std::uint32_t end, const std::function<void()>& body) {
  p.b.store(kAccessSlotFile3, counterSlot * 4, p.b.floats({count}), 1);
  p.b.loop(end);
  body();
  const std::uint32_t c = p.b.op(kIrFsub, 1, kFloat, p.b.load(kAccessSlotFile3, counterSlot * 4, 1, kFloat), p.one());
  p.b.store(kAccessSlotFile3, counterSlot * 4, c, 1);
  p.b.breakIf(p.cmp(kIrFeq, c, p.b.zero()), end);
  p.b.endLoop(end);
}

TEST(GlslWriter, LoopsRunTheirPasses) {
  struct Case {
    const char* name;
    float outer;
    float inner;  // 0: no inner loop
    float expected;
  };
  const Case cases[] = {{"count 5", 5, 0, 5}, {"nested 2 and 3", 2, 3, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program p;
    for (std::uint32_t s = 0; s < 3; ++s) p.b.markSlot(3, s, 1, kShaderBaseFloat, kSlotWritten | kSlotRead);
    p.b.store(kAccessSlotFile3, 4, p.b.zero(), 1);
    auto step = [&] {
      p.b.store(kAccessSlotFile3, 4, p.b.op(kIrFadd, 1, kFloat, p.b.load(kAccessSlotFile3, 4, 1, kFloat), p.one()),
                1);
    };
    counted(p, 0, c.outer, 20, [&] {
      if (c.inner == 0) return step();
      counted(p, 2, c.inner, 10, step);
    });
    p.b.output(p.b.load(kAccessSlotFile3, 4, 1, kFloat), 1);
    p.b.summary().featureFlags |= kFeatureLoop | kFeatureSlots;
    const Ran r = run(p);
    EXPECT_EQ(r.gl.colour[0], c.expected);
  }
}

}  // namespace
}  // namespace talvex
