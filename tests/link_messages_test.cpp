#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "api/linker_handle.h"
#include "base/allocator.h"
#include "base/link_message.h"
#include "link/state/link_state.h"
#include "support/api_session.h"
#include "talvex_linker.h"

namespace talvex {
namespace {

using testing::ApiSession;

struct ExpectedMessage {
  MessageCode code;
  std::uint32_t level;
  const char* line;
};

const ExpectedMessage kExpected[] = {
    {MessageCode::TruncatedAssembly, 2, "L1001 Truncated assembly file."},
    {MessageCode::NotAnAssembly, 2, "L1002 Not an assembly file."},
    {MessageCode::VersionNotSupported, 2, "L1003 Assembly file format version not supported."},
    {MessageCode::VersionNoLongerSupported, 2, "L1004 Assembly file format version no longer supported."},
    {MessageCode::InvalidHeaderContent, 2, "L1005 Invalid header content in assembly file."},
    {MessageCode::MisalignedBlockData, 2, "L1006 Malformed TVXAR file (misaligned block data)."},
    {MessageCode::ImageTooShort, 2, "L1007 Malformed TVXAR file (insufficient data)."},
    {MessageCode::InvalidBlockSize, 2, "L1008 Malformed TVXAR file (invalid block size)."},
    {MessageCode::WrongBlockFlags, 2, "L1009 Malformed TVXAR file (wrong block flags)."},
    {MessageCode::InvalidChunkData, 2, "L1010 Malformed TVXAR file (invalid chunk data)."},
    {MessageCode::BlockTooSmall, 2, "L1011 Malformed TVXAR file (insufficient data)."},
    {MessageCode::CompositingSizeExceeded, 0, "L12289 bitmap compositing node size exceed limit, cannot scale down."},
    {MessageCode::OutputUidCollision, 0, "L12290 not handled output UID collision."},
    {MessageCode::InputUidCollision, 1, "L12291 not handled input UID collision."},
    {MessageCode::VariableGetBeforeSet, 0, "L12292 variable GET before being SET, possible cache injection issue."},
    {MessageCode::FormatLimitExceeded, 2, "L12293 linked image exceeds a format limit."},
};

struct Recorder {
  std::vector<std::pair<std::uint32_t, std::string>> lines;
  bool tryReentrantCalls = false;
  std::vector<std::pair<std::string, LinkerStatus>> reentrant;
  LinkerHandle* otherHandle = nullptr;
};

Recorder& recorderOf(LinkerHandle* handle) {
  void* data = nullptr;
  EXPECT_EQ(talvexLinkerHandleGetUserData(handle, &data), LinkerStatus_Ok);
  return *static_cast<Recorder*>(data);
}

void tryEveryCallFrom(LinkerHandle* h, Recorder& r) {
  static const std::uint8_t bytes[8] = {};
  const PushAssemblyDesc desc{0, bytes, sizeof bytes, 0};
  CreateOutputChannels channels{};
  channels.channels[0].sourceUid = 5;
  CreateOutputDesc outDesc{};
  outDesc.width = -1;
  outDesc.height = -1;
  outDesc.useChannels = 1;
  outDesc.channels[0].sourceUid = 5;
  std::uint32_t uid = 0;
  const std::uint8_t* out = nullptr;
  std::uint64_t size = 0;
  auto note = [&](const char* name, LinkerStatus st) { r.reentrant.emplace_back(name, st); };
  note("PushAssemblyFileA", talvexLinkerHandlePushAssemblyFileA(h, "/nonexistent/a"));
  note("PushAssemblyFileW", talvexLinkerHandlePushAssemblyFileW(h, u"/nonexistent/a"));
  note("PushAssemblyMemory", talvexLinkerHandlePushAssemblyMemory(h, bytes, sizeof bytes));
  note("PushAssemblyEx", talvexLinkerHandlePushAssemblyEx(h, &desc));
  note("SelectOutputs (0,0)", talvexLinkerHandleSelectOutputs(h, 0, 0));
  note("SelectOutputs (2,0)", talvexLinkerHandleSelectOutputs(h, 2, 0));
  note("SelectOutputs (1,5)", talvexLinkerHandleSelectOutputs(h, 1, 5));
  note("CreateOutput", talvexLinkerHandleCreateOutput(h, &uid, 0, 0, 0, &channels));
  note("CreateOutputEx", talvexLinkerHandleCreateOutputEx(h, &uid, &outDesc));
  note("SetOutputFormat", talvexLinkerHandleSetOutputFormat(h, 5, 0, 0));
  note("Connect", talvexLinkerConnectOutputToInput(h, 5, 6));
  note("Fuse", talvexLinkerFuseInputs(h, 5, 6));
  note("Constify", talvexLinkerConstifyInput(h, 5, nullptr));
  note("Link", talvexLinkerHandleLink(h, &out, &size));
  note("GetCacheMapping", talvexLinkerHandleGetCacheMapping(h, &out, &size, nullptr));
  note("HandleRelease", talvexLinkerHandleRelease(h));
}

void recordMessage(LinkerHandle* handle, std::uint32_t level, const char* line) {
  Recorder& r = recorderOf(handle);
  r.lines.emplace_back(level, line);
  if (!r.tryReentrantCalls || r.lines.size() != 1) return;
  tryEveryCallFrom(handle, r);
  // Reads, user data and other handles stay open.
  LinkMetrics m{};
  std::uint32_t v = 1;
  VersionInfo version{};
  r.reentrant.emplace_back("GetMetrics", talvexLinkerHandleGetMetrics(handle, &m));
  r.reentrant.emplace_back("GetLastTVXASMVersion", talvexLinkerHandleGetLastTVXASMVersion(handle, &v));
  r.reentrant.emplace_back("SetUserData", talvexLinkerHandleSetUserData(handle, &r));
  talvexLinkerGetCurrentVersion(&version);
  EXPECT_EQ(version.major, 9u);
  EXPECT_NE(talvexLinkerGetEnginesList(), nullptr);
  const std::uint8_t* out = nullptr;
  r.reentrant.emplace_back("Link of another handle", talvexLinkerHandleLink(r.otherHandle, &out, nullptr));
}

// A session whose callback 1 records into a Recorder and whose handle collects.
struct CollectingSession : ApiSession {
  Recorder recorder;
  explicit CollectingSession(bool withCallback = true) {
    EXPECT_EQ(talvexLinkerHandleSetUserData(handle, &recorder), LinkerStatus_Ok);
    if (withCallback) setCallback(LinkerCallback_Message, recordMessage);
    ensureLinkState(*handle);
  }
  MessageQueue& queue() { return findLinkState(*handle)->settings.messages; }
  LinkerStatus link() {
    const std::uint8_t* out = nullptr;
    std::uint64_t size = 0;
    return talvexLinkerHandleLink(handle, &out, &size);
  }
};

TEST(LinkMessages, EachCodeHasItsLineAndLevel) {
  ASSERT_EQ(sizeof kMessageTable / sizeof kMessageTable[0], 16u);
  for (const ExpectedMessage& e : kExpected) {
    MessageQueue queue;
    pushMessage(queue, e.code);
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].code, static_cast<std::uint32_t>(e.code));
    EXPECT_EQ(queue[0].level, e.level) << e.line;
    EXPECT_EQ(formatMessageLine(queue[0]), e.line);
  }
  EXPECT_EQ(findMessage(1000), nullptr);
  EXPECT_EQ(findMessage(0x3006), nullptr);
}

TEST(LinkMessages, LinkDeliversEveryLineInRaisingOrderOnce) {
  CollectingSession s;
  for (const ExpectedMessage& e : kExpected) pushMessage(s.queue(), e.code);
  pushMessage(s.queue(), 1, 7, "own text");
  EXPECT_TRUE(s.recorder.lines.empty());  // nothing at raising time
  EXPECT_EQ(s.link(), LinkerStatus_Ok);
  ASSERT_EQ(s.recorder.lines.size(), 17u);
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(s.recorder.lines[i].first, kExpected[i].level);
    EXPECT_EQ(s.recorder.lines[i].second, kExpected[i].line);
  }
  EXPECT_EQ(s.recorder.lines[16], (std::pair<std::uint32_t, std::string>(1, "L7 own text.")));
  EXPECT_EQ(s.handle->stateHolder, nullptr);
  EXPECT_EQ(s.link(), LinkerStatus_NothingPushed);
  EXPECT_EQ(s.recorder.lines.size(), 17u);
}

TEST(LinkMessages, WithoutCallbackOneTheyAreDropped) {
  CollectingSession s(false);
  pushMessage(s.queue(), MessageCode::TruncatedAssembly);
  EXPECT_EQ(s.link(), LinkerStatus_Ok);
  EXPECT_TRUE(s.recorder.lines.empty());
  // Setting the callback afterwards brings nothing back.
  s.setCallback(LinkerCallback_Message, recordMessage);
  EXPECT_EQ(s.link(), LinkerStatus_NothingPushed);
  EXPECT_TRUE(s.recorder.lines.empty());
}

TEST(LinkMessages, HandleReleaseOfACollectingHandleDeliversNone) {
  CollectingSession s;
  pushMessage(s.queue(), MessageCode::NotAnAssembly);
  pushMessage(s.queue(), MessageCode::InputUidCollision);
  EXPECT_EQ(talvexLinkerHandleRelease(s.handle), LinkerStatus_Ok);
  s.handle = nullptr;
  EXPECT_TRUE(s.recorder.lines.empty());
}

TEST(LinkMessages, ATextWithANulDoesNotShiftTheNextLine) {
  CollectingSession s;
  pushMessage(s.queue(), 0, 9, std::string("a\0b", 3));
  pushMessage(s.queue(), MessageCode::NotAnAssembly);
  EXPECT_EQ(s.link(), LinkerStatus_Ok);
  ASSERT_EQ(s.recorder.lines.size(), 2u);
  EXPECT_EQ(s.recorder.lines[0].second, "L9 a");
  EXPECT_EQ(s.recorder.lines[1].second, "L1002 Not an assembly file.");
}

TEST(LinkMessages, CallsOnTheHandleFromItsCallbackAreRefused) {
  CollectingSession s;
  ApiSession other;
  s.recorder.tryReentrantCalls = true;
  s.recorder.otherHandle = other.handle;
  pushMessage(s.queue(), MessageCode::TruncatedAssembly);
  pushMessage(s.queue(), MessageCode::OutputUidCollision);
  s.handle->deferredDeselectAll = 0;
  EXPECT_EQ(s.link(), LinkerStatus_Ok);
  EXPECT_EQ(s.recorder.lines.size(), 2u);  // delivery goes on after the refused calls
  ASSERT_EQ(s.recorder.reentrant.size(), 20u);
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(s.recorder.reentrant[i].second, LinkerStatus_InvalidArgument) << s.recorder.reentrant[i].first;
  }
  for (std::size_t i = 16; i < 19; ++i) {
    EXPECT_EQ(s.recorder.reentrant[i].second, LinkerStatus_Ok) << s.recorder.reentrant[i].first;
  }
  EXPECT_EQ(s.recorder.reentrant[19].second, LinkerStatus_NothingPushed);
  EXPECT_EQ(s.handle->deferredDeselectAll, 0);  // the refused deselect-all recorded nothing
  EXPECT_EQ(s.handle->callbackDepth, 0u);
  EXPECT_EQ(s.link(), LinkerStatus_NothingPushed);  // usable again once the callback has returned
}

TEST(LinkMessages, AFailedDeliveryAllocationDeliversNothingAndKeepsTheState) {
  CollectingSession s;
  pushMessage(s.queue(), MessageCode::TruncatedAssembly);
  pushMessage(s.queue(), MessageCode::BlockTooSmall);
  LinkStateHolder* holder = s.handle->stateHolder;
  testhooks::failNthAllocation(1);
  EXPECT_EQ(s.link(), LinkerStatus_InvalidArgument);
  testhooks::failNthAllocation(0);
  EXPECT_TRUE(s.recorder.lines.empty());
  EXPECT_EQ(s.handle->stateHolder, holder);
  EXPECT_EQ(s.queue().size(), 2u);
  EXPECT_EQ(s.link(), LinkerStatus_Ok);
  EXPECT_EQ(s.recorder.lines.size(), 2u);
}

TEST(LinkMessages, AFailedPushLeavesTheQueueAsItWas) {
  MessageQueue queue;
  pushMessage(queue, MessageCode::TruncatedAssembly);
  queue.shrink_to_fit();
  testhooks::failNthAllocation(1);
  EXPECT_THROW(pushMessage(queue, MessageCode::NotAnAssembly), std::bad_alloc);
  testhooks::failNthAllocation(0);
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].code, 1001u);
}

}  // namespace
}  // namespace talvex
