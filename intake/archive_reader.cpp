#include "intake/archive_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

namespace talvex {
namespace {

// A damaged member outside the walk costs a fresh reader and a re-read of the archive's header; past this
// many the archive counts as unreadable, so a walk stays linear in the archive's size.
constexpr std::uint32_t kMaxStreamRestarts = 16;
constexpr std::uint64_t kMinMemberGrowth = 4096;

// The archive library converts stored names into the reading thread's locale charset, and loses every name
// it cannot express there. Its calls run under a UTF-8 character locale of this thread only; the thread's own
// locale is back whenever control leaves the reader.
locale_t utf8Locale() {
  static std::once_flag once;
  static locale_t locale = nullptr;
  std::call_once(once, [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      locale = newlocale(LC_CTYPE_MASK, name, nullptr);
      if (locale) break;
    }
  });
  return locale;
}

class Utf8LocaleScope {
 public:
  Utf8LocaleScope() noexcept {
    locale_t utf8 = utf8Locale();
    if (utf8) previous_ = uselocale(utf8);
  }
  ~Utf8LocaleScope() {
    if (previous_) uselocale(previous_);
  }
  Utf8LocaleScope(const Utf8LocaleScope&) = delete;
  Utf8LocaleScope& operator=(const Utf8LocaleScope&) = delete;

 private:
  locale_t previous_ = nullptr;
};

struct archive* openStream(const std::uint8_t* base, std::uint64_t size) {
  struct archive* stream = archive_read_new();
  if (!stream) throw std::bad_alloc();
  if (archive_read_support_format_7zip(stream) != ARCHIVE_OK ||
      archive_read_open_memory(stream, base, static_cast<std::size_t>(size)) != ARCHIVE_OK) {
    archive_read_free(stream);
    return nullptr;
  }
  return stream;
}

void closeStream(ArchiveReader& reader) noexcept {
  if (reader.stream) archive_read_free(reader.stream);
  reader.stream = nullptr;
  reader.streamHeaders = 0;
  reader.streamEntry = nullptr;
  reader.streamDataRead = 0;
  reader.streamDecoded = 0;
}

bool reopenStream(ArchiveReader& reader) {
  closeStream(reader);
  reader.stream = openStream(reader.base, reader.size);
  return reader.stream != nullptr;
}

// The name as stored: the library appends "/" to directory names.
bool storedName(struct archive_entry* entry, U16String& out) {
  const char* text = archive_entry_pathname(entry);
  if (!text) return false;
  std::string_view view(text);
  if (archive_entry_filetype(entry) == AE_IFDIR && !view.empty() && view.back() == '/') view.remove_suffix(1);
  return convertUtf8ToUtf16(view, out);
}

bool readMemberList(ArchiveReader& reader) {
  struct archive* stream = openStream(reader.base, reader.size);
  if (!stream) return false;
  struct Closer {
    struct archive* stream;
    ~Closer() { archive_read_free(stream); }
  } closer{stream};
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(stream, &entry);
    if (rc == ARCHIVE_EOF) return true;
    // A warning here is a name the library could not convert.
    if (rc != ARCHIVE_OK) return false;
    if (reader.members.size() >= 0xFFFFFFFFu) return false;
    ArchiveMemberInfo info;
    if (!storedName(entry, info.name)) return false;
    std::int64_t declared = archive_entry_size(entry);
    info.declaredSize = declared > 0 ? static_cast<std::uint64_t>(declared) : 0;
    reader.members.push_back(std::move(info));
  }
}

// Leaves the extracting reader on member index with its data unread; false when it cannot get there.
bool positionStream(ArchiveReader& reader, std::uint32_t index) {
  std::uint64_t target = index + std::uint64_t{1};
  bool behind = reader.stream && (reader.streamHeaders > target ||
                                  (reader.streamHeaders == target && reader.streamDataRead));
  if (!reader.stream || behind) {
    if (!reopenStream(reader)) return false;
  }
  while (reader.streamHeaders < target) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(reader.stream, &entry);
    if (rc == ARCHIVE_OK) {
      ++reader.streamHeaders;
      reader.streamEntry = entry;
      reader.streamDataRead = 0;
      // The library reads a link's bytes with its header.
      if (archive_entry_filetype(entry) == AE_IFLNK) reader.streamDecoded = 1;
      continue;
    }
    // Skipping decoded a member that is not the one asked for; a reader that has not decoded yet skips
    // without decoding, so a fresh one gets past it.
    if (!reader.streamDecoded || reader.streamRestarts >= kMaxStreamRestarts) return false;
    ++reader.streamRestarts;
    if (!reopenStream(reader)) return false;
  }
  return true;
}

void appendBytes(MemberBytes& out, std::uint64_t declared, const void* data, std::size_t length) {
  std::uint64_t needed = out.size + length;
  if (needed > out.storage.size) {
    std::uint64_t grown = std::max({needed, out.storage.size * 2, kMinMemberGrowth});
    grown = std::min(grown, declared);
    ByteBuffer larger;
    resizeByteBuffer(larger, grown);
    if (out.size) std::memcpy(larger.data, out.storage.data, out.size);
    out.storage = std::move(larger);
  }
  std::memcpy(out.storage.data + out.size, data, length);
  out.size = needed;
}

bool readMemberData(ArchiveReader& reader, struct archive_entry* entry, std::uint64_t declared,
                    MemberBytes& out) {
  reader.streamDataRead = 1;
  reader.streamDecoded = 1;
  out.size = 0;
  if (archive_entry_filetype(entry) == AE_IFLNK) {
    // The library has read a link's stored bytes as its target already.
    const char* target = archive_entry_symlink(entry);
    std::size_t length = target ? std::strlen(target) : 0;
    if (length > kMaxArchiveMemberSize) return false;
    if (length) appendBytes(out, length, target, length);
    return true;
  }
  for (;;) {
    const void* block = nullptr;
    std::size_t length = 0;
    la_int64_t offset = 0;
    int rc = archive_read_data_block(reader.stream, &block, &length, &offset);
    if (rc == ARCHIVE_EOF) break;
    // A warning is a failed CRC.
    if (rc != ARCHIVE_OK) return false;
    if (offset < 0 || static_cast<std::uint64_t>(offset) != out.size || length > declared - out.size) return false;
    if (length) appendBytes(out, declared, block, length);
  }
  return out.size == declared;
}

}  // namespace

ArchiveReader::~ArchiveReader() { closeStream(*this); }

ArchiveReader* openArchiveFromMemory(const void* data, std::uint64_t size) {
  ArchiveReader* reader = createObject<ArchiveReader>();
  try {
    reader->base = static_cast<const std::uint8_t*>(data);
    reader->size = size;
    if (!data || size > SIZE_MAX) return reader;
    Utf8LocaleScope locale;
    if (readMemberList(*reader)) {
      reader->opened = 1;
    } else {
      reader->members.clear();
    }
  } catch (...) {
    destroyObject(reader);
    throw;
  }
  return reader;
}

bool isArchiveOpen(const ArchiveReader& reader) noexcept { return reader.opened != 0; }

std::uint32_t getArchiveFileCount(const ArchiveReader& reader) noexcept {
  return static_cast<std::uint32_t>(reader.members.size());
}

bool getArchiveFileName(const ArchiveReader& reader, std::uint32_t index, std::u16string_view* name) noexcept {
  if (index >= reader.members.size()) return false;
  *name = reader.members[index].name;
  return true;
}

bool extractArchiveFile(ArchiveReader& reader, std::uint32_t index, MemberBytes& out) {
  if (!reader.opened || index >= reader.members.size()) return false;
  std::uint64_t declared = reader.members[index].declaredSize;
  if (declared > kMaxArchiveMemberSize) return false;
  Utf8LocaleScope locale;
  if (!positionStream(reader, index)) return false;
  struct archive_entry* entry = reader.streamEntry;
  std::int64_t streamDeclared = archive_entry_size(entry);
  if (streamDeclared != static_cast<std::int64_t>(declared) && !(streamDeclared < 0 && declared == 0)) return false;
  if (declared == 0 && archive_entry_filetype(entry) != AE_IFLNK) {
    reader.streamDataRead = 1;
    out.size = 0;
    return true;
  }
  bool ok = readMemberData(reader, entry, declared, out);
  if (!ok) out.size = 0;
  return ok;
}

void destroyArchiveReader(ArchiveReader* reader) noexcept {
  if (!reader) return;
  Utf8LocaleScope locale;
  destroyObject(reader);
}

bool convertUtf8ToUtf16(std::string_view text, U16String& out) {
  out.clear();
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = 0;
    std::size_t extra = 0;
    std::uint32_t minimum = 0;
    if (lead < 0x80) {
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      cp = lead & 0x1F, extra = 1, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      cp = lead & 0x0F, extra = 2, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      cp = lead & 0x07, extra = 3, minimum = 0x10000;
    } else {
      return false;
    }
    if (extra > text.size() - i - 1) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace talvex
