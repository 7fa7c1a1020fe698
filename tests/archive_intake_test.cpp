/*
 * Feeds small 7z archives to pushArchive and compares the callbacks, status and kept buffers with
 * written-out expectations. A Session joins a handle, a host that logs its callbacks and a
 * RecordingSink in place of the image loader, so members need only the image magic to count as
 * assemblies. Early tests build stored archives field by field, the coder and damage tests let 7zz
 * write them, and the last ones call the reader and the name helpers directly. Recorded calls
 * accumulate, so a Session is rarely used for more than one push.
 */
#include <gtest/gtest.h>
#include <locale.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/linker_handle.h"
#include "base/allocator.h"
#include "intake/archive_intake.h"
#include "intake/archive_reader.h"
#include "link/state/archive_push.h"
#include "support/api_session.h"
#include "support/archive_fixtures.h"
#include "support/archive_host.h"
#include "support/heap_meter.h"
#include "talvex_linker.h"

namespace talvex {
namespace {

using testing::ApiSession;
using testing::ArchiveCall;
using testing::ArchiveHost;
using testing::Bytes;
using testing::FixtureMember;
using testing::RawMember;

// The prefix is 19 UTF-16 units long, and a folder such as 0000 with its slash brings that to 24.
// The resource paths expected below start at unit 24, whatever stands before it.
constexpr std::u16string_view kC = u"assemblies/content/";

std::u16string content(std::u16string_view rest) { return std::u16string(kC) + std::u16string(rest); }
std::string contentUtf8(const std::string& rest) { return "assemblies/content/" + rest; }

// Stands in for the push of an image: accepts bytes that start with the image magic and keeps them.
class RecordingSink final : public ArchiveMemberSink {
 public:
  // The length is checked before the comparison, so an empty or three-byte member is refused
  // without reading past its end. On refusal *kept is left untouched, so the caller may read it
  // only after true.
  bool pushAssemblyMember(LinkHost&, ByteBuffer&& bytes, std::uint32_t cacheIdHigh,
                          const ByteBuffer** kept) override {
    if (bytes.size < 4 || std::memcmp(bytes.data, "TVAM", 4) != 0) return false;
    buffers.push_back(std::make_unique<ByteBuffer>(std::move(bytes)));
    cacheIds.push_back(cacheIdHigh);
    *kept = buffers.back().get();
    return true;
  }
  // Each buffer is its own heap object because *kept hands out its address: growing the vector
  // moves the pointers, not the ByteBuffers. Index i means the same assembly here and in cacheIds.
  std::vector<std::unique_ptr<ByteBuffer>> buffers;
  std::vector<std::uint32_t> cacheIds;
};

// Follows the magic with a pattern that depends on tag and position, so swapped or shifted
// contents show up. With tag 'a', the byte at index 4 is 'a' + 28 % 13, which is 'c'. A size below
// 4 still yields the whole magic.
std::string image(char tag, std::size_t size = 64) {
  std::string bytes = "TVAM";
  for (std::size_t i = 4; i < size; ++i) bytes.push_back(static_cast<char>(tag + (i * 7) % 13));
  return bytes;
}

struct Session {
  ApiSession api;
  ArchiveHost host;
  RecordingSink sink;
  // withPath decides whether callback 6 is there; without it, resources are expected through
  // callback 5 under their base name.
  explicit Session(bool withPath = true) { host.attach(api, withPath); }
  LinkerStatus push(const Bytes& archive, std::uint32_t cacheIdHigh = 0) {
    return pushArchive(*api.handle, archive.data(), archive.size(), cacheIdHigh, sink);
  }
};

// The walk over members in stored order, written field by field.
struct WalkCase {
  const char* label;
  std::vector<RawMember> members;
  bool withPath;
  // Expected calls in order, each as callback number, name and bytes: 2 is a description, 3 an
  // assembly, 5 a resource by base name and 6 a resource by path. An empty list demands that
  // nothing was reported.
  std::vector<ArchiveCall> calls;
  LinkerStatus status;
};

TEST(ArchiveWalk, MembersInStoredOrder) {
  const std::string png = "\x89PNG-bytes";
  // The short-path row follows from the cut at unit 24: the prefix plus "ab" has 21 units and
  // leaves nothing, while the prefix plus "x/y.png" has 26 and leaves "ng". In the UTF-16 row
  // U+1F600 takes two units, so "00", that character and the slash fill units 19 to 23 and the
  // path starts at "r.bin". In the rejection row q is empty, so the sink refuses it and r.xml is
  // not reached.
  const std::vector<WalkCase> cases = {
      {"description and resource",
       {{content(u"0000/a.xml"), "<d/>"}, {content(u"0000/img/b.png"), png}},
       true,
       {{2, u"a", "<d/>"}, {6, u"img/b.png", png}},
       LinkerStatus_ArchiveWithoutAssembly},
      {"resource by base name without callback 6",
       {{content(u"0000/a.xml"), "<d/>"}, {content(u"0000/img/b.png"), png}},
       false,
       {{2, u"a", "<d/>"}, {5, u"b.png", png}},
       LinkerStatus_ArchiveWithoutAssembly},
      {"assembly without a 0000 folder", {{content(u"x.tvxasm"), image('x')}}, true, {{3, u"x", image('x')}},
       LinkerStatus_Ok},
      {"outside the prefix, case-sensitive",
       {{u"Assemblies/content/x.tvxasm", image('x')}, {u"other/x.tvxasm", image('x')}},
       true,
       {},
       LinkerStatus_ArchiveWithoutAssembly},
      {"paths of 24 units and fewer are empty",
       {{content(u"ab"), "AB"}, {content(u"x/y.png"), "XY"}},
       true,
       {{6, u"", "AB"}, {6, u"ng", "XY"}},
       LinkerStatus_ArchiveWithoutAssembly},
      {"empty resource unreported, empty description reported",
       {{content(u"0000/data.bin"), ""}, {content(u"e.xml"), ""}},
       true,
       {{2, u"e", ""}},
       LinkerStatus_ArchiveWithoutAssembly},
      {"rejected assembly stops the walk",
       {{content(u"p.tvxasm"), image('p')}, {content(u"q.tvxasm"), ""}, {content(u"r.xml"), "<r/>"}},
       true,
       {{3, u"p", image('p')}},
       LinkerStatus_AssemblyRejected},
      {"names are UTF-16 units",
       {{content(u"0000/\u00e9\U0001F600.xml"), "<e/>"}, {content(u"00\U0001F600/r.bin"), "R"}},
       true,
       {{2, u"\u00e9\U0001F600", "<e/>"}, {6, u"r.bin", "R"}},
       LinkerStatus_ArchiveWithoutAssembly},
      {"a directory is an empty member",
       {{content(u"d.xml"), "", FixtureMember::Directory}, {content(u"dir"), "", FixtureMember::Directory}},
       true,
       {{2, u"d", ""}},
       LinkerStatus_ArchiveWithoutAssembly},
      {"a directory named as an assembly is rejected",
       {{content(u"t.tvxasm"), "", FixtureMember::Directory}, {content(u"z.xml"), "<z/>"}},
       true,
       {},
       LinkerStatus_AssemblyRejected},
      {"a link hands its stored bytes",
       {{content(u"0000/l.png"), "target.bin", FixtureMember::Symlink}},
       true,
       {{6, u"l.png", "target.bin"}},
       LinkerStatus_ArchiveWithoutAssembly},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.label);
    Session s(c.withPath);
    EXPECT_EQ(s.push(testing::writeStoreArchive(c.members)), c.status);
    EXPECT_EQ(s.host.calls, c.calls);
    EXPECT_EQ(s.host.wrongHandle, 0u);
    EXPECT_EQ(s.host.wrongSize, 0u);
  }
}

// Equal data pointers prove that the callback sees the sink's own buffer and not a copy. The
// images differ in size, 64 and 300 bytes, so a mix-up would show, and cache id 7 must reach the
// sink for both.
TEST(ArchiveWalk, AssemblyCallbackGetsTheKeptBytes) {
  Session s;
  std::vector<RawMember> members = {{content(u"a.tvxasm"), image('a')}, {content(u"b.tvxasm"), image('b', 300)}};
  EXPECT_EQ(s.push(testing::writeStoreArchive(members), 7), LinkerStatus_Ok);
  ASSERT_EQ(s.sink.buffers.size(), 2u);
  ASSERT_EQ(s.host.callbackData.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(s.host.callbackData[i], s.sink.buffers[i]->data);
    EXPECT_EQ(s.sink.buffers[i]->size, members[i].bytes.size());
    EXPECT_EQ(s.sink.cacheIds[i], 7u);
  }
}

// An archive with no members is readable and merely lacks an assembly, whereas junk or a cut file
// is unreadable and must report no member at all.
TEST(ArchiveWalk, UnreadableAndEmptyArchives) {
  Bytes valid = testing::writeStoreArchive({{content(u"a.tvxasm"), image('a')}, {content(u"b.xml"), "<b/>"}});
  {
    Session s;
    EXPECT_EQ(s.push(testing::emptyArchive()), LinkerStatus_ArchiveWithoutAssembly);
  }
  const std::vector<Bytes> unreadable = {Bytes{'7', 'z'}, Bytes{'7', 'z', 'j', 'u', 'n', 'k', 0, 1, 2, 3}};
  for (const Bytes& bytes : unreadable) {
    Session s;
    EXPECT_EQ(s.push(bytes), LinkerStatus_ArchiveUnreadable);
    EXPECT_TRUE(s.host.calls.empty());
  }
  // Tries each length from the two signature letters up to one byte short of the whole. A 7z file
  // keeps its member list at the end, so even a cut that leaves the data of a.tvxasm intact loses
  // part of the list, and no callback may run.
  for (std::size_t length = 2; length < valid.size(); ++length) {
    SCOPED_TRACE(length);
    Session s;
    Bytes cut(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_EQ(s.push(cut), LinkerStatus_ArchiveUnreadable);
    EXPECT_TRUE(s.host.calls.empty());
  }
}

TEST(ArchiveWalk, NameThatIsNotUtf16IsUnreadable) {
  Session s;
  std::u16string lone = content(u"x");
  lone.push_back(static_cast<char16_t>(0xD800));
  EXPECT_EQ(s.push(testing::writeStoreArchive({{content(u"a.tvxasm"), image('a')}, {lone + u".xml", "<x/>"}})),
            LinkerStatus_ArchiveUnreadable);
  EXPECT_TRUE(s.host.calls.empty());
}

// The archive library composes decomposed names as it reads them; the host sees the composed form.
TEST(ArchiveWalk, DecomposedNamesArriveComposed) {
  Session s;
  EXPECT_EQ(s.push(testing::writeStoreArchive({{content(u"e\u0301.xml"), "<e/>"}})),
            LinkerStatus_ArchiveWithoutAssembly);
  EXPECT_EQ(s.host.calls, (std::vector<ArchiveCall>{{2, u"\u00e9", "<e/>"}}));
}

TEST(ArchiveWalk, FailedCrcStopsTheWalk) {
  Session s;
  // The last field spoils the CRC of b. Members are delivered as the walk reaches them, so a has
  // already been reported and kept; b fails before the sink gets it, and c is not reached.
  std::vector<RawMember> members = {{content(u"a.tvxasm"), image('a')},
                                    {content(u"b.tvxasm"), image('b'), FixtureMember::File, ~0ull, true},
                                    {content(u"c.xml"), "<c/>"}};
  EXPECT_EQ(s.push(testing::writeStoreArchive(members)), LinkerStatus_ArchiveUnreadable);
  EXPECT_EQ(s.host.calls, (std::vector<ArchiveCall>{{3, u"a", image('a')}}));
  EXPECT_EQ(s.sink.buffers.size(), 1u);
}

TEST(ArchiveWalk, FailedCrcOutsideThePrefixIsIgnored) {
  Session s;
  std::vector<RawMember> members = {{u"other/a.bin", "AAAA", FixtureMember::File, ~0ull, true},
                                    {content(u"a.tvxasm"), image('a')}};
  EXPECT_EQ(s.push(testing::writeStoreArchive(members)), LinkerStatus_Ok);
  EXPECT_EQ(s.host.calls, (std::vector<ArchiveCall>{{3, u"a", image('a')}}));
}

TEST(ArchiveWalk, OversizedMembersAllocateNothing) {
  if (!testing::heapMeterAvailable()) GTEST_SKIP() << "no view of the heap in this build";
  // The meter sees the library's allocations.
  testing::startHeapMeter();
  {
    // Tries the meter on a known 8 MiB buffer first. If it missed the library's allocations, the
    // upper bound on the peak further down would pass without meaning anything. The buffer is
    // freed before the meter stops, so the reading has to be a peak.
    ByteBuffer probe;
    resizeByteBuffer(probe, std::uint64_t{8} << 20);
  }
  EXPECT_GE(testing::stopHeapMeter(), std::uint64_t{8} << 20);

  // 3 GiB declared, 100 bytes present: the bytes run out long before any large allocation.
  for (std::uint64_t declared : {std::uint64_t{3} << 30, (std::uint64_t{5} << 30)}) {
    SCOPED_TRACE(declared);
    Session s;
    Bytes archive = testing::writeStoreArchive(
        {{content(u"big.tvxasm"), image('g', 100), FixtureMember::File, declared}});
    EXPECT_LT(archive.size(), 250u);
    testing::startHeapMeter();
    LinkerStatus status = s.push(archive);
    std::uint64_t peak = testing::stopHeapMeter();
    EXPECT_EQ(status, LinkerStatus_ArchiveUnreadable);
    EXPECT_LT(peak, std::uint64_t{64} << 20);
    EXPECT_TRUE(s.host.calls.empty());
  }
}

TEST(ArchiveWalk, HostLocaleSeenInCallbacksAndKeptAfter) {
  // The calling thread runs in the C locale, where the archive library alone would lose these names.
  locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
  ASSERT_NE(cLocale, nullptr);
  // The earlier locale is put back before cLocale is freed, since freeing a locale that a thread
  // still uses is undefined. The null check comes first, so a failed newlocale leaves the thread
  // as it was.
  locale_t before = uselocale(cLocale);
  {
    Session s;
    s.host.expectedLocale = cLocale;
    EXPECT_EQ(s.push(testing::writeStoreArchive({{content(u"0000/\u00e9\U0001F600.xml"), "<e/>"},
                                                 {content(u"00\U0001F600/r.bin"), "R"},
                                                 {content(u"a.tvxasm"), image('a')}})),
              LinkerStatus_Ok);
    EXPECT_EQ(s.host.calls, (std::vector<ArchiveCall>{
                                {2, u"\u00e9\U0001F600", "<e/>"}, {6, u"r.bin", "R"}, {3, u"a", image('a')}}));
    EXPECT_EQ(s.host.wrongLocale, 0u);
    EXPECT_EQ(uselocale(nullptr), cLocale);
    // Every way out restores it, failures included.
    EXPECT_EQ(s.push(Bytes{'7', 'z', 1, 2}), LinkerStatus_ArchiveUnreadable);
    EXPECT_EQ(uselocale(nullptr), cLocale);
  }
  uselocale(before);
  freelocale(cLocale);
}

TEST(ArchiveWalk, CallbacksCannotChangeTheHandle) {
  Session s;
  s.host.tryReentry = true;
  std::vector<RawMember> members = {{content(u"a.tvxasm"), image('a')},
                                    {content(u"b.xml"), "<b/>"},
                                    {content(u"0000/c.png"), "C"}};
  EXPECT_EQ(s.push(testing::writeStoreArchive(members)), LinkerStatus_Ok);
  EXPECT_EQ(s.host.calls.size(), 3u);
  // Three callbacks with three refused attempts each make nine. The push still ends in Ok, so a
  // refused call must not disturb the walk in progress.
  EXPECT_EQ(s.host.reentryStatuses, std::vector<LinkerStatus>(9, LinkerStatus_InvalidArgument));
  EXPECT_EQ(s.host.wrongHandle, 0u);
  s.host.tryReentry = false;
  // Without callback 6 the resource goes to 5, also guarded.
  Session byName(false);
  byName.host.tryReentry = true;
  EXPECT_EQ(byName.push(testing::writeStoreArchive(members)), LinkerStatus_Ok);
  EXPECT_EQ(byName.host.reentryStatuses, std::vector<LinkerStatus>(9, LinkerStatus_InvalidArgument));
}

// Every allocation of the walk may fail: the push throws, the reader and its buffers are freed and the
// thread's locale is back; a later attempt succeeds.
TEST(ArchiveWalk, AllocationFailuresLeaveNothingBehind) {
  Bytes archive = testing::writeStoreArchive({{content(u"a.xml"), "<a/>"},
                                              {content(u"0000/r.bin"), std::string(10000, 'r')},
                                              {content(u"b.tvxasm"), image('b', 9000)}});
  locale_t before = uselocale(nullptr);
  bool succeeded = false;
  std::uint64_t failures = 0;
  // Fails the first allocation, then the second and so on until a push completes; the limit of 200
  // keeps the loop finite if none does. The session is built before the hook is armed, so its own
  // setup is not counted.
  for (std::uint64_t n = 1; n < 200 && !succeeded; ++n) {
    SCOPED_TRACE(n);
    Session s;
    testhooks::failNthAllocation(n);
    try {
      EXPECT_EQ(s.push(archive), LinkerStatus_Ok);
      succeeded = true;
    } catch (const std::bad_alloc&) {
      ++failures;
    }
    // Disarmed before the checks, whose own allocations might otherwise be the ones to fail.
    testhooks::failNthAllocation(0);
    EXPECT_EQ(uselocale(nullptr), before);
  }
  EXPECT_TRUE(succeeded);
  // Guards against a hook that does not fire: the first round would then succeed and prove
  // nothing.
  EXPECT_GE(failures, 5u);
}

TEST(ArchiveWalk, TwoThreadsTwoHandles) {
  Bytes archive = testing::write7zzArchive(
      {{contentUtf8("0000/\xc3\xa9.xml"), "<e/>"}, {contentUtf8("a.tvxasm"), image('a', 5000)},
       {contentUtf8("0000/r.bin"), std::string(3000, 'r')}},
      {"-m0=LZMA2", "-ms=on"});
  // The threads share just the archive bytes, which push takes as const. Each writes its own
  // result vector in round 0, and both are read after the joins, so no lock is needed. Twenty
  // rounds give the two walks a chance to overlap.
  auto work = [&archive](std::vector<ArchiveCall>* calls) {
    for (int round = 0; round < 20; ++round) {
      Session s;
      EXPECT_EQ(s.push(archive), LinkerStatus_Ok);
      if (round == 0) *calls = s.host.calls;
    }
  };
  std::vector<ArchiveCall> first, second;
  std::thread a(work, &first);
  std::thread b(work, &second);
  a.join();
  b.join();
  EXPECT_EQ(first.size(), 3u);
  EXPECT_EQ(first, second);
}

// Every coder the archive library reads gives the same member bytes.
TEST(ArchiveCoders, SameBytesThroughEveryCoder) {
  std::string assembly = image('c', 20000);
  // Starting at 5 leaves the magic intact. Without such bytes the x86 filters could leave the data
  // unchanged, and a reader that skipped them would still pass.
  for (std::size_t i = 5; i < assembly.size(); i += 97) assembly[i] = '\xE8';  // call-like bytes for BCJ
  const std::vector<FixtureMember> members = {{contentUtf8("0000/x.tvxasm"), assembly},
                                              {contentUtf8("0000/x.xml"), "<x/>"},
                                              {contentUtf8("0000/img/p.bin"), std::string(5000, 'p')}};
  const std::vector<ArchiveCall> expected = {
      {3, u"x", assembly}, {2, u"x", "<x/>"}, {6, u"img/p.bin", std::string(5000, 'p')}};
  struct Coder {
    const char* label;
    std::vector<std::string> switches;
    const char* method;  // what 7zz lists for the block
  };
  // The method is looked up as a substring of what 7zz lists, to catch a switch that had no
  // effect. The colon in "LZMA:" keeps an LZMA2 block from passing for LZMA.
  const std::vector<Coder> coders = {
      {"store", {"-m0=Copy"}, "Copy"},
      {"LZMA", {"-m0=LZMA", "-ms=on"}, "LZMA:"},
      {"LZMA2 solid", {"-m0=LZMA2", "-ms=on"}, "LZMA2:"},
      {"LZMA2 non-solid", {"-m0=LZMA2", "-ms=off"}, "LZMA2:"},
      {"BCJ", {"-m0=LZMA2", "-mf=BCJ"}, "BCJ"},
      {"BCJ2", {"-mf=BCJ2"}, "BCJ2"},
      {"ARM", {"-mf=ARM"}, "ARM"},
      {"ARMT", {"-mf=ARMT"}, "ARMT"},
      {"PPC", {"-mf=PPC"}, "PPC"},
      {"SPARC", {"-mf=SPARC"}, "SPARC"},
      {"IA64", {"-mf=IA64"}, "IA64"},
      {"delta", {"-mf=Delta:1"}, "Delta:1"},
      {"delta of 4", {"-mf=Delta:4"}, "Delta:4"},
      {"Deflate", {"-m0=Deflate"}, "Deflate"},
      {"BZip2", {"-m0=BZip2"}, "BZip2"},
      {"PPMd", {"-m0=PPMd"}, "PPMD"},
  };
  for (const Coder& coder : coders) {
    SCOPED_TRACE(coder.label);
    Bytes archive = testing::write7zzArchive(members, coder.switches);
    ASSERT_TRUE(testing::test7zzArchive(archive));
    std::vector<testing::StoredMember> stored = testing::list7zzMembers(archive);
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].path, contentUtf8("0000/img/p.bin"));  // 7zz orders by path
    bool methodSeen = false;
    for (const auto& m : stored) methodSeen |= m.method.find(coder.method) != std::string::npos;
    EXPECT_TRUE(methodSeen) << stored[0].method;
    Session s;
    EXPECT_EQ(s.push(archive), LinkerStatus_Ok);
    // Members were given as assembly, description, resource, but 7zz stores the resource first,
    // hence the order 2, 0, 1.
    EXPECT_EQ(s.host.calls, (std::vector<ArchiveCall>{expected[2], expected[0], expected[1]}));
  }
}

// Filters newer than the archive library.
TEST(ArchiveCoders, UnknownFiltersAreUnreadable) {
  const std::vector<FixtureMember> members = {{contentUtf8("a.tvxasm"), image('a', 3000)}};
  for (const char* filter : {"-mf=ARM64", "-mf=RISCV"}) {
    SCOPED_TRACE(filter);
    Bytes archive = testing::write7zzArchive(members, {filter});
    ASSERT_TRUE(testing::test7zzArchive(archive));
    Session s;
    EXPECT_EQ(s.push(archive), LinkerStatus_ArchiveUnreadable);
    EXPECT_TRUE(s.host.calls.empty());
  }
}

TEST(ArchiveDamage, EncryptedOrDamagedContentIsUnreadable) {
  const std::vector<FixtureMember> members = {{contentUtf8("a.tvxasm"), image('a', 3000)}};
  struct Case {
    const char* label;
    std::vector<std::string> switches;
  };
  // With -mhe=off the names stay readable and only the content is encrypted; with -mhe=on the
  // member list is encrypted too. Both must end before any callback.
  for (const Case& c : std::vector<Case>{{"encrypted data", {"-pSecret", "-mhe=off"}},
                                         {"encrypted header", {"-pSecret", "-mhe=on"}}}) {
    SCOPED_TRACE(c.label);
    Session s;
    EXPECT_EQ(s.push(testing::write7zzArchive(members, c.switches)), LinkerStatus_ArchiveUnreadable);
    EXPECT_TRUE(s.host.calls.empty());
  }
  // A flipped byte in the header (the archive's last bytes) fails the header's CRC.
  Bytes archive = testing::write7zzArchive(members, {"-m0=LZMA2", "-mhc=off"});
  archive[archive.size() - 6] ^= 0x40;
  Session s;
  EXPECT_EQ(s.push(archive), LinkerStatus_ArchiveUnreadable);
}

// A member outside the prefix in a block of its own whose data cannot be decoded, before or after content
// members: as if it were intact.
TEST(ArchiveDamage, DamagedBlockOutsideThePrefixIsSkipped) {
  FixtureMember a{contentUtf8("a.tvxasm"), image('a', 2000)};
  FixtureMember junk1{"zzz/junk1.bin", std::string(4000, 'j')};
  FixtureMember junk2{"zzz/junk2.bin", std::string(4000, 'k')};
  FixtureMember b{contentUtf8("b.xml"), "<b/>"};
  FixtureMember c{contentUtf8("c.tvxasm"), image('c', 2000)};
  // 7zz adds each group after the members already there.
  Bytes archive = testing::write7zzArchiveInRuns({{junk1}, {a}, {b}, {junk2}, {c}}, {"-m0=LZMA2", "-ms=off"});
  std::vector<testing::StoredMember> stored = testing::list7zzMembers(archive);
  ASSERT_EQ(stored.size(), 5u);
  ASSERT_EQ(stored[0].path, junk1.path);
  ASSERT_EQ(stored[3].path, junk2.path);
  // Blocks follow the 32-byte start header in member order; the first byte of an LZMA2 block is a chunk
  // control byte, and 0x7F is none.
  std::uint64_t offset = 32;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // The offset is a running sum of packed sizes, which works because -ms=off gives each member
    // its own block. A size of zero would mean that a member has none, and the damage could land
    // in its neighbour.
    ASSERT_GT(stored[i].packedSize, 0u);
    if (stored[i].path.compare(0, 4, "zzz/") == 0) archive[offset] = 0x7F;
    offset += stored[i].packedSize;
  }
  ASSERT_FALSE(testing::test7zzArchive(archive));
  Session s;
  EXPECT_EQ(s.push(archive), LinkerStatus_Ok);
  EXPECT_EQ(s.host.calls,
            (std::vector<ArchiveCall>{{3, u"a", a.bytes}, {2, u"b", "<b/>"}, {3, u"c", c.bytes}}));
  // The damaged block before the first content member is skipped without decoding; the one after it ended
  // the reader once.
  ArchiveReader* reader = openArchiveFromMemory(archive.data(), archive.size());
  MemberBytes bytes;
  // Indices 1, 2 and 4 are a, b and c, in the order of the walk. Reaching 1 passes junk1 with
  // nothing decoded yet; going from 2 to 4 crosses junk2 at 3, which accounts for the single
  // restart.
  for (std::uint32_t index : {1u, 2u, 4u}) EXPECT_TRUE(extractArchiveFile(*reader, index, bytes)) << index;
  EXPECT_EQ(reader->streamRestarts, 1u);
  destroyArchiveReader(reader);
}

// Each damaged block after decoded data costs a fresh reader and a re-read of the header; the walk gives up
// after a bounded number of them, so it stays linear in the archive.
TEST(ArchiveDamage, FreshReadersAreBounded) {
  std::vector<std::vector<FixtureMember>> runs;
  // Eighteen pairs are two more than the sixteen restarts allowed, so the limit is hit with
  // members still to come.
  constexpr int kPairs = 18;
  for (int i = 0; i < kPairs; ++i) {
    runs.push_back({{contentUtf8("m" + std::to_string(i) + ".xml"), "<m/>"}});
    runs.push_back({{"zzz/junk" + std::to_string(i), std::string(300, 'j')}});
  }
  runs.push_back({{contentUtf8("last.xml"), "<l/>"}});
  Bytes archive = testing::write7zzArchiveInRuns(runs, {"-m0=LZMA2", "-ms=off"});
  std::vector<testing::StoredMember> stored = testing::list7zzMembers(archive);
  ASSERT_EQ(stored.size(), 2u * kPairs + 1);
  std::uint64_t offset = 32;
  for (const auto& m : stored) {
    if (m.path.compare(0, 4, "zzz/") == 0) archive[offset] = 0x7F;
    offset += m.packedSize;
  }
  Session s;
  // Reaching m1 crosses junk0 and costs the first restart; reaching m16 crosses junk15 and costs
  // the sixteenth. m17 would need one more, so the walk ends with m0 to m16 delivered.
  EXPECT_EQ(s.push(archive), LinkerStatus_ArchiveUnreadable);
  // 16 fresh readers get past 16 damaged blocks: the first 17 descriptions arrive.
  EXPECT_EQ(s.host.calls.size(), 17u);
}

TEST(ArchiveReader, RandomAccessAndBounds) {
  std::vector<RawMember> members = {{content(u"a.bin"), "AAA"}, {u"other", "OO"}, {content(u"c.bin"), "CCCC"}};
  Bytes archive = testing::writeStoreArchive(members);
  ArchiveReader* reader = openArchiveFromMemory(archive.data(), archive.size());
  ASSERT_TRUE(isArchiveOpen(*reader));
  ASSERT_EQ(getArchiveFileCount(*reader), 3u);
  std::u16string_view name;
  EXPECT_TRUE(getArchiveFileName(*reader, 1, &name));
  EXPECT_EQ(name, u"other");
  EXPECT_FALSE(getArchiveFileName(*reader, 3, &name));
  MemberBytes bytes;
  EXPECT_FALSE(extractArchiveFile(*reader, 3, bytes));
  // Backwards and repeated extraction read from a fresh stream.
  for (std::uint32_t index : {2u, 0u, 0u, 1u, 2u}) {
    ASSERT_TRUE(extractArchiveFile(*reader, index, bytes)) << index;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.storage.data), bytes.size), members[index].bytes);
  }
  destroyArchiveReader(reader);
  // Opening bytes that are no archive still returns a reader object, which counts no files,
  // refuses extraction and has to be destroyed like an open one.
  ArchiveReader* closed = openArchiveFromMemory("7z", 2);
  EXPECT_FALSE(isArchiveOpen(*closed));
  EXPECT_EQ(getArchiveFileCount(*closed), 0u);
  EXPECT_FALSE(extractArchiveFile(*closed, 0, bytes));
  destroyArchiveReader(closed);
}

TEST(ArchiveReader, StrictUtf8) {
  U16String out;
  EXPECT_TRUE(convertUtf8ToUtf16("a\xc3\xa9\xf0\x9f\x98\x80", out));
  EXPECT_EQ(std::u16string(out.begin(), out.end()), u"a\u00e9\U0001F600");
  // In order: an overlong NUL, the surrogate U+D800, a value above U+10FFFF, a three-byte sequence
  // cut after two, a continuation byte on its own, and a byte that UTF-8 does not use.
  for (const char* bad : {"\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe0\x80", "\x80", "\xff"}) {
    EXPECT_FALSE(convertUtf8ToUtf16(bad, out)) << bad;
  }
}

TEST(ArchiveNames, BaseNamesAndPaths) {
  // The extension is case-sensitive, and the prefix counts only with its closing slash. Base names
  // lose the extension for assemblies and descriptions but keep it for resources.
  EXPECT_EQ(classifyArchiveMember(u"assemblies/content/x.tvxasm"), ArchiveMemberKind::Assembly);
  EXPECT_EQ(classifyArchiveMember(u"assemblies/content/x.TVXASM"), ArchiveMemberKind::Resource);
  EXPECT_EQ(classifyArchiveMember(u"assemblies/content"), ArchiveMemberKind::Ignored);
  EXPECT_EQ(archiveMemberBaseName(u"assemblies/content/0000/a.xml", ArchiveMemberKind::Description), u"a");
  EXPECT_EQ(archiveMemberBaseName(u"assemblies/content/0000/a.xml", ArchiveMemberKind::Resource), u"a.xml");
  EXPECT_EQ(archiveMemberBaseName(u"noslash.tvxasm", ArchiveMemberKind::Assembly), u"noslash");
  EXPECT_EQ(archiveResourcePath(u"assemblies/content/0000/"), u"");
  EXPECT_EQ(archiveResourcePath(u"assemblies/content/0000/x"), u"x");
}

}  // namespace
}  // namespace talvex
