// The Direct3D 11 link fuzzer's seeds, replayed: each links on engine 11 as the fuzzer links it, its blob
// passes the fuzzer's own checks, and vkd3d-compiler and spirv-val accept the container.
#include <gtest/gtest.h>

#include "support/dxbc_consumers.h"
#include "support/dxbc_link_fuzz.h"
#include "support/dxbc_token_walker.h"
#include "support/link_fixtures.h"
#include "support/test_host.h"

namespace talvex {
namespace {

namespace dlf = fixture::dxbc_link_fuzz;

TEST(DxbcLinkCorpus, EverySeedPassesTheConsumers) {
  const std::vector<fixture::Bytes> seeds = dlf::seeds();
  ASSERT_GE(seeds.size(), 7u);
  for (std::size_t n = 0; n < seeds.size(); ++n) {
    SCOPED_TRACE(n);
    fixture::TestHost host(true, dlf::kEngine);
    ASSERT_EQ(host.pushMemory(fixture::shader_link_fuzz::pixelAssembly(seeds[n].data(), seeds[n].size())),
              LinkerStatus_Ok);
    testing::LinkedImageExpectations expect;
    expect.allowExtraDependencies = true;
    const fixture::LinkResult linked = fixture::linkHost(host, expect);
    ASSERT_EQ(linked.status, LinkerStatus_Ok);
    ASSERT_EQ(linked.image.nodes.size(), dlf::kImages + 1);
    fixture::Bytes blob;
    EXPECT_EQ(dlf::linkedDxbcProblem(linked.bytes, linked.image.nodes.back().offset, blob), "");
    EXPECT_EQ(testing::checkDxbcOnConsumers(blob), "");
    // None is the fallback shader: more than its one move and ret.
    EXPECT_GT(testing::walkDxbcBlob(blob).instructions.size(), 2u);
  }
}

}  // namespace
}  // namespace talvex
