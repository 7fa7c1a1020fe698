// Allocated IR record sequences shaped by the input, well-formed by construction, go through the GLSL
// writer: the blob must frame its body exactly (header, size, padding, hash, binding table, sampler
// words, no placeholder left) and the text must balance its braces and parentheses.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "support/shader_fuzz_records.h"
#include "support/shader_ir_builder.h"
#include "writers/shader_blob.h"

using namespace talvex;
using testing::fuzzCheck;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  testing::ShaderIrBuilder b;
  const testing::FuzzShader shader = testing::buildFuzzShader(data, size, b);
  const std::vector<std::uint32_t> flags(b.module().textureFlags.begin(), b.module().textureFlags.end());
  const testing::ShaderBlob blob = testing::writeGlslBlob(b);
  fuzzCheck(blob.status == ShaderWriteStatus::Ok);
  fuzzCheck(blob.bytes.size() >= kShaderBlobHeaderSize);
  const std::uint32_t tableWords = blob.uniformCount;
  testing::checkShaderBlobFraming(blob, tableWords, true);
  fuzzCheck(blob.usesSeed == (shader.seed ? 1u : 0u));
  fuzzCheck(blob.textureCount == shader.textures);
  for (std::uint32_t t = 0; t < shader.textures; ++t) fuzzCheck(blob.samplerWords[t] == samplerWord(flags[t]));
  return 0;
}
