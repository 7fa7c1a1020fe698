// Whole linked images of a spread of fixtures, pinned by their XXH3-64 hash, so that work on the speed or
// memory of the link path cannot change a single byte of what it writes. The hashes were taken from the link
// before its arena and single-pass rework; when an image is meant to change, the failing case prints the hash
// its bytes have now, which then replaces the table's (check the image with the other link tests first).
#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "codegen/program.h"
#include "support/graph_shapes.h"
#include "support/link_fixtures.h"
#include "support/node_writer.h"

namespace talvex::fixture {
namespace {

using testing::Bits;
using testing::ChunkWriter;
using testing::nodeHeaderWord;
using testing::ProgramWriter;

constexpr std::uint32_t kNoPrefix = 8;  // value record descriptor bit: no prefix flag

// A value node at chunk offset 0 whose records follow it: a pair of repeats sharing one leaf, and a repeat
// whose count is a function; then two nodes reading it.
AssemblyLayout valueNodes() {
  ChunkWriter w;
  w.u32(nodeHeaderWord(8, 3, 3)).u32(Bits().set(10, 16, 1));
  const std::uint32_t hole = w.hole();
  w.u32(0);
  ProgramWriter count;
  count.op(kKindAdd, kTypeFloat, {count.constantF(1.5f), count.constantF(2.0f)});
  const std::uint32_t program = w.offset();
  w.raw(count.bytes(program));
  while (w.offset() % 4) w.u8(0);
  const std::uint32_t leaf = w.offset();
  w.u32(3 | kNoPrefix | (1u << 8)).u32(0);
  const std::uint32_t computed = w.offset();
  w.u32(3 | kNoPrefix | 0x80 | (5u << 8)).u32(program).u32(leaf);
  const std::uint32_t pair = w.offset();
  w.u32(1 | kNoPrefix | 0x40).u32(leaf).u32(computed);
  w.patch(hole, pair);
  AssemblyLayout layout;
  layout.nodes = {w.bytes(), unaryNode(0), pairNode(0, 1)};
  layout.outputUids = {10, 11};
  layout.outputNodes = {2, 0};
  return layout;
}

// Two opcode-32 bitmaps of format 1 (8 x 8) with their pixels behind them, and one reading an input.
AssemblyLayout bitmaps() {
  Bytes first = bitmapDataNode(8);
  for (int i = 0; i < 64; ++i) first.push_back(static_cast<std::uint8_t>(i));
  Bytes second = bitmapDataNode(80);
  for (int i = 0; i < 64; ++i) second.push_back(static_cast<std::uint8_t>(200 - i));
  AssemblyLayout layout;
  layout.nodes = {first, second, bitmapInputNode(300, 33), pairNode(0, 2)};
  layout.inputs = {{0, 300}};
  layout.inputDefaults = {9};
  layout.outputUids = {10, 11};
  layout.outputNodes = {3, 1};
  return layout;
}

// A bitmap reading input `uid` of `type` with four default words.
AssemblyLayout inputReader(std::uint32_t uid, std::uint32_t type, std::uint32_t output) {
  AssemblyLayout layout;
  layout.nodes = {bitmapInputNode(uid), unaryNode(0)};
  layout.outputUids = {output};
  layout.outputNodes = {1};
  layout.inputs = {{type, uid}};
  layout.inputDefaults = {uid, 2, 3, 4};
  return layout;
}

AssemblyLayout withFunctions(AssemblyLayout layout) {
  layout.inputs.push_back({0, 77});
  layout.inputDefaults.push_back(0);
  appendFunctionNodes(layout, sampleFunctions(77), 7);
  return layout;
}

struct Case {
  const char* name;
  std::uint32_t engine;
  std::uint64_t option4;  // 0: left as it is
  std::uint64_t option1;  // 255: left as it is
  std::function<void(TestHost&)> setup;
  std::uint64_t hash;
  std::uint32_t slotFileWords = 0;  // variables the functions use
};

void push(TestHost& host, const AssemblyLayout& layout) {
  ASSERT_EQ(host.pushMemory(writeAssembly(layout)), LinkerStatus_Ok);
}

TEST(LinkedImageHash, EveryFixtureLinksToItsPinnedImage) {
  const Case cases[] = {
      {"chain", 27, 0, 255, [](TestHost& h) { push(h, chainGraph(300)); }, 0x1266df64095fffc1u},
      {"wide", 27, 0, 255, [](TestHost& h) { push(h, wideGraph(3000)); }, 0x6412417858714531u},
      {"wide without merging", 16, 0, 1, [](TestHost& h) { push(h, wideGraph(700)); }, 0x0ba6af1a8b79ad94u},
      {"wide without de-duplication", 12, 0, 0, [](TestHost& h) { push(h, wideGraph(700)); }, 0x14f58a63dd59d5c9u},
      {"functions x86-64", 19, 0x103, 255,
       [](TestHost& h) { push(h, withFunctions(wideGraph(200))); },
       0x82d0aa97a5f9d63cu, 1},
      {"functions x86-32", 19, 0x002, 255,
       [](TestHost& h) { push(h, withFunctions(chainGraph(50))); },
       0xf8b42154ccbe8429u, 1},
      {"functions bytecode", 27, 0x10000, 255,
       [](TestHost& h) { push(h, withFunctions(wideGraph(200))); },
       0xd819b98d933db1c8u, 1},
      {"value nodes bytecode", 27, 0x10000, 255, [](TestHost& h) { push(h, valueNodes()); }, 0x363d930b06d836eeu},
      {"value nodes x86", 19, 0x103, 255, [](TestHost& h) { push(h, valueNodes()); }, 0x7b9d544a69010031u},
      {"bitmaps in place", 12, 0, 255, [](TestHost& h) { push(h, bitmaps()); }, 0xc99f33eb4297a1ebu},
      {"bitmaps", 27, 0, 255, [](TestHost& h) { push(h, bitmaps()); }, 0x9f2afb9e2045cdbfu},
      {"connection", 27, 0, 255,
       [](TestHost& h) {
         push(h, chainGraph(20));
         push(h, inputReader(200, 0, 300));
         ASSERT_EQ(talvexLinkerConnectOutputToInput(h.handle, 200, 1), LinkerStatus_Ok);
       },
       0x974ad87bc526ab14u},
      {"fused and constified", 27, 0, 255,
       [](TestHost& h) {
         for (std::uint32_t k = 0; k < 4; ++k) push(h, inputReader(201 + k, k == 3 ? 2 : 3, 10 + k));
         const std::uint32_t value[4] = {0x3F000000u, 9, 8, 7};
         ASSERT_EQ(talvexLinkerFuseInputs(h.handle, 201, 202), LinkerStatus_Ok);
         ASSERT_EQ(talvexLinkerConstifyInput(h.handle, 203, reinterpret_cast<const std::uint8_t*>(value)),
                   LinkerStatus_Ok);
       },
       0xd58cc21bca4b59cdu},
      {"selection and created output", 16, 0, 255,
       [](TestHost& h) {
         push(h, wideGraph(400));
         push(h, chainGraph(30));
         ASSERT_EQ(talvexLinkerHandleSelectOutputs(h.handle, 2, 0), LinkerStatus_Ok);
         ASSERT_EQ(talvexLinkerHandleSelectOutputs(h.handle, 1, 1000 + 50 + 15), LinkerStatus_Ok);
         CreateOutputDesc d{};
         d.format = 1, d.formatLow = 2, d.width = -1, d.height = -1, d.baseOutputUid = 1;
         std::uint32_t uid = 0;
         ASSERT_EQ(talvexLinkerHandleCreateOutputEx(h.handle, &uid, &d), LinkerStatus_Ok);
       },
       0x9c31f1094d3ead21u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHost host(true, c.engine);
    if (c.option4) host.setOption(4, c.option4);
    if (c.option1 != 255) host.setOption(1, c.option1);
    c.setup(host);
    if (::testing::Test::HasFatalFailure()) return;
    testing::LinkedImageExpectations expect;
    expect.allowExtraDependencies = true;
    expect.slotFileWords = c.slotFileWords;
    const LinkResult r = linkHost(host, expect);
    ASSERT_EQ(r.status, LinkerStatus_Ok);
    EXPECT_TRUE(r.image.faults.empty()) << testing::describeFaults(r.image);
    const std::uint64_t hash = XXH3_64bits(r.bytes.data(), r.bytes.size());
    EXPECT_EQ(hash, c.hash) << c.name << ": " << r.bytes.size() << " bytes, hash 0x" << std::hex << hash;
  }
}

}  // namespace
}  // namespace talvex::fixture
