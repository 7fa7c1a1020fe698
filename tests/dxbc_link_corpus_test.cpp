// The Direct3D 11 link fuzzer's seeds, replayed: each links on engine 11 as the fuzzer links it, its blob
// passes the fuzzer's own checks, and vkd3d-compiler and spirv-val accept the container. The corpus a fuzz
// run kept is replayed the same way when TALVEX_DXBC_CORPUS names its folder (scripts/test does so).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <iterator>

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

TEST(DxbcLinkCorpus, TheKeptCorpusPassesTheConsumers) {
  const char* folder = std::getenv("TALVEX_DXBC_CORPUS");
  if (folder == nullptr) GTEST_SKIP() << "TALVEX_DXBC_CORPUS names no corpus folder";
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::size_t linked = 0;
  for (const std::filesystem::path& file : files) {
    SCOPED_TRACE(file.string());
    std::ifstream in(file, std::ios::binary);
    const fixture::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fixture::TestHost host(true, dlf::kEngine);
    if (host.pushMemory(fixture::shader_link_fuzz::pixelAssembly(bytes.data(), bytes.size())) != LinkerStatus_Ok) {
      continue;
    }
    testing::LinkedImageExpectations expect;
    expect.allowExtraDependencies = true;
    const fixture::LinkResult result = fixture::linkHost(host, expect);
    if (result.status != LinkerStatus_Ok) continue;  // over a limit: the fuzzer checks the handle's next link
    ASSERT_EQ(result.image.nodes.size(), dlf::kImages + 1);
    fixture::Bytes blob;
    EXPECT_EQ(dlf::linkedDxbcProblem(result.bytes, result.image.nodes.back().offset, blob), "");
    EXPECT_EQ(testing::checkDxbcOnConsumers(blob), "");
    ++linked;
  }
  std::printf("replayed %zu of %zu corpus entries through the consumers\n", linked, files.size());
}

}  // namespace
}  // namespace talvex
