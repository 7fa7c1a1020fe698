/*
 * Pushes archives through the C interface into a real link state, so here the images have to
 * parse. An ArchiveSession joins a test host with an archive host that records the callbacks, and
 * imageWith writes small images with chosen uids. The tests follow member bytes from the archive
 * into the handle's file cache, where they stay until link, and the assemblies into the link
 * state. The last test pushes nothing: it writes seed files for the fuzzer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/linker_handle.h"
#include "intake/assembly.h"
#include "link/state/link_state.h"
#include "support/archive_fixtures.h"
#include "support/archive_host.h"
#include "support/assembly_writer.h"
#include "support/temp_files.h"
#include "support/test_host.h"
#include "talvex_linker.h"

namespace talvex {
namespace {

using testing::ArchiveCall;
using testing::ArchiveHost;
using testing::FixtureMember;

std::u16string content(std::u16string_view rest) { return u"assemblies/content/" + std::u16string(rest); }

// Writes an image with these uids and a single four-byte node. The result is a string because
// fixture members and recorded calls hold their bytes that way.
std::string imageWith(std::vector<std::uint32_t> outputs, std::vector<std::uint32_t> inputs) {
  fixture::AssemblyLayout layout;
  layout.outputUids = std::move(outputs);
  for (std::uint32_t uid : inputs) layout.inputs.push_back({0, uid});
  layout.nodes = {fixture::Bytes{1, 0, 0, 0}};
  fixture::Bytes image = fixture::writeAssembly(layout);
  return std::string(image.begin(), image.end());
}

// A host of the C interface with the archive callbacks recorded; pushed bytes are kept until it ends.
struct ArchiveSession {
  fixture::TestHost host;
  ArchiveHost archive;
  std::vector<testing::Bytes> kept;
  explicit ArchiveSession(bool handleCollisions = false, bool withPath = true) : host(handleCollisions) {
    archive.attach(host.context, host.handle, withPath);
  }
  LinkerStatus push(testing::Bytes bytes, std::uint32_t cacheIdHigh = 0) {
    // Stored before the call, so the memory handed to pushEx outlives the push and a test can
    // overwrite it afterwards through kept.
    kept.push_back(std::move(bytes));
    return host.pushEx(0, kept.back().data(), kept.back().size(), cacheIdHigh);
  }
  // Dereferences the lookup directly, so the handle must have a link state; the tests call it
  // after a push and before link.
  LinkerState& state() { return *findLinkState(*host.handle); }
};

TEST(ArchivePush, AssemblyBytesLiveInTheFileCacheUntilLink) {
  ArchiveSession s;
  std::string x = imageWith({10}, {20});
  EXPECT_EQ(s.push(testing::writeStoreArchive({{content(u"x.tvxasm"), x}})), LinkerStatus_Ok);
  ASSERT_EQ(s.archive.calls, (std::vector<ArchiveCall>{{3, u"x", x}}));
  // The archive's own bytes are needed only during the push.
  std::fill(s.kept.back().begin(), s.kept.back().end(), 0);
  // Compared before link, because link empties the file cache that holds these bytes.
  EXPECT_EQ(std::memcmp(s.archive.callbackData[0], x.data(), x.size()), 0);
  ASSERT_EQ(s.state().assemblies.size(), 1u);
  EXPECT_EQ(s.host.handle->fileCache.size(), 1u);
  // Whether the link succeeds is not the point here; a status other than NothingPushed shows that
  // the archive's assembly counted as pushed.
  EXPECT_NE(s.host.link(), LinkerStatus_NothingPushed);
  EXPECT_TRUE(s.host.handle->fileCache.empty());
}

TEST(ArchivePush, RejectedAssemblyStopsTheWalkAndIsReportedAtLink) {
  ArchiveSession s;
  std::string p = imageWith({10}, {});
  EXPECT_EQ(s.push(testing::writeStoreArchive(
                {{content(u"p.tvxasm"), p}, {content(u"q.tvxasm"), ""}, {content(u"r.xml"), "<r/>"}})),
            LinkerStatus_AssemblyRejected);
  EXPECT_EQ(s.archive.calls, (std::vector<ArchiveCall>{{3, u"p", p}}));
  EXPECT_EQ(s.state().assemblies.size(), 1u);
  // Only p's bytes are kept.
  EXPECT_EQ(s.host.handle->fileCache.size(), 1u);
  // The refusal of the empty q left p in the state but was remembered: link reports it as one
  // level 2 message, with the code 1001 that the header check gives for empty input.
  s.host.link();
  EXPECT_EQ(s.host.lines, (std::vector<fixture::MessageLine>{{2, "L1001 Truncated assembly file."}}));
}

TEST(ArchivePush, AssembliesShareThePushesCacheIdentityAndRenumber) {
  // Collision handling is switched on because both members hold the same image and so share all
  // their uids.
  ArchiveSession s(true);
  std::string a = imageWith({10, 11}, {20});
  EXPECT_EQ(s.push(testing::writeStoreArchive({{content(u"a.tvxasm"), a}, {content(u"b.tvxasm"), a}}), 7),
            LinkerStatus_Ok);
  EXPECT_EQ(s.archive.calls, (std::vector<ArchiveCall>{{3, u"a", a}, {3, u"b", a}}));
  ASSERT_EQ(s.state().assemblies.size(), 2u);
  for (const Assembly* assembly : s.state().assemblies) EXPECT_EQ(assembly->cacheIdHigh, 7u);
  // Each entry reads as side, old uid, new uid, with 0 for outputs and 1 for inputs. The first
  // image keeps 10, 11 and 20; in the second the outputs move past 11 to 12 and 13, and the input
  // moves past 20 to 21.
  EXPECT_EQ(s.host.collisions, (std::vector<fixture::Collision>{{0, 10, 12}, {0, 11, 13}, {1, 20, 21}}));
}

TEST(ArchivePush, FilePushDropsTheArchiveBytes) {
  fixture::TempDir dir;
  std::string a = imageWith({10}, {});
  testing::Bytes archive = testing::write7zzArchive({{"assemblies/content/0000/a.tvxasm", a},
                                                     {"assemblies/content/0000/a.xml", "<a/>"}},
                                                    {"-m0=LZMA2"});
  std::string path = dir.write("pack.7z", archive);
  ArchiveSession s;
  // Pushes by path, so the library loads the archive itself and has to drop those bytes once the
  // members are out; the session's own push would hand over memory instead.
  EXPECT_EQ(talvexLinkerHandlePushAssemblyFileA(s.host.handle, path.c_str()), LinkerStatus_Ok);
  EXPECT_EQ(s.archive.calls, (std::vector<ArchiveCall>{{3, u"a", a}, {2, u"a", "<a/>"}}));
  // Only the member is cached; the archive file's entry is gone.
  ASSERT_EQ(s.host.handle->fileCache.size(), 1u);
  EXPECT_EQ(s.host.handle->fileCache.begin()->second.size, a.size());
}

// A real image through a few coders and the C interface's push.
TEST(ArchivePush, CodersDeliverTheImageToTheLinkState) {
  std::string a = imageWith({10, 11}, {20, 21});
  for (const char* coder : {"-m0=Copy", "-m0=LZMA", "-m0=LZMA2", "-mf=BCJ2"}) {
    SCOPED_TRACE(coder);
    ArchiveSession s;
    EXPECT_EQ(s.push(testing::write7zzArchive({{"assemblies/content/0000/a.tvxasm", a}}, {coder})), LinkerStatus_Ok);
    EXPECT_EQ(s.archive.calls, (std::vector<ArchiveCall>{{3, u"a", a}}));
    ASSERT_EQ(s.state().assemblies.size(), 1u);
    EXPECT_EQ(s.state().assemblies[0]->outputUids.size(), 2u);
  }
}

// A bad archive gives its status and leaves the handle usable for the next push.
TEST(ArchivePush, BadArchivesLeaveTheHandleUsable) {
  std::string a = imageWith({10}, {});
  // The second row has the full six-byte signature but ends after 10 bytes, well short of the
  // 32-byte start header. The last row is the bare magic: RecordingSink in the intake tests would
  // take it, but the real loader needs a whole image header.
  const std::vector<std::pair<testing::Bytes, LinkerStatus>> cases = {
      {testing::Bytes{'7', 'z'}, LinkerStatus_ArchiveUnreadable},
      {testing::Bytes{'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0, 4, 9, 9}, LinkerStatus_ArchiveUnreadable},
      {testing::emptyArchive(), LinkerStatus_ArchiveWithoutAssembly},
      {testing::writeStoreArchive({{u"other/a.tvxasm", a}}), LinkerStatus_ArchiveWithoutAssembly},
      {testing::writeStoreArchive({{content(u"bad.tvxasm"), "TVAM"}}), LinkerStatus_AssemblyRejected},
  };
  for (const auto& [bytes, status] : cases) {
    ArchiveSession s;
    EXPECT_EQ(s.push(bytes), status);
    EXPECT_EQ(s.push(testing::writeStoreArchive({{content(u"a.tvxasm"), a}})), LinkerStatus_Ok);
    // A count of one shows that the failed push left no assembly behind.
    EXPECT_EQ(s.state().assemblies.size(), 1u);
    EXPECT_NE(s.host.link(), LinkerStatus_NothingPushed);
  }
}

// Link, a push and HandleRelease from inside every archive callback answer 3 and change nothing.
TEST(ArchivePush, CallbacksCannotChangeTheHandle) {
  ArchiveSession s;
  s.archive.tryReentry = true;
  std::string a = imageWith({10}, {});
  EXPECT_EQ(s.push(testing::writeStoreArchive(
                {{content(u"a.tvxasm"), a}, {content(u"a.xml"), "<a/>"}, {content(u"0000/r.bin"), "R"}})),
            LinkerStatus_Ok);
  EXPECT_EQ(s.archive.calls.size(), 3u);
  // Three members with three attempts each make nine refusals, and the single assembly shows that
  // the nested pushes added nothing.
  EXPECT_EQ(s.archive.reentryStatuses, std::vector<LinkerStatus>(9, LinkerStatus_InvalidArgument));
  EXPECT_EQ(s.archive.userDataFailures, 0u);
  EXPECT_EQ(s.state().assemblies.size(), 1u);
}

// The archive fuzzer prefixes its inputs with "7z"; its corpus starts from these fixtures less that prefix.
TEST(ArchiveFuzzSeeds, WrittenBesideTheBuild) {
  namespace fs = std::filesystem;
  // create_directories accepts a directory that already exists, and opening a seed truncates it,
  // so repeated runs replace the files.
  fs::path corpus = fs::path(TALVEX_TEST_BINARY_DIR).parent_path() / "fuzz-corpus" / "archive_fuzz";
  fs::create_directories(corpus);
  const std::vector<FixtureMember> members = {{"assemblies/content/0000/x.tvxasm", imageWith({10, 11}, {20})},
                                              {"assemblies/content/0000/x.xml", "<x/>"},
                                              {"assemblies/content/0000/img/p.bin", std::string(300, 'p')},
                                              {"other/o.txt", "o"}};
  std::vector<testing::Bytes> seeds = {
      testing::writeStoreArchive({{content(u"a.xml"), "<a/>"}, {content(u"p.tvxasm"), imageWith({12}, {})},
                                  {content(u"q.tvxasm"), ""}, {content(u"d"), "", FixtureMember::Directory},
                                  {content(u"l.png"), "t", FixtureMember::Symlink}}),
      testing::write7zzArchive(members, {"-m0=LZMA2", "-ms=on"}),
      testing::write7zzArchive(members, {"-m0=LZMA", "-ms=off"}),
      testing::write7zzArchive(members, {"-mf=BCJ2"}),
      testing::write7zzArchive(members, {"-mf=ARM"}),
      testing::write7zzArchive(members, {"-mf=Delta:1"}),
      testing::write7zzArchive(members, {"-m0=Copy", "-mhc=off"}),
      testing::write7zzArchive(members, {"-pSecret"}),
  };
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    // Keeps the subtraction of 2 below from wrapping around.
    ASSERT_GT(seeds[i].size(), 2u);
    std::ofstream out(corpus / ("seed" + std::to_string(i)), std::ios::binary);
    out.write(reinterpret_cast<const char*>(seeds[i].data()) + 2, static_cast<std::streamsize>(seeds[i].size() - 2));
    EXPECT_TRUE(out.good());
  }
}

}  // namespace
}  // namespace talvex
