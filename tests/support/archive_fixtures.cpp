/*
 * Produces 7z archives as byte vectors, either by running the 7zz program on files laid out in a
 * temporary folder or by putting the format's fields together in memory. The 7zz route goes
 * through run, which starts the process, collects its output and gives back the exit code; listing
 * and testing an archive use it too. The manual route collects packed data and a header
 * separately, and withStartHeader joins them last because it needs the sizes and checksums of
 * both.
 */
#include "support/archive_fixtures.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace talvex::testing {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the XXXXXX inside this buffer, so the path can be taken from pattern only
    // after the call.
    std::string pattern = (fs::temp_directory_path() / "talvex_7z_XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    path = pattern;
  }
  ~TempDir() {
    // The error_code overload keeps remove_all from throwing filesystem errors out of the
    // destructor.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// Runs args in dir with a UTF-8 locale (7zz reads file names through it); output collects stdout.
int run(const fs::path& dir, const std::vector<std::string>& args, std::string* output) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The child leaves only through exec or _exit, so it never runs the parent's exit handlers or
    // flushes its copied stdio buffers. Code 126 means the folder could not be entered, 127 that
    // the program could not be started.
    if (chdir(dir.c_str()) != 0) _exit(126);
    dup2(pipeFds[1], 1);
    int devNull = ::open("/dev/null", O_WRONLY);
    if (devNull >= 0) dup2(devNull, 2);
    close(pipeFds[0]);
    setenv("LC_ALL", "C.UTF-8", 1);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  // The parent must drop its own write end, or read would never see the end of the output.
  close(pipeFds[1]);
  std::string collected;
  char buffer[4096];
  // The pipe is drained before waitpid, even when the caller wants no output: a child that fills
  // the pipe would block and never exit.
  for (;;) {
    ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    collected.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (output) *output = std::move(collected);
  // A child ended by a signal has no exit code and gives -1, like a failed pipe or fork.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened gives an empty vector, not an error.
Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

fs::path writeArchiveFile(const TempDir& dir, const Bytes& archive) {
  fs::path file = dir.path / "archive.7z";
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
  return file;
}

// 7z numbers: the leading one bits of the first byte count the bytes that follow, little-endian; the rest of
// the first byte holds the high bits.
void putNumber(Bytes& out, std::uint64_t v) {
  // Each extra byte adds seven bits of range. 0x1234 needs one extra byte and becomes 92 34: 0x80
  // marks the extra byte, 0x12 is the high part. From 2^56 on, the first byte is 0xFF with no
  // value bits and all eight bytes follow.
  int extra = 0;
  while (extra < 8 && v >= (std::uint64_t{1} << (7 * (extra + 1)))) ++extra;
  std::uint8_t first = extra == 8 ? 0xFF : static_cast<std::uint8_t>((0xFF00u >> extra) & 0xFF);
  if (extra < 8) first = static_cast<std::uint8_t>(first | (v >> (8 * extra)));
  out.push_back(first);
  for (int i = 0; i < extra; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void putU32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void putU64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Packs flags from the top bit down and fills the last byte with zeros: true, false, true becomes
// 0xA0.
void putBits(Bytes& out, const std::vector<bool>& bits) {
  for (std::size_t i = 0; i < bits.size(); i += 8) {
    std::uint8_t byte = 0;
    for (std::size_t k = 0; k < 8 && i + k < bits.size(); ++k) {
      if (bits[i + k]) byte = static_cast<std::uint8_t>(byte | (0x80 >> k));
    }
    out.push_back(byte);
  }
}

// Bitwise CRC-32 in the reflected form that 7z uses; 0u - (crc & 1u) is all ones or zero, so the
// polynomial is applied only when the low bit is set. Empty input gives 0.
std::uint32_t crcOf(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void putProperty(Bytes& header, std::uint8_t id, const Bytes& body) {
  header.push_back(id);
  putNumber(header, body.size());
  header.insert(header.end(), body.begin(), body.end());
}

// The start is 32 bytes: signature and version (8), the CRC of the next 20 bytes (4), then header
// offset, size and CRC (20). The offset counts from the end of those 32 bytes, so it equals the
// packed size. The inner CRC must be in place before the outer one is taken.
Bytes withStartHeader(Bytes packed, const Bytes& header) {
  Bytes out = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0, 4};
  Bytes start;
  putU64(start, packed.size());
  putU64(start, header.size());
  putU32(start, crcOf(header.data(), header.size()));
  putU32(out, crcOf(start.data(), start.size()));
  out.insert(out.end(), start.begin(), start.end());
  out.insert(out.end(), packed.begin(), packed.end());
  out.insert(out.end(), header.begin(), header.end());
  return out;
}

}  // namespace

Bytes write7zzArchiveInRuns(const std::vector<std::vector<FixtureMember>>& groups,
                      const std::vector<std::string>& switches) {
  TempDir dir;
  fs::path files = dir.path / "files";
  fs::create_directories(files);
  fs::path archive = dir.path / "archive.7z";
  for (const auto& group : groups) {
    std::vector<std::string> args = {"7zz", "a", "-bd", "-snl", "-y"};
    args.insert(args.end(), switches.begin(), switches.end());
    args.push_back(archive.string());
    // Ends the switches, so a member path that begins with a dash is still read as a name.
    args.push_back("--");
    for (const FixtureMember& m : group) {
      fs::path at = files / fs::u8path(m.path);
      switch (m.kind) {
        case FixtureMember::File:
          writeFile(at, m.bytes);
          break;
        case FixtureMember::Directory:
          fs::create_directories(at);
          break;
        case FixtureMember::Symlink:
          fs::create_directories(at.parent_path());
          // The target is stored as given and need not exist, so dangling links can be made.
          fs::create_symlink(m.bytes, at);
          break;
      }
      args.push_back(m.path);
    }
    std::string output;
    // Running inside files makes the stored names the relative member paths. The archive lies
    // outside that folder and stays between groups, so later runs add to it.
    int rc = run(files, args, &output);
    EXPECT_EQ(rc, 0) << output;
  }
  return readFile(archive);
}

Bytes write7zzArchive(const std::vector<FixtureMember>& members, const std::vector<std::string>& switches) {
  return write7zzArchiveInRuns({members}, switches);
}

std::vector<StoredMember> list7zzMembers(const Bytes& archive) {
  TempDir dir;
  fs::path file = writeArchiveFile(dir, archive);
  std::string output;
  EXPECT_EQ(run(dir.path, {"7zz", "l", "-slt", file.string()}, &output), 0) << output;
  std::vector<StoredMember> members;
  std::istringstream lines(output);
  std::string line;
  bool inItems = false;
  while (std::getline(lines, line)) {
    // The listing first describes the archive itself with its own Path and Method lines; the
    // dashes mark where the members begin.
    if (line == "----------") {
      inItems = true;
      continue;
    }
    if (!inItems) continue;
    // Matches only at the start of the line, so "Size = " does not catch a "Packed Size = " line.
    // The pointer leads into line and is valid until the next getline.
    auto value = [&](const char* key) -> const char* {
      std::size_t n = std::strlen(key);
      return line.compare(0, n, key) == 0 ? line.c_str() + n : nullptr;
    };
    if (const char* v = value("Path = ")) {
      members.push_back({v, 0, 0, {}});
    } else if (const char* size = value("Size = "); size && !members.empty()) {
      members.back().size = std::strtoull(size, nullptr, 10);
    } else if (const char* packed = value("Packed Size = "); packed && !members.empty()) {
      members.back().packedSize = std::strtoull(packed, nullptr, 10);
    } else if (const char* method = value("Method = "); method && !members.empty()) {
      members.back().method = method;
    }
  }
  return members;
}

bool test7zzArchive(const Bytes& archive) {
  TempDir dir;
  fs::path file = writeArchiveFile(dir, archive);
  // Any code but 0 counts as refusal, including 127 when 7zz cannot be started.
  return run(dir.path, {"7zz", "t", file.string()}, nullptr) == 0;
}

Bytes writeStoreArchive(const std::vector<RawMember>& members) {
  constexpr std::uint32_t kDirectoryAttribute = 0x10;
  constexpr std::uint32_t kUnixExtension = 0x8000;
  constexpr std::uint32_t kUnixLink = 0120777;

  Bytes packed;
  std::vector<const RawMember*> streams;
  std::vector<bool> emptyStream;
  std::vector<bool> emptyFile;
  for (const RawMember& m : members) {
    bool hasData = m.kind != FixtureMember::Directory && !m.bytes.empty();
    emptyStream.push_back(!hasData);
    if (!hasData) {
      // emptyStream has a bit for every member, emptyFile only for those without data, telling
      // empty files from directories. A file with data, a directory and an empty file give 0,1,1
      // (0x60) and 0,1 (0x40).
      emptyFile.push_back(m.kind != FixtureMember::Directory);
      continue;
    }
    streams.push_back(&m);
    packed.insert(packed.end(), m.bytes.begin(), m.bytes.end());
  }

  Bytes header = {0x01};
  if (!streams.empty()) {
    header.push_back(0x04);  // main streams
    header.push_back(0x06);  // pack info
    putNumber(header, 0);
    putNumber(header, streams.size());
    header.push_back(0x09);
    for (const RawMember* m : streams) putNumber(header, m->bytes.size());
    header.push_back(0x00);
    header.push_back(0x07);  // unpack info: one copy folder per stream
    header.push_back(0x0B);
    putNumber(header, streams.size());
    header.push_back(0x00);
    for (std::size_t i = 0; i < streams.size(); ++i) {
      header.push_back(0x01);  // one coder
      header.push_back(0x01);  // id of one byte
      header.push_back(0x00);  // copy
    }
    header.push_back(0x0C);
    for (const RawMember* m : streams) {
      // Only the unpacked size can be overridden; the packed size above stays the real one, so the
      // two disagree when a test asks for it.
      putNumber(header, m->declaredSize == ~std::uint64_t{0} ? m->bytes.size() : m->declaredSize);
    }
    header.push_back(0x00);
    header.push_back(0x08);  // substreams: digests
    header.push_back(0x0A);
    header.push_back(0x01);
    for (const RawMember* m : streams) {
      std::uint32_t crc = crcOf(m->bytes.data(), m->bytes.size());
      // Flipping one bit guarantees a mismatch, whatever the contents are.
      putU32(header, m->badCrc ? crc ^ 1u : crc);
    }
    header.push_back(0x00);
    header.push_back(0x00);
  }
  header.push_back(0x05);  // files
  putNumber(header, members.size());
  if (std::find(emptyStream.begin(), emptyStream.end(), true) != emptyStream.end()) {
    Bytes bits;
    putBits(bits, emptyStream);
    putProperty(header, 0x0E, bits);
    Bytes fileBits;
    putBits(fileBits, emptyFile);
    putProperty(header, 0x0F, fileBits);
  }
  // The leading zero says the names follow inline. Each is UTF-16, low byte first, and ends with a
  // zero unit; units are copied unchecked, so unpaired surrogates can be stored.
  Bytes names = {0x00};
  for (const RawMember& m : members) {
    for (char16_t unit : m.name) {
      names.push_back(static_cast<std::uint8_t>(unit));
      names.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    names.push_back(0);
    names.push_back(0);
  }
  putProperty(header, 0x11, names);
  Bytes attributes = {0x01, 0x00};
  for (const RawMember& m : members) {
    std::uint32_t a = m.kind == FixtureMember::Directory ? kDirectoryAttribute : 0x20;
    // The Unix mode sits in the upper 16 bits: 0120777 is 0xA1FF, so a link gets 0xA1FF8000.
    if (m.kind == FixtureMember::Symlink) a = kUnixExtension | (kUnixLink << 16);
    putU32(attributes, a);
  }
  putProperty(header, 0x15, attributes);
  header.push_back(0x00);
  header.push_back(0x00);
  return withStartHeader(std::move(packed), header);
}

// With nothing packed and no header, offset, size and header CRC are all zero and the archive is
// just the 32 starting bytes.
Bytes emptyArchive() { return withStartHeader({}, {}); }

}  // namespace talvex::testing
