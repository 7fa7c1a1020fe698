/*
 * Checks the code that the x86 generator produces for image samples. Each test writes a small
 * program, gives a TestHostLink the image headers, compiles with X86CodeGenerator and runs the
 * result on an EvalEnvironment holding coordinates and texels. The output must equal
 * referenceSampleX86 or channels worked out by hand, with no tolerance. The generator numbers
 * textures by their place in the link's list, so the environment's textures have to stand in that
 * same order.
 */
#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "codegen/ir.h"
#include "codegen/x86/code_generator.h"
#include "support/codegen_program_writer.h"
#include "support/x86_lowering.h"
#include "support/x86_reference_sampler.h"

namespace talvex {
namespace {

using testing::bitsFloat;
using testing::floatBits;

struct Format {
  bool colour;
  std::uint32_t channelClass;
};

// Every mode, format and engine at coordinates inside, negative, -0.0 and past the edge: a four-channel
// sample at a point and a one-value sample, bit for bit the reference sampler, in the IR and natively.
TEST(X86LoweringSampler, SamplesMatchTheReferenceSampler) {
  // Colour is tried with 8-bit and float texels, grey with 16-bit and float ones.
  const Format formats[] = {{true, kTexel8Bit}, {true, kTexelFloat}, {false, kTexel16Bit}, {false, kTexelFloat}};
  const float coordinates[][2] = {{0.3f, 0.7f},  {-0.2f, 0.4f}, {-0.0f, 0.55f}, {1.3f, 2.6f},
                                  {0.99f, -1.25f}, {0.51f, 0.0f}, {-3.75f, 5.1f}};
  for (std::uint32_t engine : {16u, 19u, 11u, 12u}) {
    for (const Format& fm : formats) {
      const testing::EvalTexture texture = testing::makeTestTexture(engine, fm.colour, fm.channelClass, 8, 32, engine + fm.channelClass);
      for (std::uint32_t mode = 0; mode < 4; ++mode) {
        for (std::uint32_t kind : {kKindSampleImageAt, kKindSampleImage}) {
          testing::ProgramWriter w;
          // Image 3 is the key of the header stored in the link below. The code addresses the
          // texture by its place in link.textures, which is 0 because the list starts empty.
          w.sample(kind, kind == kKindSampleImageAt ? kTypeFloat4 : kTypeFloat, w.input(kTypeFloat2, 1), 3,
                   static_cast<int>(mode));
          const Program p = w.decode();
          for (std::uint32_t isa : {0x001u, 0x101u}) {
            testing::TestHostLink link;
            link.headers[3] = testing::imageHeaderForTexelClass(engine, fm.colour, fm.channelClass);
            ASSERT_NE(link.headers[3], testing::kNoImageHeader);
            // Bits 0 and 1 of the mode are separate switches for the reference: mode 2 sets the
            // second and leaves the first clear. The last switch follows bit 8 of isa.
            testing::ReferenceSampleMode rm{engine, fm.colour, fm.channelClass, (mode & 1) != 0, (mode & 2) != 0, isa >> 8 != 0};
            IrModule module;
            X86CodeGenerator g(module, GeneratorContext{&link}, isa, engine);
            g.compileGraph(p, 1, 0);
            // The mode comes back as one bit among 12 to 15: mode 2 gives 0x4000. A second bit
            // would mean that another mode was recorded as well.
            EXPECT_EQ(g.summary().featureFlags & 0xF000, 0x1000u << mode);
            EXPECT_EQ(link.textures.size(), 1u);
            for (const auto& c : coordinates) {
              SCOPED_TRACE(::testing::Message() << "engine " << engine << " colour " << fm.colour << " class "
                                                << fm.channelClass << " mode " << mode << " kind " << kind << " isa "
                                                << isa << " at " << c[0] << ", " << c[1]);
              testing::EvalEnvironment env;
              env.arguments[1] = floatBits(c[0]);
              env.arguments[2] = floatBits(c[1]);
              env.textures.push_back(texture);
              const auto s = testing::referenceSampleX86(texture, rm, c[0], c[1]);
              std::array<float, 4> want = s;
              if (kind == kKindSampleImage) {
                // Channels 2 and 1 are added before channel 0. An f32 sum depends on its grouping,
                // and the comparison below allows no rounding difference. A grey image has one
                // channel and skips the scaling.
                want[0] = fm.colour ? (s[0] + (s[2] + s[1])) * bitsFloat(0x3EAAAAABu) : s[0];
              } else if (!fm.colour) {
                // A grey texel fills the first three lanes and gets 1.0 in the fourth: 0.25
                // becomes {0.25, 0.25, 0.25, 1}.
                want = {s[0], s[0], s[0], 1.0f};
              }
              const testing::X86IrRun ir = testing::runLoweredIr(module, env);
              const std::uint32_t lanes = kind == kKindSampleImageAt ? 4 : 1;
              for (std::uint32_t j = 0; j < lanes; ++j) EXPECT_EQ(ir.output[j], floatBits(want[j])) << "lane " << j;
              // c refers into the array, so its address tells which row it is. Native code runs
              // for two rows, (0.3, 0.7) inside the image and (1.3, 2.6) past its edge; the others
              // are checked on the IR alone.
              if (&c == &coordinates[0] || &c == &coordinates[3]) {
                IrModule native;
                testing::TestHostLink nativeLink = link;
                // The copied list already names the texture from the first compilation. Emptied,
                // it lets the second generator start from the same state and give the texture
                // place 0 again.
                nativeLink.textures.clear();
                X86CodeGenerator ng(native, GeneratorContext{&nativeLink}, isa, engine);
                ng.compileGraph(p, 1, 0);
                const testing::X86CodeRun code = testing::runX86Code(native, ng, env);
                EXPECT_TRUE(code.ok) << code.fault;
                for (std::uint32_t j = 0; j < lanes; ++j) EXPECT_EQ(code.output[j], ir.output[j]) << "lane " << j;
              }
            }
          }
        }
      }
    }
  }
}

// Texel (5, 17) of the tiled CPU layout and of the row-major one, and the swapped 8-bit channels of the
// OpenGL engines.
TEST(X86LoweringSampler, TexelAddressesAndChannelOrder) {
  for (std::uint32_t engine : {16u, 11u, 12u}) {
    testing::EvalTexture t = testing::makeTestTexture(engine, true, kTexel8Bit, 8, 32, 1);
    // With all other texels zero, a read from a wrong address gives zeros where nonzero channels
    // are expected.
    std::fill(t.texels.begin(), t.texels.end(), 0);
    // For x 5 and y 17 in an image 8 texels wide, engine 16 must find texel 1 + 4 + 64 + 128 =
    // 197, the row-major engines 17 * 8 + 5 = 141.
    const std::uint32_t index = engine == 16 ? (1 | 4 | 64 | (16u << 3)) : (5 | (17u << 3));
    const std::uint8_t texel[4] = {10, 20, 30, 40};
    std::copy(texel, texel + 4, t.texels.begin() + 4 * index);
    testing::ProgramWriter w;
    w.sample(kKindSampleImageAt, kTypeFloat4, w.input(kTypeFloat2, 1), 0, 0);
    testing::TestHostLink link;
    link.headers[0] = 1;  // colour, 8-bit
    testing::EvalEnvironment env;
    // The added half texel puts the sample on the centre of texel (5, 17), at 0.6875 and 0.546875.
    // On a border, rounding could pick a neighbour.
    env.arguments[1] = floatBits(5.5f / 8.0f);
    env.arguments[2] = floatBits(17.5f / 32.0f);
    env.textures.push_back(t);
    IrModule module;
    X86CodeGenerator g(module, GeneratorContext{&link}, 0x101, engine);
    g.compileGraph(w.decode(), 1, 0);
    const testing::X86CodeRun code = testing::runX86Code(module, g, env);
    ASSERT_TRUE(code.ok) << code.fault;
    const float inv = bitsFloat(0x3B808081u);
    // Of the three engines only 12 exchanges lanes 0 and 2, so the bytes 10, 20, 30, 40 come back
    // in the order 30, 20, 10, 40.
    const float want[4] = {engine == 12 ? 30 * inv : 10 * inv, 20 * inv, engine == 12 ? 10 * inv : 30 * inv, 40 * inv};
    for (std::uint32_t j = 0; j < 4; ++j) EXPECT_EQ(bitsFloat(code.output[j]), want[j]) << "engine " << engine << " lane " << j;
  }
}

// The samples name images 10, 12 and 11, out of step with the list {10, 11, 12}, so numbering
// textures by order of use would read the wrong data.
TEST(X86LoweringSampler, TexturesReadTheirOwnData) {
  testing::ProgramWriter w;
  std::uint32_t c = w.input(kTypeFloat2, 1);
  std::uint32_t a = w.sample(kKindSampleImage, kTypeFloat, c, 10, 0);
  std::uint32_t b = w.sample(kKindSampleImage, kTypeFloat, c, 12, 0);
  std::uint32_t d = w.sample(kKindSampleImage, kTypeFloat, c, 11, 0);
  w.op(kKindConvert15, kTypeFloat4, {a, b, d});
  testing::TestHostLink link;
  link.textures = {10, 11, 12};
  for (std::uint32_t r : {10u, 11u, 12u}) link.headers[r] = 2u << 20;  // grey float
  testing::EvalEnvironment env;
  env.arguments[1] = floatBits(0.3f);
  env.arguments[2] = floatBits(0.6f);
  // Seeds 7, 8 and 9 give each place its own texels; with equal ones a mix-up would go unnoticed.
  for (std::uint32_t t = 0; t < 3; ++t) env.textures.push_back(testing::makeTestTexture(19, false, kTexelFloat, 8, 32, 7 + t));
  for (std::uint32_t isa : {0x001u, 0x002u, 0x103u}) {
    // A copy per level keeps what one compilation does to the link away from the next.
    testing::TestHostLink fresh = link;
    IrModule module;
    X86CodeGenerator g(module, GeneratorContext{&fresh}, isa, 19);
    g.compileGraph(w.decode(), 1, 0);
    std::vector<std::uint32_t> selected;
    for (const IrInstruction& r : module.instructions) {
      // The immediate of an image select is the place in the link's list: 0 for image 10, 2 for 12
      // and 1 for 11.
      if (r.opcode == kIrSelectImage) selected.push_back(r.immediate);
    }
    EXPECT_EQ(selected, (std::vector<std::uint32_t>{0, 2, 1}));
    const testing::X86IrRun ir = testing::runLoweredIr(module, env);
    const testing::X86CodeRun code = testing::runX86Code(module, g, env);
    ASSERT_TRUE(code.ok) << code.fault;
    testing::ReferenceSampleMode rm{19, false, kTexelFloat, false, false, isa >> 8 != 0};
    const std::uint32_t order[3] = {0, 2, 1};
    for (std::uint32_t k = 0; k < 3; ++k) {
      EXPECT_EQ(bitsFloat(code.output[k]), testing::referenceSampleX86(env.textures[order[k]], rm, 0.3f, 0.6f)[0]) << k;
    }
    EXPECT_EQ(code.output, ir.output);
    // Still three: images that were already in the list are not entered a second time.
    EXPECT_EQ(code.summary.textureCount, 3u);
  }
}

}  // namespace
}  // namespace talvex
