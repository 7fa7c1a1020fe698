// The Direct3D 11 link fuzzer: engine 11, a DXBC container and its binding words behind each function node.
#include "support/dxbc_link_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  talvex::fixture::seedEmptyCorpus(*argc, *argv, talvex::fixture::dxbc_link_fuzz::seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return talvex::fixture::runShaderLinkFuzz(talvex::fixture::dxbc_link_fuzz::kTarget, data, size);
}
