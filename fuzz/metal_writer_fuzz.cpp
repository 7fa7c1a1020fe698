// Allocated IR record sequences shaped by the input, well-formed by construction, go through the Metal
// writer: the blob must frame its body exactly and end with its binding table, its sub-header must carry
// the tag, the texture count and the size the binding table's placement gives, and every sample must
// name a declared texture and a declared constant sampler.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/shader_fuzz_records.h"
#include "support/shader_ir_builder.h"
#include "writers/metal/metal_emitter.h"
#include "writers/shader_blob.h"

using namespace talvex;
using testing::fuzzCheck;

namespace {

std::uint32_t word(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t w = 0;
  std::memcpy(&w, b.data() + at, 4);
  return w;
}

// Four upper-case hexadecimal digits at text[at], or ~0 when they are not there.
std::uint32_t digits(const std::string& text, std::size_t at) {
  if (at + 4 > text.size()) return ~0u;
  std::uint32_t n = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    const char c = text[k];
    if (c >= '0' && c <= '9') {
      n = n * 16 + static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      n = n * 16 + static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return ~0u;
    }
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  testing::ShaderIrBuilder b;
  const testing::FuzzShader shader = testing::buildFuzzShader(data, size, b);
  const testing::ShaderBlob blob = testing::writeMetalBlob(b);
  fuzzCheck(blob.status == ShaderWriteStatus::Ok);
  testing::checkShaderBlobFraming(blob, blob.uniformCount, false);
  const auto& bytes = blob.bytes;
  fuzzCheck(blob.usesSeed == (shader.seed ? 1u : 0u));
  fuzzCheck(blob.bodySize >= kMetalSubHeaderSize);
  fuzzCheck(word(bytes, 32) == kMetalTag);
  // The three texture counts agree.
  fuzzCheck(blob.textureCount == shader.textures && word(bytes, 40) == shader.textures);

  // The size word is the placement of the seed and every binding word's slot, in table order.
  std::uint32_t placed = blob.usesSeed ? 4 : 0;
  for (std::uint32_t i = 0; i < blob.uniformCount; ++i) {
    const std::uint32_t lanes = bytes[blob.tableOffset + 4ull * i + 2];
    placed = metalMemberOffset(placed, lanes) + metalMemberSize(lanes);
  }
  fuzzCheck(word(bytes, kMetalUniformSizeOffset) == placed);

  const std::string text = blob.text.substr(kMetalSubHeaderSize);
  fuzzCheck(text.find("error ") == std::string::npos);
  for (std::size_t at = text.find("d.t"); at != std::string::npos; at = text.find("d.t", at + 1)) {
    fuzzCheck(digits(text, at + 3) < shader.textures);
    fuzzCheck(text.compare(at + 7, 9, ".sample(s") == 0);
    const std::uint32_t sampler = digits(text, at + 16);
    fuzzCheck(sampler < 4);
    const std::string declared = "constexpr sampler s" + text.substr(at + 16, 4) + "(";
    fuzzCheck(text.find(declared) != std::string::npos);
  }
  return 0;
}
