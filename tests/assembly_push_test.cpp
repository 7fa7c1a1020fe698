#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/linker_handle.h"
#include "link/state/graph_ops.h"
#include "link/state/link_state.h"
#include "support/assembly_writer.h"
#include "support/temp_files.h"
#include "support/test_host.h"

namespace talvex {
namespace {

using fixture::Bytes;
using fixture::Collision;
using fixture::MessageLine;
using fixture::TestHost;

Bytes assemblyWith(std::vector<std::uint32_t> outputs, std::vector<std::uint32_t> inputs, std::uint16_t version = 2) {
  fixture::AssemblyLayout layout;
  layout.version = version;
  layout.outputUids = std::move(outputs);
  for (std::uint32_t uid : inputs) layout.inputs.push_back({0, uid});
  layout.nodes = {Bytes{1, 0, 0, 0}};
  return fixture::writeAssembly(layout);
}

Bytes edited(void (*change)(Bytes&)) {
  Bytes image = fixture::writeImage({});
  change(image);
  return image;
}

Bytes headerOnly(std::uint32_t size) {
  Bytes image = fixture::writeImage({});
  image.resize(size);
  fixture::putU32(image, 16, size);
  return image;
}

LinkerState& stateOf(const TestHost& host) { return *findLinkState(*host.handle); }

TEST(AssemblyPush, RejectedImagesReachCallbackOneAtLinkInPushOrder) {
  struct Case {
    Bytes image;
    std::size_t misalign;
    const char* line;  // null: accepted
    std::uint32_t version;
  };
  const Case cases[] = {
      {Bytes{}, 0, "L1001 Truncated assembly file.", 0},
      {edited([](Bytes& b) { b.resize(27); }), 0, "L1001 Truncated assembly file.", 0},
      {edited([](Bytes& b) { fixture::putU32(b, 16, 60); }), 0, "L1001 Truncated assembly file.", 0},
      {edited([](Bytes& b) { b[3] = 'N'; }), 0, "L1002 Not an assembly file.", 0},
      {edited([](Bytes& b) { b[3] = 'N', fixture::putU16(b, 6, 10); }), 0, "L1002 Not an assembly file.", 0},
      {edited([](Bytes& b) { fixture::putU16(b, 6, 10); }), 0, "L1003 Assembly file format version not supported.", 10},
      {edited([](Bytes& b) { fixture::putU16(b, 6, 1); }), 0,
       "L1004 Assembly file format version no longer supported.", 1},
      {edited([](Bytes& b) { fixture::putU32(b, 20, 29); }), 0, "L1005 Invalid header content in assembly file.", 2},
      {edited([](Bytes& b) { fixture::putU32(b, 24, 1); }), 0, "L1005 Invalid header content in assembly file.", 2},
      {fixture::writeImage({}), 2, "L1006 Malformed TVXAR file (misaligned block data).", 2},
      {headerOnly(40), 2, "L1006 Malformed TVXAR file (misaligned block data).", 2},
      {headerOnly(28), 0, "L1007 Malformed TVXAR file (insufficient data).", 2},
      {headerOnly(40), 0, "L1007 Malformed TVXAR file (insufficient data).", 2},
      {edited([](Bytes& b) { fixture::putU32(b, 28, 25); }), 0, "L1008 Malformed TVXAR file (invalid block size).", 2},
      {edited([](Bytes& b) { fixture::putU32(b, 32, 0x00010003); }), 0,
       "L1009 Malformed TVXAR file (wrong block flags).", 2},
      {edited([](Bytes& b) { fixture::putU32(b, 40, 2); }), 0, "L1010 Malformed TVXAR file (invalid chunk data).", 2},
      {edited([](Bytes& b) { fixture::putU32(b, 48, 3); }), 0, "L1010 Malformed TVXAR file (invalid chunk data).", 2},
      {edited([](Bytes& b) { fixture::putU32(b, 44, 1); }), 0, "L1011 Malformed TVXAR file (insufficient data).", 2},
      {edited([](Bytes& b) { fixture::putU32(b, 44, 0xFFFFFFF0); }), 0,
       "L1011 Malformed TVXAR file (insufficient data).", 2},
      {edited([](Bytes& b) { fixture::putU32(b, 44, 0xFFFFFFE8); }), 0,
       "L1011 Malformed TVXAR file (insufficient data).", 2},
      {fixture::writeImage({}), 0, nullptr, 2},
      {edited([](Bytes& b) { fixture::putU16(b, 6, 0); }), 0, nullptr, 0},
      {fixture::writeImage({2, 0, Bytes(8, 0), {}}), 0, nullptr, 2},
  };
  TestHost host;
  std::vector<MessageLine> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line ? c.line : "accepted");
    EXPECT_EQ(host.pushMemory(c.image, c.misalign), c.line ? 9u : 0u);
    EXPECT_EQ(host.lastVersion(), c.version);
    if (c.line) expected.push_back({2, c.line});
  }
  EXPECT_TRUE(host.lines.empty());  // nothing is delivered before Link
  EXPECT_EQ(host.link(), LinkerStatus_Ok);
  EXPECT_EQ(host.lines, expected);
  EXPECT_EQ(host.lastVersion(), 0u);
}

TEST(AssemblyPush, OneRejectedPushCreatesTheState) {
  TestHost host;
  EXPECT_EQ(host.pushMemory(Bytes(10, 0)), 9u);
  EXPECT_EQ(host.link(), LinkerStatus_Ok);  // not 10: the push counted
  ASSERT_EQ(host.lines.size(), 1u);
  EXPECT_EQ(host.link(), LinkerStatus_NothingPushed);
}

TEST(AssemblyPush, RejectedNodeCountAndUsableAfterwards) {
  Bytes toc;
  fixture::appendU32(toc, 0);
  fixture::appendU32(toc, 0xFFFFFFFF);
  TestHost host;
  EXPECT_EQ(host.pushMemory(fixture::writeImage({2, 0, Bytes(100 - 52 - toc.size(), 0), toc})), 9u);
  EXPECT_EQ(host.pushMemory(assemblyWith({5}, {3})), 0u);
  EXPECT_EQ(stateOf(host).assemblies.size(), 1u);
  EXPECT_EQ(host.link(), LinkerStatus_Ok);
  EXPECT_EQ(host.lines, (std::vector<MessageLine>{{2, "L1011 Malformed TVXAR file (insufficient data)."}}));
}

TEST(AssemblyPush, OutputsWithoutNodesAreAccepted) {
  fixture::AssemblyLayout layout;
  layout.outputUids = {40};
  TestHost host;
  EXPECT_EQ(host.pushMemory(fixture::writeAssembly(layout)), 0u);
  EXPECT_EQ(host.pushMemory(fixture::writeImage({2, 0, {}, Bytes{2, 0, 0, 0}})), 0u);
  fixture::AssemblyLayout inputOnly;
  inputOnly.inputs = {{0, 1}};
  EXPECT_EQ(host.pushMemory(fixture::writeAssembly(inputOnly)), 0u);
  EXPECT_EQ(host.pushMemory(fixture::writeImage({})), 0u);
  const LinkerState& state = stateOf(host);
  ASSERT_EQ(state.assemblies.size(), 4u);
  EXPECT_EQ(state.assemblies[0]->outputDescs[0].nodeIndex, kNoIndex);
  EXPECT_EQ(state.assemblies[1]->outputDescs[1].nodeIndex, kNoIndex);
}

TEST(AssemblyPush, CollisionsAreRenumberedAndReported) {
  const Bytes image = assemblyWith({5, 9}, {3});
  TestHost host;
  EXPECT_EQ(host.pushMemory(image), 0u);
  EXPECT_EQ(host.pushMemory(image), 0u);
  EXPECT_EQ(host.collisions, (std::vector<Collision>{{0, 5, 10}, {0, 9, 11}, {1, 3, 4}}));
  const Assembly& second = *stateOf(host).assemblies[1];
  EXPECT_EQ(second.outputUids, (AlignedVector<std::uint32_t>{10, 11}));
  EXPECT_EQ(second.inputs[0].uid, 4u);
  EXPECT_EQ(second.uidRenames.at(3), 4u);
  EXPECT_EQ(host.link(), LinkerStatus_Ok);
  EXPECT_TRUE(host.lines.empty());

  TestHost unhandled(false);
  EXPECT_EQ(unhandled.pushMemory(image), 0u);
  EXPECT_EQ(unhandled.pushMemory(image), 0u);
  EXPECT_EQ(unhandled.link(), LinkerStatus_Ok);
  EXPECT_EQ(unhandled.lines, (std::vector<MessageLine>{{0, "L12290 not handled output UID collision."},
                                                       {0, "L12290 not handled output UID collision."},
                                                       {1, "L12291 not handled input UID collision."}}));
}

TEST(AssemblyPush, CollisionsWithinOneAssemblyAndReservedInputs) {
  TestHost host;
  EXPECT_EQ(host.pushMemory(assemblyWith({7, 7}, {})), 0u);
  EXPECT_EQ(host.pushMemory(assemblyWith({}, {0x80000004})), 0u);
  EXPECT_EQ(host.pushMemory(assemblyWith({}, {0x80000004})), 0u);
  EXPECT_EQ(host.collisions, (std::vector<Collision>{{0, 7, 8}, {1, 0x80000004, 0x80000010}}));
}

TEST(AssemblyPush, SpecialInputsFuseSilently) {
  const Bytes image = assemblyWith({1}, {0x80000000});
  TestHost host;
  EXPECT_EQ(host.pushMemory(image), 0u);
  EXPECT_EQ(host.pushMemory(image), 0u);
  EXPECT_TRUE(host.collisions.size() == 1 && host.collisions[0][0] == 0);  // only the output
  EXPECT_EQ(fusedInputTarget(stateOf(host), 0x80000010), 0x80000000u);
  EXPECT_EQ(talvexLinkerConnectOutputToInput(host.handle, 0x80000010, 1), 19u);
  EXPECT_EQ(talvexLinkerFuseInputs(host.handle, 0x80000000, 0x80000010), 19u);
  EXPECT_EQ(talvexLinkerFuseInputs(host.handle, 0x80000010, 0x80000000), 19u);
  EXPECT_EQ(host.link(), LinkerStatus_Ok);
  EXPECT_TRUE(host.lines.empty());

  TestHost optionOff;
  EXPECT_EQ(optionOff.pushMemory(assemblyWith({}, {0x80000000})), 0u);
  optionOff.setOption(LinkerOption_AutoFuseSpecialInputs, 0);
  EXPECT_EQ(optionOff.pushMemory(assemblyWith({}, {0x80000000})), 0u);
  EXPECT_EQ(optionOff.collisions, (std::vector<Collision>{{1, 0x80000000, 0x80000010}}));
  EXPECT_EQ(fusedInputTarget(stateOf(optionOff), 0x80000010), 0u);
}

TEST(AssemblyPush, SpecialInputsFollowWhatTheFirstBecame) {
  TestHost fused;
  EXPECT_EQ(fused.pushMemory(assemblyWith({}, {5, 0x80000000})), 0u);
  EXPECT_EQ(talvexLinkerFuseInputs(fused.handle, 5, 0x80000000), 0u);
  EXPECT_EQ(fused.pushMemory(assemblyWith({}, {0x80000000})), 0u);
  EXPECT_EQ(fusedInputTarget(stateOf(fused), 0x80000010), 5u);

  TestHost constant;
  EXPECT_EQ(constant.pushMemory(assemblyWith({}, {0x80000000})), 0u);
  const std::uint8_t value[16] = {1, 2, 3};
  EXPECT_EQ(talvexLinkerConstifyInput(constant.handle, 0x80000000, value), 0u);
  EXPECT_EQ(constant.pushMemory(assemblyWith({}, {0x80000000})), 0u);
  const LinkerState& state = stateOf(constant);
  EXPECT_EQ(fusedInputTarget(state, 0x80000010), 0u);
  ASSERT_TRUE(state.inputConstants.contains(0x80000010));
  EXPECT_EQ(state.inputConstants.at(0x80000010).value[2], 3);
  EXPECT_TRUE(state.boundInputs.contains(0x80000010));
}

TEST(AssemblyPush, RenumberingWrapsPastTheLargestUid) {
  TestHost outputs;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(outputs.pushMemory(assemblyWith({0xFFFFFFFF}, {})), 0u);
  EXPECT_EQ(outputs.collisions, (std::vector<Collision>{{0, 0xFFFFFFFF, 1}, {0, 0xFFFFFFFF, 2}}));

  TestHost inputs;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(inputs.pushMemory(assemblyWith({}, {0xFFFFFFFF})), 0u);
  EXPECT_EQ(inputs.collisions, (std::vector<Collision>{{1, 0xFFFFFFFF, 1}, {1, 0xFFFFFFFF, 2}}));

  TestHost created;
  EXPECT_EQ(created.pushMemory(assemblyWith({0xFFFFFFFF}, {})), 0u);
  CreateOutputChannels channels{};
  channels.channels[0].sourceUid = 0xFFFFFFFF;
  std::uint32_t uid = 0;
  EXPECT_EQ(talvexLinkerHandleCreateOutput(created.handle, &uid, 1, 1, 0, &channels), 0u);
  EXPECT_EQ(uid, 1u);
  EXPECT_EQ(talvexLinkerHandleCreateOutput(created.handle, &uid, 1, 1, 0, &channels), 0u);
  EXPECT_EQ(uid, 2u);
}

TEST(UidSpace, SearchSkipsTakenAndReservedUids) {
  UidSpace inputs{{}, 1, true};
  for (std::uint32_t uid : {1u, 2u, 3u, 0xFFFFFFFFu}) inputs.owners[uid] = {};
  UidPick pick = nextFreeUid(inputs);
  EXPECT_EQ(pick.uid, 4u);
  takeUid(inputs, pick, {});
  EXPECT_EQ(inputs.scanFrom, 5u);

  UidSpace reserved{{}, 1, true};
  reserved.owners[0x7FFFFFFF] = {};
  EXPECT_EQ(nextFreeUid(reserved).uid, 0x80000010u);
  reserved.owners.clear();
  reserved.owners[0xFFFFFFFF] = {};
  reserved.scanFrom = 0x80000000;
  EXPECT_EQ(nextFreeUid(reserved).uid, 0x80000010u);
}

TEST(AssemblyPush, FilesAreReadOnceUntilLink) {
  fixture::TempDir dir;
  const std::string path = dir.write("a.tvxasm", assemblyWith({5}, {3}));
  TestHost host;
  EXPECT_EQ(talvexLinkerHandlePushAssemblyFileA(host.handle, path.c_str()), 0u);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(talvexLinkerHandlePushAssemblyFileA(host.handle, path.c_str()), 0u);
  EXPECT_EQ(host.collisions, (std::vector<Collision>{{0, 5, 6}, {1, 3, 4}}));
  EXPECT_EQ(host.link(), LinkerStatus_Ok);
  EXPECT_TRUE(host.handle->fileCache.empty());
  EXPECT_EQ(talvexLinkerHandlePushAssemblyFileA(host.handle, path.c_str()), 8u);
  EXPECT_EQ(host.link(), LinkerStatus_NothingPushed);

  TestHost missing;
  EXPECT_EQ(talvexLinkerHandlePushAssemblyFileA(missing.handle, dir.join("missing").c_str()), 8u);
  EXPECT_EQ(missing.link(), LinkerStatus_NothingPushed);
}

TEST(AssemblyPush, FilesNeedNoAlignmentAndOnlyRegularFilesOpen) {
  fixture::TempDir dir;
  const Bytes image = fixture::writeImage({});
  const std::string file = dir.write("a.tvxasm", image);
  const std::string empty = dir.write("empty.tvxasm", {});
  const std::string fifo = dir.join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> sparse;
  for (std::uint64_t size : {1ull << 32, (1ull << 32) + 52}) {
    sparse.push_back(dir.join("sparse" + std::to_string(size)));
    const int fd = ::open(sparse.back().c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }

  TestHost host;
  EXPECT_EQ(host.pushMemory(image, 2), 9u);
  EXPECT_EQ(talvexLinkerHandlePushAssemblyFileA(host.handle, file.c_str()), 0u);
  EXPECT_EQ(talvexLinkerHandlePushAssemblyFileA(host.handle, empty.c_str()), 9u);
  EXPECT_EQ(host.link(), LinkerStatus_Ok);
  EXPECT_EQ(host.lines, (std::vector<MessageLine>{{2, "L1006 Malformed TVXAR file (misaligned block data)."},
                                                  {2, "L1001 Truncated assembly file."}}));

  TestHost refused;
  const std::size_t descriptors = fixture::openDescriptorCount();
  for (int round = 0; round < 20; ++round) {
    EXPECT_EQ(talvexLinkerHandlePushAssemblyFileA(refused.handle, ""), 8u);
    EXPECT_EQ(talvexLinkerHandlePushAssemblyFileW(refused.handle, u""), 8u);
    for (const std::string& path : {dir.path(), fifo, sparse[0], sparse[1], dir.join("missing")})
      EXPECT_EQ(talvexLinkerHandlePushAssemblyFileA(refused.handle, path.c_str()), 8u) << path;
  }
  EXPECT_EQ(fixture::openDescriptorCount(), descriptors);
  EXPECT_EQ(refused.link(), LinkerStatus_NothingPushed);
}

std::u16string widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

TEST(AssemblyPush, WidePathsAndKindsOfKeys) {
  fixture::TempDir dir;
  dir.write("\xc3\xa9\xe6\x89\xa1\xf0\x9f\x98\x80.tvxasm", assemblyWith({1}, {}));
  TestHost host;
  const std::u16string wide = widen(dir.path()) + u"/\u00e9\u6261\U0001F600.tvxasm";
  EXPECT_EQ(talvexLinkerHandlePushAssemblyFileW(host.handle, wide.c_str()), 0u);
  const std::u16string unpaired = widen(dir.path()) + u"/\xD83D.tvxasm";
  EXPECT_EQ(talvexLinkerHandlePushAssemblyFileW(host.handle, unpaired.c_str()), 8u);

  // "ab" and u"\u6261" have the same bytes; the kind byte keeps their entries apart.
  dir.write("ab", assemblyWith({}, {}, 2));
  dir.write("\xe6\x89\xa1", assemblyWith({}, {}, 9));
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  const LinkerStatus narrow = talvexLinkerHandlePushAssemblyFileA(host.handle, "ab");
  const std::uint32_t narrowVersion = host.lastVersion();
  const LinkerStatus wideStatus = talvexLinkerHandlePushAssemblyFileW(host.handle, u"\u6261");
  ASSERT_EQ(::chdir(previous), 0);
  EXPECT_EQ(narrow, 0u);
  EXPECT_EQ(narrowVersion, 2u);
  EXPECT_EQ(wideStatus, 0u);
  EXPECT_EQ(host.lastVersion(), 9u);
}

TEST(AssemblyPush, ArchivesAnswerUnreadableAndDropTheirFileEntry) {
  const Bytes archive{'7', 'z', 0xBC, 0xAF, 1, 2, 3};
  TestHost memory;
  EXPECT_EQ(memory.pushMemory(archive), 15u);
  EXPECT_NE(findLinkState(*memory.handle), nullptr);
  EXPECT_EQ(memory.link(), LinkerStatus_Ok);

  fixture::TempDir dir;
  const std::string path = dir.write("a.7z", archive);
  TestHost file;
  EXPECT_EQ(talvexLinkerHandlePushAssemblyFileA(file.handle, path.c_str()), 15u);
  EXPECT_NE(findLinkState(*file.handle), nullptr);
  EXPECT_TRUE(file.handle->fileCache.empty());
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(talvexLinkerHandlePushAssemblyFileA(file.handle, path.c_str()), 8u);
}

TEST(AssemblyPush, DeferredDeselectAllAppliesAtThePush) {
  TestHost host;
  EXPECT_EQ(talvexLinkerHandleSelectOutputs(host.handle, 2, 0), 0u);
  EXPECT_EQ(host.pushMemory(assemblyWith({5, 6}, {})), 0u);
  EXPECT_EQ(stateOf(host).selection.mode, 1u);
  EXPECT_EQ(host.handle->deferredDeselectAll, 0u);
  EXPECT_EQ(talvexLinkerHandleSelectOutputs(host.handle, 0, 5), 12u);
  EXPECT_EQ(talvexLinkerHandleSelectOutputs(host.handle, 1, 5), 0u);
  EXPECT_EQ(stateOf(host).selection.exceptions, (AlignedSet<std::uint32_t>{5}));
}

TEST(AssemblyPush, DescriptorKindsCarryTheCacheIdentity) {
  fixture::TempDir dir;
  const std::string narrow = dir.write("n.tvxasm", fixture::writeImage({2, 0x1111, {}, {}}));
  const std::string wideFile = dir.write("w.tvxasm", fixture::writeImage({2, 0x2222, {}, {}}));
  const std::u16string wide = widen(wideFile);
  const fixture::PlacedBytes memory(fixture::writeImage({2, 0x3333, {}, {}}));
  TestHost host;
  EXPECT_EQ(host.pushEx(0, memory.data(), memory.size(), 7), 0u);
  EXPECT_EQ(host.pushEx(1, narrow.c_str(), 0, 8), 0u);
  EXPECT_EQ(host.pushEx(2, wide.c_str(), 0, 9), 0u);
  EXPECT_EQ(host.pushEx(3, memory.data(), memory.size(), 7), 3u);
  EXPECT_EQ(host.pushEx(0, nullptr, 0, 7), 3u);
  EXPECT_EQ(talvexLinkerHandlePushAssemblyMemory(host.handle, memory.data(), memory.size()), 0u);
  const LinkerState& state = stateOf(host);
  ASSERT_EQ(state.assemblies.size(), 4u);
  const std::uint32_t high[] = {7, 8, 9, 0};
  const std::uint32_t low[] = {0x3333, 0x1111, 0x2222, 0x3333};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(state.assemblies[i]->cacheIdHigh, high[i]);
    EXPECT_EQ(state.assemblies[i]->cacheIdLow, low[i]);
  }
}

TEST(AssemblyPush, CallbackFourCannotChangeTheHandle) {
  const Bytes image = assemblyWith({5}, {});
  TestHost host;
  std::vector<LinkerStatus> inner;
  host.onCollision = [&] {
    inner.push_back(host.pushMemory(image));
    inner.push_back(talvexLinkerHandleRelease(host.handle));
    inner.push_back(talvexLinkerHandleLink(host.handle, nullptr, nullptr));
  };
  EXPECT_EQ(host.pushMemory(image), 0u);
  EXPECT_EQ(host.pushMemory(image), 0u);
  EXPECT_EQ(inner, (std::vector<LinkerStatus>{3, 3, 3}));
  EXPECT_EQ(stateOf(host).assemblies.size(), 2u);
}

// What a failed push must leave exactly as it was.
struct Snapshot {
  bool hasState = false;
  std::size_t assemblies = 0, messages = 0, fileEntries = 0, fused = 0, bound = 0, constants = 0, groups = 0;
  std::vector<std::uint32_t> outputUids, inputUids, exceptions;
  std::uint32_t version = 0, outputScan = 0, inputScan = 0;
  std::uint8_t mode = 0, deferred = 0;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const LinkerHandle& handle) {
  Snapshot s;
  s.fileEntries = handle.fileCache.size();
  s.deferred = handle.deferredDeselectAll;
  const LinkerState* state = findLinkState(handle);
  if (!state) return s;
  s.hasState = true;
  s.assemblies = state->assemblies.size();
  s.messages = state->settings.messages.size();
  s.fused = state->fusedInputs.size();
  s.bound = state->boundInputs.size();
  s.constants = state->inputConstants.size();
  std::size_t members = 0;
  for (const FusedGroup& g : state->fusedGroups) members += g.members.size();
  s.groups = state->keptInputGroups.size() * 1000 + members;
  for (const auto& [uid, owner] : state->outputUids.owners) s.outputUids.push_back(uid);
  for (const auto& [uid, owner] : state->inputUids.owners) s.inputUids.push_back(uid);
  s.exceptions.assign(state->selection.exceptions.begin(), state->selection.exceptions.end());
  s.version = state->lastFormatVersion;
  s.outputScan = state->outputUids.scanFrom;
  s.inputScan = state->inputUids.scanFrom;
  s.mode = state->selection.mode;
  return s;
}

// Fails every allocation of the push in turn; each failure answers 3 and changes nothing.
void expectEachAllocationFailureIsClean(TestHost& host, const std::function<LinkerStatus()>& push) {
  for (std::uint64_t n = 1;; ++n) {
    ASSERT_LT(n, 10000u);
    const Snapshot before = snapshot(*host.handle);
    testhooks::failNthAllocation(n);
    const LinkerStatus status = push();
    testhooks::failNthAllocation(0);
    if (status != LinkerStatus_InvalidArgument) {
      EXPECT_GT(n, 1u);
      return;
    }
    EXPECT_EQ(snapshot(*host.handle), before) << "allocation " << n;
  }
}

TEST(AssemblyPush, EveryAllocationFailureLeavesTheHandleAsBefore) {
  fixture::TempDir dir;
  const Bytes image = assemblyWith({5, 9}, {3, 0x80000000, 0x80000001});
  const std::string path = dir.write("a.tvxasm", image);
  TestHost host(false);
  EXPECT_EQ(talvexLinkerHandleSelectOutputs(host.handle, 2, 0), 0u);
  const fixture::PlacedBytes placed(image);
  auto memoryPush = [&] { return talvexLinkerHandlePushAssemblyMemory(host.handle, placed.data(), placed.size()); };
  expectEachAllocationFailureIsClean(host, memoryPush);  // creates the state
  EXPECT_EQ(talvexLinkerFuseInputs(host.handle, 3, 0x80000000), 0u);
  expectEachAllocationFailureIsClean(host, memoryPush);  // collisions, special inputs, messages
  expectEachAllocationFailureIsClean(host, [&] { return talvexLinkerHandlePushAssemblyFileA(host.handle, path.c_str()); });
  const fixture::PlacedBytes rejected(Bytes(30, 0));
  expectEachAllocationFailureIsClean(host, [&] {
    return talvexLinkerHandlePushAssemblyMemory(host.handle, rejected.data(), rejected.size());
  });
  EXPECT_EQ(stateOf(host).assemblies.size(), 3u);
}

}  // namespace
}  // namespace talvex
