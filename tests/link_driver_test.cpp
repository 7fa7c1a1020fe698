// Link as the host sees it: messages, reuse of the handle, metrics, the cache description, variable
// tracking through a stand-in for the compilers, format limits, and the P, Q, R scenario.
#include <gtest/gtest.h>

#include <pthread.h>

#include <bit>
#include <functional>
#include <map>

#include "api/linker_handle.h"
#include "link/functions/function_cache.h"
#include "link/functions/variable_access.h"
#include "link/import/link_builder.h"
#include "link/import/node_reencoder.h"
#include "link/link_driver.h"
#include "support/cache_description_reader.h"
#include "support/link_fixtures.h"
#include "support/temp_files.h"

namespace talvex::fixture {
namespace {

using testing::CacheDescription;
using testing::readCacheDescription;

constexpr std::uint32_t kFunctionTail = 1u << 16;

void expectSound(const LinkResult& r, const testing::LinkedImageExpectations& = {}) {
  ASSERT_EQ(r.status, LinkerStatus_Ok);
  EXPECT_TRUE(r.image.faults.empty()) << testing::describeFaults(r.image);
}

CacheDescription descriptionOf(const TestHost& host) {
  const Bytes bytes = cacheDescriptionOf(host);
  return readCacheDescription(bytes.data(), bytes.size());
}

AssemblyLayout leaves(std::uint32_t count, std::uint32_t firstOutput, unsigned size = 3) {
  AssemblyLayout layout;
  for (std::uint32_t i = 0; i < count; ++i) layout.nodes.push_back(leafNode(12, size, size));
  for (std::uint32_t i = 0; i < count; ++i) {
    layout.outputUids.push_back(firstOutput + i);
    layout.outputNodes.push_back(i);
  }
  return layout;
}

// Stands in for the compilers: what the function of the node with a given local index reads and writes,
// replayed when the node's tail function is translated.
struct AccessSeam : FunctionCompilerSeam {
  struct Plan {
    AccessList access;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> slots;  // variable accesses that take a slot
    std::vector<std::uint32_t> constantUses;                     // resolveInputUse calls
  };
  std::map<std::pair<std::uint32_t, std::uint32_t>, Plan> plans;  // (import ordinal, local) -> plan
  std::vector<std::uint32_t> slotsGiven;
  std::uint32_t ordinal = 0;
  std::uint32_t lastBase = ~0u;

  std::uint8_t translateFunctionOperand(RelinkContext& context, FunctionResult&, BufferView&, BinaryCursor& cursor,
                                        std::uint32_t) override {
    readCursorU32(cursor);
    if (context.base != lastBase || context.local == 0) {
      if (lastBase != ~0u && context.local == 0) ++ordinal;
      lastBase = context.base;
    }
    const auto found = plans.find({ordinal, context.local});
    if (found == plans.end()) return 0;
    Plan& plan = found->second;
    for (auto [isSet, local] : plan.slots)
      slotsGiven.push_back(allocateVariableSlot(*context.builder, plan.access, isSet, local));
    recordAccessList(context, plan.access);
    for (std::uint32_t uid : plan.constantUses) resolveInputUse(context, uid);
    return 0;
  }
};

Bytes tailLeaf() {
  Bytes node = withHeaderBits(leafNode(), kFunctionTail);
  appendU32(node, 0);  // the function's program offset
  return node;
}

TEST(LinkDriver, MessagesOfEveryPushArriveBeforeLinkReturns) {
  TestHost host(false, 12);
  const Bytes valid = writeAssembly(leaves(1, 10));
  Bytes noMagic = valid;
  noMagic[0] = 'X';
  ASSERT_EQ(host.pushMemory(Bytes(10, 0)), LinkerStatus_AssemblyRejected);
  ASSERT_EQ(host.pushMemory(valid), LinkerStatus_Ok);
  ASSERT_EQ(host.pushMemory(noMagic), LinkerStatus_AssemblyRejected);
  ASSERT_EQ(host.pushMemory(valid), LinkerStatus_Ok);  // output 10 again, nobody handles it
  EXPECT_TRUE(host.lines.empty());
  const LinkResult r = linkHost(host);
  expectSound(r);
  EXPECT_EQ(host.lines, (std::vector<MessageLine>{{2, "L1001 Truncated assembly file."},
                                                  {2, "L1002 Not an assembly file."},
                                                  {0, "L12290 not handled output UID collision."}}));
  EXPECT_EQ(r.image.outputCount, 2u);

  talvexLinkerContextSetCallback(host.context, LinkerCallback_Message, nullptr);
  ASSERT_EQ(host.pushMemory(Bytes(10, 0)), LinkerStatus_AssemblyRejected);
  EXPECT_EQ(linkHost(host).status, LinkerStatus_Ok);
}

TEST(LinkDriver, TheHandleIsReadyForTheNextLink) {
  TempDir dir;
  TestHost host(true, 12);
  host.setOption(1, 0);  // identical leaves stay apart
  LinkMetrics m{};
  m.nodeCount = 1;
  ASSERT_EQ(talvexLinkerHandleGetMetrics(host.handle, &m), LinkerStatus_Ok);
  EXPECT_EQ(m.nodeCount, 0u);

  const std::string path = dir.write("a.tvxasm", writeAssembly(leaves(2, 10)));
  ASSERT_EQ(talvexLinkerHandlePushAssemblyFileA(host.handle, path.c_str()), LinkerStatus_Ok);
  auto* memory = new Bytes(writeAssembly(leaves(1, 20)));
  ASSERT_EQ(host.pushEx(0, memory->data(), memory->size(), 3), LinkerStatus_Ok);
  LinkResult first = linkHost(host);
  expectSound(first);
  delete memory;  // nothing of the link points into it any more
  EXPECT_EQ(first.image.nodeCount, 3u);
  ASSERT_EQ(talvexLinkerHandleGetMetrics(host.handle, &m), LinkerStatus_Ok);
  EXPECT_EQ(m.nodeCount, 3u);
  const Bytes description = cacheDescriptionOf(host);
  EXPECT_FALSE(description.empty());

  const std::uint8_t* data = reinterpret_cast<const std::uint8_t*>(&host);
  std::uint64_t size = 7;
  EXPECT_EQ(talvexLinkerHandleLink(host.handle, &data, &size), LinkerStatus_NothingPushed);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(cacheDescriptionOf(host), description);
  ASSERT_EQ(talvexLinkerHandleGetMetrics(host.handle, &m), LinkerStatus_Ok);
  EXPECT_EQ(m.nodeCount, 3u);
  EXPECT_EQ(host.lastVersion(), 0u);

  // The file is read again, as it is now.
  dir.write("a.tvxasm", writeAssembly(leaves(4, 10)));
  ASSERT_EQ(talvexLinkerHandlePushAssemblyFileA(host.handle, path.c_str()), LinkerStatus_Ok);
  const LinkResult second = linkHost(host);
  expectSound(second);
  EXPECT_EQ(second.image.nodeCount, 4u);
  ASSERT_EQ(talvexLinkerHandleGetMetrics(host.handle, &m), LinkerStatus_Ok);
  EXPECT_EQ(m.nodeCount, 4u);  // only this link's nodes
  EXPECT_TRUE(cacheDescriptionOf(host).empty());
}

TEST(LinkDriver, CallsFromTheMessageCallbackAreRefused) {
  struct Log {
    LinkerStatus link = 0, push = 0, release = 0, userData = 1;
  };
  static Log log;
  TestHost host(true, 12);
  ASSERT_EQ(host.pushMemory(Bytes(10, 0)), LinkerStatus_AssemblyRejected);
  ASSERT_EQ(host.pushMemory(writeAssembly(leaves(1, 10))), LinkerStatus_Ok);
  auto callback = +[](LinkerHandle* handle, std::uint32_t, const char*) {
    const std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
    static const Bytes image = writeAssembly(leaves(1, 50));
    log.link = talvexLinkerHandleLink(handle, &data, &size);
    log.push = talvexLinkerHandlePushAssemblyMemory(handle, image.data(), image.size());
    log.release = talvexLinkerHandleRelease(handle);
    void* user = nullptr;
    log.userData = talvexLinkerHandleGetUserData(handle, &user);
  };
  talvexLinkerContextSetCallback(host.context, LinkerCallback_Message, reinterpret_cast<LinkerCallback>(callback));
  const LinkResult r = linkHost(host);
  expectSound(r);
  EXPECT_EQ(log.link, LinkerStatus_InvalidArgument);
  EXPECT_EQ(log.push, LinkerStatus_InvalidArgument);
  EXPECT_EQ(log.release, LinkerStatus_InvalidArgument);
  EXPECT_EQ(log.userData, LinkerStatus_Ok);
  EXPECT_EQ(r.image.nodeCount, 1u);
  EXPECT_EQ(host.handle->stateHolder, nullptr);  // the refused push left nothing behind
}

TEST(LinkDriver, CacheDescriptionEntries) {
  {  // nothing cached
    TestHost host(true, 12);
    ASSERT_EQ(host.pushMemory(writeAssembly(leaves(1, 10))), LinkerStatus_Ok);
    expectSound(linkHost(host));
    EXPECT_TRUE(cacheDescriptionOf(host).empty());
  }
  {  // a consumer takes no part; its producer does; entries sorted by the low word first
    TestHost host(true, 12);
    AssemblyLayout producer = leaves(1, 10);
    producer.cacheIdLow = 2;
    AssemblyLayout consumer;
    consumer.cacheIdLow = 1;
    consumer.nodes = {bitmapInputNode(200)};
    consumer.outputUids = {20};
    consumer.inputs = {{0, 200}};
    AssemblyLayout other = leaves(1, 30);
    other.cacheIdLow = 1;
    const Bytes p = writeAssembly(producer), c = writeAssembly(consumer), o = writeAssembly(other);
    ASSERT_EQ(host.pushEx(0, p.data(), p.size(), 7), LinkerStatus_Ok);
    ASSERT_EQ(host.pushEx(0, c.data(), c.size(), 5), LinkerStatus_Ok);
    ASSERT_EQ(host.pushEx(0, o.data(), o.size(), 9), LinkerStatus_Ok);
    ASSERT_EQ(talvexLinkerConnectOutputToInput(host.handle, 200, 10), LinkerStatus_Ok);
    expectSound(linkHost(host));
    const CacheDescription d = descriptionOf(host);
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(d.entries.size(), 2u);
    EXPECT_EQ(d.entries[0].cacheIdLow, 1u);
    EXPECT_EQ(d.entries[0].cacheIdHigh, 9u);
    EXPECT_EQ(d.entries[1].cacheIdLow, 2u);  // by the low word first, not by the 64-bit identity
    EXPECT_EQ(d.entries[1].cacheIdHigh, 7u);
  }
}

// One cached assembly: `readers` bitmap nodes reading constant input 300 (type 3), input 301 (type 3),
// input 302 of type 0xFFFF, input 303 (type 0) fused into 301.
CacheDescription constantDescription(std::uint32_t readers, bool withValue, LinkResult* out = nullptr) {
  TestHost host(true, 12);
  host.setOption(1, 0);
  AssemblyLayout layout;
  for (std::uint32_t i = 0; i < readers; ++i) layout.nodes.push_back(bitmapInputNode(300));
  layout.nodes.push_back(leafNode());
  layout.outputUids = {10};
  layout.outputNodes = {readers};
  layout.inputs = {{3, 300}, {3, 301}, {15, 302}, {3, 303}};
  layout.inputDefaults = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const Bytes image = writeAssembly(layout);
  EXPECT_EQ(host.pushEx(0, image.data(), image.size(), 4), LinkerStatus_Ok);
  const std::uint32_t value[4] = {40, 41, 42, 43};
  EXPECT_EQ(talvexLinkerConstifyInput(host.handle, 300, withValue ? reinterpret_cast<const std::uint8_t*>(value) : nullptr),
            LinkerStatus_Ok);
  EXPECT_EQ(talvexLinkerFuseInputs(host.handle, 301, 303), LinkerStatus_Ok);
  LinkResult r = linkHost(host);
  if (out) *out = r;
  return descriptionOf(host);
}

TEST(LinkDriver, CacheDescriptionSlots) {
  const CacheDescription two = constantDescription(2, true);
  ASSERT_TRUE(two.ok);
  ASSERT_EQ(two.entries.size(), 1u);
  const auto& slots = two.entries[0].slots;
  ASSERT_EQ(slots.size(), 4u);
  EXPECT_EQ(slots[0].word, 0x0024FFFFu);
  EXPECT_EQ(slots[0].extras, (std::vector<std::uint32_t>{40, 41, 42, 43, 0, 1}));
  EXPECT_EQ(slots[1].word, 16u);
  EXPECT_EQ(slots[2].word, 0x0000FFFFu);  // never imported
  EXPECT_EQ(slots[3].word, 16u);          // fused: the kept input's slot
  EXPECT_EQ(two.entries[0].nodeMap, (std::vector<std::uint32_t>{0, 1, 2}));

  const CacheDescription crowded = constantDescription(5000, true);
  ASSERT_TRUE(crowded.ok);
  EXPECT_EQ(crowded.entries[0].slots[0].word, 0xFFF4FFFFu);
  EXPECT_EQ(crowded.entries[0].slots[0].extras, (std::vector<std::uint32_t>{40, 41, 42, 43}));

  const CacheDescription byDefault = constantDescription(1, false);
  ASSERT_TRUE(byDefault.ok);
  EXPECT_EQ(byDefault.entries[0].slots[0].extras, (std::vector<std::uint32_t>{1, 2, 3, 4, 0}));
}

TEST(LinkDriver, CacheDescriptionOfTwoInputsPrunedNodesAndEqualIdentities) {
  TestHost host(true, 12);
  host.setOption(1, 0);
  AssemblyLayout layout = leaves(2, 10);
  layout.cacheIdLow = 6;
  layout.inputs = {{3, 300}, {3, 301}};
  layout.inputDefaults = {1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes image = writeAssembly(layout);
  ASSERT_EQ(host.pushEx(0, image.data(), image.size(), 2), LinkerStatus_Ok);
  ASSERT_EQ(host.pushEx(0, image.data(), image.size(), 2), LinkerStatus_Ok);  // renumbered, same identity
  ASSERT_EQ(talvexLinkerHandleSelectOutputs(host.handle, 0, 11), LinkerStatus_Ok);
  expectSound(linkHost(host));
  const CacheDescription d = descriptionOf(host);
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.entries.size(), 2u);
  // Equal identities stay in import order; the deselected output's node is gone.
  EXPECT_EQ(d.entries[0].nodeMap, (std::vector<std::uint32_t>{0, 0xFFFFFFFFu}));
  EXPECT_EQ(d.entries[1].nodeMap, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(d.entries[0].slots[0].word, 16u);
  EXPECT_EQ(d.entries[0].slots[1].word, 20u);
  EXPECT_EQ(d.entries[1].slots[0].word, 24u);
}

TEST(LinkDriver, VariableAccessOrdersNodes) {
  AccessSeam seam;
  // Node 3 writes variable 2, node 5 reads it; only node 5 is an output.
  seam.plans[{0, 3}].access.variables = {{1, 2}};
  seam.plans[{0, 5}].access.variables = {{0, 2}};
  TestHost host(true, 16);
  host.handle->contentSeams.functions = &seam;
  AssemblyLayout layout = leaves(6, 10);
  layout.nodes[3] = tailLeaf();
  layout.nodes[5] = tailLeaf();
  ASSERT_EQ(host.pushMemory(writeAssembly(layout)), LinkerStatus_Ok);
  ASSERT_EQ(talvexLinkerHandleSelectOutputs(host.handle, 2, 0), LinkerStatus_Ok);
  ASSERT_EQ(talvexLinkerHandleSelectOutputs(host.handle, 1, 15), LinkerStatus_Ok);
  testing::LinkedImageExpectations expect;
  expect.allowExtraDependencies = true;
  const LinkResult r = linkHost(host, expect);
  expectSound(r);
  ASSERT_EQ(r.image.nodeCount, 2u);  // node 3 stays for node 5
  EXPECT_EQ(r.image.nodes[1].dependencies, (std::vector<std::uint32_t>{0}));
  EXPECT_TRUE(host.lines.empty());
}

TEST(LinkDriver, VariableReadBeforeAnyWriteIsReported) {
  AccessSeam seam;
  seam.plans[{0, 1}].access.variables = {{0, 2}};
  TestHost host(true, 16);
  host.handle->contentSeams.functions = &seam;
  AssemblyLayout layout = leaves(2, 10);
  layout.nodes[1] = tailLeaf();
  ASSERT_EQ(host.pushMemory(writeAssembly(layout)), LinkerStatus_Ok);
  const LinkResult r = linkHost(host);
  expectSound(r);
  EXPECT_TRUE(r.image.nodes[1].dependencies.empty());
  EXPECT_EQ(host.lines,
            (std::vector<MessageLine>{{0, "L12292 variable GET before being SET, possible cache injection issue."}}));
}

TEST(LinkDriver, VariablesOfTwoAssembliesTakeTheirOwnSlotsAndInputsOneReader) {
  AccessSeam seam;
  seam.plans[{0, 0}].slots = {{1, 0}};
  seam.plans[{0, 0}].access.inputUids = {300, 300};
  seam.plans[{1, 0}].slots = {{1, 0}};
  TestHost host(true, 16);
  host.handle->contentSeams.functions = &seam;
  AssemblyLayout a = leaves(1, 10);
  a.nodes[0] = tailLeaf();
  a.inputs = {{0, 300}};
  a.inputDefaults = {1};
  AssemblyLayout b = leaves(1, 20);
  b.nodes[0] = tailLeaf();
  ASSERT_EQ(host.pushMemory(writeAssembly(a)), LinkerStatus_Ok);
  ASSERT_EQ(host.pushMemory(writeAssembly(b)), LinkerStatus_Ok);
  testing::LinkedImageExpectations expect;
  expect.slotFileWords = 2;
  const LinkResult r = linkHost(host, expect);
  expectSound(r);
  EXPECT_EQ(seam.slotsGiven, (std::vector<std::uint32_t>{0, 1}));
  ASSERT_EQ(r.image.inputs.size(), 1u);
  EXPECT_EQ(r.image.inputs[0].readers, (std::vector<std::uint32_t>{0}));
}

TEST(LinkDriver, ACachedConstantResolvedTwiceIsOneUse) {
  AccessSeam seam;
  seam.plans[{0, 0}].constantUses = {300, 300};
  TestHost host(true, 16);
  host.handle->contentSeams.functions = &seam;
  AssemblyLayout a = leaves(1, 10);
  a.nodes[0] = tailLeaf();
  a.inputs = {{0, 300}};
  a.inputDefaults = {1};
  const Bytes image = writeAssembly(a);
  ASSERT_EQ(host.pushEx(0, image.data(), image.size(), 1), LinkerStatus_Ok);
  ASSERT_EQ(talvexLinkerConstifyInput(host.handle, 300, nullptr), LinkerStatus_Ok);
  expectSound(linkHost(host));
  const CacheDescription d = descriptionOf(host);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.entries[0].slots[0].uses(), 1u);
  EXPECT_EQ(d.entries[0].slots[0].extras, (std::vector<std::uint32_t>{1, 0}));
}

void expectFormatLimitFailure(TestHost& host) {
  const LinkResult r = linkHost(host);
  EXPECT_EQ(r.status, LinkerStatus_LinkFailed);
  EXPECT_EQ(r.data, nullptr);
  EXPECT_TRUE(cacheDescriptionOf(host).empty());
  ASSERT_FALSE(host.lines.empty());
  EXPECT_EQ(host.lines.back(), (MessageLine{2, "L12293 linked image exceeds a format limit."}));
  // The handle goes on.
  ASSERT_EQ(host.pushMemory(writeAssembly(leaves(1, 0x7000000))), LinkerStatus_Ok);
  expectSound(linkHost(host));
}

AssemblyLayout manyInputs(std::uint32_t count) {
  AssemblyLayout layout = leaves(1, 10);
  for (std::uint32_t i = 0; i < count; ++i) layout.inputs.push_back({3, 1000 + i});
  return layout;
}

TEST(LinkDriver, KeyedSlotsUpToTheLastSixteenBitSlot) {
  TestHost host(true, 12);
  ASSERT_EQ(host.pushMemory(writeAssembly(manyInputs(16380))), LinkerStatus_Ok);
  const LinkResult r = linkHost(host);
  expectSound(r);
  EXPECT_EQ(r.image.inputs.back().slot, 65532);  // its four words end at slot 65535
  TestHost over(true, 12);
  ASSERT_EQ(over.pushMemory(writeAssembly(manyInputs(16381))), LinkerStatus_Ok);
  expectFormatLimitFailure(over);
}

TEST(LinkDriver, AVariableSlotPastSixteenBitsFailsTheLink) {
  AccessSeam seam;
  seam.plans[{0, 0}].slots = {{1, 0}};
  seam.plans[{1, 0}].slots = {{1, 65535}};  // file1Base 1 + 65535
  TestHost host(true, 16);
  host.handle->contentSeams.functions = &seam;
  AssemblyLayout a = leaves(1, 10), b = leaves(1, 20);
  a.nodes[0] = tailLeaf();
  b.nodes[0] = tailLeaf();
  ASSERT_EQ(host.pushMemory(writeAssembly(a)), LinkerStatus_Ok);
  ASSERT_EQ(host.pushMemory(writeAssembly(b)), LinkerStatus_Ok);
  expectFormatLimitFailure(host);
}

TEST(LinkDriver, MoreThan65535OutputsFailTheLink) {
  TestHost host(true, 12);
  AssemblyLayout a = leaves(1, 1);
  for (std::uint32_t i = 1; i < 65535; ++i) {
    a.outputUids.push_back(1 + i);
    a.outputNodes.push_back(0);
  }
  ASSERT_EQ(host.pushMemory(writeAssembly(a)), LinkerStatus_Ok);
  ASSERT_EQ(host.pushMemory(writeAssembly(leaves(1, 0x100000))), LinkerStatus_Ok);
  expectFormatLimitFailure(host);
}

TEST(LinkDriver, LargeHeadersAreReservedWhole) {
  TestHost host(true, 12);
  AssemblyLayout layout;
  for (std::uint32_t i = 0; i < 5000; ++i) {
    layout.inputs.push_back({0, 1000 + i});
    layout.inputDefaults.push_back(i);
    layout.nodes.push_back(bitmapInputNode(1000 + i));
    layout.nodes.push_back(bitmapInputNode(1000 + i, 33));
  }
  layout.outputUids = {10};
  ASSERT_EQ(host.pushMemory(writeAssembly(layout)), LinkerStatus_Ok);
  for (int i = 0; i < 3000; ++i) {
    CreateOutputDesc d{};
    d.width = -1;
    d.height = -1;
    d.baseOutputUid = 10;
    std::uint32_t uid = 0;
    ASSERT_EQ(talvexLinkerHandleCreateOutputEx(host.handle, &uid, &d), LinkerStatus_Ok);
  }
  const LinkResult r = linkHost(host);
  expectSound(r);
  EXPECT_EQ(r.image.outputCount, 3001u);
  EXPECT_EQ(r.image.inputCount, 5000u);
  EXPECT_EQ(r.image.inputs[4999].readers.size(), 2u);
}

TEST(LinkDriver, DeepChainsNeedNoDeepStack) {
  static LinkResult result;
  static TestHost* host = nullptr;
  TestHost owner(true, 16);
  host = &owner;
  AssemblyLayout layout;
  layout.nodes.push_back(leafNode());
  for (std::uint32_t i = 1; i < 1000000; ++i) layout.nodes.push_back(unaryNode(i - 1));
  layout.outputUids = {10, 11};
  layout.outputNodes = {999999, 0};
  ASSERT_EQ(owner.pushMemory(writeAssembly(layout)), LinkerStatus_Ok);
  ASSERT_EQ(talvexLinkerHandleSelectOutputs(owner.handle, 0, 11), LinkerStatus_Ok);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 1 << 20);
  pthread_t thread;
  auto body = +[](void*) -> void* {
    result = linkHost(*host);
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, nullptr), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  expectSound(result);
  EXPECT_EQ(result.image.nodeCount, 1000000u);
  EXPECT_EQ(result.image.outputCount, 1u);
  result = LinkResult{};
}

TEST(LinkDriver, AFusionWhoseKeptInputWasNotImportedIsSkipped) {
  TestHost host(true, 12);
  AssemblyLayout a = leaves(1, 10);
  a.inputs = {{15, 0x80000000u}};  // carried with no known type
  AssemblyLayout b = leaves(1, 20);
  b.nodes[0] = bitmapInputNode(0x80000000u);
  b.inputs = {{0, 0x80000000u}};
  b.inputDefaults = {5};
  ASSERT_EQ(host.pushMemory(writeAssembly(a)), LinkerStatus_Ok);
  ASSERT_EQ(host.pushMemory(writeAssembly(b)), LinkerStatus_Ok);  // renumbered and fused at once
  const LinkResult r = linkHost(host);
  expectSound(r);
  ASSERT_EQ(r.image.inputCount, 1u);
  EXPECT_EQ(r.image.inputs[0].uid, 0x80000010u);
  EXPECT_EQ(r.image.inputs[0].slot, 16);
  EXPECT_EQ(r.image.inputs[0].readers, (std::vector<std::uint32_t>{1}));
}

TEST(LinkDriver, AnOutputOfAnAssemblyWithoutNodesIsLeftOut) {
  TestHost host(true, 12);
  ASSERT_EQ(host.pushMemory(writeAssembly(leaves(1, 10))), LinkerStatus_Ok);
  AssemblyLayout empty;
  empty.outputUids = {20};
  ASSERT_EQ(host.pushMemory(writeAssembly(empty)), LinkerStatus_Ok);
  const LinkResult r = linkHost(host);
  expectSound(r);
  EXPECT_EQ(r.image.outputCount, 1u);
  EXPECT_EQ(r.image.outputs[0].uid, 10u);
}

// P, Q and R, told apart by their size nibbles (1, 2, 4); R feeds P.
void linkPqr(std::uint32_t engine) {
  SCOPED_TRACE(engine);
  TempDir dir;
  TestHost host(true, engine);
  AssemblyLayout p;
  p.nodes = {bitmapInputNode(500), unaryNode(0)};
  for (auto& n : p.nodes) putU32(n, 0, (getU32(n, 0) & ~0xFF00u) | 0x1100);
  p.outputUids = {10};
  p.outputNodes = {1};
  p.inputs = {{0, 500}, {0, 501}, {0, 502}};
  p.inputDefaults = {1, 2, 3};
  AssemblyLayout q = leaves(1, 20, 2);
  q.inputs = {{0, 503}};
  q.inputDefaults = {4};
  AssemblyLayout r = leaves(2, 30, 4);
  const Bytes pBytes = writeAssembly(p);
  ASSERT_EQ(host.pushMemory(pBytes), LinkerStatus_Ok);
  const std::string qPath = dir.write("q.tvxasm", writeAssembly(q));
  ASSERT_EQ(host.pushEx(1, qPath.c_str(), 0, 0), LinkerStatus_Ok);
  const Bytes rBytes = writeAssembly(r);
  ASSERT_EQ(host.pushEx(0, rBytes.data(), rBytes.size(), 8), LinkerStatus_Ok);

  ASSERT_EQ(talvexLinkerHandleSelectOutputs(host.handle, 0, 31), LinkerStatus_Ok);
  std::uint32_t created = 0;
  CreateOutputDesc d{};
  d.width = 16;
  d.height = 16;
  d.baseOutputUid = 20;
  ASSERT_EQ(talvexLinkerHandleCreateOutputEx(host.handle, &created, &d), LinkerStatus_Ok);
  ASSERT_EQ(talvexLinkerConnectOutputToInput(host.handle, 500, 30), LinkerStatus_Ok);
  ASSERT_EQ(talvexLinkerFuseInputs(host.handle, 501, 503), LinkerStatus_Ok);
  ASSERT_EQ(talvexLinkerConstifyInput(host.handle, 502, nullptr), LinkerStatus_Ok);
  const LinkResult res = linkHost(host);
  expectSound(res);
  // Import order R, P, Q: R's node 0 feeds P, then P's two nodes, then Q's leaf and the created output.
  std::vector<std::uint8_t> sizes;
  for (const auto& n : res.image.nodes) sizes.push_back(n.header[1]);
  EXPECT_EQ(sizes, (std::vector<std::uint8_t>{0x44, 0x11, 0x11, 0x22, 0x22, 0x44}));
  EXPECT_EQ(res.image.nodes[1].nodeReferences, (std::vector<std::uint32_t>{0}));  // the rewritten reader
  ASSERT_EQ(res.image.inputCount, 1u);
  EXPECT_EQ(res.image.inputs[0].uid, 501u);
  EXPECT_TRUE(cacheDescriptionOf(host).size() > 4);  // R, the producer, keeps its entry
  std::vector<std::uint32_t> outputs;
  for (const auto& o : res.image.outputs) outputs.push_back(o.uid);
  EXPECT_EQ(outputs, (std::vector<std::uint32_t>{10, 20, created}));
}

// A Link that runs out of memory answers 3 and leaves the handle collecting: the next Link gives what a
// Link without the failure gives, with the same messages, metrics and cache description.
TEST(LinkDriver, ALinkFailingAnAllocationLeavesTheHandleAsItWas) {
  struct Outcome {
    LinkerStatus status = 0;
    Bytes bytes, description;
    std::vector<MessageLine> lines;
    std::uint32_t nodes = 0, bitmapNodes = 0;
  };
  auto run = [](std::uint64_t failAt, bool* failed) {
    TestHost host(false, 12);
    AssemblyLayout producer = leaves(2, 10);
    AssemblyLayout consumer;
    consumer.nodes = {bitmapInputNode(200), unaryNode(0)};
    consumer.outputUids = {10, 20};  // 10 collides, unhandled
    consumer.outputNodes = {0, 1};
    consumer.inputs = {{0, 200}};
    const Bytes p = writeAssembly(producer), c = writeAssembly(consumer);
    EXPECT_EQ(host.pushEx(0, p.data(), p.size(), 7), LinkerStatus_Ok);
    EXPECT_EQ(host.pushEx(0, c.data(), c.size(), 5), LinkerStatus_Ok);
    EXPECT_EQ(talvexLinkerConnectOutputToInput(host.handle, 200, 11), LinkerStatus_Ok);
    if (failAt != 0) {
      testhooks::failNthAllocation(failAt);
      const LinkerStatus first = host.link();
      testhooks::failNthAllocation(0);
      *failed = first == LinkerStatus_InvalidArgument;
      if (!*failed) {
        EXPECT_EQ(first, LinkerStatus_Ok);
        return Outcome{};
      }
      EXPECT_TRUE(host.lines.empty());
    }
    Outcome o;
    const LinkResult r = linkHost(host);
    o.status = r.status;
    o.bytes = r.bytes;
    o.description = cacheDescriptionOf(host);
    o.lines = host.lines;
    LinkMetrics m{};
    EXPECT_EQ(talvexLinkerHandleGetMetrics(host.handle, &m), LinkerStatus_Ok);
    o.nodes = m.nodeCount;
    o.bitmapNodes = m.bitmapNodeCount;
    return o;
  };
  bool failed = false;
  const Outcome reference = run(0, &failed);
  ASSERT_EQ(reference.status, LinkerStatus_Ok);
  ASSERT_FALSE(reference.description.empty());
  std::uint64_t n = 1;
  for (failed = true; failed && n < 5000; ++n) {
    const Outcome o = run(n, &failed);
    if (!failed) break;
    EXPECT_EQ(o.status, LinkerStatus_Ok) << "allocation " << n;
    EXPECT_EQ(o.bytes, reference.bytes) << "allocation " << n;
    EXPECT_EQ(o.description, reference.description) << "allocation " << n;
    EXPECT_EQ(o.lines, reference.lines) << "allocation " << n;
    EXPECT_EQ(o.nodes, reference.nodes) << "allocation " << n;
    EXPECT_EQ(o.bitmapNodes, reference.bitmapNodes) << "allocation " << n;
  }
  EXPECT_GT(n, 10u);
  EXPECT_FALSE(failed);
}

TEST(LinkDriver, ProducersAreImportedBeforeTheirConsumers) {
  linkPqr(12);
  linkPqr(19);
}

}  // namespace
}  // namespace talvex::fixture
