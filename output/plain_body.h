// Node bodies without a block of their own. Most nodes only copy words and name other nodes, so their body
// stays where it was written, in the data writer, behind a small prefix, with the node indices it names
// held in place: no block, no fixup list. A node record holds either that or a block (a BodyRef).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/allocator.h"
#include "output/buffer_view.h"
#include "output/checks.h"
#include "output/data_block.h"

namespace talvex {

// In the data writer, right before the body's bytes.
struct PlainBodyPrefix {
  std::uint32_t size = 0;     // of the body
  std::uint32_t refMask = 0;  // bit k: word k holds a node index, remapped when nodes merge
  std::uint32_t id = 0;       // as a block's: its node during de-duplication, then its header patch bits
  std::uint32_t offset = 0;   // in the image once placed, else kPlainUnplaced
};
static_assert(sizeof(PlainBodyPrefix) == 16 && alignof(PlainBodyPrefix) == 4);

inline constexpr std::uint32_t kPlainUnplaced = 0xFFFFFFFFu;
inline constexpr std::uint32_t kPlainRefWords = 32;          // words the mask covers
inline constexpr std::uint32_t kPlainMaxBytes = 0xFFFF;      // larger bodies keep their block

// A node's body: none, a block, or a plain body named by its prefix's offset in the data writer.
class BodyRef {
 public:
  BodyRef() = default;
  BodyRef(DataBlock* block) noexcept : word_(std::bit_cast<std::uintptr_t>(block)) {}  // NOLINT: a block is a body
  static BodyRef plain(std::uint64_t prefixAt) noexcept {
    BodyRef ref;
    ref.word_ = (prefixAt << 1) | 1;
    return ref;
  }
  bool isPlain() const noexcept { return (word_ & 1) != 0; }
  // The block, or none for a plain body.
  DataBlock* block() const noexcept {
    return isPlain() ? nullptr : std::bit_cast<DataBlock*>(static_cast<std::uintptr_t>(word_));
  }
  std::uint64_t prefixAt() const noexcept { return word_ >> 1; }
  explicit operator bool() const noexcept { return word_ != 0; }
  bool operator==(const BodyRef&) const = default;
  DataBlock* operator->() const {
    TALVEX_CHECK(!isPlain(), "a plain body has no block");
    return block();
  }
  DataBlock& operator*() const { return *operator->(); }

 private:
  std::uint64_t word_ = 0;
};

// The data writer's bytes of plain bodies: prefix and body at a prefix offset.
struct PlainBodies {
  std::uint8_t* base = nullptr;  // the data writer's buffer; valid while nothing is appended to it
  PlainBodyPrefix prefix(std::uint64_t at) const noexcept {
    PlainBodyPrefix p;
    std::memcpy(&p, base + at, sizeof p);
    return p;
  }
  // One field of the prefix, for the walks that need only that one.
  std::uint32_t field(std::uint64_t at, std::size_t offset) const noexcept {
    std::uint32_t v;
    std::memcpy(&v, base + at + offset, 4);
    return v;
  }
  std::uint32_t size(std::uint64_t at) const noexcept { return field(at, offsetof(PlainBodyPrefix, size)); }
  std::uint32_t refMask(std::uint64_t at) const noexcept { return field(at, offsetof(PlainBodyPrefix, refMask)); }
  std::uint32_t id(std::uint64_t at) const noexcept { return field(at, offsetof(PlainBodyPrefix, id)); }
  void setId(std::uint64_t at, std::uint32_t id) const noexcept {
    std::memcpy(base + at + offsetof(PlainBodyPrefix, id), &id, 4);
  }
  std::uint32_t offset(std::uint64_t at) const noexcept { return field(at, offsetof(PlainBodyPrefix, offset)); }
  void setOffset(std::uint64_t at, std::uint32_t offset) const noexcept {
    std::memcpy(base + at + offsetof(PlainBodyPrefix, offset), &offset, 4);
  }
  std::uint8_t* bytes(std::uint64_t at) const noexcept { return base + at + sizeof(PlainBodyPrefix); }
};

// The id a body carries, held plain or in a block (see DataBlock::id and PlainBodyPrefix::id); none
// without a body.
inline std::uint32_t bodyId(const PlainBodies& plain, BodyRef body) noexcept {
  if (body.isPlain()) return plain.id(body.prefixAt());
  return body ? body.block()->id : kNoBlockId;
}
inline void setBodyId(const PlainBodies& plain, BodyRef body, std::uint32_t id) noexcept {
  if (body.isPlain())
    plain.setId(body.prefixAt(), id);
  else if (body)
    body.block()->id = id;
}

// Bytes of a node's body, held plain or not.
inline std::uint64_t bodySize(const PlainBodies& plain, BodyRef body) noexcept {
  if (body.isPlain()) return plain.size(body.prefixAt());
  return body ? body.block()->size : 0;
}

inline std::uint32_t loadWordAt(const std::uint8_t* at) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint32_t v;
    std::memcpy(&v, at, 4);
    return v;
  } else {
    return at[0] | (at[1] << 8) | (at[2] << 16) | (std::uint32_t{at[3]} << 24);
  }
}

// Holds a body block plain when it can be: bytes in `writer`, alignment 4, no payload, and fixups that are
// only node indices in distinct whole words among the first kPlainRefWords, in ascending order, each
// already in its word (as node references are written), so that the bytes alone compare as the block with
// its fixups did. The prefix goes into the room reserved right before the block's bytes; the block's
// fixups are left for the caller to clear. None, with nothing written, when it cannot be.
BodyRef tryHoldPlain(const DataBlock& block, const ByteWriter& writer) noexcept;

// Who names each node in the plain bodies: its one namer (the naming node << 5 | the word), or none, or
// shared once two bodies name it in one word. Kept up to date by whoever holds bodies plain, as each body
// is made, or counted from the bodies by de-duplication.
class PlainNamers {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  static constexpr std::uint32_t kShared = 0xFFFFFFFEu;  // named twice in one word, or no longer lonely
  static constexpr std::size_t kMaxNodes = (std::size_t{1} << 27) - 1;

  // Room for nodes up to `count`; past kMaxNodes the table is given up (nothing is lonely).
  void resize(std::size_t count) {
    if (count > kMaxNodes) tooMany_ = true;
    if (tooMany_) return;
    if (namedBy_.size() < count) namedBy_.resize(count, kNone);
  }
  // The plain body of `node` names the nodes in its reference words.
  void record(std::uint32_t node, const PlainBodies& plain, std::uint64_t prefixAt) noexcept {
    const std::uint8_t* bytes = plain.bytes(prefixAt);
    for (std::uint32_t mask = plain.refMask(prefixAt); mask; mask &= mask - 1) {
      const auto w = static_cast<std::uint32_t>(std::countr_zero(mask));
      recordName(node, w, loadWordAt(bytes + 4 * w));
    }
  }
  // The plain body of `node` names v in its word w.
  void recordName(std::uint32_t node, std::uint32_t w, std::uint32_t v) noexcept {
    if (tooMany_ || v >= namedBy_.size()) return;
    std::uint32_t& namer = namedBy_[v];
    if (namer == kNone) {
      namer = node << 5 | w;
      ++lonely_;
    } else if (namer != kShared && (namer & 31) == w) {
      namer = kShared;  // a namer in another word leaves the first one lonely in its own
      --lonely_;
    }
  }
  bool usable() const noexcept { return !tooMany_ && !namedBy_.empty(); }
  std::size_t lonelyCount() const noexcept { return lonely_; }
  std::vector<std::uint32_t, AlignedAllocator<std::uint32_t>>& table() noexcept { return namedBy_; }

 private:
  std::vector<std::uint32_t, AlignedAllocator<std::uint32_t>> namedBy_;
  std::size_t lonely_ = 0;
  bool tooMany_ = false;
};

// Old node index -> linked one: remap[old] with a remap, else old; none past count.
struct NodeIndexMap {
  const std::uint32_t* remap = nullptr;
  std::uint64_t count = 0;
  std::uint32_t operator()(std::uint32_t old) const noexcept {
    if (old >= count) return 0xFFFFFFFFu;
    return remap ? remap[old] : old;
  }
};

}  // namespace talvex
