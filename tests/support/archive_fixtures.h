// 7z archives made at test time: by 7zz from member files in a temporary folder, or field by field (store
// only) when a test needs an order, a size or a flaw that 7zz does not write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace talvex::testing {

using Bytes = std::vector<std::uint8_t>;

struct FixtureMember {
  enum Kind { File, Directory, Symlink };
  std::string path;   // UTF-8, relative
  std::string bytes;  // a file's contents, a link's target
  Kind kind = File;
};

// Each group is one `7zz a` run with the switches, adding to the archive made by the groups before it:
// 7zz stores a run's items after the items already there, and inside a run puts directories first, then
// empty files, then the rest ordered by path. Links are stored as links (-snl). Fails the test on error.
Bytes write7zzArchiveInRuns(const std::vector<std::vector<FixtureMember>>& groups,
                      const std::vector<std::string>& switches);
Bytes write7zzArchive(const std::vector<FixtureMember>& members, const std::vector<std::string>& switches);

struct StoredMember {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t packedSize = 0;  // 0 unless the member starts a block
  std::string method;
};
// The members as `7zz l -slt` lists them, in stored order.
std::vector<StoredMember> list7zzMembers(const Bytes& archive);
// `7zz t` accepts the archive.
bool test7zzArchive(const Bytes& archive);

// Written field by field: store coder, each member with data in a block of its own, members in the order
// given (empty files and directories have no block).
struct RawMember {
  std::u16string name;
  std::string bytes;
  FixtureMember::Kind kind = FixtureMember::File;
  std::uint64_t declaredSize = ~std::uint64_t{0};  // the unpacked size the header declares; ~0: bytes.size()
  bool badCrc = false;
};
Bytes writeStoreArchive(const std::vector<RawMember>& members);

// "7z" archive signature with no members at all.
Bytes emptyArchive();

}  // namespace talvex::testing
