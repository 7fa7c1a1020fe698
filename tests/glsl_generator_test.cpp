// Pixel functions linked on the OpenGL engines: each program of the tables goes through the exports as
// the pixel function of a function node, its shader passes glslangValidator and runs on Mesa, and the
// written lanes are compared with the values its instructions mean, worked out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "codegen/gpu/glsl_code_generator.h"
#include "support/codegen_program_writer.h"
#include "support/codegen_random_programs.h"
#include "support/codegen_reference_eval.h"
#include "support/glsl_program_run.h"
#include "support/pixel_function_rows.h"
#include "support/pixel_functions.h"
#include "support/random_program_checks.h"
#include "support/small_stack.h"
#include "support/x86_code_block.h"
#include "support/x86_program_bounds.h"

namespace talvex {
namespace {

using fixture::addOne;
using fixture::Bytes;
using fixture::floatInput;
using fixture::KeyedInput;
using fixture::LinkedShader;
using fixture::setTo;
using fixture::TestHost;
using fixture::valueAndSum;
using testing::floatBits;
using testing::kNo;
using testing::ProgramWriter;

// One program and what it has to write. The rows are initialised by position, so the order of the
// fields matters. The last instruction that build writes is the function's result. lanes may hold
// fewer than four values, and lanes beyond them are not looked at.
struct Case {
  const char* name;
  std::function<void(ProgramWriter&)> build;
  std::vector<float> lanes;  // the written lanes, from x
  float tolerance = 0.0f;    // 0: bit for bit; else absolute, or relative where `relative`
  bool relative = false;
  std::vector<KeyedInput> inputs = {};
};

// Turns a row of the shared tables into a Case, so that both kinds run through runCases().
Case caseOf(const fixture::PixelRow& r) { return {r.name, r.build, r.lanes, r.tolerance, r.relative, r.inputs}; }

// run keeps its default value when the link gave no shader, so callers look at run.ok before they
// read any lane.
struct Linked {
  LinkedShader shader;
  testing::GlRunResult run;
};

fixture::AssemblyLayout layoutOf(const ProgramWriter& p, const std::vector<KeyedInput>& inputs,
                                 const std::vector<Bytes>& images = {}) {
  return fixture::pixelFunctionAssembly(p, inputs, images);
}

// Validates and runs the blob the link gave the function node.
testing::GlRunResult runShader(const LinkedShader& s, const std::vector<KeyedInput>& inputs,
                               const std::vector<testing::GlImage>& images = {}) {
  // The text is checked by the validator first, but a failure there does not stop the run: both
  // steps record what went wrong, with the shader text, and the caller decides from the returned
  // ok flag whether to go on.
  const testing::GlslangResult v = testing::validateGlslText(s.blob.text);
  EXPECT_TRUE(v.ok) << v.log << "\n" << s.blob.text;
  testing::GlRunInput input = fixture::linkedRunInput(s, inputs);
  input.images = images;
  testing::GlRunResult r = testing::runGlslBlob(s.blob, input);
  EXPECT_TRUE(r.ok) << r.error << "\n" << s.blob.text;
  return r;
}

// Takes one program through a host of its own: push the assembly, link, then validate and run the
// shader. images are the nodes written into the assembly and textures the texels bound for the
// run, so both lists have to be in the same order; the tests pair node 13 with a colour image and
// node 12 with a grey one.
Linked linkAndRun(std::uint32_t engine, const ProgramWriter& p, const std::vector<KeyedInput>& inputs,
                  const std::vector<Bytes>& images = {}, const std::vector<testing::GlImage>& textures = {}) {
  Linked l;
  TestHost host(true, engine);
  EXPECT_EQ(host.pushMemory(fixture::writeAssembly(layoutOf(p, inputs, images))), LinkerStatus_Ok);
  l.shader = fixture::linkShader(host);
  EXPECT_EQ(l.shader.link.status, LinkerStatus_Ok);
  EXPECT_TRUE(l.shader.found);
  if (l.shader.found) l.run = runShader(l.shader, inputs, textures);
  return l;
}

// Zero tolerance compares the bits, which also tells -0.0 from 0.0. A relative tolerance scales
// with the expected lane, so an expected 0 would leave no room at all. The case may list at most
// four lanes, the size of the colour.
void expectLanes(const Case& c, const testing::GlRunResult& r) {
  for (std::size_t j = 0; j < c.lanes.size(); ++j) {
    const float got = r.colour[j];
    if (c.tolerance == 0.0f) {
      EXPECT_EQ(floatBits(got), floatBits(c.lanes[j])) << "lane " << j << ": " << got << " for " << c.lanes[j];
    } else {
      const float bound = c.relative ? c.tolerance * std::fabs(c.lanes[j]) : c.tolerance;
      EXPECT_NEAR(got, c.lanes[j], bound) << "lane " << j;
    }
  }
}

// Gives the two's complement word of a signed constant: -7 becomes 0xFFFFFFF9.
std::uint32_t intWord(std::int32_t v) { return static_cast<std::uint32_t>(v); }

std::uint32_t binary(ProgramWriter& w, std::uint32_t kind, float a, float b, std::uint32_t type = kTypeFloat) {
  return w.op(kind, type, {w.constantF(a), w.constantF(b)});
}

// Reads a float input by its uid. The case has to list an input with the same uid, which is where
// the run takes the value from.
std::uint32_t keyed(ProgramWriter& w, std::uint32_t uid) { return fixture::keyedFloat(w, uid); }

std::vector<Case> valueCases() {
  std::vector<Case> out = {
      {"add", [](ProgramWriter& w) { w.op(kKindAdd, kTypeFloat, {keyed(w, 60), w.constantF(2.25f)}); }, {3.75f}, 0, false,
       {floatInput(60, 1.5f)}},
      {"subtract", [](ProgramWriter& w) { binary(w, kKindSubtract, 1.0f, 0.25f); }, {0.75f}},
      {"multiply", [](ProgramWriter& w) { w.op(kKindMultiply, kTypeFloat, {keyed(w, 60), w.constantF(-2.5f)}); },
       {-7.5f}, 0, false, {floatInput(60, 3.0f)}},
      {"divide", [](ProgramWriter& w) { w.op(kKindDivide, kTypeFloat, {w.constantF(1.0f), keyed(w, 60)}); }, {0.25f}, 0,
       false, {floatInput(60, 4.0f)}},
      {"four lanes",
       [](ProgramWriter& w) {
         // Lane by lane: 1 + 0.5, 2 + 0.25, 3 + 0.125 and 4 + 1. These sums are exact in binary,
         // so they can be compared bit for bit.
         w.op(kKindAdd, kTypeFloat4, {w.constantV({1.0f, 2.0f, 3.0f, 4.0f}), w.constantV({0.5f, 0.25f, 0.125f, 1.0f})});
       },
       {1.5f, 2.25f, 3.125f, 5.0f}},
      {"select on a true compare",
       [](ProgramWriter& w) {
         // 2 < 3 holds, so the select takes its second operand, 10. The next case uses the same
         // input with 2 >= 3, which fails and gives 20.
         const std::uint32_t c = w.op(kKindLess, kTypeBool, {keyed(w, 60), w.constantF(3.0f)});
         w.op(kKindSelect, kTypeFloat, {c, w.constantF(10.0f), w.constantF(20.0f)});
       },
       {10.0f}, 0, false, {floatInput(60, 2.0f)}},
      {"select on a false compare",
       [](ProgramWriter& w) {
         const std::uint32_t c = w.op(kKindGreaterEqual, kTypeBool, {keyed(w, 60), w.constantF(3.0f)});
         w.op(kKindSelect, kTypeFloat, {c, w.constantF(10.0f), w.constantF(20.0f)});
       },
       {20.0f}, 0, false, {floatInput(60, 2.0f)}},
      {"equal and not", [](ProgramWriter& w) {
         // The compare 2 == 2 is true and the negation makes it false, so the select falls to 20.
         // Without the negation it would give 10.
         const std::uint32_t c = w.op(kKindNot, kTypeBool, {w.op(kKindEqual, kTypeBool, {keyed(w, 60), w.constantF(2.0f)})});
         w.op(kKindSelect, kTypeFloat, {c, w.constantF(10.0f), w.constantF(20.0f)});
       },
       {20.0f}, 0, false, {floatInput(60, 2.0f)}},
      {"floor", [](ProgramWriter& w) { w.op(kKindFloor, kTypeFloat, {keyed(w, 60)}); }, {-3.0f}, 0, false,
       {floatInput(60, -2.5f)}},
      {"ceil", [](ProgramWriter& w) { w.op(kKindCeil, kTypeFloat, {keyed(w, 60)}); }, {-2.0f}, 0, false,
       {floatInput(60, -2.5f)}},
      {"abs and negate", [](ProgramWriter& w) { w.op(kKindNegate, kTypeFloat, {w.op(kKindAbs, kTypeFloat, {keyed(w, 60)})}); },
       {-3.0f}, 0, false, {floatInput(60, -3.0f)}},
      {"sqrt", [](ProgramWriter& w) { w.op(kKindSqrt, kTypeFloat, {keyed(w, 60)}); }, {4.0f}, 0, false,
       {floatInput(60, 16.0f)}},
      {"sqrt below zero", [](ProgramWriter& w) { w.op(kKindSqrt, kTypeFloat, {keyed(w, 60)}); }, {0.0f}, 0, false,
       {floatInput(60, -4.0f)}},
      // Integer values are carried as floats: a quotient truncates, a remainder follows the divisor's sign.
      {"integer divide",
       [](ProgramWriter& w) {
         // -7 / 2 is -3.5, which truncates to -3; rounding down would give -4.
         w.op(kKindDivide, kTypeInt, {w.constant(kTypeInt, {intWord(-7)}), w.constant(kTypeInt, {2})});
       },
       {-3.0f}},
      {"integer modulo",
       [](ProgramWriter& w) {
         // -1 modulo 3 is 2, the remainder with the divisor's sign; the C++ operator % would give
         // -1.
         w.op(kKindModulo, kTypeInt, {w.constant(kTypeInt, {intWord(-1)}), w.constant(kTypeInt, {3})});
       },
       {2.0f}},
      {"to integer", [](ProgramWriter& w) { w.op(kKindToInteger, kTypeInt, {keyed(w, 60)}); }, {-3.0f}, 0, false,
       {floatInput(60, -2.5f)}},
      // All ones: -1 as a signed word, 2^32 - 1 (rounded to 2^32) as an unsigned one.
      {"signed input", [](ProgramWriter& w) { w.inputByUid(kTypeInt, 61); }, {-1.0f}, 0, false,
       {{61, kTypeInt, {0xFFFFFFFFu, 0, 0, 0}}}},
      {"unsigned input", [](ProgramWriter& w) { w.inputByUid(kTypeUint, 61); }, {4294967296.0f}, 0, false,
       {{61, kTypeUint, {0xFFFFFFFFu, 0, 0, 0}}}},
      // One uniform binds the input for both reads: as wide as the wider.
      {"an input read at two widths",
       [](ProgramWriter& w) {
         // The first read takes one lane and the second takes three, from which the shuffle picks
         // lane 2. With the input (1.5, 2, -4) the result is (1.5, -4). A uniform sized by the
         // first read alone would have no lane 2.
         w.op(kKindConvert13, kTypeFloat2,
              {w.inputByUid(kTypeFloat, 61), w.shuffle(kTypeFloat, w.inputByUid(kTypeFloat3, 61), 0x2)});
       },
       {1.5f, -4.0f}, 0, false, {{61, kTypeFloat3, {floatBits(1.5f), floatBits(2.0f), floatBits(-4.0f), 0}}}},
      {"a lane without a value reads zero",
       [](ProgramWriter& w) { w.op(kKindAdd, kTypeFloat, {w.op(kKindNone25, kTypeFloat, {}), w.constantF(2.0f)}); },
       {2.0f}},
      {"file-2 variable set then read",
       [](ProgramWriter& w) {
         // The sequence evaluates the write before the read and passes on its last operand, so the
         // result is 3 * 2 = 6. Read before the write, the variable could not give that value.
         const std::uint32_t set = w.setVariable(2, kTypeFloat, keyed(w, 60), 0);
         w.op(kKindSequence, kTypeFloat, {set, w.op(kKindMultiply, kTypeFloat, {w.getVariable(2, kTypeFloat, 0), w.constantF(2.0f)})});
       },
       {6.0f}, 0, false, {floatInput(60, 3.0f)}},
      {"file-1 variable set then read",
       [](ProgramWriter& w) {
         const std::uint32_t set = w.setVariable(1, kTypeFloat, keyed(w, 60), 0);
         w.op(kKindSequence, kTypeFloat, {set, w.op(kKindMultiply, kTypeFloat, {w.getVariable(1, kTypeFloat, 0), w.constantF(2.0f)})});
       },
       {6.0f}, 0, false, {floatInput(60, 3.0f)}},
  };
  // The pow and atan2 rows come from the shared fixtures and are added behind the local cases.
  for (const std::vector<fixture::PixelRow>& rows : {fixture::powRows(), fixture::atan2Rows()}) {
    for (const fixture::PixelRow& r : rows) out.push_back(caseOf(r));
  }
  return out;
}

// Links each case anew on engine 12. When a run fails, the failure is already recorded by
// linkAndRun(), so the loop skips the lanes and goes on with the next case.
void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramWriter w;
    c.build(w);
    const Linked l = linkAndRun(12, w, c.inputs);
    if (!l.run.ok) continue;
    expectLanes(c, l.run);
  }
}

TEST(GlslGenerator, LinkedValuesMeanTheirInstructions) { runCases(valueCases()); }


// ---- approximations over their domains ----

enum class Bound { Absolute, Relative, LogScaled };

// One approximated instruction with the points to try. exact gives the reference value in double
// precision, and form says what the bound is measured against: nothing, the value itself, or the
// larger of 1 and the value.
struct DomainRow {
  const char* name;
  std::uint32_t kind;
  std::vector<std::array<float, 2>> points;  // (a, b); b only for pow and atan2
  std::function<double(double, double)> exact;
  double bound;
  Bound form;
  // The f32 polynomial the targets evaluate, which the lanes equal bit for bit, or none.
  float (*polynomial)(float, float) = nullptr;
};

// Gives n evenly spaced points with both ends included, so n has to be at least 2. spread(-5, 5,
// 6) gives -5, -3, -1, 1, 3 and 5, while seven points also hit 0. The second value of each pair
// stays 0 for instructions that take one operand.
std::vector<std::array<float, 2>> spread(float lo, float hi, int n) {
  std::vector<std::array<float, 2>> out;
  for (int k = 0; k < n; ++k) out.push_back({lo + (hi - lo) * static_cast<float>(k) / static_cast<float>(n - 1), 0.0f});
  return out;
}

// Like spread(), but even in the logarithm, so small and large magnitudes get the same share of
// points. Both ends have to be above zero. decades(0.01, 100, 8) covers four decades in seven
// equal steps.
std::vector<std::array<float, 2>> decades(float lo, float hi, int n) {
  std::vector<std::array<float, 2>> out;
  for (int k = 0; k < n; ++k)
    out.push_back({static_cast<float>(std::pow(10.0, std::log10(lo) + (std::log10(hi) - std::log10(lo)) * k / (n - 1))), 0.0f});
  return out;
}

// Pairs each first value with each second one. The atan2 row joins 7 and 6 values into 42 points,
// which is not a multiple of four; the test's point loop allows for that.
std::vector<std::array<float, 2>> grid(const std::vector<std::array<float, 2>>& as, const std::vector<std::array<float, 2>>& bs) {
  std::vector<std::array<float, 2>> out;
  for (const auto& a : as) {
    for (const auto& b : bs) out.push_back({a[0], b[0]});
  }
  return out;
}

// The second parameter is unused; it is there to fit the signature of DomainRow::polynomial.
float expPolynomial(float x, float) { return testing::shaderExpPolynomial(x); }
float atan2Polynomial(float a, float b) { return testing::shaderAtan2Polynomial(a, b); }

// Four points a shader: lane j of uid 60 (and 62) through the instruction.
void buildDomainProgram(ProgramWriter& w, std::uint32_t kind) {
  // pow takes its two operands as four-lane values, so one instruction covers four points. The
  // remaining kinds, atan2 aside, read uid 60 alone and ignore uid 62, although the test supplies
  // both.
  const std::uint32_t a = w.inputByUid(kTypeFloat4, 60);
  if (kind == kKindPow) {
    w.op(kKindPow, kTypeFloat4, {a, w.inputByUid(kTypeFloat4, 62)});
  } else if (kind == kKindAtan2) {
    const std::uint32_t b = w.inputByUid(kTypeFloat4, 62);
    std::vector<std::uint32_t> lanes;
    // atan2 takes one two-lane operand and gives a single lane, so the four points need four
    // instructions: lane j of a and lane j of b are joined into a pair, and the four results are
    // joined again behind the loop.
    for (std::uint32_t j = 0; j < 4; ++j) {
      const std::uint32_t point = w.op(kKindConvert13, kTypeFloat2, {w.shuffle(kTypeFloat, a, j), w.shuffle(kTypeFloat, b, j)});
      lanes.push_back(w.op(kKindAtan2, kTypeFloat, {point}));
    }
    w.op(kKindConvert13, kTypeFloat4, lanes);
  } else {
    w.op(kind, kTypeFloat4, {a});
  }
}

TEST(GlslGenerator, ApproximationsStayWithinTheirBoundsOverTheirDomains) {
  // The bounds differ in kind. Sine and cosine pass through zero, where a relative bound would be
  // impossible to meet, so theirs is absolute; exp runs over many magnitudes and gets a relative
  // one. For atan2 the first operand is the abscissa, hence std::atan2(b, a), and the pair (0, 0)
  // is defined as 0.
  const std::vector<DomainRow> rows = {
      {"sin", kKindSin, spread(-100.0f, 100.0f, 40), [](double x, double) { return std::sin(x); }, 1e-6, Bound::Absolute},
      {"cos", kKindCos, spread(-100.0f, 100.0f, 40), [](double x, double) { return std::cos(x); }, 1e-6, Bound::Absolute},
      {"tan", kKindTan, spread(-1.0f, 1.0f, 20), [](double x, double) { return std::tan(x); }, 1e-6, Bound::Absolute},
      {"ln", kKindLog, decades(1e-30f, 1e30f, 40), [](double x, double) { return std::log(x); }, 2e-7, Bound::LogScaled},
      {"log2", kKindLog2, decades(1e-30f, 1e30f, 40), [](double x, double) { return std::log2(x); }, 2e-7, Bound::LogScaled},
      {"exp2", kKindExp2, spread(-60.0f, 60.0f, 40), [](double x, double) { return std::exp2(x); }, 1e-6, Bound::Relative},
      {"exp", kKindExp, spread(-87.0f, 88.0f, 40), [](double x, double) { return std::exp(x); }, 2e-7, Bound::Relative,
       expPolynomial},
      {"pow", kKindPow, grid(decades(0.01f, 100.0f, 8), spread(-4.0f, 4.0f, 8)),
       [](double a, double b) { return std::pow(a, b); }, 4e-6, Bound::Relative},
      {"atan2", kKindAtan2, grid(spread(-5.0f, 5.0f, 7), spread(-5.0f, 5.0f, 6)),
       [](double a, double b) { return a == 0 && b == 0 ? 0.0 : std::atan2(b, a); }, 3e-4, Bound::Absolute, atan2Polynomial},
  };
  for (const DomainRow& row : rows) {
    ProgramWriter w;
    buildDomainProgram(w, row.kind);
    for (std::size_t first = 0; first < row.points.size(); first += 4) {
      std::array<std::uint32_t, 4> a{}, b{};
      for (std::size_t j = 0; j < 4; ++j) {
        // The index stops at the last point, so a shader that is not full repeats it: with 42
        // points the last round starts at 40 and takes points 40, 41, 41 and 41.
        const auto& point = row.points[std::min(first + j, row.points.size() - 1)];
        a[j] = floatBits(point[0]);
        b[j] = floatBits(point[1]);
      }
      const Linked l = linkAndRun(12, w, {{60, kTypeFloat4, a}, {62, kTypeFloat4, b}});
      ASSERT_TRUE(l.run.ok) << row.name;
      for (std::size_t j = 0; j < 4; ++j) {
        // Recovered from the very bits the shader was given, so the reference is worked out for
        // the same rounded floats and not for the ideal points.
        const float x = testing::bitsFloat(a[j]), y = testing::bitsFloat(b[j]);
        SCOPED_TRACE(::testing::Message() << row.name << "(" << x << ", " << y << ")");
        const double want = row.exact(x, y);
        const double got = l.run.colour[j];
        // For logarithms the scale never drops below 1. Near ln(1) = 0 the bound is thus an
        // absolute 2e-7, while at ln(1e30), about 69.1, it grows to about 1.4e-5.
        const double scale = row.form == Bound::Relative ? std::fabs(want)
                             : row.form == Bound::LogScaled ? std::fmax(1.0, std::fabs(want))
                                                            : 1.0;
        EXPECT_LE(std::fabs(got - want), row.bound * scale) << got << " for " << want;
        // A stricter test on top of the bound: where a polynomial is given, the shader has to
        // reproduce its float result exactly, not just come close to the true function.
        if (row.polynomial) {
          EXPECT_EQ(floatBits(l.run.colour[j]), floatBits(row.polynomial(x, y)));
        }
      }
    }
  }
}

// ---- loops ----

using fixture::kCounter;
using fixture::kSum;
using fixture::counterLoop;

std::vector<Case> loopCases() {
  std::vector<Case> out;
  for (const fixture::PixelRow& r : fixture::loopRows()) out.push_back(caseOf(r));
  return out;
}

TEST(GlslGenerator, LoopsRunTheirPasses) { runCases(loopCases()); }

// A counter past 2^24 still counts down by one: the toggled variable ends at 1 after 2^24 + 3 passes.
TEST(GlslGenerator, ALongCountEndsWhereItShould) {
  ProgramWriter w;
  // The variable starts at 0 and each pass replaces v by 1 - v, so it is 1 after an odd number of
  // passes, and 2^24 + 3 is odd. One pass too many or too few would leave 0.
  const std::uint32_t start = setTo(w, kSum, 0.0f);
  // The variable is either 0 or 1, so this break condition stays false and the limit alone ends
  // the loop. A counter kept as a 32-bit float could not tell 2^24 + 1 from 2^24, which is why the
  // limit lies just above that.
  const std::uint32_t never = w.op(kKindLess, kTypeBool, {w.getVariable(1, kTypeFloat, kSum), w.constantF(-1.0f)});
  const std::uint32_t toggle = w.setVariable(
      1, kTypeFloat, w.op(kKindSubtract, kTypeFloat, {w.constantF(1.0f), w.getVariable(1, kTypeFloat, kSum)}), kSum);
  valueAndSum(w, start, w.loop(kTypeFloat, kNo, never, toggle, (1u << 24) + 3));
  const Linked l = linkAndRun(12, w, {});
  ASSERT_TRUE(l.run.ok);
  EXPECT_EQ(l.run.colour[1], 1.0f);
}

// Counts the instructions of a module that pass the test. It lets a test look at the lowered form
// directly, without running a shader.
std::uint32_t countRecords(const IrModule& m, const std::function<bool(const IrInstruction&)>& test) {
  return static_cast<std::uint32_t>(std::count_if(m.instructions.begin(), m.instructions.end(), test));
}

// Only a loop with a limit takes a counter, tested against zero each pass; a break alone needs none.
TEST(GlslGenerator, OnlyALimitedLoopCounts) {
  for (float limit : {5.0f, 0.0f}) {
    SCOPED_TRACE(limit);
    ProgramWriter w;
    const std::uint32_t start = setTo(w, kSum, 0.0f);
    // The value 5 stands for a loop with a limit and no break condition; 0 selects the loop that
    // ends on its own condition and has no limit.
    valueAndSum(w, start, limit != 0.0f ? w.loop(kTypeFloat, kNo, kNo, addOne(w, kSum), 5) : counterLoop(w, 3.0f));
    IrModule module;
    GlslCodeGenerator g(module, GeneratorContext{}, 0, 12);
    g.compileGraph(w.decode(), 1, 0);
    // The one integer compare is the counter's test, and it is absent without a limit. Both loops
    // have exactly one conditional break, so the two forms differ in what the break tests.
    EXPECT_EQ(countRecords(module, [](const IrInstruction& r) { return r.opcode == kIrIeq; }), limit != 0.0f ? 1u : 0u);
    EXPECT_EQ(countRecords(module, [](const IrInstruction& r) { return r.opcode == kIrBreakIf; }), 1u);
  }
}

// A loop no output reads is not lowered: the shader has no loop and the file-3 slots stay as they were.
TEST(GlslGenerator, ALoopNothingReadsIsLeftOut) {
  ProgramWriter w;
  // Its value is not used as an operand below. Only the add written last is the result, which
  // gives 2 + 1 = 3.
  w.loop(kTypeFloat, kNo, kNo, addOne(w, kSum), 4);
  w.op(kKindAdd, kTypeFloat, {keyed(w, 60), w.constantF(1.0f)});
  const Linked l = linkAndRun(12, w, {floatInput(60, 2.0f)});
  ASSERT_TRUE(l.run.ok);
  EXPECT_EQ(l.shader.blob.text.find("while"), std::string::npos) << l.shader.blob.text;
  EXPECT_EQ(l.run.colour[0], 3.0f);
  // Compiled a second time, straight into a module, so that the instructions themselves can be
  // counted.
  IrModule module;
  GlslCodeGenerator g(module, GeneratorContext{}, 0, 12);
  g.compileGraph(w.decode(), 1, 0);
  // Loops and accesses to slot file 3 are counted together, so one zero covers both. The access
  // kind is read from the flags of loads and stores only, which is why the opcode is tested first.
  EXPECT_EQ(countRecords(module, [](const IrInstruction& r) {
              const bool access = r.opcode == kIrLoad || r.opcode == kIrStore;
              return r.opcode == kIrLoop || (access && (r.flags & kIrFlagKindMask) == kAccessSlotFile3);
            }),
            0u);
}

// ---- samples ----

// A 2 x 2 colour image, rows from the bottom: texel (x, y) = (x + 2y, 0.25, 0.5, 1).
testing::GlImage colourImage() {
  testing::GlImage image;
  image.width = 2;
  image.height = 2;
  // One step appends one texel of four channels. t runs in row order, so the bottom row has red 0
  // and 1 and the top row 2 and 3: any mix-up of row or column changes the red lane.
  for (float t = 0; t < 4; ++t) image.texels.insert(image.texels.end(), {t, 0.25f, 0.5f, 1.0f});
  return image;
}

// A 2 x 2 grey image with the same red values.
testing::GlImage greyImage() {
  testing::GlImage image;
  image.width = 2;
  image.height = 2;
  // A grey image holds one float for each texel, so four values fill it where the colour image
  // needs sixteen.
  image.grey = true;
  image.texels = {0.0f, 1.0f, 2.0f, 3.0f};
  return image;
}

// Bit 0 of a mode chooses linear over nearest and bit 1 clamp over repeat. The tests below take a
// mode apart with these two bits.
constexpr int kNearestRepeat = 0, kLinearRepeat = 1, kNearestClamp = 2, kLinearClamp = 3;

using testing::Texel;
using testing::unitSample;

// Channel c of colourImage's texel (x, y), and greyImage's.
double colourTexel(std::int64_t x, std::int64_t y, int c) {
  // Red depends on the position and the three other channels are constant, so c has to lie between
  // 0 and 3.
  constexpr double kRest[] = {0.25, 0.5, 1.0};
  return c == 0 ? static_cast<double>(x + 2 * y) : kRest[c - 1];
}
// One third rounded to float. The mean of the colour channels is taken as a sum times this factor;
// dividing by 3 could round differently, and nearest samples are compared bit for bit.
constexpr float kThird = std::bit_cast<float>(0x3EAAAAABu);

// Every sampler mode on colour and grey images, one and four lanes, at coordinates below zero and past
// the edge: the lanes the unit's sample means, bit for bit when nearest, within 1e-5 of the texels' range
// when linear. One lane of colour is the mean of the colour channels; four of grey are (g, g, g, 1).
TEST(GlslGenerator, SamplesOfEveryModeFormatAndWidth) {
  // The coordinates lie outside 0 to 1 so that repeat and clamp part ways. For (-0.3, -0.6) repeat
  // wraps to (0.7, 0.4), which is texel (1, 0) with red 1, while clamp stays at texel (0, 0) with
  // red 0.
  const std::array<float, 2> uvs[] = {{-0.3f, -0.6f}, {1.3f, 1.8f}, {-1.2f, 2.4f}};
  for (int mode = 0; mode < 4; ++mode) {
    for (bool colour : {true, false}) {
      for (std::uint32_t type : {kTypeFloat, kTypeFloat4}) {
        for (const auto& uv : uvs) {
          SCOPED_TRACE(::testing::Message() << "mode " << mode << (colour ? " colour " : " grey ") << "type " << type
                                            << " (" << uv[0] << ", " << uv[1] << ")");
          ProgramWriter w;
          w.sample(kKindSampleImage, type, w.op(kKindConvert13, kTypeFloat2, {keyed(w, 60), keyed(w, 62)}), 0, mode);
          // Node and texture are chosen together: 13 goes with the colour image and 12 with the
          // grey one.
          const Linked l = linkAndRun(12, w, {floatInput(60, uv[0]), floatInput(62, uv[1])},
                                      {fixture::leafNode(colour ? 13 : 12)}, {colour ? colourImage() : greyImage()});
          ASSERT_TRUE(l.run.ok);
          const bool linear = (mode & 1) != 0, clamp = (mode & 2) != 0;
          std::array<float, 4> channels{};
          for (int c = 0; c < 4; ++c) {
            // The reference samples one channel at a time, so the same unit model serves colour
            // and grey. For grey images only channel 0 is used afterwards.
            const Texel texel = [c](std::int64_t x, std::int64_t y) { return colourTexel(x, y, c); };
            channels[c] = static_cast<float>(unitSample(texel, 2, 2, linear, clamp, uv[0], uv[1]));
          }
          std::array<float, 4> want = channels;
          if (!colour) want = {channels[0], channels[0], channels[0], 1.0f};
          // The grouping, red plus the sum of blue and green, follows the order of the additions
          // expected of the shader, since float sums depend on it.
          if (type == kTypeFloat) want[0] = colour ? (channels[0] + (channels[2] + channels[1])) * kThird : channels[0];
          for (std::size_t j = 0; j < (type == kTypeFloat ? 1u : 4u); ++j) {
            if (linear) {
              // The red values run from 0 to 3, so 1e-5 of the texels' range is 3e-5.
              EXPECT_NEAR(l.run.colour[j], want[j], 1e-5f * 3.0f) << "lane " << j;
            } else {
              EXPECT_EQ(floatBits(l.run.colour[j]), floatBits(want[j])) << "lane " << j << ": " << l.run.colour[j];
            }
          }
        }
      }
    }
  }
}

// One image sampled in two modes is bound in one of them and emulates the other; both samples keep their
// meaning (within the linear bound, since the emulations sample through the bound filter).
TEST(GlslGenerator, OneImageSampledInTwoModes) {
  // Two modes for one image, and the word that has to record both of them.
  struct Pair {
    int first, second;
    std::uint32_t samplerWord;
  };
  // The word joins the bits of both modes: nearest 1, linear 2, repeat 4 and clamp 8. Nearest
  // repeat with linear repeat gives 1 + 2 + 4 = 7, nearest repeat with nearest clamp 1 + 4 + 8 =
  // 0xD, and the last pair uses all four bits.
  const Pair pairs[] = {{kNearestRepeat, kLinearRepeat, 0x7},
                        {kNearestRepeat, kNearestClamp, 0xD},
                        {kLinearClamp, kNearestRepeat, 0xF}};
  // Each sample has its own coordinate, so a shader that used one mode or one position for both
  // would miss a lane. For the second pair, clamp at (1.2, 0.6) gives red 3 where repeat would
  // give 2.
  const std::array<float, 2> a = {-0.3f, 1.3f}, b = {1.2f, 0.6f};
  for (const Pair& pair : pairs) {
    SCOPED_TRACE(::testing::Message() << pair.first << " and " << pair.second);
    ProgramWriter w;
    const std::uint32_t first =
        w.sample(kKindSampleImageAt, kTypeFloat, w.op(kKindConvert13, kTypeFloat2, {keyed(w, 60), keyed(w, 62)}), 0, pair.first);
    const std::uint32_t second =
        w.sample(kKindSampleImageAt, kTypeFloat, w.op(kKindConvert13, kTypeFloat2, {keyed(w, 64), keyed(w, 66)}), 0, pair.second);
    w.op(kKindConvert13, kTypeFloat2, {first, second});
    const Linked l = linkAndRun(12, w, {floatInput(60, a[0]), floatInput(62, a[1]), floatInput(64, b[0]), floatInput(66, b[1])},
                                {fixture::leafNode(13)}, {colourImage()});
    ASSERT_TRUE(l.run.ok);
    // A single word is expected: the image is bound once, however many modes sample it.
    EXPECT_EQ(l.shader.blob.samplerWords, (std::vector<std::uint32_t>{pair.samplerWord}));
    const Texel red = [](std::int64_t x, std::int64_t y) { return colourTexel(x, y, 0); };
    const int modes[] = {pair.first, pair.second};
    const std::array<float, 2> uvs[] = {a, b};
    for (int k = 0; k < 2; ++k) {
      // Each lane is held against its own mode and its own coordinate.
      const double want = unitSample(red, 2, 2, (modes[k] & 1) != 0, (modes[k] & 2) != 0, uvs[k][0], uvs[k][1]);
      EXPECT_NEAR(l.run.colour[k], want, 1e-5 * 3.0) << "sample " << k;
    }
  }
}

// One sample with the lanes it has to give and the sampler word its shader has to carry. colour
// picks both the node and the image, and lanes may be shorter than the type when the first lane
// tells enough.
struct SampleCase {
  const char* name;
  bool colour;
  std::uint32_t kind;
  std::uint32_t type;
  int mode;
  std::array<float, 2> uv;
  std::vector<float> lanes;
  std::uint32_t samplerWord;  // nearest 1, linear 2, repeat 4, clamp 8, channel weights 16
};

TEST(GlslGenerator, SamplesFollowTheirModes) {
  // On a 2 x 2 image the texel centres lie at 0.25 and 0.75, so (0.75, 0.25) is exactly texel (1,
  // 0) with red 1. The grey rows add 16 to the word for their channel weights: nearest, repeat and
  // weights give 1 + 4 + 16 = 0x15.
  const SampleCase cases[] = {
      {"nearest", true, kKindSampleImageAt, kTypeFloat4, kNearestRepeat, {0.75f, 0.25f}, {1.0f, 0.25f, 0.5f, 1.0f}, 0x5},
      // Repeat wraps 1.25 to 0.25 and -0.25 to 0.75; clamp keeps the last texel.
      {"nearest repeat past the edge", true, kKindSampleImageAt, kTypeFloat4, kNearestRepeat, {1.25f, 0.25f}, {0.0f}, 0x5},
      {"nearest repeat below zero", true, kKindSampleImageAt, kTypeFloat4, kNearestRepeat, {-0.25f, 0.25f}, {1.0f}, 0x5},
      {"nearest clamp past the edge", true, kKindSampleImageAt, kTypeFloat4, kNearestClamp, {1.25f, 0.75f}, {3.0f}, 0x9},
      {"nearest clamp below zero", true, kKindSampleImageAt, kTypeFloat4, kNearestClamp, {-0.25f, -0.5f}, {0.0f}, 0x9},
      // Halfway between texel centres 0 and 1 of the bottom row.
      {"linear", true, kKindSampleImageAt, kTypeFloat4, kLinearRepeat, {0.5f, 0.25f}, {0.5f, 0.25f, 0.5f, 1.0f}, 0x6},
      // At x = 1 the right neighbour is texel 0 again under repeat, texel 1 itself under clamp.
      {"linear repeat at the edge", true, kKindSampleImageAt, kTypeFloat4, kLinearRepeat, {1.0f, 0.25f}, {0.5f}, 0x6},
      {"linear clamp at the edge", true, kKindSampleImageAt, kTypeFloat4, kLinearClamp, {1.0f, 0.25f}, {1.0f}, 0xA},
      // One lane of a colour image is the mean of its colour channels: (1 + 0.25 + 0.5) / 3.
      {"one lane of colour", true, kKindSampleImage, kTypeFloat, kNearestRepeat, {0.75f, 0.25f}, {1.75f / 3.0f}, 0x5},
      {"one lane of grey", false, kKindSampleImage, kTypeFloat, kNearestRepeat, {0.75f, 0.75f}, {3.0f}, 0x15},
      {"four lanes of grey", false, kKindSampleImage, kTypeFloat4, kNearestClamp, {0.75f, 0.75f}, {3.0f, 3.0f, 3.0f, 1.0f},
       0x19},
      {"linear grey", false, kKindSampleImage, kTypeFloat, kLinearClamp, {0.5f, 0.75f}, {2.5f}, 0x1A},
  };
  for (const SampleCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramWriter w;
    const std::uint32_t uv = w.op(kKindConvert13, kTypeFloat2, {keyed(w, 60), keyed(w, 62)});
    w.sample(c.kind, c.type, uv, 0, c.mode);
    const Linked l = linkAndRun(12, w, {floatInput(60, c.uv[0]), floatInput(62, c.uv[1])},
                                {fixture::leafNode(c.colour ? 13 : 12)}, {c.colour ? colourImage() : greyImage()});
    if (!l.run.ok) continue;
    EXPECT_EQ(l.shader.blob.samplerWords, (std::vector<std::uint32_t>{c.samplerWord}));
    // One bound serves nearest and linear rows alike: 1e-5 of the red range, which is 3.
    for (std::size_t j = 0; j < c.lanes.size(); ++j) EXPECT_NEAR(l.run.colour[j], c.lanes[j], 3e-5f) << "lane " << j;
  }
}

TEST(GlslGenerator, AnImageOutsideTheNodeSamplesZero) {
  // The count also serves as the slot to sample, so it is the first slot past the node's images:
  // slot 0 of none, or slot 1 of one.
  for (std::uint32_t images : {0u, 1u}) {
    SCOPED_TRACE(images);
    ProgramWriter w;
    // The sample contributes 0, so the sum is 2. The constant shows that the rest of the function
    // still runs.
    w.op(kKindAdd, kTypeFloat,
         {w.sample(kKindSampleImage, kTypeFloat, w.constantV({0.75f, 0.25f}), images, 0), w.constantF(2.0f)});
    const Linked l = linkAndRun(12, w, {}, std::vector<Bytes>(images, fixture::leafNode(13)));
    ASSERT_TRUE(l.run.ok);
    // Holds for one image as well: the image belongs to the node, but no valid sample reads it, so
    // it takes no texture binding.
    EXPECT_EQ(l.shader.blob.textureCount, 0u);
    EXPECT_TRUE(l.shader.blob.samplerWords.empty());
    EXPECT_EQ(l.run.colour[0], 2.0f);
    // No sampler mode is used either: the Direct3D blob, whose first word carries the modes, has none.
    TestHost d3d(true, 11);
    ASSERT_EQ(d3d.pushMemory(fixture::writeAssembly(fixture::pixelFunctionAssembly(
                  w, {}, std::vector<Bytes>(images, fixture::leafNode(13))))),
              LinkerStatus_Ok);
    testing::LinkedImageExpectations expect;
    expect.allowExtraDependencies = true;
    const fixture::LinkResult linked = fixture::linkHost(d3d, expect);
    ASSERT_EQ(linked.status, LinkerStatus_Ok);
    ASSERT_FALSE(linked.image.nodes.empty());
    // The word four bytes into the last node gives the offset of the Direct3D blob in the linked
    // bytes. It is checked against the size before the blob's first word is read there.
    const std::uint32_t at = fixture::u32At(linked.bytes, linked.image.nodes.back().offset + 4);
    ASSERT_LT(at, linked.bytes.size());
    EXPECT_EQ(fixture::u32At(linked.bytes, at), 0u);
  }
}

// The node binds every image its functions sample.
TEST(GlslGenerator, TheShaderBindsTheNodesTextures) {
  TestHost host(true, 12);
  const fixture::AssemblyLayout layout = fixture::twoTextureTailAssembly();
  ASSERT_EQ(host.pushMemory(fixture::writeAssembly(layout)), LinkerStatus_Ok);
  const LinkedShader s = fixture::linkShader(host, true);
  ASSERT_EQ(s.link.status, LinkerStatus_Ok);
  ASSERT_TRUE(s.found);
  EXPECT_EQ(s.blob.textureCount, 2u);
  // Both textures are bound. The first has no mode bits, so nothing samples it, and the second is
  // sampled as nearest with repeat, 1 + 4 = 5.
  EXPECT_EQ(s.blob.samplerWords, (std::vector<std::uint32_t>{0x0, 0x5}));
  // Filled with 9 in all channels, so that a shader reading the wrong binding stands out against
  // the expected texel (1, 0) of the colour image.
  testing::GlImage other;
  other.texels.assign(4, 9.0f);
  const testing::GlRunResult r = runShader(s, {}, {other, colourImage()});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.colour, (std::array<float, 4>{1.0f, 0.25f, 0.5f, 1.0f}));
}

// A linear sample of a 4 x 2 colour image lies within 1e-5 of its texels' range of the exact blend.
TEST(GlslGenerator, LinearSamplesStayWithinTheirBound) {
  testing::GlImage image;
  image.width = 4;
  image.height = 2;
  // The remainder runs from 0 to 10, so the texels lie between -3 and 7, which is the range of 10
  // used for the bound. Neighbours differ unevenly, so a wrong weight or a wrong neighbour does
  // not cancel out.
  auto texel = [](std::int64_t x, std::int64_t y, int c) { return static_cast<double>((x * 3 + y * 5 + c * 7) % 11) - 3.0; };
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      for (int c = 0; c < 4; ++c) image.texels.push_back(static_cast<float>(texel(x, y, c)));
    }
  }
  const double range = 10.0;
  // Coordinates inside, past both edges and right on whole numbers, where the two neighbours lie
  // on opposite sides of the wrap.
  const std::array<float, 2> uvs[] = {{0.3f, 0.6f}, {-1.7f, 1.9f}, {1.95f, -0.05f}, {-2.0f, 2.0f},
                                      {0.123f, 0.777f}, {1.01f, 0.49f}, {-0.6f, -1.3f}, {0.5f, 0.5f}};
  for (int mode : {kLinearRepeat, kLinearClamp}) {
    for (const auto& uv : uvs) {
      SCOPED_TRACE(::testing::Message() << "mode " << mode << " (" << uv[0] << ", " << uv[1] << ")");
      ProgramWriter w;
      w.sample(kKindSampleImageAt, kTypeFloat4, w.op(kKindConvert13, kTypeFloat2, {keyed(w, 60), keyed(w, 62)}), 0, mode);
      const Linked l = linkAndRun(12, w, {floatInput(60, uv[0]), floatInput(62, uv[1])}, {fixture::leafNode(13)}, {image});
      ASSERT_TRUE(l.run.ok);
      for (int c = 0; c < 4; ++c) {
        const Texel channel = [&](std::int64_t x, std::int64_t y) { return texel(x, y, c); };
        // The blend is computed from the same texel function that filled the image, so the
        // comparison does not depend on a stored copy.
        const double want = unitSample(channel, 4, 2, true, mode == kLinearClamp, uv[0], uv[1]);
        EXPECT_NEAR(l.run.colour[c], want, 1e-5 * range) << "channel " << c;
      }
    }
  }
}

// ---- the link ----

TEST(GlslGenerator, BothOpenGlEnginesGiveTheSameBlob) {
  ProgramWriter w;
  w.op(kKindMultiply, kTypeFloat, {keyed(w, 60), w.constantF(-2.5f)});
  const std::vector<KeyedInput> inputs = {floatInput(60, 3.0f)};
  const Linked twelve = linkAndRun(12, w, inputs);
  const Linked fifteen = linkAndRun(15, w, inputs);
  // Checked before the blobs are compared, since two links that both failed could hold equal empty
  // bytes.
  ASSERT_TRUE(twelve.shader.found && fifteen.shader.found);
  EXPECT_EQ(twelve.shader.blob.bytes, fifteen.shader.blob.bytes);
  EXPECT_EQ(fifteen.run.colour[0], -7.5f);
}

// The text opens with the prologue, the texture, channel-weight and coordinate uniforms, the seed, the
// slot uniforms and the head of main, exactly.
TEST(GlslGenerator, TheTextOpensAsFixed) {
  ProgramWriter w;
  const std::uint32_t uv = w.op(kKindConvert13, kTypeFloat2, {keyed(w, 60), keyed(w, 62)});
  // Both samples read the same grey image, one nearest and one linear. This gives a single sampler
  // declaration and the word 0x17: nearest 1, linear 2, repeat 4 and channel weights 16.
  const std::uint32_t nearest = w.sample(kKindSampleImage, kTypeFloat, uv, 0, kNearestRepeat);
  const std::uint32_t linear = w.sample(kKindSampleImage, kTypeFloat, uv, 0, kLinearRepeat);
  const std::uint32_t r = w.op(kKindRandom, kTypeFloat, {w.constantF(1.0f)});
  w.op(kKindConvert13, kTypeFloat4, {nearest, linear, r, w.input(kTypeFloat2, 3)});
  TestHost host(true, 12);
  ASSERT_EQ(host.pushMemory(fixture::writeAssembly(layoutOf(w, {floatInput(60, 0.25f), floatInput(62, 0.75f)},
                                                            {fixture::leafNode(12)}))),
            LinkerStatus_Ok);
  const LinkedShader s = fixture::linkShader(host);
  ASSERT_TRUE(s.found);
  // The two-lane uniform u0000 can only be argument 3, since both keyed inputs are single floats;
  // it comes first although it is read last. In main, adding and then subtracting 256 rounds a
  // coordinate between 0 and 1 to a multiple of 2^-15, the spacing of 32-bit floats just above
  // 256.
  const std::string head =
      "#version 330\n#extension GL_ARB_gpu_shader5 : enable\nin vec2 uv0;\nprecise out vec4 ocolor0;\n"
      "uniform sampler2D s0000;\n"
      "uniform  vec4 g0000;\nuniform  vec4 z0000;\n"
      "uniform uint useed;\n"
      "uniform  vec2 u0000;\nuniform float u0001;\nuniform float u0002;\n"
      "void main(){\nvec2 uv1=uv0+vec2(256.0);uv1=uv1-vec2(256.0);\n";
  EXPECT_EQ(s.blob.text.substr(0, head.size()), head);
  EXPECT_EQ(s.blob.usesSeed, 1u);
  // The three counted uniforms are u0000 to u0002. The texture, its two vectors and the seed are
  // declared as uniforms too but are not part of this count.
  EXPECT_EQ(s.blob.uniformCount, 3u);
  EXPECT_EQ(s.blob.textureCount, 1u);
  EXPECT_EQ(s.blob.samplerWords, (std::vector<std::uint32_t>{0x17}));
}

TEST(GlslGenerator, AConstantInputIsNoUniform) {
  ProgramWriter w;
  w.op(kKindMultiply, kTypeFloat, {keyed(w, 80), w.constantF(2.0f)});
  TestHost host(true, 12);
  ASSERT_EQ(host.pushMemory(fixture::writeAssembly(layoutOf(w, {floatInput(80, 1.0f)}))), LinkerStatus_Ok);
  // Differs on purpose from the 1.0 the assembly lists for this input: 2.5 * 2 = 5 proves that the
  // constant was used, where 1.0 would have given 2.
  const std::uint32_t value[4] = {floatBits(2.5f), 0, 0, 0};
  // Has to come before the link, which then builds the value into the shader instead of declaring
  // a uniform. The run below therefore gets no inputs.
  ASSERT_EQ(talvexLinkerConstifyInput(host.handle, 80, reinterpret_cast<const std::uint8_t*>(value)), LinkerStatus_Ok);
  const LinkedShader s = fixture::linkShader(host);
  ASSERT_EQ(s.link.status, LinkerStatus_Ok);
  ASSERT_TRUE(s.found);
  EXPECT_EQ(s.blob.uniformCount, 0u);
  EXPECT_EQ(s.blob.text.find("uniform"), std::string::npos) << s.blob.text;
  const testing::GlRunResult r = runShader(s, {});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.colour[0], 5.0f);
}

// An empty program is the constant 0.0.
TEST(GlslGenerator, AnEmptyProgramIsTheZeroShader) {
  // Compiled and run directly, without a host or an assembly, so the result comes from the
  // generator alone.
  const testing::GlslProgramRun u = testing::compileAndRunGlsl(initProgram(nullptr), {});
  ASSERT_TRUE(u.run.ok);
  EXPECT_EQ(u.run.colour, (std::array<float, 4>{}));
  EXPECT_EQ(u.blob.uniformCount, 0u);
  EXPECT_EQ(u.blob.textureCount, 0u);
}

// A program the decoder cannot read links as the constant 0; the handle then links the next push.
TEST(GlslGenerator, ADamagedProgramIsTheZeroShader) {
  TestHost host(true, 12);
  ProgramWriter w;
  // Undamaged, this program gives 1 + 2 = 3. The damaged copy has to give 0, and the intact one is
  // pushed to the same host afterwards to show that nothing of the first link lingers.
  w.op(kKindAdd, kTypeFloat, {w.constantF(1.0f), w.constantF(2.0f)});
  ASSERT_EQ(host.pushMemory(fixture::writeAssembly(fixture::damagedPixelFunctionAssembly(w))), LinkerStatus_Ok);
  const LinkedShader damaged = fixture::linkShader(host);
  ASSERT_EQ(damaged.link.status, LinkerStatus_Ok);
  ASSERT_TRUE(damaged.found);
  const testing::GlRunResult zero = runShader(damaged, {});
  ASSERT_TRUE(zero.ok);
  EXPECT_EQ(zero.colour, (std::array<float, 4>{}));

  ASSERT_EQ(host.pushMemory(fixture::writeAssembly(layoutOf(w, {}))), LinkerStatus_Ok);
  const LinkedShader next = fixture::linkShader(host);
  ASSERT_EQ(next.link.status, LinkerStatus_Ok);
  ASSERT_TRUE(next.found);
  const testing::GlRunResult three = runShader(next, {});
  ASSERT_TRUE(three.ok);
  EXPECT_EQ(three.colour[0], 3.0f);
}


// ---- limits ----

using fixture::expectFormatLimit;
using fixture::manyLiveValues;

TEST(GlslGenerator, MoreRegistersThanNamesFailTheLink) {
  TestHost host(true, 12);
  const std::vector<KeyedInput> inputs = {{60, kTypeFloat4, {floatBits(1.0f), floatBits(-2.0f), 0, 0}}};
  ProgramWriter small;
  // A small program of the same shape shows first that the pattern itself links and computes
  // properly. From the sum 9, the lanes become 9 + 3, 9 + 6, 9 + 0 and 9 + 0.
  manyLiveValues(small, 3);
  // |x| = (1, 2, 0, 0): the lanes sum to 9 over three values, and each lane gains three times its own.
  const Linked l = linkAndRun(12, small, inputs);
  ASSERT_TRUE(l.run.ok);
  EXPECT_EQ(l.run.colour, (std::array<float, 4>{12.0f, 15.0f, 9.0f, 9.0f}));

  ProgramWriter big;
  // Four lanes for each value make 16,400 * 4 = 65,600 lanes, 64 more than 2^16.
  manyLiveValues(big, 16400);  // 65,600 lanes live
  ASSERT_EQ(host.pushMemory(fixture::writeAssembly(layoutOf(big, inputs))), LinkerStatus_Ok);
  // The failed link has to be taken from the host before the small program is pushed to it again.
  expectFormatLimit(host);
  // The handle links what it is given next.
  ASSERT_EQ(host.pushMemory(fixture::writeAssembly(layoutOf(small, inputs))), LinkerStatus_Ok);
  const LinkedShader next = fixture::linkShader(host);
  EXPECT_EQ(next.link.status, LinkerStatus_Ok);
  EXPECT_TRUE(next.found);
}

TEST(GlslGenerator, AVariablePastTheLastSlotFailsTheLink) {
  // The random state and a loop counter take the first two file-3 slots, so variable 65535 lies past
  // the file's limit.
  auto program = [](std::uint32_t variable) {
    ProgramWriter w;
    const std::uint32_t r = w.op(kKindRandom, kTypeFloat, {w.constantF(1.0f)});
    const std::uint32_t loop = w.loop(kTypeFloat, kNo, kNo, w.op(kKindAdd, kTypeFloat, {keyed(w, 60), w.constantF(1.0f)}), 2);
    // The result reads the random value and the loop as well as the variable. This matters because
    // a loop that no output reads is left out and would not take its slot.
    w.op(kKindAdd, kTypeFloat, {w.op(kKindAdd, kTypeFloat, {r, loop}), w.getVariable(3, kTypeFloat, variable)});
    return w;
  };
  TestHost host(true, 12);
  // With two slots taken first, variable 65535 would land at 65537, while 65500 lands at 65502 and
  // still fits.
  ASSERT_EQ(host.pushMemory(fixture::writeAssembly(layoutOf(program(65535), {floatInput(60, 1.0f)}))), LinkerStatus_Ok);
  expectFormatLimit(host);
  ASSERT_EQ(host.pushMemory(fixture::writeAssembly(layoutOf(program(65500), {floatInput(60, 1.0f)}))), LinkerStatus_Ok);
  EXPECT_EQ(fixture::linkShader(host).link.status, LinkerStatus_Ok);
}


// ---- conditions ----

// select(c, select(c, ... select(c, set v = 1, 2) ..., 2), 2): the write lies under n conditions.
void nestedSelects(ProgramWriter& w, std::uint32_t n) {
  const std::uint32_t c = w.op(kKindGreater, kTypeBool, {keyed(w, 60), w.constantF(0.0f)});
  // Sets the variable to 5 before the selects, so a later read shows whether the nested write ran.
  const std::uint32_t start = w.setVariable(1, kTypeFloat, w.constantF(5.0f), kSum);
  std::uint32_t v = w.setVariable(1, kTypeFloat, w.constantF(1.0f), kSum);
  const std::uint32_t two = w.constantF(2.0f);
  // Each select takes the previous one as its chosen operand, so the nesting is as deep as n. All
  // of them share the one condition c.
  for (std::uint32_t k = 0; k < n; ++k) v = w.op(kKindSelect, kTypeFloat, {c, v, two});
  // Lane 0 runs the initial write and then the selects. Lane 1 reads the variable after that, so
  // the order of these two operands matters.
  w.op(kKindConvert13, kTypeFloat2,
       {w.op(kKindSequence, kTypeFloat, {start, v}), w.getVariable(1, kTypeFloat, kSum)});
}

TEST(GlslGenerator, DeeplyNestedSelectsNeedLittleStack) {
  ProgramWriter w;
  nestedSelects(w, 60000);
  const Program program = w.decode();
  // Confirms that decoding kept all the instructions, so that the generator really meets the full
  // depth.
  ASSERT_EQ(program.instructions.size(), w.size());
  bool finished = false;
  std::uint32_t records = 0;
  // Both the lowering and the writing of the text run on the small stack, where one stack frame
  // for each of the 60,000 levels would not fit. The results leave through the captured variables
  // and are checked outside.
  runOnSmallStack([&] {
    IrModule module;
    GlslCodeGenerator g(module, GeneratorContext{}, 0, 12);
    g.compileGraph(program, 1, 0);
    testing::X86CodeBlock block;
    g.finishCode(block.view);
    finished = !g.failed() && !g.faulted();
    records = static_cast<std::uint32_t>(module.instructions.size());
  });
  EXPECT_TRUE(finished);
  // At least one record for each select shows that the chain was lowered and not skipped.
  EXPECT_GT(records, 60000u);
  // Taken, every select gives the write's 1, which the variable keeps; not taken, 2 and the old 5.
  for (float in : {1.0f, -1.0f}) {
    SCOPED_TRACE(in);
    ProgramWriter small;
    nestedSelects(small, 3);
    const Linked l = linkAndRun(12, small, {floatInput(60, in)});
    ASSERT_TRUE(l.run.ok);
    EXPECT_EQ(l.run.colour[0], in > 0 ? 1.0f : 2.0f);
    EXPECT_EQ(l.run.colour[1], in > 0 ? 1.0f : 5.0f);
  }
}

// Each lane of a two-lane select has its own condition, and each writes its own variable.
TEST(GlslGenerator, SelectLanesWriteUnderTheirOwnConditions) {
  ProgramWriter w;
  const std::uint32_t x = keyed(w, 60);
  // For x = 2 the condition is (true, false), so the two lanes part ways within one select.
  const std::uint32_t c = w.op(kKindConvert13, kTypeFloat2,
                               {w.op(kKindGreater, kTypeBool, {x, w.constantF(0.0f)}),
                                w.op(kKindLess, kTypeBool, {x, w.constantF(0.0f)})});
  // Gives both variables known values, 5 and 6, before the select. A write that ran under the
  // wrong lane's condition would then show up in the last two lanes.
  const std::uint32_t start = w.op(kKindSequence, kTypeFloat,
                                   {setTo(w, kSum, 5.0f), setTo(w, kCounter, 6.0f)});
  const std::uint32_t writes = w.op(kKindConvert13, kTypeFloat2,
                                    {w.setVariable(1, kTypeFloat, w.constantF(1.0f), kSum),
                                     w.setVariable(1, kTypeFloat, w.constantF(3.0f), kCounter)});
  const std::uint32_t sel = w.op(kKindSelect, kTypeFloat2, {c, writes, w.constantV({7.0f, 8.0f})});
  const std::uint32_t after = w.op(kKindConvert13, kTypeFloat2,
                                   {w.getVariable(1, kTypeFloat, kSum), w.getVariable(1, kTypeFloat, kCounter)});
  // The sequence comes first, so the reads in after see the variables as the select left them.
  w.op(kKindConvert13, kTypeFloat4, {w.op(kKindSequence, kTypeFloat2, {start, sel}), after});
  // x > 0: lane 0 takes its write (1), lane 1 does not (8) and its variable keeps 6.
  const Linked l = linkAndRun(12, w, {floatInput(60, 2.0f)});
  ASSERT_TRUE(l.run.ok);
  EXPECT_EQ(l.run.colour, (std::array<float, 4>{1.0f, 8.0f, 1.0f, 6.0f}));
}


// ---- random values ----

// The state a pixel starts from: the seed mixed with the bits of the pixel's coordinate, one at a time.
std::uint32_t pixelState(std::uint32_t seed, float u, float v) {
  // Spreads the bits of a word by a shift and add, then a shift and exclusive or. The arithmetic
  // is on unsigned 32-bit words and wraps, as the shader's uint does.
  auto mix = [](std::uint32_t h) {
    h += h << 10;
    return h ^ (h >> 6);
  };
  // The seed, the bits of u and the bits of v enter in this order, with one mix after each.
  // Swapping u and v would give another state, so pixels mirrored at the diagonal differ.
  std::uint32_t h = mix(mix(mix(seed) + floatBits(u)) + floatBits(v));
  h += h << 3;
  h ^= h >> 11;
  return h + (h << 15);
}

// One step of selector 1's generator and its value in [0, 1): 23 bits of the state as a mantissa.
std::uint32_t nextState(std::uint32_t s) { return s * 0x4937573Bu + 0xC7C1u; }
// The shifts keep bits 1 to 23 of the state as a mantissa. With the exponent of 1.0 this is a
// float in [1, 2), and taking away 1 gives [0, 1). For s = 0x00800000 the bits become 0x3FC00000,
// which is 1.5, so the value is 0.5.
float unitValue(std::uint32_t s) { return testing::bitsFloat((((s << 8) >> 9)) | 0x3F800000u) - 1.0f; }

TEST(GlslGenerator, RandomValuesFollowThePixelsState) {
  ProgramWriter w;
  const std::uint32_t first = w.op(kKindRandom, kTypeFloat, {w.constantF(1.0f)});
  const std::uint32_t second = w.op(kKindRandom, kTypeFloat, {w.constantF(1.0f)});
  w.op(kKindConvert13, kTypeFloat2, {first, second});
  // One state slot for both, set by the first store of the function; each value then advances it.
  {
    IrModule module;
    GlslCodeGenerator g(module, GeneratorContext{}, 0, 12);
    g.compileGraph(w.decode(), 1, 0);
    EXPECT_EQ(module.randomStateSlot, 0u);
    // Holds the slot number of each store to file 3, in order, and kNo for stores to anything
    // else.
    std::vector<std::uint32_t> stores;
    for (const IrInstruction& r : module.instructions) {
      if (r.opcode == kIrStore) stores.push_back((r.flags & kIrFlagKindMask) == kAccessSlotFile3 ? r.immediate : kNo);
    }
    ASSERT_FALSE(stores.empty());
    EXPECT_EQ(stores.front(), 0u);
    // Three stores to slot 0: one sets the state at the start and each of the two random values
    // writes back its advanced state.
    EXPECT_EQ(std::count(stores.begin(), stores.end(), 0u), 3);
    EXPECT_EQ(std::count(stores.begin(), stores.end(), kNo), 2) << "the two output lanes";
  }
  TestHost host(true, 12);
  ASSERT_EQ(host.pushMemory(fixture::writeAssembly(layoutOf(w, {}))), LinkerStatus_Ok);
  const LinkedShader s = fixture::linkShader(host);
  ASSERT_TRUE(s.found);
  EXPECT_EQ(s.blob.usesSeed, 1u);
  ASSERT_TRUE(testing::validateGlslText(s.blob.text).ok) << s.blob.text;
  // One shader serves all the pixels; only the coordinate and the seed change from run to run.
  for (const fixture::RandomPixel& p : fixture::kRandomPixels) {
    SCOPED_TRACE(::testing::Message() << p.seed << " (" << p.u << ", " << p.v << ")");
    const testing::GlRunResult r = fixture::runLinkedShader(s.blob, {}, {}, p.u, p.v, p.seed);
    ASSERT_TRUE(r.ok) << r.error;
    // The state is advanced before it is used, so the first value comes from one step past the
    // pixel's starting state and the second from two steps past it.
    const std::uint32_t one = nextState(pixelState(p.seed, p.u, p.v));
    EXPECT_EQ(floatBits(r.colour[0]), floatBits(unitValue(one)));
    EXPECT_EQ(floatBits(r.colour[1]), floatBits(unitValue(nextState(one))));
  }
}


// ---- random programs ----

// A four-lane argument at slot 8 is the coordinate and then slots 10 and 11.
TEST(GlslGenerator, AWideReadOfTheCoordinateGoesOnAtSlotTen) {
  ProgramWriter w;
  w.input(kTypeFloat4, 8);
  testing::GlRunInput input;
  input.uv[0] = 0.25f;
  input.uv[1] = 0.5f;
  // Slot 10 carries 3 and 4 and slot 11 carries 4, so the last lane is 4 whether the shader binds
  // the two slots as one pair or one by one.
  input.values[{testing::BindingSource::File0, 10}] = {floatBits(3.0f), floatBits(4.0f), 0, 0};
  input.values[{testing::BindingSource::File0, 11}] = {floatBits(4.0f), 0, 0, 0};
  const testing::GlslProgramRun u = testing::compileAndRunGlsl(w.decode(), input);
  ASSERT_TRUE(u.run.ok);
  EXPECT_EQ(u.run.colour, (std::array<float, 4>{0.25f, 0.5f, 3.0f, 4.0f}));
}

// Seeded well-typed programs (those whose loops all have limits, so that every shader ends) pass
// glslangValidator and run, and their lanes are the reference's: bit for bit where no approximated
// operation reaches them (exp and atan2 taken as the targets' polynomials), else within the spread the
// approximations' bounds give them.
TEST(GlslGenerator, RandomProgramsGiveTheReferenceValues) {
  std::uint32_t ran = 0;
  testing::ReferenceTally tally;
  for (const testing::RandomProgram& rp : testing::shaderRandomPrograms()) {
    SCOPED_TRACE(rp.seed);
    const Program program = testing::decodeBytes(rp.bytes);
    // Programs without a bound on their work are passed over, since their shader might not end.
    // They do not count as run either.
    if (testing::programWorkBound(program) == testing::kUnbounded) continue;
    const testing::GlslProgramRun u = testing::compileAndRunGlsl(program, testing::randomProgramRunInput(rp));
    ASSERT_TRUE(u.run.ok);
    ++ran;
    // Each reference lane also says how closely it can be known, which decides between an exact, a
    // bounded and an unbounded comparison; the tally counts the lanes of each sort.
    const std::vector<testing::ReferenceLane> want = testing::referenceLanes(program, rp);
    for (std::size_t j = 0; j < want.size(); ++j) {
      SCOPED_TRACE(::testing::Message() << "lane " << j);
      testing::expectReferenceLane(want[j], floatBits(u.run.colour[j]), tally, u.blob.text);
    }
  }
  // These counts keep the test from passing with nothing checked: enough programs have to run,
  // enough lanes have to be compared exactly and within bounds, and few may go unbounded. With 100
  // exact lanes the limit is 100 / 8 = 12, so at most 11 unbounded ones pass.
  EXPECT_GE(ran, 40u);
  EXPECT_GT(tally.exact, 40u);
  EXPECT_GT(tally.bounded, 10u);
  EXPECT_LT(tally.unbounded, tally.exact / 8);
  std::printf("random programs: %u run, lanes %u exact, %u bounded, %u unbounded\n", ran, tally.exact, tally.bounded,
              tally.unbounded);
}

}  // namespace
}  // namespace talvex
