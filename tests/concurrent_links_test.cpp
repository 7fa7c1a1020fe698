// Links on separate handles share nothing that changes: eight threads, each with its own context and handle
// per engine, link the same mix of assemblies on every engine and each must get the bytes that one thread
// alone gets. The ThreadSanitizer build of scripts/test runs this file on its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "support/archive_fixtures.h"
#include "support/function_nodes.h"
#include "support/link_fixtures.h"
#include "support/node_writer.h"
#include "support/test_host.h"
#include "talvex_linker.h"

namespace talvex {
namespace {

using fixture::Bytes;
using testing::Bits;
using testing::ChunkWriter;
using testing::ProgramWriter;

constexpr std::uint32_t kD3 = 8;  // a value record without the prefix flag

// A function-less chain: a leaf, then unary nodes each reading the one before.
Bytes chainAssembly() {
  fixture::AssemblyLayout layout;
  layout.nodes.push_back(fixture::leafNode());
  for (std::uint32_t i = 1; i < 40; ++i) layout.nodes.push_back(fixture::unaryNode(i - 1));
  layout.outputUids = {10};
  layout.outputNodes = {39};
  return fixture::writeAssembly(layout);
}

ProgramWriter multiplyAdd(float addend) {
  ProgramWriter p;
  p.op(kKindAdd, kTypeFloat,
       {p.op(kKindMultiply, kTypeFloat, {p.input(kTypeFloat, 1), p.input(kTypeFloat, 2)}), p.constantF(addend)});
  return p;
}

Bytes functionAssembly() {
  ProgramWriter lanes;
  lanes.op(kKindAdd, kTypeFloat4, {lanes.constantV({1.0f, 2.0f, 3.0f, 4.0f}), lanes.input(kTypeFloat4, 1)});
  return fixture::writeAssembly(fixture::functionNodes({multiplyAdd(0.25f), lanes, multiplyAdd(0.5f)}));
}

// A value node (opcode 9, two reference words) at chunk offset 0: a list of a computed placement leaf, a
// pair with a function and shared children, and a leaf reading reference slot 1.
Bytes valueAssembly() {
  ChunkWriter w;
  w.u32(testing::nodeHeaderWord(9, 3, 3)).u32(Bits().set(10, 16, 2));
  const std::uint32_t root = w.hole();
  w.u32(0).u32(0);
  const std::uint32_t program = w.offset();
  w.raw(multiplyAdd(2.0f).bytes(program));
  while (w.offset() % 4 != 0) w.u8(0);
  const std::uint32_t area = w.offset();
  w.f32(0.5f).f32(0.25f).f32(0.75f).f32(1.0f).u32(program).f32(0.125f);  // colour, scale by function, rotation
  const std::uint32_t placement = w.offset();
  w.u32(Bits(kD3).set(19, 2, 1).set(25, 2, 2).set(27, 2, 1)).u32(area);
  const std::uint32_t slotLeaf = w.offset();
  w.u32(Bits(kD3).set(6, 2, 2).set(8, 8, 1));
  const std::uint32_t pair = w.offset();
  w.u32(1 | kD3 | 0x80).u32(program).u32(slotLeaf).u32(slotLeaf);
  const std::uint32_t list = w.offset();
  w.u32(2 | kD3 | (3u << 8)).u32(placement).u32(pair).u32(slotLeaf);
  w.patch(root, list);
  fixture::AssemblyLayout layout;
  layout.nodes = {w.bytes()};
  layout.outputUids = {20};
  layout.outputNodes = {0};
  return fixture::writeAssembly(layout);
}

// Two assemblies with outputs of their own in one stored archive.
Bytes archiveOf(const Bytes& first, const Bytes& second) {
  auto member = [](const char16_t* name, const Bytes& bytes) {
    return testing::RawMember{name, std::string(bytes.begin(), bytes.end())};
  };
  return testing::writeStoreArchive({member(u"assemblies/content/chain.tvxasm", first),
                                     member(u"assemblies/content/value.tvxasm", second)});
}

struct Fixture {
  const char* name;
  Bytes bytes;
};

std::vector<Fixture> fixtures() {
  const Bytes chain = chainAssembly();
  const Bytes value = valueAssembly();
  return {{"chain", chain}, {"functions", functionAssembly()}, {"value tree", value}, {"archive", archiveOf(chain, value)}};
}

std::vector<std::uint32_t> engines() {
  std::vector<std::uint32_t> ids;
  for (const EngineInfo* e = talvexLinkerGetEnginesList(); e->shortName != nullptr; ++e) ids.push_back(e->id);
  return ids;
}

struct Linked {
  LinkerStatus push = 0;
  LinkerStatus link = 0;
  Bytes bytes;
  bool operator==(const Linked&) const = default;
};

Linked linkOn(fixture::TestHost& host, const Fixture& f) {
  Linked r;
  PushAssemblyDesc desc{0, f.bytes.data(), f.bytes.size(), 0};
  r.push = talvexLinkerHandlePushAssemblyEx(host.handle, &desc);
  const std::uint8_t* data = nullptr;
  std::uint64_t size = 0;
  r.link = talvexLinkerHandleLink(host.handle, &data, &size);
  if (data != nullptr) r.bytes.assign(data, data + size);
  return r;
}

TEST(ConcurrentLinks, EightThreadsGetTheSingleThreadBytesOnEveryEngine) {
  const std::vector<Fixture> mix = fixtures();
  const std::vector<std::uint32_t> ids = engines();
  ASSERT_EQ(ids.size(), 16u);

  // One thread, a fresh handle per link.
  std::vector<std::vector<Linked>> expected(ids.size());
  for (std::size_t e = 0; e < ids.size(); ++e) {
    for (const Fixture& f : mix) {
      fixture::TestHost host(true, ids[e]);
      expected[e].push_back(linkOn(host, f));
      const Linked& r = expected[e].back();
      ASSERT_EQ(r.push, LinkerStatus_Ok) << f.name << " on engine " << ids[e];
      ASSERT_EQ(r.link, LinkerStatus_Ok) << f.name << " on engine " << ids[e];
      ASSERT_FALSE(r.bytes.empty()) << f.name << " on engine " << ids[e];
    }
  }

  // Eight threads, each going over the engines from its own start with one context and handle per engine,
  // and over the mix from its own start, so that different links overlap.
  constexpr std::size_t kThreads = 8;
  constexpr std::size_t kRounds = 2;
  std::vector<std::vector<std::string>> mismatches(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (std::size_t k = 0; k < ids.size(); ++k) {
        const std::size_t e = (t * 2 + k) % ids.size();
        fixture::TestHost host(true, ids[e]);
        for (std::size_t n = 0; n < kRounds * mix.size(); ++n) {
          const std::size_t i = (t + n) % mix.size();
          if (!(linkOn(host, mix[i]) == expected[e][i]))
            mismatches[t].push_back(std::string(mix[i].name) + " on engine " + std::to_string(ids[e]));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < kThreads; ++t)
    for (const std::string& m : mismatches[t]) ADD_FAILURE() << "thread " << t << ": " << m;
}

}  // namespace
}  // namespace talvex
