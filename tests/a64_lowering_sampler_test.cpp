// Software image sampling by the arm64 generator on the arm64-host engines: 22 (tiled CPU layout), 23
// (row-major) and 15 (row-major, red and blue exchanged), run in the emulator against the reference sampler
// and the x86 path.
#include <gtest/gtest.h>

#include <vector>

#include "codegen/arm64/code_generator.h"
#include "codegen/ir.h"
#include "codegen/x86/code_generator.h"
#include "support/a64_lowering.h"
#include "support/codegen_program_writer.h"
#include "support/x86_lowering.h"
#include "support/x86_reference_sampler.h"

namespace talvex {
namespace {

using testing::bitsFloat;
using testing::floatBits;

// channelClass is used as a shift count: a texel takes (4 or 1) << channelClass bytes, so class 2
// gives 16 bytes for colour and 4 for grey.
struct Format {
  bool colour;
  std::uint32_t channelClass;
};

TEST(Arm64LoweringSampler, SamplesMatchTheReferenceSamplerAndX86) {
  const Format formats[] = {{true, kTexel8Bit}, {true, kTexelFloat}, {false, kTexel16Bit}, {false, kTexelFloat}};
  // Besides two points with an ordinary fraction, these take in a negative coordinate, a negative
  // zero and values past 1, where the addressing step decides which texel is read.
  const float coordinates[][2] = {{0.3f, 0.7f}, {-0.2f, 0.4f}, {-0.0f, 0.55f}, {1.3f, 2.6f}, {-3.75f, 5.1f}};
  for (std::uint32_t engine : {22u, 23u, 15u}) {
    for (const Format& fm : formats) {
      const testing::EvalTexture texture =
          testing::makeTestTexture(engine, fm.colour, fm.channelClass, 8, 32, engine + fm.channelClass);
      // Bit 0 of the mode asks for linear filtering and bit 1 sets the reference sampler's next
      // flag, so 0 to 3 cover the four combinations.
      for (std::uint32_t mode = 0; mode < 4; ++mode) {
        testing::ProgramWriter w;
        w.sample(kKindSampleImageAt, kTypeFloat4, w.input(kTypeFloat2, 1), 3, static_cast<int>(mode));
        const Program p = w.decode();
        testing::TestHostLink link;
        // The key must be the number the sample names, 3, since the generator learns the texel
        // format from the link and not from the program.
        link.headers[3] = testing::imageHeaderForTexelClass(engine, fm.colour, fm.channelClass);
        ASSERT_NE(link.headers[3], testing::kNoImageHeader);
        const bool linear = (mode & 1) != 0;
        const testing::ReferenceSampleMode rm{engine, fm.colour, fm.channelClass, linear, (mode & 2) != 0, true};
        for (const auto& c : coordinates) {
          SCOPED_TRACE(::testing::Message() << "engine " << engine << " colour " << fm.colour << " class "
                                            << fm.channelClass << " mode " << mode << " at " << c[0] << ", " << c[1]);
          testing::EvalEnvironment env;
          // The float2 input at 1 takes argument words 1 and 2, so x and y go there as raw bits.
          env.arguments[1] = floatBits(c[0]);
          env.arguments[2] = floatBits(c[1]);
          env.textures.push_back(texture);
          // Each generator compiles against its own copy of the link, so nothing one of them
          // stores there can reach the other.
          testing::TestHostLink armLink = link;
          IrModule module;
          Arm64CodeGenerator g(module, GeneratorContext{&armLink}, 0x10000, engine);
          g.compileGraph(p, 1, 0);
          // A linear sample fetches its four taps from one index vector, naming the lane in the immediate.
          std::vector<std::uint32_t> fetches;
          for (const IrInstruction& r : module.instructions) {
            // The record's index is its distance from the start of the vector, which is why the
            // loop must take it by reference.
            if (r.opcode == kIrFetchImage) fetches.push_back(static_cast<std::uint32_t>(&r - module.instructions.data()));
          }
          // This has to stop the test on a mismatch, because the checks below read fetches[0].
          ASSERT_EQ(fetches.size(), linear ? 4u : 1u);
          const std::uint32_t size = (fm.colour ? 4u : 1u) << fm.channelClass;
          for (std::uint32_t l = 0; l < fetches.size(); ++l) {
            const IrInstruction& r = module.instructions[fetches[l]];
            // The lane sits above the texel size, which is at most 16 and so stays clear of bit 8:
            // tap 3 of a colour float texel gives (3 << 8) | 16 = 784.
            EXPECT_EQ(r.immediate, (l << 8) | size);
            EXPECT_EQ(r.operands[0], module.instructions[fetches[0]].operands[0]);
            // The shared index vector must reach the fetch directly; a swizzle here would mean the
            // lane was moved out first instead of being named in the immediate.
            EXPECT_NE(module.instructions[r.operands[0]].opcode, kIrSwizzle);
          }
          const testing::X86CodeRun code = testing::runA64Code(module, g, env);
          ASSERT_TRUE(code.ok) << code.fault;
          std::array<float, 4> want = testing::referenceSampleX86(texture, rm, c[0], c[1]);
          // A one-channel texture sampled as float4 repeats its value in the first three lanes and
          // has 1 in the fourth.
          if (!fm.colour) want = {want[0], want[0], want[0], 1.0f};
          // Comparing bits rather than floats makes even a zero of the wrong sign fail.
          for (std::uint32_t j = 0; j < 4; ++j) EXPECT_EQ(code.output[j], floatBits(want[j])) << "lane " << j;
          testing::TestHostLink x86Link = link;
          IrModule x86Module;
          X86CodeGenerator x(x86Module, GeneratorContext{&x86Link}, 0x101, engine);
          x.compileGraph(p, 1, 0);
          const testing::X86CodeRun x86 = testing::runX86Code(x86Module, x, env);
          ASSERT_TRUE(x86.ok) << x86.fault;
          for (std::uint32_t j = 0; j < 4; ++j) EXPECT_EQ(code.output[j], x86.output[j]) << "lane " << j;
        }
      }
    }
  }
}

// Textures selected 0, 2, 1 read their own data.
TEST(Arm64LoweringSampler, TexturesReadTheirOwnData) {
  testing::ProgramWriter w;
  const std::uint32_t c = w.input(kTypeFloat2, 1);
  const std::uint32_t a = w.sample(kKindSampleImage, kTypeFloat, c, 10, 0);
  const std::uint32_t b = w.sample(kKindSampleImage, kTypeFloat, c, 12, 0);
  // The samples name 10, 12, 11 while the link lists 10, 11, 12, so numbering textures by first
  // use would give 0, 1, 2 and fail the check below.
  const std::uint32_t d = w.sample(kKindSampleImage, kTypeFloat, c, 11, 0);
  w.op(kKindConvert15, kTypeFloat4, {a, b, d});
  testing::TestHostLink link;
  link.textures = {10, 11, 12};
  for (std::uint32_t r : {10u, 11u, 12u}) link.headers[r] = 2u << 20;  // grey float
  testing::EvalEnvironment env;
  env.arguments[1] = floatBits(0.3f);
  env.arguments[2] = floatBits(0.6f);
  // Textures are pushed in the order of link.textures, and the last argument differs for each (7,
  // 8, 9) so that their contents can be told apart.
  for (std::uint32_t t = 0; t < 3; ++t) env.textures.push_back(testing::makeTestTexture(22, false, kTexelFloat, 8, 32, 7 + t));
  IrModule module;
  Arm64CodeGenerator g(module, GeneratorContext{&link}, 0x10000, 22);
  g.compileGraph(w.decode(), 1, 0);
  std::vector<std::uint32_t> selected;
  for (const IrInstruction& r : module.instructions) {
    if (r.opcode == kIrSelectImage) selected.push_back(r.immediate);
  }
  EXPECT_EQ(selected, (std::vector<std::uint32_t>{0, 2, 1}));
  const testing::X86CodeRun code = testing::runA64Code(module, g, env);
  ASSERT_TRUE(code.ok) << code.fault;
  const testing::ReferenceSampleMode rm{22, false, kTexelFloat, false, false, true};
  for (std::uint32_t j = 0; j < 3; ++j) {
    // Lane j holds the j-th sample taken, so lane 1 (number 12) is checked against texture 2 and
    // lane 2 (number 11) against texture 1.
    const std::uint32_t t = j == 0 ? 0 : j == 1 ? 2 : 1;
    EXPECT_EQ(bitsFloat(code.output[j]), testing::referenceSampleX86(env.textures[t], rm, 0.3f, 0.6f)[0]) << "lane " << j;
  }
}

}  // namespace
}  // namespace talvex
