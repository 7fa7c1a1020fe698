/*
 * Compiles a program, has the blob judged by the token walker and the external tools, and draws a
 * pixel with constants, samplers and textures laid out as the blob declares them. Each stage needs
 * the one before it: a blob that fails the walk or a consumer is returned undrawn, with the
 * failure already recorded in the running test.
 */
#include "support/dxbc_program_run.h"

#include <gtest/gtest.h>

#include "codegen/gpu/dxbc_code_generator.h"
#include "support/dxbc_consumers.h"
#include "support/dxbc_token_walker.h"
#include "support/link_fixtures.h"
#include "support/shader_ir_builder.h"
#include "support/unlinked_shader.h"

namespace talvex::testing {

namespace {

constexpr std::uint32_t kSeedFlag = 16;

// The blob's binding words after the seed entry, named by the fixups that still stand for them.
std::vector<std::pair<BindingSource, std::uint32_t>> dxbcBindingWords(const std::vector<std::uint8_t>& bytes,
                                                                       const std::vector<Fixup>& fixups) {
  ShaderBlob table;
  table.bytes = bytes;
  table.fixups = fixups;
  // The seed's word is left out of both count and offset: with a container of 400 bytes, 3
  // registers and the seed flag, 2 words remain, from offset 12 + 400 + 4 = 416.
  const std::uint32_t seed = (fixture::u32At(bytes, 0) & kSeedFlag) ? 1 : 0;
  table.uniformCount = fixture::u32At(bytes, 4) - seed;
  table.tableOffset = 12 + fixture::u32At(bytes, 8) + 4 * seed;
  return bindingWords(table);
}

}  // namespace

DxbcProgramRun compileAndDrawDxbc(const Program& program, const GlRunInput& input, bool draw) {
  DxbcProgramRun r;
  r.pixel.error = "not drawn";
  X86CodeBlock block;
  EXPECT_TRUE(compileUnlinked<DxbcCodeGenerator>(program, 11, block));
  r.blob = block.bytes();
  const DxbcWalk walk = walkDxbcBlob(r.blob);
  if (!walk.ok()) {
    ADD_FAILURE() << walk.describe();
    return r;
  }
  const std::string problem = checkDxbcOnConsumers(r.blob);
  EXPECT_EQ(problem, "");
  if (!problem.empty() || !draw) return r;

  LavapipeDraw d;
  d.u = input.uv[0];
  d.v = input.uv[1];
  // Registers are pushed in cb0 order, so the seed has to go in before the binding words.
  if (walk.blobFlags & kSeedFlag) d.registers.push_back({input.seed, input.seed, input.seed, input.seed});
  const std::vector<Fixup> fixups(block.block.fixups.begin(), block.block.fixups.end());
  for (const auto& word : dxbcBindingWords(r.blob, fixups)) {
    const auto it = input.values.find(word);
    // A binding that input.values does not name reads as four zero words.
    d.registers.push_back(it == input.values.end() ? std::array<std::uint32_t, 4>{} : it->second);
  }
  d.samplerModes = samplerModesOfBlobFlags(walk.blobFlags);
  for (std::size_t t = 0; t < walk.textures.size(); ++t) {
    const GlImage image = t < input.images.size() ? input.images[t] : GlImage{};
    d.textures.push_back({image.width, image.height, image.grey, image.texels});
  }
  // The consumer check hands back only text, so the container is compiled again here for its
  // SPIR-V.
  r.pixel = drawPixelOnLavapipe(compileDxbcContainer(dxbcContainer(r.blob)).spirv, d);
  EXPECT_EQ(r.pixel.error, "");
  return r;
}

}  // namespace talvex::testing
