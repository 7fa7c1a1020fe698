// The Metal link fuzzer: engine 2, no sampler words. The body opens with "SNYD", the uniform structure's
// size and the texture count; the texture count is the header's, the size is what the binding table
// places (the seed first, then each member aligned to 4, 8 or 16 bytes by its lanes), and the text has no
// type the writer could not name.
#include <string_view>

#include "support/shader_link_fuzz.h"

namespace {

using talvex::fixture::check;
using talvex::fixture::shader_link_fuzz::u32At;

void checkMetalBody(const std::uint8_t* blob, std::uint64_t end) {
  constexpr std::uint64_t kSubHeader = talvex::kShaderBlobHeaderSize;
  check(end >= kSubHeader + 12, "sub-header inside the body");
  check(u32At(blob + kSubHeader) == 0x44594E53u, "SNYD tag");
  check(u32At(blob + kSubHeader + 8) == u32At(blob + 8), "texture counts agree");
  const std::uint32_t uniforms = u32At(blob + 4);
  const std::uint64_t table = (end + 4) & ~std::uint64_t{3};
  std::uint64_t size = u32At(blob) != 0 ? 4 : 0;
  for (std::uint32_t i = 0; i < uniforms; ++i) {
    const std::uint32_t lanes = blob[table + 4ull * i + 2];
    const std::uint64_t align = lanes >= 3 ? 16 : lanes == 2 ? 8 : 4;
    size = (size + align - 1) / align * align + (lanes >= 3 ? 16 : 4ull * lanes);
  }
  check(u32At(blob + kSubHeader + 4) == size, "size word is the binding table's placement");
  const std::string_view text(reinterpret_cast<const char*>(blob) + kSubHeader + 12, end - kSubHeader - 12);
  check(text.find("error ") == std::string_view::npos, "every type named");
}

constexpr talvex::fixture::ShaderLinkFuzzTarget kTarget{2, false, checkMetalBody};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  talvex::fixture::seedEmptyCorpus(*argc, *argv, talvex::fixture::shader_link_fuzz::seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return talvex::fixture::runShaderLinkFuzz(kTarget, data, size);
}
