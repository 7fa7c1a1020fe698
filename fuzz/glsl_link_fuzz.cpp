// The GLSL link fuzzer: engine 12, one sampler word per texture behind the binding table.
#include "support/shader_link_fuzz.h"

namespace {
constexpr talvex::fixture::ShaderLinkFuzzTarget kTarget{12, true, nullptr};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  talvex::fixture::seedEmptyCorpus(*argc, *argv, talvex::fixture::shader_link_fuzz::seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return talvex::fixture::runShaderLinkFuzz(kTarget, data, size);
}
