#include "intake/file_cache.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace talvex {
namespace {

inline constexpr std::uint64_t kMaxFileSize = 0xFFFFFFFFull;
inline constexpr std::size_t kMaxReadChunk = std::size_t{1} << 30;

class DescriptorGuard {
 public:
  explicit DescriptorGuard(int fd) : fd_(fd) {}
  DescriptorGuard(const DescriptorGuard&) = delete;
  DescriptorGuard& operator=(const DescriptorGuard&) = delete;
  // close is not retried: on Linux the descriptor is gone even when it reports EINTR.
  ~DescriptorGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

FileCacheKey keyWithKind(FileKeyKind kind) {
  FileCacheKey key;
  key.push_back(static_cast<char>(kind));
  return key;
}

void appendUtf8(FileCacheKey& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::uint32_t loadKeyed(FileCache& cache, FileCacheKey&& key, const char* utf8Path, FileCacheEntry* entry) {
  if (auto found = cache.find(key); found != cache.end()) {
    *entry = found;
    return kFileStatusOk;
  }
  ByteBuffer bytes;
  const std::uint32_t status = readWholeFile(utf8Path, bytes);
  if (status != kFileStatusOk) return status;
  *entry = cache.emplace(std::move(key), std::move(bytes));
  return kFileStatusOk;
}

}  // namespace

FileCacheKey makeNarrowFileKey(const char* path) {
  FileCacheKey key = keyWithKind(FileKeyKind::Narrow);
  key.append(path);
  return key;
}

FileCacheKey makeWideFileKey(const char16_t* path) {
  FileCacheKey key = keyWithKind(FileKeyKind::Wide);
  for (const char16_t* p = path; *p; ++p) {
    key.push_back(static_cast<char>(*p & 0xFF));
    key.push_back(static_cast<char>(*p >> 8));
  }
  return key;
}

FileCacheKey makeArchiveFileKey() { return keyWithKind(FileKeyKind::Archive); }

bool convertUtf16ToUtf8(const char16_t* text, FileCacheKey& out) {
  out.clear();
  for (const char16_t* p = text; *p; ++p) {
    std::uint32_t unit = *p;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const std::uint32_t low = p[1];
      if (low < 0xDC00 || low > 0xDFFF) return false;
      appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      ++p;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return false;
    } else {
      appendUtf8(out, unit);
    }
  }
  return true;
}

bool readFromDescriptor(int fd, std::uint8_t* dst, std::uint64_t size) {
  std::uint64_t done = 0;
  while (done < size) {
    const std::uint64_t left = size - done;
    const std::size_t want = left < kMaxReadChunk ? static_cast<std::size_t>(left) : kMaxReadChunk;
    const ssize_t got = ::read(fd, dst + done, want);
    if (got > 0) {
      done += static_cast<std::uint64_t>(got);
    } else if (got == 0) {
      return false;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd waiter{fd, POLLIN, 0};
      if (::poll(&waiter, 1, -1) < 0 && errno != EINTR) return false;
    } else {
      return false;
    }
  }
  return true;
}

std::uint32_t readWholeFile(const char* utf8Path, ByteBuffer& out) {
  // Non-blocking so that opening a FIFO cannot hang; only regular files are read.
  DescriptorGuard fd(::open(utf8Path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return kFileStatusNotOpened;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return kFileStatusNotOpened;
  if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > kMaxFileSize) return kFileStatusNotOpened;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  ByteBuffer bytes;
  resizeByteBuffer(bytes, size);
  if (!readFromDescriptor(fd.get(), bytes.data, size)) return kFileStatusNotOpened;
  out = std::move(bytes);
  return kFileStatusOk;
}

std::uint32_t loadNarrowFile(FileCache& cache, const char* path, FileCacheEntry* entry) {
  if (*path == '\0') return kFileStatusNotOpened;
  return loadKeyed(cache, makeNarrowFileKey(path), path, entry);
}

std::uint32_t loadWideFile(FileCache& cache, const char16_t* path, FileCacheEntry* entry) {
  if (*path == u'\0') return kFileStatusNotOpened;
  // A path with an unpaired surrogate names no file, so it never has an entry either.
  FileCacheKey utf8;
  if (!convertUtf16ToUtf8(path, utf8)) return kFileStatusNotOpened;
  return loadKeyed(cache, makeWideFileKey(path), utf8.c_str(), entry);
}

FileCacheEntry addArchiveMember(FileCache& cache, ByteBuffer&& bytes) {
  return cache.emplace(makeArchiveFileKey(), std::move(bytes));
}


}  // namespace talvex
