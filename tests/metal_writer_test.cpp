// Metal shaders written from hand-built records, compiled by clang++ against the tests' own metal_stdlib
// and run on the CPU: each program's colour is compared with the value its records mean, worked out by
// hand, and where the two languages mean the same, with the GLSL writer's shader of the same records on
// Mesa.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "codegen/binding_tables.h"
#include "output/buffer_view.h"
#include "support/gl_harness.h"
#include "support/metal_runner.h"
#include "support/shader_form_rows.h"
#include "support/shader_ir_builder.h"
#include "support/shader_programs.h"
#include "support/x86_code_block.h"
#include "output/byte_buffer.h"
#include "writers/metal/metal_emitter.h"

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

using Build = std::function<std::uint32_t(Program&)>;

// A table row: the records build a value whose lanes go to the output.
struct Row {
  const char* name;
  // Called once for the Metal shader and again for its GLSL twin, so it must append the same
  // records and set the same inputs each time. It returns the index of the record whose value goes
  // out.
  Build build;
  std::array<std::uint32_t, 4> expected;  // bits of each lane written
  // False for rows whose bits are only held to the expected words, such as the tie at -2.5 or the
  // NaN payloads; the GLSL shader is then not built at all.
  bool sameOnGlsl = true;                 // the GLSL writer's shader gives the same bits
};

// The width is read from the built record itself, so a row need not state it. The count is
// returned because the caller must know how many lanes of the colour to check.
std::uint32_t outputLanes(Program& p, const Build& build) {
  const std::uint32_t v = build(p);
  const std::uint32_t lanes = p.b.module().instructions[v].lanes;
  p.b.output(v, lanes);
  return lanes;
}

// Builds every row twice (each writer finalizes the slot tables it is given), runs all Metal shaders in
// one compilation and each GLSL twin on Mesa.
void runRows(std::vector<Row> rows, const std::vector<Row>& own) {
  // The shared rows go first and the test's own rows after them, so one batch covers both.
  rows.insert(rows.end(), own.begin(), own.end());
  // Sized in full before the loop: runs keeps pointers to these elements, and growing the vector
  // later would leave those pointers dangling.
  std::vector<testing::ShaderBlob> blobs(rows.size());
  std::vector<testing::MetalRun> runs;
  std::vector<std::uint32_t> lanes;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    Program p;
    lanes.push_back(outputLanes(p, rows[k].build));
    blobs[k] = testing::writeMetalBlob(p.b);
    // A bad status is recorded but does not stop the loop, so results keeps one entry per row and
    // the index k stays valid for rows, blobs, lanes and results alike.
    EXPECT_EQ(blobs[k].status, ShaderWriteStatus::Ok) << rows[k].name;
    runs.push_back({&blobs[k], p.input});
  }
  const auto results = testing::runMetalBlobs(runs);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    SCOPED_TRACE(rows[k].name);
    const auto& r = results[k];
    // A failed run ends the whole function here, since there is no colour to compare; the rows
    // after it then go unchecked.
    ASSERT_TRUE(r.ok) << r.error << "\n" << testing::metalText(blobs[k]);
    // One lane written is copied into the other three.
    const std::uint32_t checked = lanes[k] == 1 ? 4 : lanes[k];
    for (std::uint32_t j = 0; j < checked; ++j) {
      // Bits are compared, not floats, so -0.0 differs from 0.0 and a NaN can match itself. For a
      // one-lane row all four lanes are held to expected[0]; for wider rows only the lanes written
      // are looked at.
      EXPECT_EQ(bits(r.colour[j]), rows[k].expected[lanes[k] == 1 ? 0 : j]) << "lane " << j << "\n"
                                                                            << testing::metalText(blobs[k]);
    }
    if (!rows[k].sameOnGlsl) continue;
    // The row is built afresh in q, which also fills q.input with the same uniforms and coordinate
    // as the Metal run had.
    Program q;
    outputLanes(q, rows[k].build);
    const testing::ShaderBlob glsl = testing::writeGlslBlob(q.b);
    const testing::GlRunResult gl = testing::runGlslBlob(glsl, q.input);
    ASSERT_TRUE(gl.ok) << gl.error;
    // The GLSL colour is compared with the Metal colour, which was already held to the expected
    // bits above, so a mismatch here points at a difference between the two writers.
    for (std::uint32_t j = 0; j < checked; ++j) EXPECT_EQ(bits(gl.colour[j]), bits(r.colour[j])) << "GLSL lane " << j;
  }
}

// Only lane 0 carries the expectation; the zeros are not compared, because a one-lane row checks
// every lane against lane 0.
std::array<std::uint32_t, 4> scalar(float f) { return {bits(f), 0, 0, 0}; }
// For results best given as raw bits, such as a NaN with its payload or a lone sign bit.
std::array<std::uint32_t, 4> word(std::uint32_t w) { return {w, 0, 0, 0}; }

TEST(MetalWriter, ScalarFormsComputeTheirMeaning) {
  std::vector<Row> rows;
  for (const testing::ScalarRow& r : testing::scalarFormRows()) rows.push_back({r.name, r.build, word(r.expected)});
  // Ties round away from zero here: 2.5 gives 3 and -2.5 gives -3, while -2.25 goes to the nearer
  // -2. The float logic rows work on bits: 1.5 and 1.0 are 0x3FC00000 and 0x3F800000, whose AND is
  // 1.0 again. AndNot inverts its first operand: ~0x80000000 & 0xC0000000 is 0x40000000, which is
  // 2.0.
  runRows(rows, {
                    {"round of -2.5", [](Program& p) { return p.f(kIrRound, p.in(-2.5f)); }, scalar(-3.0f), false},
                    {"round of 2.5", [](Program& p) { return p.f(kIrRound, p.in(2.5f)); }, scalar(3.0f)},
                    {"round of -2.25", [](Program& p) { return p.f(kIrRound, p.in(-2.25f)); }, scalar(-2.0f)},
                    {"trunc of -2.5", [](Program& p) { return p.f(kIrTrunc, p.in(-2.5f)); }, scalar(-2.0f)},
                    {"rsqrt of 4", [](Program& p) { return p.f(kIrRsqrt, p.in(4.0f)); }, scalar(0.5f)},
                    {"intToFloat of -5 is signed", [](Program& p) { return p.f(kIrIntToFloat, p.inUint(0xFFFFFFFBu)); },
                     scalar(-5.0f)},
                    {"bit casts keep a NaN's payload", [](Program& p) { return p.asFloat(p.inUint(0x7FC01234u)); },
                     word(0x7FC01234u), false},
                    {"floatBitsToUint of a NaN",
                     [](Program& p) {
                       // Adding 1 as an integer shows that the bits came through whole: 0xFFC00005
                       // becomes 0xFFC00006. A conversion that replaced the NaN by a default one
                       // would lose the 5.
                       return p.asFloat(
                           p.u(kIrIadd, p.u(kIrFloatBitsToUint, p.in(std::bit_cast<float>(0xFFC00005u))), p.inUint(1)));
                     },
                     word(0xFFC00006u), false},
                    // A bare 1.0 would be a double, eight bytes, to a C++-based compiler.
                    {"bit cast of a plain constant",
                     [](Program& p) { return p.asFloat(p.u(kIrIadd, p.u(kIrFloatBitsToUint, p.one()), p.inUint(1))); },
                     word(0x3F800001u), false},
                    {"float and", [](Program& p) { return p.f(kIrAnd, p.in(1.5f), p.in(1.0f)); }, scalar(1.0f)},
                    {"float xor", [](Program& p) { return p.f(kIrXor, p.in(1.0f), p.in(-1.0f)); }, word(0x80000000u)},
                    {"float not", [](Program& p) { return p.f(kIrNot, p.in(1.0f)); }, word(0xC07FFFFFu)},
                    {"float andNot", [](Program& p) { return p.f(kIrAndNot, p.in(-0.0f), p.in(-2.0f)); }, scalar(2.0f)},
                    {"variable written as float reads as bool false",
                     [](Program& p) {
                       // Slot 1 of file 3 is the variable. Loads and stores address it as slot
                       // times four plus component, hence the 4 in the store and the load below.
                       p.b.markSlot(3, 1, 1, 0, kSlotWritten | kSlotRead);
                       p.b.store(kAccessSlotFile3, 4, p.in(1.0f), 1);
                       // The store is the record just appended, so back() is the one to mark as a
                       // float write; this line must come before the load is added. The load then
                       // reads the same component as a bool, and 1.0 must not come back as true.
                       p.b.module().instructions.back().flags |= kFloat;
                       return p.truth(p.b.load(kAccessSlotFile3, 4, 1, kBool));
                     },
                     scalar(0.0f)},
                });
}

// Rows here expect up to four lanes. A row with two or three lanes leaves the rest of its expected
// array at 0, and those entries are not compared.
TEST(MetalWriter, VectorFormsComputeEveryLane) {
  std::vector<Row> rows;
  // sameOnGlsl keeps its default, so the shared vector rows are also run through the GLSL writer.
  for (const testing::VectorRow& r : testing::vectorFormRows()) rows.push_back({r.name, r.build, r.expected});
  runRows(rows,
          {
              {"bool vector select and two bool lanes",
               [](Program& p) {
                 // Compares (0, 2) with (1, 1), giving (true, false); the input has four lanes but
                 // the operation uses two.
                 const std::uint32_t less = p.b.op(kIrFlt, 2, kBool, vectorInput(p, {0, 2, 0, 0}), p.b.floats({1, 1}));
                 // (true, false) and (false, true) chosen by (t, f): (true, true)
                 const std::uint32_t pick =
                     p.b.op(kIrSelect, 2, kBool, less, p.b.poolConstant({1, 0}), p.b.poolConstant({0, 1}));
                 // Both lanes of pick are true, so 5 and 6 come out. A lane chosen wrongly by the
                 // bool select would show as 7 or 8.
                 return p.b.op(kIrSelect, 2, kFloat, pick, p.b.floats({5, 6}), p.b.floats({7, 8}));
               },
               {bits(5), bits(6), 0, 0}},
              // Slot 8 of file 0 is the two-lane texture coordinate.
              {"the coordinate's lanes past y read 0",
               [](Program& p) {
                 // Quarters survive the coordinate's trip exactly: the shader adds 256 and takes
                 // it away again, and 256.25 and 256.75 are both exact as floats.
                 p.input.uv[0] = 0.25f;
                 p.input.uv[1] = 0.75f;
                 return p.b.load(kAccessSlotFile0, 32, 4, kFloat);
               },
               {bits(0.25f), bits(0.75f), 0, 0}},
              {"the coordinate's lanes reversed",
               [](Program& p) {
                 p.input.uv[0] = 0.25f;
                 p.input.uv[1] = 0.75f;
                 // The swizzle holds two bits per lane, lowest lane first: 0x1B picks lanes 3, 2,
                 // 1, 0. From (0.25, 0.75, 0, 0) that makes (0, 0, 0.75, 0.25), and adding 1 gives
                 // (1, 1, 1.75, 1.25).
                 return p.b.op(kIrFadd, 4, kFloat, p.b.swizzle(p.b.load(kAccessSlotFile0, 32, 4, kFloat), 0x1B),
                               p.b.floats({1, 1, 1, 1}));
               },
               {bits(1), bits(1), bits(1.75f), bits(1.25f)}},
              {"intToFloat of three lanes is signed",
               [](Program& p) {
                 // 0xFFFFFFFB is -5 and 0x80000000 is -2147483648 when read as signed. An unsigned
                 // reading would give large positive numbers in the first and third lanes.
                 return p.b.op(kIrIntToFloat, 3, kFloat, p.b.poolConstant({0xFFFFFFFBu, 7u, 0x80000000u}));
               },
               {bits(-5), bits(7), bits(-2147483648.0f), 0}},
              {"floatToInt of four lanes is signed",
               [](Program& p) {
                 // The conversion drops the fraction towards zero: -2.5 becomes -2 and 3.75
                 // becomes 3. -0.5 becomes integer 0, which has no sign, so it returns as +0.0 and
                 // its bits are all zero.
                 const std::uint32_t i = p.b.op(kIrFloatToInt, 4, kUint, vectorInput(p, {-2.5f, 3.75f, -0.5f, -7.0f}));
                 return p.b.op(kIrIntToFloat, 4, kFloat, i);
               },
               {bits(-2), bits(3), bits(0), bits(-7)}},
              {"vector bit casts and float logic",
               [](Program& p) {
                 const std::uint32_t v = vectorInput(p, {1.0f, 2.0f, -1.0f, 0.5f});
                 // Each lane adds a different number to its bits, so lanes that changed places
                 // would show: -1.0, 0xBF800000, becomes 0xBF800003.
                 const std::uint32_t u =
                     p.b.op(kIrIadd, 4, kUint, p.b.op(kIrFloatBitsToUint, 4, kUint, v), p.b.poolConstant({1, 2, 3, 4}));
                 const std::uint32_t f = p.asFloat(u, 4);
                 // The third mask clears only the sign, turning 0xBF800003 into 0x3F800003. The
                 // fourth clears the low four bits, taking 0x3F000004 back to 0x3F000000. The
                 // first two lanes pass unchanged.
                 return p.b.op(kIrAnd, 4, kFloat, f, p.b.poolConstant({~0u, ~0u, 0x7FFFFFFFu, 0xFFFFFFF0u}));
               },
               {0x3F800001u, 0x40000002u, 0x3F800003u, 0x3F000000u}},
          });
}

// These functions are checked against a tolerance per row rather than by bits, and only on the
// Metal side.
TEST(MetalWriter, TranscendentalsStayWithinTheirBounds) {
  struct Case {
    std::uint32_t op;
    float a;
    // Second operand, used by atan2 alone; the other rows leave it at 0 and it is not put into the
    // program.
    float b;
    double expected;
    // Largest absolute difference allowed, not a relative one, so it is chosen per row together
    // with the size of the result.
    double bound;
  };
  const Case cases[] = {
      {kIrLn, 7.389056f, 0, 2.0, 4e-7},
      {kIrLog2, 8.0f, 0, 3.0, 6e-7},
      {kIrExp2, 3.0f, 0, 8.0, 8e-6},
      {kIrSin, 0.5f, 0, 0.479425538604203, 2e-5},
      {kIrCos, 0.5f, 0, 0.8775825618903728, 2e-5},
      {kIrSin, 100.0f, 0, -0.5063656411097588, 2e-5},
      // atan2 takes operand 1 first: the angle of the point (operand 0, operand 1).
      {kIrAtan2, 1.0f, 0.0f, 0.0, 3e-4},
      {kIrAtan2, 0.0f, 1.0f, 1.5707963267948966, 3e-4},
      {kIrAtan2, -1.0f, 0.0f, 3.141592653589793, 3e-4},
      {kIrAtan2, -1.0f, -1.0f, -2.356194490192345, 3e-4},
  };
  // Full size from the start, because runs points into it.
  std::vector<testing::ShaderBlob> blobs(std::size(cases));
  std::vector<testing::MetalRun> runs;
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    Program p;
    const std::uint32_t a = p.in(c.a);
    // One-operand functions get kNone here, so no second input is created for them.
    const std::uint32_t b = c.op == kIrAtan2 ? p.in(c.b) : kNone;
    p.b.output(p.f(c.op, a, b), 1);
    blobs[k] = testing::writeMetalBlob(p.b);
    runs.push_back({&blobs[k], p.input});
  }
  const auto results = testing::runMetalBlobs(runs);
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(std::string(irOpcodeName(cases[k].op)) + " " + std::to_string(cases[k].a));
    ASSERT_TRUE(results[k].ok) << results[k].error;
    EXPECT_NEAR(results[k].colour[0], cases[k].expected, cases[k].bound);
  }
}

// Writing finalizes the program's slot tables, so a program is passed here once and not built upon
// or written again.
std::string textOf(Program& p) { return testing::metalText(testing::writeMetalBlob(p.b)); }

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

TEST(MetalWriter, FixedTextsAndNames) {
  // Only x of a constant written: no structure, no texture; the text opens and closes as fixed.
  Program only;
  // A single lane is written, which makes the closing text below copy x into y, z and w.
  only.b.output(only.b.floats({2.5f}), 1);
  const testing::ShaderBlob blob = testing::writeMetalBlob(only.b);
  const std::string text = testing::metalText(blob);
  const testing::MetalSubHeader sub = testing::readMetalSubHeader(blob);
  EXPECT_EQ(sub.tag, kMetalTag);
  EXPECT_EQ(std::string(blob.text, 0, 4), "SNYD");
  EXPECT_EQ(sub.uniformSize, 0u);
  EXPECT_EQ(sub.textureCount, 0u);
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test.
  EXPECT_EQ(text.rfind(std::string(kMetalPrologue), 0), 0u);
  EXPECT_TRUE(has(text, std::string(kMetalPrologue) + "fragment _o main0(_i i [[stage_in]]) {\nstruct _o o={};\n"
                                                      "float2 uv1=i.uv0+float2(256.0);uv1=uv1-float2(256.0);\n"));
  const std::string tail = "o.o0.yzw=o.o0.xxx;\nreturn o;\n}\n";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

  // Names and literals, each in a program of its own.
  struct Case {
    const char* name;
    std::function<void(Program&)> build;
    // Each piece must occur somewhere in the text. Their order is not checked, and a piece may
    // span several lines.
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"bool register, quarter, negative zero, two bool lanes",
       [](Program& p) {
         p.b.op(kIrFadd, 1, kFloat, p.in(1), p.in(2));  // registers 0 to 2
         // Constants take no register, so this compare is the fourth value to need one and is
         // named b0003. Its constants print as bit patterns: 0.25 as 0x3E800000, and -0.0 as
         // 0x80000000, which keeps its sign.
         const std::uint32_t c = p.b.op(kIrFlt, 2, kBool, p.b.floats({0.25f, 1.0f}), p.b.floats({-0.0f, 2.0f}));
         const std::uint32_t s = p.b.op(kIrSelect, 2, kBool, c, p.b.poolConstant({1, 0}), p.b.zero(2));
         p.b.output(p.b.op(kIrSelect, 2, kFloat, s, p.one(), p.b.zero(2)), 2);
       },
       {"uint4  b0003;", "as_type<float>(0x3E800000u)", "as_type<float>(0x80000000u)", "uint2 (true,false)"}},
      {"uniform, seed, output, coordinate",
       [](Program& p) {
         p.b.summary().featureFlags |= kFeatureSeed;
         // Four slots are marked so that slot 4, loaded below at address 16, gets the dense index
         // 3 and is named u0003.
         for (std::uint32_t s = 1; s <= 4; ++s) p.b.markSlot(0, s, 2, kShaderBaseFloat, kSlotRead);
         const std::uint32_t u = p.b.load(kAccessSlotFile0, 16, 2, kFloat);
         const std::uint32_t seed = p.b.load(kAccessSeed, 0, 1, kUint);
         // The three outputs fill x, then y and z, then w; the last argument is the first
         // component written.
         p.b.output(p.b.load(kAccessSlotFile0, 32, 1, kFloat), 1, 0);
         p.b.output(u, 2, 1);
         p.b.output(p.asFloat(seed), 1, 3);
       },
       {"u.u0003.xy", "(u.useed)", "o.o0.x=", "uv1.x", ",constant _u& u [[buffer(1)]]", "uint useed;\n"}},
      {"modes 1 and 3",
       [](Program& p) {
         p.b.addTexture(0x14);
         // Mode m is announced by the bit 0x1000 << m, so 0xA000 means modes 1 and 3. Samplers are
         // numbered over the announced modes only: mode 1 becomes s0000 and mode 3 becomes s0001.
         p.b.summary().featureFlags |= 0xA000;
         const std::uint32_t c = p.b.floats({0.25f, 0.5f});
         p.b.output(p.b.op(kIrSampleTexture, 4, kFloat | kLinear | kClamp, c, kNone, kNone, 0), 4);
       },
       {"constexpr sampler s0000(address::repeat       , filter::linear );\n"
        "constexpr sampler s0001(address::clamp_to_edge, filter::linear );\n",
        "=d.t0000.sample(s0001,"}},
      {"eleven textures",
       [](Program& p) {
         // Eleven textures push the last index to 10, which shows that names and ids are printed
         // in hexadecimal: t000A.
         for (int t = 0; t < 11; ++t) p.b.addTexture(0x12);
         p.b.summary().featureFlags |= 0x4000;
         const std::uint32_t c = p.b.floats({0.25f, 0.5f});
         p.b.output(p.b.op(kIrSampleTexture, 4, kFloat | kClamp, c, kNone, kNone, 10), 4);
       },
       {"texture2d<float> t000A [[id(0x0000000Au)]];\n};\n", "_i i [[stage_in]],constant _d& d [[buffer(0)]]) {",
        "d.t000A.sample(s0000,"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program p;
    c.build(p);
    const std::string t = textOf(p);
    for (const std::string& piece : c.pieces) EXPECT_TRUE(has(t, piece)) << piece << "\n" << t;
    EXPECT_FALSE(has(t, "error ")) << t;
  }
  // The same two modes, but the sample lacks kClamp, so it is mode 1 and must use the first
  // sampler. With two modes announced there is no third sampler to declare.
  Program modes;
  modes.b.addTexture(0x14);
  modes.b.summary().featureFlags |= 0xA000;
  modes.b.output(modes.b.op(kIrSampleTexture, 4, kFloat | kLinear, modes.b.floats({0.25f, 0.5f}), kNone, kNone, 0));
  const std::string m = textOf(modes);
  EXPECT_FALSE(has(m, "s0002"));
  EXPECT_TRUE(has(m, "sample(s0000,"));
}

// Checks the layout of the uniform structure in three ways: the sizes and counts stored in the
// blob, the offsets and sizes of the members as compiled, and the values read back through it.
TEST(MetalWriter, UniformStructureFollowsTheBindingTable) {
  struct Member {
    BindingSource source;
    // The slot number within its file, or for a keyed read the key itself.
    std::uint32_t slot;
    std::uint32_t lanes;
  };
  struct Case {
    const char* name;
    bool seed;
    std::vector<Member> reads;  // in the order the generator first reads them
    bool coordinate;            // slot 8 read too, after the first
    // Bytes up to the end of the last member, without padding to the structure's alignment. Two
    // lanes then one give 8 + 4 = 12; four lanes then one give 16 + 4 = 20. Order matters: one
    // lane then two gives 16, as the pair must start at offset 8.
    std::uint32_t size;
    // The seed is not counted, so a shader that reads only the seed has 0 here although its
    // structure is 4 bytes long.
    std::uint32_t uniformCount;
    std::vector<testing::MetalMember> members;  // the seed first, then u0000 on
  };
  const Case cases[] = {
      {"seed and one three-lane slot", true, {{BindingSource::File0, 1, 3}}, false, 32, 1, {{0, 4}, {16, 16}}},
      {"one lane then two",
       false,
       {{BindingSource::File0, 1, 1}, {BindingSource::File0, 2, 2}},
       false,
       16,
       2,
       {{0, 4}, {8, 8}}},
      {"two lanes then one",
       false,
       {{BindingSource::File0, 1, 2}, {BindingSource::File0, 2, 1}},
       false,
       12,
       2,
       {{0, 8}, {8, 4}}},
      {"seed only", true, {}, false, 4, 0, {{0, 4}}},
      // Dense indices follow first reads; reading the coordinate renumbers file 0 by slot.
      {"slots 5 then 2",
       false,
       {{BindingSource::File0, 5, 1}, {BindingSource::File0, 2, 4}},
       false,
       32,
       2,
       {{0, 4}, {16, 16}}},
      {"slots 5 then 2 with the coordinate",
       false,
       {{BindingSource::File0, 5, 1}, {BindingSource::File0, 2, 4}},
       true,
       20,
       2,
       {{0, 16}, {16, 4}}},
      {"every file",
       true,
       {{BindingSource::File2, 1, 4},
        {BindingSource::File1, 3, 2},
        {BindingSource::Keyed, 0x77, 3},
        {BindingSource::File0, 4, 1}},
       false,
       64,
       4,
       {{0, 4}, {4, 4}, {16, 16}, {32, 8}, {48, 16}}},
  };
  std::vector<testing::ShaderBlob> blobs(std::size(cases));
  std::vector<testing::MetalRun> runs;
  std::vector<float> sums;
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    Program p;
    float sum = 0;
    std::uint32_t acc = p.b.zero();
    if (c.seed) {
      p.b.summary().featureFlags |= kFeatureSeed;
      // The seed is an unsigned word, so it is given the bits of 0.125 and cast back to float in
      // the shader; a converting read would yield a huge number instead.
      p.input.seed = bits(0.125f);
      acc = p.f(kIrFadd, acc, p.asFloat(p.b.load(kAccessSeed, 0, 1, kUint)));
      sum += 0.125f;
    }
    // Carried across all members of a case, so each lane holds its own power of two: 1, 2, 4 and
    // so on. A single lane lost or read twice changes the sum.
    float value = 1;
    for (std::size_t m = 0; m < c.reads.size(); ++m) {
      const Member& r = c.reads[m];
      std::array<std::uint32_t, 4> lanes{};
      for (std::uint32_t j = 0; j < r.lanes; ++j) {
        lanes[j] = bits(value);
        sum += value;
        value *= 2;
      }
      // Inputs are found by source and slot, not by dense index, so the test does not depend on
      // the numbering it checks. Lanes past r.lanes stay 0.
      p.input.values[{r.source, r.slot}] = lanes;
      std::uint32_t kind = kAccessSlotFile0;
      if (r.source == BindingSource::Keyed) {
        // A keyed value has to be registered under its key, while a slot is marked in the table of
        // its file; each path also picks the access kind that the loads below use.
        p.b.addKeyed(r.slot, r.lanes, kShaderBaseFloat);
        kind = kAccessKeyed;
      } else {
        const std::uint32_t file = r.source == BindingSource::File0 ? 0 : r.source == BindingSource::File1 ? 1 : 2;
        p.b.markSlot(file, r.slot, r.lanes, kShaderBaseFloat, kSlotRead);
        kind = file == 0 ? kAccessSlotFile0 : file == 1 ? kAccessSlotFile1 : kAccessSlotFile2;
      }
      // Marking slot 8 is enough to renumber file 0; no load of it is emitted. It comes after the
      // first read, so the order 5, 8, 2 has to be sorted for slot 2 to become the first member.
      if (m == 0 && c.coordinate) p.b.markSlot(0, 8, 2, kShaderBaseFloat, kSlotRead);
      for (std::uint32_t j = 0; j < r.lanes; ++j) {
        // A slot's component is part of its address: slot 5, component 0 is 20. A keyed read has
        // the key as its whole immediate and carries the component in the flags from bit 8 up.
        const std::uint32_t immediate = kind == kAccessKeyed ? r.slot : r.slot * 4 + j;
        const std::uint32_t flags = kFloat | (kind == kAccessKeyed ? j << 8 : 0);
        acc = p.f(kIrFadd, acc,
                  kind == kAccessKeyed ? p.b.constant(kind, immediate, 1, flags) : p.b.load(kind, immediate, 1, flags));
      }
    }
    p.b.output(acc, 1);
    sums.push_back(sum);
    blobs[k] = testing::writeMetalBlob(p.b);
    runs.push_back({&blobs[k], p.input});
  }
  const auto results = testing::runMetalBlobs(runs);
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    const testing::MetalSubHeader sub = testing::readMetalSubHeader(blobs[k]);
    EXPECT_EQ(sub.uniformSize, c.size);
    EXPECT_EQ(blobs[k].uniformCount, c.uniformCount);
    ASSERT_TRUE(results[k].ok) << results[k].error << "\n" << testing::metalText(blobs[k]);
    // Stops before the loop if the counts differ, since the loop indexes both lists by the same m.
    ASSERT_EQ(results[k].members.size(), c.members.size());
    for (std::size_t m = 0; m < c.members.size(); ++m) {
      EXPECT_EQ(results[k].members[m].offset, c.members[m].offset) << "member " << m;
      EXPECT_EQ(results[k].members[m].size, c.members[m].size) << "member " << m;
    }
    EXPECT_EQ(c.members.back().offset + c.members.back().size, sub.uniformSize);
    // Powers of two and an eighth add up exactly: every member read back right.
    EXPECT_EQ(results[k].colour[0], sums[k]);
  }
  // Slot 5 is the first member unless the coordinate renumbers file 0 by slot.
  EXPECT_TRUE(has(testing::metalText(blobs[4]), "float  u0000;\nfloat4 u0001;"));
  // The indexes 4 and 5 are positions in the case table, the pair that reads slots 5 then 2
  // without and with the coordinate. A case inserted before them would shift both.
  EXPECT_TRUE(has(testing::metalText(blobs[5]), "float4 u0000;\nfloat  u0001;"));
}

TEST(MetalWriter, SamplesUseTheConstantSamplerOfTheirMode) {
  struct Case {
    const char* name;
    std::uint32_t textureFlags;
    std::uint32_t mode;  // 0 repeat nearest, 1 repeat linear, 2 clamp nearest, 3 clamp linear
    float u;
    float v;
    bool grey;
    std::uint32_t swizzle;  // of the four-lane sample, or 0 for a one-lane sample
    // The image is 2 by 2. With repeat, (1.3, -0.2) becomes (0.3, 0.8), which is texel (0, 1) and
    // starts at 1 + 4 * 2 = 9. With linear repeat, u = 0 lies midway between texel 1, wrapped
    // round, and texel 0, so x is (5 + 1) / 2 = 3.
    std::array<float, 4> expected;
  };
  // Colour texel (x, y) holds 1 + 4 (x + 2y) and the three numbers after it; grey texels 0.5 + x + 2y.
  const Case cases[] = {
      {"nearest repeat wraps both ways", 0x0A, 0, 1.3f, -0.2f, false, kIdentitySwizzle, {9, 10, 11, 12}},
      {"nearest repeat on a texel edge", 0x0A, 0, 0.5f, 0.5f, false, kIdentitySwizzle, {13, 14, 15, 16}},
      {"linear repeat blends across the left edge", 0x0C, 1, 0.0f, 0.25f, false, kIdentitySwizzle, {3, 4, 5, 6}},
      {"linear repeat past 1.0", 0x0C, 1, 1.5f, 0.25f, false, kIdentitySwizzle, {3, 4, 5, 6}},
      {"nearest clamp past both edges", 0x12, 2, -0.4f, 1.6f, false, kIdentitySwizzle, {9, 10, 11, 12}},
      {"linear clamp between two texel centres", 0x14, 3, 0.5f, 0.25f, false, kIdentitySwizzle, {3, 4, 5, 6}},
      {"linear clamp below 0", 0x14, 3, -0.25f, 0.25f, false, kIdentitySwizzle, {1, 2, 3, 4}},
      {"linear clamp past 1.0", 0x14, 3, 1.5f, 0.25f, false, kIdentitySwizzle, {5, 6, 7, 8}},
      // A one-channel image samples as (g, 0, 0, 1); the value arrives in x, with no channel weights.
      {"grey, one lane", 0x32, 2, 0.8f, 0.8f, true, 0, {3.5f, 3.5f, 3.5f, 3.5f}},
      {"grey, four lanes", 0x32, 2, 0.2f, 0.8f, true, kIdentitySwizzle, {2.5f, 0, 0, 1}},
      {"grey, x three times and w", 0x32, 2, 0.2f, 0.8f, true, 0xC0, {2.5f, 2.5f, 2.5f, 1}},
      {"grey, linear repeat", 0x2C, 1, 0.0f, 0.25f, true, 0, {1.0f, 1.0f, 1.0f, 1.0f}},
  };
  std::vector<testing::ShaderBlob> blobs(std::size(cases));
  std::vector<testing::MetalRun> runs;
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    Program p;
    p.b.addTexture(c.textureFlags);
    // Announces the one mode used, so the shader declares the sampler that the record's mode bits
    // will ask for; mode 3 sets 0x8000.
    p.b.summary().featureFlags |= 0x1000u << c.mode;
    const std::uint32_t coordinate = p.b.floats({c.u, c.v});
    const std::uint32_t flags = kFloat | (c.mode << kSampleModeShift);
    // Zero is a marker here, not a swizzle: the sample has one lane, and the shader's closing copy
    // spreads it over the colour.
    if (c.swizzle == 0) {
      p.b.output(p.b.op(kIrSampleTexture, 1, flags, coordinate, kNone, kNone, 0), 1);
    } else {
      const std::uint32_t sample = p.b.op(kIrSampleTexture, 4, flags, coordinate, kNone, kNone, 0);
      p.b.output(c.swizzle == kIdentitySwizzle ? sample : p.b.swizzle(sample, c.swizzle), 4);
    }
    testing::GlImage image = colourImage();
    if (c.grey) {
      image.grey = true;
      // One number per texel, x running fastest, so index x + 2y holds 0.5 + x + 2y.
      image.texels = {0.5f, 1.5f, 2.5f, 3.5f};
    }
    p.input.images = {image};
    blobs[k] = testing::writeMetalBlob(p.b);
    EXPECT_EQ(blobs[k].status, ShaderWriteStatus::Ok);
    runs.push_back({&blobs[k], p.input});
  }
  const auto results = testing::runMetalBlobs(runs);
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    const auto& r = results[k];
    ASSERT_TRUE(r.ok) << r.error << "\n" << testing::metalText(blobs[k]);
    for (std::size_t j = 0; j < 4; ++j) EXPECT_NEAR(r.colour[j], c.expected[j], 1e-6) << "lane " << j;
    // One sample, of texture 0, with the address and filter of the record's mode.
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].texture, 0u);
    // The mode splits into two bits: the low one is the filter (1 linear), the high one the
    // address (1 clamp). Mode 2 is therefore nearest with clamp.
    EXPECT_EQ(r.calls[0].filter, c.mode & 1);
    EXPECT_EQ(r.calls[0].address, c.mode >> 1);
    // Grey rows end here; only the colour image is also drawn through GLSL.
    if (c.grey) continue;
    // The GLSL shader of the same records binds the texture with that mode on Mesa.
    Program q;
    q.b.addTexture(c.textureFlags);
    // The rows that reach this point all have the identity swizzle, so the four-lane sample goes
    // out as it is.
    q.b.output(
        q.b.op(kIrSampleTexture, 4, kFloat | (c.mode << kSampleModeShift), q.b.floats({c.u, c.v}), kNone, kNone, 0), 4);
    q.input.images = {colourImage()};
    const testing::GlRunResult gl = testing::runGlslBlob(testing::writeGlslBlob(q.b), q.input);
    ASSERT_TRUE(gl.ok) << gl.error;
    // Looser than the 1e-6 above, because the filter weights of a GL implementation need not be
    // exact.
    for (std::size_t j = 0; j < 4; ++j) EXPECT_NEAR(gl.colour[j], r.colour[j], 1e-4) << "GLSL lane " << j;
  }
}

TEST(MetalWriter, TexturesReadTheirOwnImages) {
  Program p;
  for (int t = 0; t < 3; ++t) p.b.addTexture(0x12);
  p.b.summary().featureFlags |= 0x4000;
  const std::uint32_t coordinate = p.b.floats({0.25f, 0.25f});
  // Deliberately not ascending: numbering textures by first use instead of by their index would
  // give 100, 200, 300 rather than 100, 300, 200.
  const std::uint32_t order[] = {0, 2, 1};
  for (std::uint32_t k = 0; k < 3; ++k) {
    p.b.output(p.b.op(kIrSampleTexture, 1, kFloat | kClamp, coordinate, kNone, kNone, order[k]), 1, k);
  }
  // Fills w with a constant, so the fourth lane has a known value that comes from no texture.
  p.b.output(p.b.floats({7.0f}), 1, 3);
  for (float base : {100.0f, 200.0f, 300.0f}) {
    testing::GlImage image;
    // The coordinate (0.25, 0.25) falls in the first texel, so each image answers with its base.
    image.texels = {base, base + 1, base + 2, base + 3};
    p.input.images.push_back(image);
  }
  const testing::ShaderBlob blob = testing::writeMetalBlob(p.b);
  EXPECT_EQ(blob.textureCount, 3u);
  EXPECT_EQ(testing::readMetalSubHeader(blob).textureCount, 3u);
  const testing::MetalRunResult r = testing::runMetalBlob(blob, p.input);
  ASSERT_TRUE(r.ok) << r.error;
  const float expected[] = {100, 300, 200, 7};
  for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(r.colour[j], expected[j]);
  ASSERT_EQ(r.calls.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(r.calls[k].texture, order[k]);
}

TEST(MetalWriter, LoopsRunTheirPasses) {
  struct Case {
    const char* name;
    float outer;
    float inner;  // 0: no inner loop
    float expected;
  };
  const Case cases[] = {{"count 5", 5, 0, 5}, {"nested 2 and 3", 2, 3, 6}};
  std::vector<testing::ShaderBlob> blobs(std::size(cases));
  std::vector<testing::MetalRun> runs;
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    Program p;
    // Slot 1, at address 4, holds the sum. Slots 0 and 2 match the numbers given to counted for
    // the outer and inner loop, so sum and counters stay apart.
    for (std::uint32_t s = 0; s < 3; ++s) p.b.markSlot(3, s, 1, kShaderBaseFloat, kSlotWritten | kSlotRead);
    p.b.store(kAccessSlotFile3, 4, p.b.zero(), 1);
    // Calling this appends the records for one load, add and store; the adding itself happens in
    // the shader, once per pass.
    auto step = [&] {
      p.b.store(kAccessSlotFile3, 4, p.b.op(kIrFadd, 1, kFloat, p.b.load(kAccessSlotFile3, 4, 1, kFloat), p.one()), 1);
    };
    counted(p, 0, c.outer, 20, [&] {
      if (c.inner == 0) return step();
      // The expected 6 is 2 times 3, which needs the inner loop to run all its passes again in the
      // second outer pass.
      counted(p, 2, c.inner, 10, step);
    });
    p.b.output(p.b.load(kAccessSlotFile3, 4, 1, kFloat), 1);
    p.b.summary().featureFlags |= kFeatureLoop | kFeatureSlots;
    blobs[k] = testing::writeMetalBlob(p.b);
    runs.push_back({&blobs[k], p.input});
  }
  const auto results = testing::runMetalBlobs(runs);
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].name);
    ASSERT_TRUE(results[k].ok) << results[k].error;
    EXPECT_EQ(results[k].colour[0], cases[k].expected);
  }
}

// Tests that a store reaching past w is dropped as a whole: component 3 keeps its 4 and does not
// take the 9 that would still have fitted.
TEST(MetalWriter, AStorePastTheLastComponentIsRefused) {
  Program p;
  p.b.output(p.b.floats({1, 2, 3, 4}), 4, 0);
  // Components 3 and 4 of the output: there is no fifth; nothing is written for it.
  p.b.output(p.b.floats({9, 9}), 2, 3);
  const testing::ShaderBlob blob = testing::writeMetalBlob(p.b);
  // The fault is reported in the status, yet the text is still complete enough to compile and run.
  EXPECT_EQ(blob.status, ShaderWriteStatus::InternalFault);
  const testing::MetalRunResult r = testing::runMetalBlob(blob, p.input);
  ASSERT_TRUE(r.ok) << r.error;
  const float expected[] = {1, 2, 3, 4};
  for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(r.colour[j], expected[j]);
}

TEST(MetalWriter, NamesEndAtTheFormatLimit) {
  // 65,535 ordinary registers and one variable: the variable is register FFFF, the last name.
  Program p;
  p.b.markSlot(3, 0, 1, kShaderBaseFloat, kSlotWritten | kSlotRead);
  p.b.store(kAccessSlotFile3, 0, p.in(1.25f), 1);
  p.b.output(p.b.load(kAccessSlotFile3, 0, 1, kFloat), 1);
  // The register count is set by hand instead of building that many records. Variables are
  // numbered after the ordinary registers, so the first one gets 0xFFFF + 0.
  p.b.summary().registersUsed = 0xFFFF;
  const testing::ShaderBlob last = testing::writeMetalBlob(p.b);
  EXPECT_EQ(last.status, ShaderWriteStatus::Ok);
  EXPECT_TRUE(has(testing::metalText(last), "float4 fFFFF;"));
  const testing::MetalRunResult r = testing::runMetalBlob(last, p.input);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.colour[0], 1.25f);

  // One more register would share a name with register 0: nothing is written.
  struct Case {
    const char* name;
    std::uint32_t registers;
    std::uint32_t variables;
  };
  // Both cases need 65,537 names, one more than four hexadecimal digits can tell apart: once
  // through the variables, once through the registers alone.
  const Case cases[] = {{"65,535 registers and two variables", 0xFFFF, 2}, {"65,537 registers", 0x10001, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ShaderIrBuilder b;
    for (std::uint32_t s = 0; s < c.variables; ++s) b.markSlot(3, s, 1, kShaderBaseFloat, kSlotWritten | kSlotRead);
    b.output(b.floats({1}), 1);
    b.summary().registersUsed = c.registers;
    const testing::ShaderBlob refused = testing::writeMetalBlob(b);
    EXPECT_EQ(refused.status, ShaderWriteStatus::FormatLimit);
    // Unlike the refused store above, which leaves a usable shader, passing this limit gives no
    // output at all.
    EXPECT_TRUE(refused.bytes.empty());
  }
}

// Every form, its operands a four-lane uniform and constants that print their bits, so that statements
// are as long as they get.
void everyForm(Program& p) {
  p.b.addTexture(0x3E);
  // 0xF000 announces all four sample modes, as the loop over the modes further down uses each of
  // them.
  p.b.summary().featureFlags |= 0xF000 | kFeatureLoop | kFeatureSlots;
  p.b.markSlot(3, 0, 4, kShaderBaseFloat, kSlotWritten | kSlotRead);
  const std::uint32_t v = vectorInput(p, {1.25f, -3.75f, 0.375f, 6.125f});
  const std::uint32_t c = p.b.floats({1.125f, -2.625f, 0.1875f, 5.75f});
  p.b.markSlot(0, 2, 4, kShaderBaseUint, kSlotRead);
  p.input.values[{BindingSource::File0, 2}] = {3, 5, 7, 9};
  const std::uint32_t u = p.b.load(kAccessSlotFile0, 8, 4, kUint);
  const std::uint32_t w = p.b.poolConstant({0x12345678u, 0x9ABCDEF0u, 0x0F0F0F0Fu, 0xF0F0F0F0u});
  const std::uint32_t floatOps[] = {kIrFadd, kIrFsub, kIrFmul, kIrFdiv, kIrAtan2, kIrMin, kIrMax};
  const std::uint32_t floatUnary[] = {kIrLn,   kIrLog2,  kIrExp2,  kIrSin,   kIrCos,   kIrAbs, kIrNegate,
                                      kIrCeil, kIrFloor, kIrRound, kIrTrunc, kIrRsqrt, kIrSqrt};
  const std::uint32_t uintOps[] = {kIrIadd, kIrIsub, kIrImul, kIrAnd, kIrOr, kIrXor, kIrAndNot};
  const std::uint32_t compares[] = {kIrFeq, kIrFne, kIrFlt, kIrFle, kIrFge, kIrFgt};
  const std::uint32_t logic[] = {kIrAnd, kIrOr, kIrXor, kIrAndNot};
  // Each result is the next operation's operand, which chains the float forms together. The colour
  // is not compared in the test that runs this, so lanes that turn into NaN, such as the logarithm
  // of -2.625, do no harm.
  std::uint32_t f = v;
  for (std::uint32_t op : floatOps) f = p.b.op(op, 4, kFloat, f, c);
  for (std::uint32_t op : floatUnary) f = p.b.op(op, 4, kFloat, op == kIrRsqrt || op == kIrLn ? c : f);
  for (std::uint32_t op : logic) f = p.b.op(op, 4, kFloat, f, c);
  f = p.b.op(kIrNot, 4, kFloat, f);
  std::uint32_t i = u;
  for (std::uint32_t op : uintOps) i = p.b.op(op, 4, kUint, i, w);
  i = p.b.op(kIrNot, 4, kUint, i);
  // Shift counts are the immediate, the last argument, and not an operand, hence the two kNone.
  i = p.b.op(kIrShiftLeft, 4, kUint, i, kNone, kNone, 3);
  i = p.b.op(kIrShiftRightLogical, 4, kUint, i, kNone, kNone, 5);
  std::uint32_t m = p.b.op(kIrIeq, 4, kBool, i, w);
  // Every compare is folded into m, so that its result feeds a later record.
  for (std::uint32_t op : compares) m = p.b.op(kIrAnd, 4, kBool, m, p.b.op(op, 4, kBool, v, c));
  for (std::uint32_t op : logic) m = p.b.op(op, 4, kBool, m, p.b.op(kIrFlt, 4, kBool, c, v));
  m = p.b.op(kIrNot, 4, kBool, m);
  m = p.b.op(kIrSelect, 4, kBool, m, m, p.b.allOnes(4));
  i = p.b.op(kIrSelect, 4, kUint, m, i, w);
  i = p.b.op(kIrFloatToInt, 4, kUint, c);
  i = p.b.op(kIrIadd, 4, kUint, i, p.b.op(kIrFloatBitsToUint, 4, kUint, v));
  f = p.b.op(kIrSelect, 4, kFloat, m, f, c);
  f = p.b.op(kIrFadd, 4, kFloat, f, p.b.op(kIrIntToFloat, 4, kFloat, i));
  f = p.b.op(kIrFadd, 4, kFloat, f, p.b.op(kIrUintBitsToFloat, 4, kFloat, w));
  f = p.b.op(kIrInterleaveLow32, 4, kFloat, f, c);
  for (std::uint32_t mode = 0; mode < 4; ++mode) {
    const std::uint32_t s = p.b.op(kIrSampleTexture, 4, kFloat | (mode << kSampleModeShift),
                                   p.b.op(kIrInterleaveLow32, 2, kFloat, v, c), kNone, kNone, 0);
    f = p.b.op(kIrFadd, 4, kFloat, f, s);
  }
  // The value is put into the variable before the loop and loaded after it, so it has to outlast
  // the loop's block.
  p.b.store(kAccessSlotFile3, 0, f, 4);
  // The number 99 ties the loop, its break and its end together.
  p.b.loop(99);
  p.b.breakIf(p.b.op(kIrFlt, 1, kBool, c, v), 99);  // 1.125 < 1.25: leaves at once
  p.b.endLoop(99);
  p.b.output(p.b.load(kAccessSlotFile3, 0, 4, kFloat), 4);
  p.input.images = {colourImage()};
}

// Leaves room bytes between the view's position and the end of its writer's memory.
void squeeze(testing::X86CodeBlock& code, std::uint64_t room) {
  // The block starts at an offset within the buffer and pos counts from the block's start, so
  // their sum is the number of buffer bytes in use.
  const std::uint64_t used = code.block.data + code.view.pos;
  ByteBuffer fresh;
  resizeByteBuffer(fresh, used + room);
  // Must come before the move below, which replaces the old memory. Only the bytes in use are
  // copied; anything reserved beyond them is given up.
  std::memcpy(fresh.data, code.buffer.data, used);
  code.buffer = std::move(fresh);
  // The writer's size counts from the start of the buffer, but the view's reservedEnd on the next
  // line counts from the start of its block, so the same room is added to two different bases.
  code.writer.size = used + room;
  code.view.reservedEnd = code.view.pos + room;
  // Has to be last: the views still refer to the old memory until they are pointed at the new
  // buffer.
  repointBufferViews(code.writer.views);
}

// Writes the same records twice, once as usual and once with the memory cut short before every
// record, and asks for identical bytes. A fragment written without reserving its length first
// would run past the end of the buffer.
TEST(MetalWriter, EveryFragmentIsReservedBeforeItIsWritten) {
  Program p;
  everyForm(p);
  const testing::ShaderBlob whole = testing::writeMetalBlob(p.b);
  ASSERT_EQ(whole.status, ShaderWriteStatus::Ok);
  const testing::MetalRunResult r = testing::runMetalBlob(whole, p.input);
  ASSERT_TRUE(r.ok) << r.error << "\n" << testing::metalText(whole);

  // The same records, each written with only 16 bytes left in the view.
  Program q;
  everyForm(q);
  GeneratorSummary summary = q.b.summary();
  // The emitter is set up before it sees a record, so the copy of the summary must already hold
  // the register count.
  summary.registersUsed = q.b.registersUsed();
  testing::X86CodeBlock code;
  MetalEmitter e;
  ASSERT_EQ(initMetalEmitter(e, 0, code.view, summary, q.b.module()), ShaderWriteStatus::Ok);
  for (const IrInstruction& record : q.b.module().instructions) {
    // Dead records are passed over, so only live ones reach the emitter.
    if (record.flags & kIrFlagDead) continue;
    // Repeated before each record, because the previous one may have grown the buffer and left
    // plenty of room.
    squeeze(code, 16);
    emitMetalRecord(e, record);
  }
  // Once more before the emitter is closed, so whatever closing appends also has to reserve its
  // own space.
  squeeze(code, 16);
  EXPECT_EQ(destroyMetalEmitter(e), ShaderWriteStatus::Ok);
  // Compares everything written, so a fragment lost, cut short or overwritten while the buffer
  // grew would show.
  EXPECT_EQ(code.bytes(), whole.bytes);
}

}  // namespace
}  // namespace talvex
