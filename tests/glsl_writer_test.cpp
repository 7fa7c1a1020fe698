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
#include "support/shader_form_rows.h"
#include "support/shader_programs.h"

namespace talvex {
namespace {

using testing::BindingSource;
using testing::bits;
using testing::colourImage;
using testing::counted;
using testing::kBool;
using testing::kClamp;
using testing::kFloat;
using testing::kLinear;
using testing::kUint;
using testing::Program;
using testing::vectorInput;

// Pairs what the writer produced with what the GL run returned, so a test can check the shader
// text, sampler words or texture count alongside the output pixel.
struct Ran {
  testing::ShaderBlob blob;
  testing::GlRunResult gl;
};

// Writes, validates and runs; failures are reported against the shader text.
Ran run(Program& p, ShaderWriteStatus expected = ShaderWriteStatus::Ok) {
  Ran r;
  r.blob = testing::writeGlslBlob(p.b);
  // A status mismatch is recorded but does not stop the function. A shader written with an
  // expected non-Ok status is therefore still validated and run, and its text has to be valid GLSL
  // too.
  EXPECT_EQ(r.blob.status, expected);
  const testing::GlslangResult v = testing::validateGlslText(r.blob.text);
  EXPECT_TRUE(v.ok) << v.log << "\n" << r.blob.text;
  // The program's inputs are read here, so a test has to fill p.input, images included, before
  // calling run.
  r.gl = testing::runGlslBlob(r.blob, p.input);
  EXPECT_TRUE(r.gl.ok) << r.gl.error << "\n" << r.blob.text;
  return r;
}

// Comparing bit patterns tells -0.0 from 0.0 and lets a NaN match itself, which float equality
// would not do.
std::uint32_t laneBits(const Ran& r, std::size_t j) { return bits(r.gl.colour[j]); }

TEST(GlslWriter, ScalarFormsComputeTheirMeaning) {
  // GLSL rounds halves up, adding a half and flooring.
  std::vector<testing::ScalarRow> cases = testing::scalarFormRows();
  // The two rows together pin the rule: -2.5 + 0.5 floors to -2, where rounding away from zero
  // would give -3, and 2.5 + 0.5 floors to 3, where rounding to even would give 2.
  const std::vector<testing::ScalarRow> own = {
      {"round half down", [](Program& p) { return p.f(kIrRound, p.in(-2.5f)); }, bits(-2.0f)},
      {"round half up", [](Program& p) { return p.f(kIrRound, p.in(2.5f)); }, bits(3.0f)},
  };
  cases.insert(cases.end(), own.begin(), own.end());
  for (const testing::ScalarRow& c : cases) {
    SCOPED_TRACE(c.name);
    Program p;
    p.b.output(c.build(p), 1);
    const Ran r = run(p);
    // The program writes one lane only, yet all four are compared with the same bits, because a
    // lone x is copied into the other components.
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
  // Bounds are absolute errors. For kIrAtan2 the first operand is x and the second y: (0, 1) gives
  // pi/2, (-1, 0) gives pi and (-1, -1) gives -3pi/4.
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
    // The other opcodes here take one operand, so the zero in their b column is filler and never
    // reaches the record.
    const std::uint32_t b = c.op == kIrAtan2 ? p.in(c.b) : kNone;
    p.b.output(p.f(c.op, a, b), 1);
    const Ran r = run(p);
    EXPECT_NEAR(r.gl.colour[0], c.expected, c.bound);
  }
}

TEST(GlslWriter, VectorFormsComputeEveryLane) {
  for (const testing::VectorRow& c : testing::vectorFormRows()) {
    SCOPED_TRACE(c.name);
    Program p;
    const std::uint32_t v = c.build(p);
    // The value's index leads back to its instruction, whose lane count sets both how much is
    // output and how many lanes are compared below.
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

  // Once y, z and w have writes of their own, the x value must no longer spread: the pixel is 2.5,
  // 3.5, 4.5, 4.5.
  Program q;
  q.b.output(q.in(2.5f), 1, 0);
  q.b.output(q.in(3.5f), 1, 1);
  // Two lanes starting at component 2 cover z and w.
  q.b.output(q.b.floats({4.5f, 4.5f}), 2, 2);
  const Ran all = run(q);
  const float expected[] = {2.5f, 3.5f, 4.5f, 4.5f};
  for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(all.gl.colour[j], expected[j]);
}

TEST(GlslWriter, OneRegisterCarriesAVariablePerBase) {
  Program p;
  // The trailing 7 is the register number. Adding zero leaves 2.5 unchanged but gives the value a
  // float instruction placed in that register.
  const std::uint32_t x = p.b.op(kIrFadd, 1, kFloat, p.in(2.5f), p.b.zero(), kNone, 0, 7);
  p.b.output(x, 1, 0);
  // The same register 7 now holds an unsigned result. 0x3F800000 + 1 is 0x3F800001 only when added
  // as integers, so the check below compares bits.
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
  // The fourth component stays 4, not 9: the refused store is dropped whole, including the lane
  // that would have fitted.
  const float expected[] = {1, 2, 3, 4};
  for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(r.gl.colour[j], expected[j]);
}

TEST(GlslWriter, RegisterNamesEndAtTheFormatLimit) {
  // 65,535 ordinary registers and one variable: the variable is register FFFF, the last name.
  Program p;
  p.b.markSlot(3, 0, 1, kShaderBaseFloat, kSlotWritten | kSlotRead);
  p.b.store(kAccessSlotFile3, 0, p.in(1.25f), 1);
  p.b.output(p.b.load(kAccessSlotFile3, 0, 1, kFloat), 1);
  // With 0xFFFF registers in use, numbers 0 to 0xFFFE are taken, leaving 0xFFFF for the slot's
  // variable, hence the name fFFFF searched for below.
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
  // The writer is called directly because run would go on to validate and execute the text, and a
  // refusal leaves no bytes to use.
  const testing::ShaderBlob refused = testing::writeGlslBlob(b);
  EXPECT_EQ(refused.status, ShaderWriteStatus::FormatLimit);
  EXPECT_TRUE(refused.bytes.empty());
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
  // Each sampler word is the texture flags shifted right by one, such as 0x12 to 0x09, whatever
  // the record flags say: the two 0x1A rows share 0x0D. Repeat takes (1.7, -0.3) to (0.7, 0.7) and
  // reads 13 to 16, while clamp holds it at the edge and reads 5 to 8. The linear row lies midway
  // between texels {1, 2, 3, 4} and {5, 6, 7, 8}, giving {3, 4, 5, 6}.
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
    // This must stop the test on failure, since the next line reads element 0.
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
  // Each image gets its own hundred, so a sample taken from the wrong unit shows up as 100 or 200
  // instead of 300.
  for (float base : {100.0f, 200.0f, 300.0f}) {
    testing::GlImage image;
    image.texels = {base, base + 1, base + 2, base + 3};
    p.input.images.push_back(image);
  }
  const Ran r = run(p);
  // All three textures count, although only index 2 is sampled.
  EXPECT_EQ(r.blob.textureCount, 3u);
  const float expected[] = {300, 301, 302, 303};
  for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(r.gl.colour[j], expected[j]);
}

TEST(GlslWriter, LoopsRunTheirPasses) {
  struct Case {
    const char* name;
    float outer;
    float inner;  // 0: no inner loop
    float expected;
  };
  // The nested row expects 2 * 3 = 6, which also requires the inner count to start afresh on the
  // second outer pass.
  const Case cases[] = {{"count 5", 5, 0, 5}, {"nested 2 and 3", 2, 3, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program p;
    for (std::uint32_t s = 0; s < 3; ++s) p.b.markSlot(3, s, 1, kShaderBaseFloat, kSlotWritten | kSlotRead);
    p.b.store(kAccessSlotFile3, 4, p.b.zero(), 1);
    // Calling step appends load, add and store records; the adding itself happens when the shader
    // runs. The total sits at 4, apart from the 0 and 2 handed to counted.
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
