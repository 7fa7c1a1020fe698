#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "intake/file_cache.h"
#include "support/assembly_writer.h"
#include "support/temp_files.h"

namespace talvex {
namespace {

using fixture::Bytes;

Bytes patternBytes(std::size_t n) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return bytes;
}

Bytes bufferBytes(const ByteBuffer& buffer) { return Bytes(buffer.data, buffer.data + buffer.size); }

TEST(FileLayer, PipeFedInSmallPiecesIsReadWhole) {
  const Bytes expected = patternBytes(100003);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    for (std::size_t at = 0; at < expected.size(); at += 7) {
      const std::size_t n = std::min<std::size_t>(7, expected.size() - at);
      ASSERT_EQ(::write(fds[1], expected.data() + at, n), static_cast<ssize_t>(n));
    }
    ::close(fds[1]);
  });
  Bytes got(expected.size());
  EXPECT_TRUE(readFromDescriptor(fds[0], got.data(), got.size()));
  writer.join();
  ::close(fds[0]);
  EXPECT_EQ(got, expected);
}

TEST(FileLayer, PipeClosedEarlyFails) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    const Bytes half = patternBytes(500);
    ASSERT_EQ(::write(fds[1], half.data(), half.size()), 500);
    ::close(fds[1]);
  });
  Bytes got(1000);
  EXPECT_FALSE(readFromDescriptor(fds[0], got.data(), got.size()));
  writer.join();
  ::close(fds[0]);
}

TEST(FileLayer, ReadsRegularFilesOnly) {
  fixture::TempDir dir;
  const Bytes content = patternBytes(4099);
  const std::string file = dir.write("image.tvxasm", content);
  const std::string empty = dir.write("empty", {});
  const std::string fifo = dir.join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sparse = dir.join("sparse");
  const std::string sparsePlus = dir.join("sparse_plus");
  for (const auto& [path, size] : {std::pair{sparse, 1ull << 32}, std::pair{sparsePlus, (1ull << 32) + 52}}) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }

  const std::size_t descriptorsBefore = fixture::openDescriptorCount();
  ByteBuffer out;
  ASSERT_EQ(readWholeFile(file.c_str(), out), 0u);
  EXPECT_EQ(bufferBytes(out), content);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(out.data) % 64, 0u);
  ASSERT_EQ(readWholeFile(empty.c_str(), out), 0u);
  EXPECT_EQ(out.size, 0u);

  const std::string failing[] = {"", dir.join("missing"), dir.path(), fifo, sparse, sparsePlus};
  for (int round = 0; round < 50; ++round) {
    for (const std::string& path : failing) {
      SCOPED_TRACE(path);
      ByteBuffer untouched;
      EXPECT_EQ(readWholeFile(path.c_str(), untouched), 8u);
      EXPECT_EQ(untouched.size, 0u);
    }
  }
  EXPECT_EQ(fixture::openDescriptorCount(), descriptorsBefore);
}

TEST(FileLayer, Utf16ToUtf8) {
  struct Case {
    const char16_t* wide;
    const char* narrow;  // null: refused
  };
  const Case cases[] = {
      {u"", ""},
      {u"ab", "ab"},
      {u"\u00e9\u6261\U0001F600", "\xc3\xa9\xe6\x89\xa1\xf0\x9f\x98\x80"},
      {u"\uFFFF", "\xef\xbf\xbf"},
      {u"a\xD800", nullptr},
      {u"\xD800" u"b", nullptr},
      {u"\xDC00", nullptr},
      {u"\xDBFF\xDFFF", "\xf4\x8f\xbf\xbf"},
  };
  for (const Case& c : cases) {
    FileCacheKey out;
    const bool ok = convertUtf16ToUtf8(c.wide, out);
    EXPECT_EQ(ok, c.narrow != nullptr);
    if (ok) {
      EXPECT_EQ(std::string(out.data(), out.size()), c.narrow);
    }
  }
}

TEST(FileCacheKeys, KindByteSeparatesNarrowAndWide) {
  const FileCacheKey narrow = makeNarrowFileKey("ab");
  const FileCacheKey wide = makeWideFileKey(u"\u6261");
  EXPECT_NE(narrow, wide);
  EXPECT_EQ(narrow.substr(1), wide.substr(1));  // the same path bytes after the kind
  EXPECT_EQ(makeWideFileKey(u"\u00e9").substr(1), FileCacheKey("\xe9\x00", 2));
  EXPECT_NE(makeArchiveFileKey(), makeNarrowFileKey(""));
}

TEST(FileCache, ReusesAnEntryWithoutTouchingTheFile) {
  fixture::TempDir dir;
  const std::string path = dir.write("a.tvxasm", patternBytes(60));
  FileCache cache;
  FileCacheEntry first, second;
  ASSERT_EQ(loadNarrowFile(cache, path.c_str(), &first), 0u);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(loadNarrowFile(cache, path.c_str(), &second), 0u);
  EXPECT_EQ(first, second);
  EXPECT_EQ(cache.size(), 1u);
  cache.erase(first);
  EXPECT_EQ(loadNarrowFile(cache, path.c_str(), &second), 8u);
  EXPECT_TRUE(cache.empty());
}

TEST(FileCache, WidePathsReachUtf8Names) {
  fixture::TempDir dir;
  const Bytes content = patternBytes(52);
  dir.write("\xc3\xa9\xe6\x89\xa1\xf0\x9f\x98\x80.tvxasm", content);
  std::u16string wide;
  for (char c : dir.path()) wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  const std::u16string name = wide + u"/\u00e9\u6261\U0001F600.tvxasm";
  FileCache cache;
  FileCacheEntry entry;
  ASSERT_EQ(loadWideFile(cache, name.c_str(), &entry), 0u);
  EXPECT_EQ(bufferBytes(entry->second), content);
  EXPECT_EQ(loadWideFile(cache, u"", &entry), 8u);
  const std::u16string broken = wide + u"/\xD83D.tvxasm";
  EXPECT_EQ(loadWideFile(cache, broken.c_str(), &entry), 8u);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(FileCache, NarrowAndWideWithTheSameBytesStayApart) {
  fixture::TempDir dir;
  dir.write("ab", Bytes{2});
  dir.write("\xe6\x89\xa1", Bytes{9});
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  FileCache cache;
  FileCacheEntry narrow, wide;
  const std::uint32_t narrowStatus = loadNarrowFile(cache, "ab", &narrow);
  const std::uint32_t wideStatus = loadWideFile(cache, u"\u6261", &wide);
  ASSERT_EQ(::chdir(previous), 0);
  ASSERT_EQ(narrowStatus, 0u);
  ASSERT_EQ(wideStatus, 0u);
  EXPECT_EQ(bufferBytes(narrow->second), Bytes{2});
  EXPECT_EQ(bufferBytes(wide->second), Bytes{9});
}

TEST(FileCache, AllocationFailureLeavesCacheAndDescriptorsAsBefore) {
  fixture::TempDir dir;
  const std::string path = dir.write("a.tvxasm", patternBytes(100));
  FileCache cache;
  const std::size_t descriptorsBefore = fixture::openDescriptorCount();
  for (std::uint64_t n = 1; n <= 3; ++n) {
    testhooks::failNthAllocation(n);
    FileCacheEntry entry;
    try {
      (void)loadNarrowFile(cache, path.c_str(), &entry);
    } catch (const std::bad_alloc&) {
      EXPECT_TRUE(cache.empty());
    }
    testhooks::failNthAllocation(0);
    cache.clear();
  }
  EXPECT_EQ(fixture::openDescriptorCount(), descriptorsBefore);
}

}  // namespace
}  // namespace talvex
