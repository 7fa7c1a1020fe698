#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "api/linker_context.h"
#include "api/linker_handle.h"
#include "base/allocator.h"
#include "base/engine_table.h"
#include "link/state/link_state.h"
#include "support/api_session.h"
#include "talvex_linker.h"

namespace talvex {
namespace {

using testing::ApiSession;

// Everything a failing call must leave as it was.
struct Snapshot {
  std::uint64_t options[kOptionCount];
  LinkerCallback callbacks[kCallbackCount];
  std::uint32_t handleCount;
  void* userData;
  LinkStateHolder* stateHolder;
  std::uint8_t* resultData;
  std::uint64_t resultSize;
  std::size_t descriptionSize;
  std::size_t mappingSize;
  std::size_t cacheEntries;
  std::uint8_t mappingBuilt;
  std::uint8_t deferredDeselectAll;
  LinkMetrics metrics;

  explicit Snapshot(const ApiSession& s)
      : handleCount(s.context->handleCount.load()),
        userData(s.handle->userData),
        stateHolder(s.handle->stateHolder),
        resultData(s.handle->result.data),
        resultSize(s.handle->result.size),
        descriptionSize(s.handle->cacheDescription.size()),
        mappingSize(s.handle->cacheMapping.size()),
        cacheEntries(s.handle->fileCache.size()),
        mappingBuilt(s.handle->mappingBuilt),
        deferredDeselectAll(s.handle->deferredDeselectAll),
        metrics(s.handle->metrics) {
    std::memcpy(options, s.context->options, sizeof options);
    std::memcpy(callbacks, s.context->callbacks, sizeof callbacks);
  }
  bool operator==(const Snapshot& o) const {
    return std::memcmp(options, o.options, sizeof options) == 0 &&
           std::memcmp(callbacks, o.callbacks, sizeof callbacks) == 0 && handleCount == o.handleCount &&
           userData == o.userData && stateHolder == o.stateHolder && resultData == o.resultData &&
           resultSize == o.resultSize && descriptionSize == o.descriptionSize && mappingSize == o.mappingSize &&
           cacheEntries == o.cacheEntries && mappingBuilt == o.mappingBuilt &&
           deferredDeselectAll == o.deferredDeselectAll &&
           std::memcmp(&metrics, &o.metrics, sizeof metrics) == 0;
  }
};

void dummyCallback() {}

CreateOutputChannels oneChannel() {
  CreateOutputChannels c{};
  c.channels[0].sourceUid = 5;
  return c;
}

CreateOutputDesc validDesc() {
  CreateOutputDesc d{};
  d.width = -1;
  d.height = -1;
  d.useChannels = 1;
  d.channels[0].sourceUid = 5;
  return d;
}

using Call = LinkerStatus (*)(ApiSession&);

struct StatusCase {
  const char* name;
  Call call;
  LinkerStatus expected;
  // The same export with good arguments, to show the handle is still usable after a failing call.
  Call valid;
  LinkerStatus validExpected;
};

LinkerStatus contextInitValid(ApiSession&) {
  LinkerContext* c = nullptr;
  LinkerStatus st = talvexLinkerContextInit(&c, 0x0001FFFF, 100);
  if (st == LinkerStatus_Ok) {
    EXPECT_EQ(c->apiVersion, 0x0001FFFFu);
    EXPECT_EQ(c->engineId, 100u);
    EXPECT_EQ(talvexLinkerContextRelease(c), LinkerStatus_Ok);
  }
  return st;
}

LinkerStatus setOptionValid(ApiSession& s) { return talvexLinkerContextSetOption(s.context, 4, 0x10000); }
LinkerStatus setCallbackValid(ApiSession& s) { return talvexLinkerContextSetCallback(s.context, 6, nullptr); }
LinkerStatus selectValid(ApiSession& s) { return talvexLinkerHandleSelectOutputs(s.handle, 1, 7); }
LinkerStatus createValid(ApiSession& s) {
  std::uint32_t uid = 0;
  CreateOutputChannels c = oneChannel();
  return talvexLinkerHandleCreateOutput(s.handle, &uid, 0, 0, 3, &c);
}
LinkerStatus createExValid(ApiSession& s) {
  std::uint32_t uid = 0;
  CreateOutputDesc d = validDesc();
  return talvexLinkerHandleCreateOutputEx(s.handle, &uid, &d);
}
LinkerStatus setFormatValid(ApiSession& s) { return talvexLinkerHandleSetOutputFormat(s.handle, 5, 0x10, 0); }
LinkerStatus connectValid(ApiSession& s) { return talvexLinkerConnectOutputToInput(s.handle, 5, 6); }
LinkerStatus fuseValid(ApiSession& s) { return talvexLinkerFuseInputs(s.handle, 5, 6); }
LinkerStatus constifyValid(ApiSession& s) { return talvexLinkerConstifyInput(s.handle, 5, nullptr); }
// A good call that leaves the handle idle: a file that does not exist creates no state.
LinkerStatus pushExValid(ApiSession& s) {
  PushAssemblyDesc d{1, "/nonexistent/a.tvxasm", 0, 0};
  return talvexLinkerHandlePushAssemblyEx(s.handle, &d);
}
LinkerStatus linkValid(ApiSession& s) {
  const std::uint8_t* out = reinterpret_cast<const std::uint8_t*>(&s);
  std::uint64_t size = 99;
  LinkerStatus st = talvexLinkerHandleLink(s.handle, &out, &size);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(size, 0u);
  return st;
}

const StatusCase kStatusCases[] = {
    {"ContextInit 0x0001FFFF engine 100", contextInitValid, LinkerStatus_Ok, nullptr, 0},
    {"ContextInit 0x00020000",
     [](ApiSession&) {
       LinkerContext* c = reinterpret_cast<LinkerContext*>(&dummyCallback);
       LinkerStatus st = talvexLinkerContextInit(&c, 0x00020000, 12);
       EXPECT_EQ(c, reinterpret_cast<LinkerContext*>(&dummyCallback));  // untouched
       return st;
     },
     LinkerStatus_UnsupportedApiVersion, contextInitValid, LinkerStatus_Ok},
    {"ContextInit out NULL", [](ApiSession&) { return talvexLinkerContextInit(nullptr, 0x10000, 12); },
     LinkerStatus_InvalidArgument, contextInitValid, LinkerStatus_Ok},
    {"SetOption -1", [](ApiSession& s) { return talvexLinkerContextSetOption(s.context, -1, 1); },
     LinkerStatus_InvalidArgument, setOptionValid, LinkerStatus_Ok},
    {"SetOption 5", [](ApiSession& s) { return talvexLinkerContextSetOption(s.context, 5, 1); },
     LinkerStatus_InvalidArgument, setOptionValid, LinkerStatus_Ok},
    {"SetCallback -1",
     [](ApiSession& s) { return talvexLinkerContextSetCallback(s.context, -1, dummyCallback); },
     LinkerStatus_InvalidArgument, setCallbackValid, LinkerStatus_Ok},
    {"SetCallback 7",
     [](ApiSession& s) { return talvexLinkerContextSetCallback(s.context, 7, dummyCallback); },
     LinkerStatus_InvalidArgument, setCallbackValid, LinkerStatus_Ok},
    {"SelectOutputs (0,0)", [](ApiSession& s) { return talvexLinkerHandleSelectOutputs(s.handle, 0, 0); },
     LinkerStatus_Ok, nullptr, 0},
    {"SelectOutputs (2,9)", [](ApiSession& s) { return talvexLinkerHandleSelectOutputs(s.handle, 2, 9); },
     LinkerStatus_Ok, nullptr, 0},
    {"SelectOutputs (0,7)", [](ApiSession& s) { return talvexLinkerHandleSelectOutputs(s.handle, 0, 7); },
     LinkerStatus_NotFoundOrRefused, nullptr, 0},
    {"SelectOutputs (1,7)", selectValid, LinkerStatus_NotFoundOrRefused, nullptr, 0},
    {"SelectOutputs (3,0)", [](ApiSession& s) { return talvexLinkerHandleSelectOutputs(s.handle, 3, 0); },
     LinkerStatus_InvalidArgument, selectValid, LinkerStatus_NotFoundOrRefused},
    {"CreateOutput mode 4 format -1",
     [](ApiSession& s) {
       std::uint32_t uid = 77;
       CreateOutputChannels c = oneChannel();
       LinkerStatus st = talvexLinkerHandleCreateOutput(s.handle, &uid, -1, 0, 4, &c);
       EXPECT_EQ(uid, 77u);
       return st;
     },
     LinkerStatus_InvalidArgument, createValid, LinkerStatus_NotFoundOrRefused},
    {"CreateOutput channels NULL",
     [](ApiSession& s) {
       std::uint32_t uid = 0;
       return talvexLinkerHandleCreateOutput(s.handle, &uid, 0, 0, 0, nullptr);
     },
     LinkerStatus_InvalidArgument, createValid, LinkerStatus_NotFoundOrRefused},
    {"CreateOutput outUid NULL",
     [](ApiSession& s) {
       CreateOutputChannels c = oneChannel();
       return talvexLinkerHandleCreateOutput(s.handle, nullptr, 0, 0, 0, &c);
     },
     LinkerStatus_InvalidArgument, createValid, LinkerStatus_NotFoundOrRefused},
    {"CreateOutput mode 3 format -1",
     [](ApiSession& s) {
       std::uint32_t uid = 0;
       CreateOutputChannels c = oneChannel();
       return talvexLinkerHandleCreateOutput(s.handle, &uid, -1, 0, 3, &c);
     },
     LinkerStatus_IncompleteOutputDesc, createValid, LinkerStatus_NotFoundOrRefused},
    {"CreateOutput formatLow -1",
     [](ApiSession& s) {
       std::uint32_t uid = 0;
       CreateOutputChannels c = oneChannel();
       return talvexLinkerHandleCreateOutput(s.handle, &uid, 0, -1, 3, &c);
     },
     LinkerStatus_IncompleteOutputDesc, createValid, LinkerStatus_NotFoundOrRefused},
    {"CreateOutput valid", createValid, LinkerStatus_NotFoundOrRefused, nullptr, 0},
    {"CreateOutputEx width 64 height -1",
     [](ApiSession& s) {
       std::uint32_t uid = 0;
       CreateOutputDesc d = validDesc();
       d.width = 64;
       d.height = -1;
       return talvexLinkerHandleCreateOutputEx(s.handle, &uid, &d);
     },
     LinkerStatus_InvalidArgument, createExValid, LinkerStatus_NotFoundOrRefused},
    {"CreateOutputEx width 64 height 0",
     [](ApiSession& s) {
       std::uint32_t uid = 0;
       CreateOutputDesc d = validDesc();
       d.width = 64;
       d.height = 0;
       return talvexLinkerHandleCreateOutputEx(s.handle, &uid, &d);
     },
     LinkerStatus_InvalidArgument, createExValid, LinkerStatus_NotFoundOrRefused},
    {"CreateOutputEx width 0 height 5",
     [](ApiSession& s) {
       std::uint32_t uid = 0;
       CreateOutputDesc d = validDesc();
       d.width = 0;
       d.height = 5;
       return talvexLinkerHandleCreateOutputEx(s.handle, &uid, &d);
     },
     LinkerStatus_InvalidArgument, createExValid, LinkerStatus_NotFoundOrRefused},
    {"CreateOutputEx width 0 height 0",
     [](ApiSession& s) {
       std::uint32_t uid = 0;
       CreateOutputDesc d = validDesc();
       d.width = 0;
       d.height = 0;
       return talvexLinkerHandleCreateOutputEx(s.handle, &uid, &d);
     },
     LinkerStatus_NotFoundOrRefused, nullptr, 0},
    {"CreateOutputEx mode 4",
     [](ApiSession& s) {
       std::uint32_t uid = 0;
       CreateOutputDesc d = validDesc();
       d.mode = 4;
       return talvexLinkerHandleCreateOutputEx(s.handle, &uid, &d);
     },
     LinkerStatus_InvalidArgument, createExValid, LinkerStatus_NotFoundOrRefused},
    {"CreateOutputEx base 0 useChannels 0",
     [](ApiSession& s) {
       std::uint32_t uid = 0;
       CreateOutputDesc d = validDesc();
       d.useChannels = 0;
       return talvexLinkerHandleCreateOutputEx(s.handle, &uid, &d);
     },
     LinkerStatus_IncompleteOutputDesc, createExValid, LinkerStatus_NotFoundOrRefused},
    {"CreateOutputEx base 5 useChannels 0 format -1",
     [](ApiSession& s) {
       std::uint32_t uid = 0;
       CreateOutputDesc d = validDesc();
       d.useChannels = 0;
       d.format = -1;
       d.baseOutputUid = 5;
       return talvexLinkerHandleCreateOutputEx(s.handle, &uid, &d);
     },
     LinkerStatus_NotFoundOrRefused, nullptr, 0},
    {"CreateOutputEx valid", createExValid, LinkerStatus_NotFoundOrRefused, nullptr, 0},
    {"SetOutputFormat uid 0", [](ApiSession& s) { return talvexLinkerHandleSetOutputFormat(s.handle, 0, 0, 0); },
     LinkerStatus_InvalidArgument, setFormatValid, LinkerStatus_NotFoundOrRefused},
    {"SetOutputFormat uid 5", setFormatValid, LinkerStatus_NotFoundOrRefused, nullptr, 0},
    {"Connect (0,5)", [](ApiSession& s) { return talvexLinkerConnectOutputToInput(s.handle, 0, 5); },
     LinkerStatus_InvalidArgument, connectValid, LinkerStatus_NotFoundOrRefused},
    {"Connect (5,0)", [](ApiSession& s) { return talvexLinkerConnectOutputToInput(s.handle, 5, 0); },
     LinkerStatus_InvalidArgument, connectValid, LinkerStatus_NotFoundOrRefused},
    {"Connect (5,6)", connectValid, LinkerStatus_NotFoundOrRefused, nullptr, 0},
    {"Fuse (5,5)", [](ApiSession& s) { return talvexLinkerFuseInputs(s.handle, 5, 5); },
     LinkerStatus_InvalidArgument, fuseValid, LinkerStatus_NotFoundOrRefused},
    {"Fuse (0,6)", [](ApiSession& s) { return talvexLinkerFuseInputs(s.handle, 0, 6); },
     LinkerStatus_InvalidArgument, fuseValid, LinkerStatus_NotFoundOrRefused},
    {"Fuse (5,6)", fuseValid, LinkerStatus_NotFoundOrRefused, nullptr, 0},
    {"Constify 0", [](ApiSession& s) { return talvexLinkerConstifyInput(s.handle, 0, nullptr); },
     LinkerStatus_InvalidArgument, constifyValid, LinkerStatus_NotFoundOrRefused},
    {"Constify 5", constifyValid, LinkerStatus_NotFoundOrRefused, nullptr, 0},
    {"PushAssemblyEx desc NULL", [](ApiSession& s) { return talvexLinkerHandlePushAssemblyEx(s.handle, nullptr); },
     LinkerStatus_InvalidArgument, pushExValid, LinkerStatus_FileNotOpened},
    {"PushAssemblyEx kind 3",
     [](ApiSession& s) {
       static const std::uint8_t bytes[4] = {};
       PushAssemblyDesc d{3, bytes, sizeof bytes, 0};
       return talvexLinkerHandlePushAssemblyEx(s.handle, &d);
     },
     LinkerStatus_InvalidArgument, pushExValid, LinkerStatus_FileNotOpened},
    {"PushAssemblyEx kind 0 data NULL",
     [](ApiSession& s) {
       PushAssemblyDesc d{0, nullptr, 4, 0};
       return talvexLinkerHandlePushAssemblyEx(s.handle, &d);
     },
     LinkerStatus_InvalidArgument, pushExValid, LinkerStatus_FileNotOpened},
    {"PushAssemblyEx kind 1 path NULL",
     [](ApiSession& s) {
       PushAssemblyDesc d{1, nullptr, 0, 0};
       return talvexLinkerHandlePushAssemblyEx(s.handle, &d);
     },
     LinkerStatus_InvalidArgument, pushExValid, LinkerStatus_FileNotOpened},
    {"PushAssemblyFileA path NULL",
     [](ApiSession& s) { return talvexLinkerHandlePushAssemblyFileA(s.handle, nullptr); },
     LinkerStatus_InvalidArgument, pushExValid, LinkerStatus_FileNotOpened},
    {"PushAssemblyFileW path NULL",
     [](ApiSession& s) { return talvexLinkerHandlePushAssemblyFileW(s.handle, nullptr); },
     LinkerStatus_InvalidArgument, pushExValid, LinkerStatus_FileNotOpened},
    {"PushAssemblyMemory data NULL",
     [](ApiSession& s) { return talvexLinkerHandlePushAssemblyMemory(s.handle, nullptr, 8); },
     LinkerStatus_InvalidArgument, pushExValid, LinkerStatus_FileNotOpened},
    {"Link outData NULL",
     [](ApiSession& s) {
       std::uint64_t size = 0;
       return talvexLinkerHandleLink(s.handle, nullptr, &size);
     },
     LinkerStatus_InvalidArgument, linkValid, LinkerStatus_NothingPushed},
    {"Link valid", linkValid, LinkerStatus_NothingPushed, nullptr, 0},
    {"Link outSize NULL",
     [](ApiSession& s) {
       const std::uint8_t* out = nullptr;
       return talvexLinkerHandleLink(s.handle, &out, nullptr);
     },
     LinkerStatus_NothingPushed, nullptr, 0},
    {"GetCacheMapping",
     [](ApiSession& s) {
       const std::uint8_t* out = reinterpret_cast<const std::uint8_t*>(&s);
       std::uint64_t size = 5;
       LinkerStatus st = talvexLinkerHandleGetCacheMapping(s.handle, &out, &size, nullptr);
       EXPECT_EQ(out, nullptr);
       EXPECT_EQ(size, 0u);
       return st;
     },
     LinkerStatus_NoLinkResult, nullptr, 0},
    {"GetCacheMapping outData NULL",
     [](ApiSession& s) { return talvexLinkerHandleGetCacheMapping(s.handle, nullptr, nullptr, nullptr); },
     LinkerStatus_InvalidArgument, nullptr, 0},
    {"GetMetrics",
     [](ApiSession& s) {
       LinkMetrics m;
       std::memset(&m, 0xAB, sizeof m);
       LinkerStatus st = talvexLinkerHandleGetMetrics(s.handle, &m);
       const std::uint8_t zero[sizeof m] = {};
       EXPECT_EQ(std::memcmp(&m, zero, sizeof m), 0);
       return st;
     },
     LinkerStatus_Ok, nullptr, 0},
    {"GetMetrics out NULL", [](ApiSession& s) { return talvexLinkerHandleGetMetrics(s.handle, nullptr); },
     LinkerStatus_InvalidArgument, nullptr, 0},
    {"GetLastTVXASMVersion",
     [](ApiSession& s) {
       std::uint32_t v = 0xFFFF;
       LinkerStatus st = talvexLinkerHandleGetLastTVXASMVersion(s.handle, &v);
       EXPECT_EQ(v, 0u);
       return st;
     },
     LinkerStatus_Ok, nullptr, 0},
    {"GetLastTVXASMVersion out NULL",
     [](ApiSession& s) { return talvexLinkerHandleGetLastTVXASMVersion(s.handle, nullptr); },
     LinkerStatus_InvalidArgument, nullptr, 0},
    {"GetUserData out NULL", [](ApiSession& s) { return talvexLinkerHandleGetUserData(s.handle, nullptr); },
     LinkerStatus_InvalidArgument, nullptr, 0},
    {"HandleInit out NULL", [](ApiSession& s) { return talvexLinkerHandleInit(nullptr, s.context); },
     LinkerStatus_InvalidArgument, nullptr, 0},
    {"HandleInit context NULL",
     [](ApiSession&) {
       LinkerHandle* h = nullptr;
       LinkerStatus st = talvexLinkerHandleInit(&h, nullptr);
       EXPECT_EQ(h, nullptr);
       return st;
     },
     LinkerStatus_InvalidArgument, nullptr, 0},
    {"ContextRelease with a live handle", [](ApiSession& s) { return talvexLinkerContextRelease(s.context); },
     LinkerStatus_InvalidArgument, nullptr, 0},
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class StatusTable : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusTable, FreshHandleAnswers) {
  const StatusCase& c = GetParam();
  ApiSession s;
  Snapshot before(s);
  EXPECT_EQ(c.call(s), c.expected) << c.name;
  if (c.expected != LinkerStatus_Ok) {
    EXPECT_TRUE(Snapshot(s) == before) << c.name << " changed something";
  }
  EXPECT_EQ(s.handle->stateHolder, nullptr) << c.name;
  if (c.valid) {
    EXPECT_EQ(c.valid(s), c.validExpected) << c.name << ": the following good call";
  }
  // And the handle still links as a fresh one.
  EXPECT_EQ(linkValid(s), LinkerStatus_NothingPushed) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Api, StatusTable, ::testing::ValuesIn(kStatusCases),
                         [](const ::testing::TestParamInfo<StatusCase>& param) {
                           std::string name;
                           for (const char* p = param.param.name; *p; ++p) {
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

TEST(Api, DeselectAllBeforeAnyPushIsKeptForTheNextPush) {
  ApiSession s;
  EXPECT_EQ(talvexLinkerHandleSelectOutputs(s.handle, 0, 0), LinkerStatus_Ok);
  EXPECT_EQ(s.handle->deferredDeselectAll, 1);
  s.handle->deferredDeselectAll = 0;
  EXPECT_EQ(talvexLinkerHandleSelectOutputs(s.handle, 2, 9), LinkerStatus_Ok);
  EXPECT_EQ(s.handle->deferredDeselectAll, 1);
  EXPECT_EQ(s.handle->stateHolder, nullptr);
}

TEST(Api, GraphOperationsOnAStateWithoutAssemblies) {
  ApiSession s;
  LinkerState& state = ensureLinkState(*s.handle);
  state.selection.exceptions.insert(9);
  EXPECT_EQ(talvexLinkerHandleSelectOutputs(s.handle, 1, 7), LinkerStatus_NotFoundOrRefused);
  EXPECT_EQ(talvexLinkerHandleSelectOutputs(s.handle, 0, 7), LinkerStatus_NotFoundOrRefused);
  EXPECT_EQ(state.selection.mode, 0);
  EXPECT_EQ(talvexLinkerHandleSelectOutputs(s.handle, 2, 7), LinkerStatus_Ok);
  EXPECT_EQ(state.selection.mode, 1);
  EXPECT_TRUE(state.selection.exceptions.empty());
  state.selection.mode = 0;
  EXPECT_EQ(talvexLinkerHandleSelectOutputs(s.handle, 0, 0), LinkerStatus_Ok);
  EXPECT_EQ(state.selection.mode, 1);
  EXPECT_EQ(s.handle->deferredDeselectAll, 0);  // applied at once, not kept for a push
  EXPECT_EQ(talvexLinkerHandleSelectOutputs(s.handle, 1, 7), LinkerStatus_NotFoundOrRefused);
  EXPECT_EQ(talvexLinkerHandleSelectOutputs(s.handle, 3, 0), LinkerStatus_InvalidArgument);
  EXPECT_EQ(createValid(s), LinkerStatus_NotFoundOrRefused);
  EXPECT_EQ(createExValid(s), LinkerStatus_NotFoundOrRefused);
  EXPECT_EQ(setFormatValid(s), LinkerStatus_NotFoundOrRefused);
  EXPECT_EQ(connectValid(s), LinkerStatus_NotFoundOrRefused);
  EXPECT_EQ(fuseValid(s), LinkerStatus_NotFoundOrRefused);
  EXPECT_EQ(constifyValid(s), LinkerStatus_NotFoundOrRefused);
}

TEST(Api, MissingFilesCreateNoStateAndRejectedImagesDo) {
  ApiSession s;
  static const std::uint8_t bytes[8] = {};
  static const char16_t widePath[] = u"/nonexistent/a.tvxasm";
  const PushAssemblyDesc missing[] = {{1, "/nonexistent/a.tvxasm", 0, 0}, {2, widePath, 0, 0}};
  EXPECT_EQ(talvexLinkerHandlePushAssemblyFileA(s.handle, "/nonexistent/a.tvxasm"), LinkerStatus_FileNotOpened);
  EXPECT_EQ(talvexLinkerHandlePushAssemblyFileW(s.handle, widePath), LinkerStatus_FileNotOpened);
  for (const PushAssemblyDesc& d : missing) {
    EXPECT_EQ(talvexLinkerHandlePushAssemblyEx(s.handle, &d), LinkerStatus_FileNotOpened);
  }
  EXPECT_EQ(s.handle->stateHolder, nullptr);
  EXPECT_EQ(linkValid(s), LinkerStatus_NothingPushed);

  const PushAssemblyDesc memory{0, bytes, sizeof bytes, 7};
  EXPECT_EQ(talvexLinkerHandlePushAssemblyEx(s.handle, &memory), LinkerStatus_AssemblyRejected);
  EXPECT_EQ(talvexLinkerHandlePushAssemblyMemory(s.handle, bytes, sizeof bytes), LinkerStatus_AssemblyRejected);
  EXPECT_NE(s.handle->stateHolder, nullptr);
}

TEST(Api, EveryHandleExportRefusesANullHandle) {
  const Call calls[] = {
      [](ApiSession&) { return talvexLinkerHandleRelease(nullptr); },
      [](ApiSession&) { return talvexLinkerHandlePushAssemblyFileA(nullptr, "a"); },
      [](ApiSession&) { return talvexLinkerHandlePushAssemblyFileW(nullptr, u"a"); },
      [](ApiSession&) { return talvexLinkerHandlePushAssemblyMemory(nullptr, "a", 1); },
      [](ApiSession&) {
        PushAssemblyDesc d{0, "a", 1, 0};
        return talvexLinkerHandlePushAssemblyEx(nullptr, &d);
      },
      [](ApiSession&) { return talvexLinkerHandleSelectOutputs(nullptr, 0, 0); },
      [](ApiSession&) {
        std::uint32_t uid = 0;
        CreateOutputChannels c = oneChannel();
        return talvexLinkerHandleCreateOutput(nullptr, &uid, 0, 0, 0, &c);
      },
      [](ApiSession&) {
        std::uint32_t uid = 0;
        CreateOutputDesc d = validDesc();
        return talvexLinkerHandleCreateOutputEx(nullptr, &uid, &d);
      },
      [](ApiSession&) { return talvexLinkerHandleSetOutputFormat(nullptr, 5, 0, 0); },
      [](ApiSession&) { return talvexLinkerConnectOutputToInput(nullptr, 5, 6); },
      [](ApiSession&) { return talvexLinkerFuseInputs(nullptr, 5, 6); },
      [](ApiSession&) { return talvexLinkerConstifyInput(nullptr, 5, nullptr); },
      [](ApiSession&) {
        const std::uint8_t* out = nullptr;
        std::uint64_t size = 0;
        return talvexLinkerHandleLink(nullptr, &out, &size);
      },
      [](ApiSession&) {
        const std::uint8_t* out = nullptr;
        return talvexLinkerHandleGetCacheMapping(nullptr, &out, nullptr, nullptr);
      },
      [](ApiSession&) {
        LinkMetrics m{};
        return talvexLinkerHandleGetMetrics(nullptr, &m);
      },
      [](ApiSession&) {
        std::uint32_t v = 0;
        return talvexLinkerHandleGetLastTVXASMVersion(nullptr, &v);
      },
      [](ApiSession&) { return talvexLinkerHandleSetUserData(nullptr, nullptr); },
      [](ApiSession&) {
        void* p = nullptr;
        return talvexLinkerHandleGetUserData(nullptr, &p);
      },
      [](ApiSession&) { return talvexLinkerContextRelease(nullptr); },
      [](ApiSession&) { return talvexLinkerContextSetOption(nullptr, 0, 0); },
      [](ApiSession&) { return talvexLinkerContextSetCallback(nullptr, 0, nullptr); },
  };
  ApiSession s;
  for (std::size_t i = 0; i < sizeof calls / sizeof calls[0]; ++i) {
    EXPECT_EQ(calls[i](s), LinkerStatus_InvalidArgument) << "call " << i;
  }
}

TEST(Api, ContextKeepsDefaultsAndOptionWrites) {
  ApiSession s;
  const std::uint64_t defaults[kOptionCount] = {0, 255, 0, 255, 0x10000};
  EXPECT_EQ(std::memcmp(s.context->options, defaults, sizeof defaults), 0);
  for (LinkerCallback cb : s.context->callbacks) EXPECT_EQ(cb, nullptr);
  EXPECT_EQ(talvexLinkerContextSetOption(s.context, 2, 0xFFFF'FFFF'0000'0100ull), LinkerStatus_Ok);
  EXPECT_EQ(s.context->options[2], 0xFFFF'FFFF'0000'0100ull);  // the whole word is kept
  EXPECT_EQ(talvexLinkerContextSetCallback(s.context, 0, dummyCallback), LinkerStatus_Ok);
  EXPECT_EQ(s.context->callbacks[0], dummyCallback);
  EXPECT_EQ(talvexLinkerContextSetCallback(s.context, 0, nullptr), LinkerStatus_Ok);
  EXPECT_EQ(s.context->callbacks[0], nullptr);
}

TEST(Api, UserDataRoundTrips) {
  ApiSession s;
  void* got = &s;
  EXPECT_EQ(talvexLinkerHandleGetUserData(s.handle, &got), LinkerStatus_Ok);
  EXPECT_EQ(got, nullptr);
  int marker = 0;
  EXPECT_EQ(talvexLinkerHandleSetUserData(s.handle, &marker), LinkerStatus_Ok);
  EXPECT_EQ(talvexLinkerHandleGetUserData(s.handle, &got), LinkerStatus_Ok);
  EXPECT_EQ(got, &marker);
  EXPECT_EQ(talvexLinkerHandleSetUserData(s.handle, nullptr), LinkerStatus_Ok);
  EXPECT_EQ(talvexLinkerHandleGetUserData(s.handle, &got), LinkerStatus_Ok);
  EXPECT_EQ(got, nullptr);
}

TEST(Api, VersionRecord) {
  VersionInfo v;
  std::memset(&v, 0x5A, sizeof v);
  talvexLinkerGetCurrentVersion(&v);
  EXPECT_EQ(v.major, 9u);
  EXPECT_EQ(v.minor, 6u);
  EXPECT_EQ(v.patch, 1u);
  EXPECT_STREQ(v.tag, "");
  EXPECT_STREQ(v.buildDate, "Sep 18 2026");
  EXPECT_EQ(v.buildWord, 0xa9a9d007u);
  VersionInfo again{};
  talvexLinkerGetCurrentVersion(&again);
  EXPECT_EQ(again.tag, v.tag);  // constants of the library, the same every call
  EXPECT_EQ(again.buildDate, v.buildDate);
  talvexLinkerGetCurrentVersion(nullptr);
}

struct EngineRow {
  std::uint32_t id;
  const char* shortName;
  const char* longName;
};

constexpr EngineRow kExpectedEngines[] = {
    {15, "ogl3_arm64", "OpenGL3 (arm64)"},
    {12, "ogl3_x64", "OpenGL3 (x64)"},
    {7, "d3d11_arm64", "Direct3D 11 (arm64)"},
    {11, "d3d11_x64", "Direct3D 11 (x64)"},
    {16, "stdc", "Pure Software CPU engine"},
    {19, "sse2", "SSE2 (minimum) CPU engine"},
    {27, "neon_nojit", "NEON CPU engine for no-JIT OSes (iOS/Android)"},
    {22, "neon", "NEON CPU engine for JIT-capable OSes (Win/Mac/Linux)"},
    {23, "vk_arm64", "Vulkan (arm64)"},
    {18, "vk_x64", "Vulkan (x64)"},
    {1, "int_vk_arm64", "Vulkan / Internal API (arm64)"},
    {31, "int_vk_x64", "Vulkan / Internal API (x64)"},
    {3, "mtl_arm64", "Metal (arm64)"},
    {2, "mtl_x64", "Metal (x64)"},
    {5, "int_mtl_arm64", "Metal / Internal API (arm64)"},
    {4, "int_mtl_x64", "Metal / Internal API (x64)"},
};

TEST(Api, EngineListIsTheSixteenRowsThenZero) {
  const EngineInfo* list = talvexLinkerGetEnginesList();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(talvexLinkerGetEnginesList(), list);
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(list[i].id, kExpectedEngines[i].id) << i;
    EXPECT_STREQ(list[i].shortName, kExpectedEngines[i].shortName) << i;
    EXPECT_STREQ(list[i].longName, kExpectedEngines[i].longName) << i;
    EXPECT_EQ(list[i].engineWord, 16u) << i;
  }
  EXPECT_EQ(list[16].id, 0u);
  EXPECT_EQ(list[16].shortName, nullptr);
  EXPECT_EQ(list[16].longName, nullptr);
  EXPECT_EQ(list[16].engineWord, 0u);
  EXPECT_EQ(kEngineCount, 16u);
}

TEST(Api, EngineIdSets) {
  struct SetCase {
    bool (*test)(std::uint32_t);
    std::vector<std::uint32_t> ids;
  };
  const SetCase sets[] = {
      {isCpuEngine, {16, 19, 22, 27}},       {isArm64HostEngine, {1, 3, 5, 7, 15, 22, 23}},
      {isOpenGlEngine, {12, 15}},            {isDxbcEngine, {7, 11}},
      {isMetalEngine, {2, 3, 4, 5}},         {isSpirvEngine, {1, 18, 23, 31}},
      {isNoJitEngine, {27}},
  };
  for (std::size_t k = 0; k < sizeof sets / sizeof sets[0]; ++k) {
    for (std::uint32_t id : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 11u, 12u, 15u, 16u, 18u, 19u, 22u, 23u, 27u, 31u, 32u,
                             33u, 43u, 100u, 0x80000000u, 0xFFFFFFFFu}) {
      bool expected = false;
      for (std::uint32_t member : sets[k].ids) expected = expected || member == id;
      EXPECT_EQ(sets[k].test(id), expected) << "set " << k << " id " << id;
    }
  }
  static_assert(isCpuEngine(16) && !isCpuEngine(48));  // 48 would alias 16 in a wrapped mask
}

struct CollisionLog {
  std::vector<std::uint32_t> words;
  LinkerStatus pushFromInside = LinkerStatus_Ok;
};

void logCollision(LinkerHandle* handle, std::uint32_t kind, std::uint32_t oldUid, std::uint32_t newUid) {
  void* data = nullptr;
  talvexLinkerHandleGetUserData(handle, &data);
  auto* log = static_cast<CollisionLog*>(data);
  log->words.insert(log->words.end(), {kind, oldUid, newUid});
  static const std::uint8_t bytes[4] = {};
  log->pushFromInside = talvexLinkerHandlePushAssemblyMemory(handle, bytes, sizeof bytes);
}

TEST(Api, UidCollisionsGoToCallbackFourWhenSet) {
  ApiSession s;
  CollisionLog log;
  ASSERT_EQ(talvexLinkerHandleSetUserData(s.handle, &log), LinkerStatus_Ok);
  UidCollisionSink& sink = *s.handle;
  EXPECT_FALSE(sink.notifyUidCollision(0, 5, 6));  // nobody handles it: the caller queues a message
  s.setCallback(LinkerCallback_UidCollision, logCollision);
  EXPECT_TRUE(sink.notifyUidCollision(1, 0x80000000u, 0x80000010u));
  EXPECT_EQ(log.words, (std::vector<std::uint32_t>{1, 0x80000000u, 0x80000010u}));
  EXPECT_EQ(log.pushFromInside, LinkerStatus_InvalidArgument);
  EXPECT_FALSE(s.handle->inCallback());
}

TEST(Api, AnEngineOutsideTheTableIsAccepted) {
  ApiSession s(100);
  EXPECT_EQ(s.context->engineId, 100u);
}

TEST(Api, ContextReleaseWaitsForItsHandles) {
  LinkerContext* context = nullptr;
  ASSERT_EQ(talvexLinkerContextInit(&context, 0x10000, 12), LinkerStatus_Ok);
  LinkerHandle* a = nullptr;
  LinkerHandle* b = nullptr;
  ASSERT_EQ(talvexLinkerHandleInit(&a, context), LinkerStatus_Ok);
  ASSERT_EQ(talvexLinkerHandleInit(&b, context), LinkerStatus_Ok);
  EXPECT_EQ(talvexLinkerContextRelease(context), LinkerStatus_InvalidArgument);
  EXPECT_EQ(talvexLinkerHandleRelease(a), LinkerStatus_Ok);
  EXPECT_EQ(talvexLinkerContextRelease(context), LinkerStatus_InvalidArgument);
  EXPECT_EQ(talvexLinkerHandleRelease(b), LinkerStatus_Ok);
  EXPECT_EQ(talvexLinkerContextRelease(context), LinkerStatus_Ok);
}

TEST(Api, FailedAllocationLeavesOutputsUntouched) {
  LinkerContext* context = reinterpret_cast<LinkerContext*>(&dummyCallback);
  testhooks::failNthAllocation(1);
  EXPECT_EQ(talvexLinkerContextInit(&context, 0x10000, 12), LinkerStatus_InvalidArgument);
  testhooks::failNthAllocation(0);
  EXPECT_EQ(context, reinterpret_cast<LinkerContext*>(&dummyCallback));

  ApiSession s;
  LinkerHandle* handle = reinterpret_cast<LinkerHandle*>(&dummyCallback);
  testhooks::failNthAllocation(1);
  EXPECT_EQ(talvexLinkerHandleInit(&handle, s.context), LinkerStatus_InvalidArgument);
  testhooks::failNthAllocation(0);
  EXPECT_EQ(handle, reinterpret_cast<LinkerHandle*>(&dummyCallback));
  EXPECT_EQ(s.context->handleCount.load(), 1u);  // only the session's own handle
}

TEST(Api, FailedLinkStateCreationLeavesTheHandleIdle) {
  ApiSession s;
  for (std::uint64_t n = 1; n <= 2; ++n) {
    testhooks::failNthAllocation(n);
    EXPECT_THROW(ensureLinkState(*s.handle), std::bad_alloc);
    testhooks::failNthAllocation(0);
    EXPECT_EQ(s.handle->stateHolder, nullptr);
  }
  EXPECT_EQ(ensureLinkState(*s.handle).settings.engineId, 12u);
}

TEST(Api, HandleReleaseDropsACollectingState) {
  ApiSession s;
  LinkerState& state = ensureLinkState(*s.handle);
  EXPECT_EQ(&ensureLinkState(*s.handle), &state);  // one state per collection
  state.lastFormatVersion = 7;
  std::uint32_t v = 0;
  EXPECT_EQ(talvexLinkerHandleGetLastTVXASMVersion(s.handle, &v), LinkerStatus_Ok);
  EXPECT_EQ(v, 7u);
  EXPECT_EQ(talvexLinkerHandleRelease(s.handle), LinkerStatus_Ok);  // ASan checks nothing leaks
  s.handle = nullptr;
}

TEST(Api, LinkOfACollectingHandleConsumesItsState) {
  ApiSession s;
  LinkerState& state = ensureLinkState(*s.handle);
  state.lastFormatVersion = 3;
  state.metrics.nodeCount = 4;
  s.handle->fileCache.emplace(FileCacheKey("a"), ByteBuffer());
  s.handle->mappingBuilt = 1;
  const std::uint8_t* out = reinterpret_cast<const std::uint8_t*>(&s);
  std::uint64_t size = 9;
  // A state without assemblies links to the image of no nodes.
  EXPECT_EQ(talvexLinkerHandleLink(s.handle, &out, &size), LinkerStatus_Ok);
  EXPECT_EQ(out, s.handle->result.data);
  EXPECT_EQ(size, 56u);
  EXPECT_EQ(s.handle->stateHolder, nullptr);
  EXPECT_TRUE(s.handle->fileCache.empty());
  EXPECT_EQ(s.handle->mappingBuilt, 0);
  LinkMetrics m{};
  EXPECT_EQ(talvexLinkerHandleGetMetrics(s.handle, &m), LinkerStatus_Ok);
  EXPECT_EQ(m.nodeCount, 4u);  // the state's counters reach the handle
  std::uint32_t v = 1;
  EXPECT_EQ(talvexLinkerHandleGetLastTVXASMVersion(s.handle, &v), LinkerStatus_Ok);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(linkValid(s), LinkerStatus_NothingPushed);
  EXPECT_EQ(talvexLinkerHandleGetMetrics(s.handle, &m), LinkerStatus_Ok);
  EXPECT_EQ(m.nodeCount, 4u);  // an idle Link keeps the previous metrics
}

TEST(Api, AnIdleLinkEmptiesThePreviousResult) {
  ApiSession s;
  resizeByteBuffer(s.handle->result, 100);
  s.handle->cacheDescription.assign(3, 1);
  EXPECT_EQ(linkValid(s), LinkerStatus_NothingPushed);
  EXPECT_EQ(s.handle->result.size, 0u);
  EXPECT_EQ(s.handle->result.data, nullptr);
  EXPECT_EQ(s.handle->cacheDescription.size(), 3u);  // kept until a Link writes a new one
}

}  // namespace
}  // namespace talvex
