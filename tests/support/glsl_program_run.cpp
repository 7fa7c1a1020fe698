/*
 * Compiles a program to a GLSL blob, checks the blob and its text, then runs it, reporting each
 * problem to the current test and returning what was reached.
 */
#include "support/glsl_program_run.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "codegen/gpu/glsl_code_generator.h"
#include "support/link_fixtures.h"
#include "support/unlinked_shader.h"

namespace talvex::testing {

GlslProgramRun compileAndRunGlsl(const Program& program, GlRunInput input) {
  GlslProgramRun u;
  X86CodeBlock block;
  EXPECT_TRUE(compileUnlinked<GlslCodeGenerator>(program, 12, block));
  u.blob.bytes = block.bytes();
  // bindingWords needs the fixups to tell which source each table entry reads.
  u.blob.fixups.assign(block.block.fixups.begin(), block.block.fixups.end());
  if (!readShaderBlob(u.blob, u.blob.uniformCount = fixture::u32At(u.blob.bytes, 4), true)) {
    ADD_FAILURE() << "the blob's framing does not hold";
    return u;
  }
  const GlslangResult v = validateGlslText(u.blob.text);
  EXPECT_TRUE(v.ok) << v.log << "\n" << u.blob.text;
  // Only ever shrinks the list; textures left without an image are filled with zeros by
  // runGlslBlob.
  input.images.resize(std::min<std::size_t>(input.images.size(), u.blob.textureCount));
  u.run = runGlslBlob(u.blob, input);
  EXPECT_TRUE(u.run.ok) << u.run.error << "\n" << u.blob.text;
  return u;
}

}  // namespace talvex::testing
