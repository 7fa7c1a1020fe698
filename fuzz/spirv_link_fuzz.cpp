// The SPIR-V link fuzzer: engine 18, one sampler word per texture behind the binding table. The body is
// the "SNYD" sub-header, the module and "main"; the sub-header's texture count is the blob's, its size
// is the std140 placement of the binding table (the seed first), which the module's member offsets
// repeat; the module opens with the SPIR-V 1.2 header and passes the validator for Vulkan 1.1 in process.
#include <spirv-tools/libspirv.h>

#include <cstring>
#include <map>
#include <string_view>
#include <vector>

#include "support/shader_link_fuzz.h"
#include "support/spirv_reader.h"

namespace {

using talvex::fixture::check;
using talvex::fixture::shader_link_fuzz::u32At;

constexpr std::uint64_t kSubHeader = talvex::kShaderBlobHeaderSize;
constexpr std::uint64_t kModuleAt = kSubHeader + 28;

spv_context validatorContext() {
  static spv_context context = spvContextCreate(SPV_ENV_VULKAN_1_1);
  return context;
}

void checkSpirvBody(const std::uint8_t* blob, std::uint64_t end) {
  check(end >= kModuleAt, "sub-header inside the body");
  const std::uint32_t expected[6] = {0x44594E53u, 0, u32At(blob + 8), 0x4444u, 1, 0};
  for (std::uint32_t w : {0u, 2u, 3u, 4u, 5u})
    check(u32At(blob + kSubHeader + 4 * w) == expected[w], "sub-header word " + std::to_string(w));
  const std::uint64_t moduleBytes = u32At(blob + kSubHeader + 24);
  check(moduleBytes % 4 == 0 && moduleBytes >= 20 && kModuleAt + moduleBytes + 4 == end, "module size word");
  check(std::string_view(reinterpret_cast<const char*>(blob) + kModuleAt + moduleBytes, 4) == "main",
        "\"main\" after the module");

  // The block the binding table lays out: 4 bytes of seed, then each member by its lanes.
  const std::uint32_t uniforms = u32At(blob + 4);
  const std::uint64_t table = (end + 4) & ~std::uint64_t{3};
  std::map<std::uint32_t, std::uint32_t> offsets;
  std::uint32_t size = 0;
  auto place = [&](std::uint32_t lanes) {
    const std::uint32_t align = lanes == 1 ? 4 : lanes == 2 ? 8 : 16;
    const std::uint32_t offset = (size + align - 1) / align * align;
    offsets[static_cast<std::uint32_t>(offsets.size())] = offset;
    size = offset + 4 * lanes;
  };
  if (u32At(blob) != 0) place(1);
  for (std::uint32_t i = 0; i < uniforms; ++i) {
    const std::uint32_t lanes = blob[table + 4ull * i + 2];
    check(lanes >= 1 && lanes <= 4, "binding word lanes");
    place(lanes);
  }
  check(u32At(blob + kSubHeader + 4) == size, "size word is the binding table's std140 placement");

  std::vector<std::uint32_t> words(moduleBytes / 4);
  std::memcpy(words.data(), blob + kModuleAt, moduleBytes);
  check(words[0] == 0x07230203u && words[1] == 0x00010200u && words[2] == 0x00C0FFEEu && words[3] > 0 && words[4] == 0,
        "module header");
  spv_const_binary_t binary{words.data(), words.size()};
  spv_diagnostic diagnostic = nullptr;
  const bool valid = spvValidate(validatorContext(), &binary, &diagnostic) == SPV_SUCCESS;
  const std::string why = valid || diagnostic == nullptr ? "" : diagnostic->error;
  spvDiagnosticDestroy(diagnostic);
  check(valid, "invalid module: " + why);

  const talvex::testing::SpirvModuleView view =
      talvex::testing::readSpirvBlob(std::vector<std::uint8_t>(blob, blob + end));
  check(view.whole, "every instruction inside the module");
  check(view.memberOffsets(35) == offsets, "member offsets are the std140 placement");
}

constexpr talvex::fixture::ShaderLinkFuzzTarget kTarget{
    .engine = 18, .samplerWords = true, .checkBody = checkSpirvBody, .textBody = false};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  talvex::fixture::seedEmptyCorpus(*argc, *argv, talvex::fixture::shader_link_fuzz::seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return talvex::fixture::runShaderLinkFuzz(kTarget, data, size);
}
