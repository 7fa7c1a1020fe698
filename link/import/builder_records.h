// Records of the link builder: one per imported node, output and input, and the per-node reference-slot map.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "base/allocator.h"
#include "base/bump_arena.h"
#include "output/checks.h"
#include "output/plain_body.h"

namespace talvex {

struct DataBlock;

inline constexpr std::uint32_t kNoneIndex = 0xFFFFFFFFu;

template <class T>
using BuilderVector = std::vector<T, AlignedAllocator<T>>;
template <class K, class V>
using BuilderMap = std::map<K, V, std::less<K>, AlignedAllocator<std::pair<const K, V>>>;

// Image uid of an input -> its uid after push-time renumbering.
using UidRenameMap = BuilderMap<std::uint32_t, std::uint32_t>;

// A u32 vector holding up to kInlineSlots elements in place of its heap pointer, larger lists on the heap:
// most nodes read one or two others, and there is a record for every node. Twelve bytes, aligned to four:
// the pointer is kept in two words, and a heap list's capacity is the power of two its size rounds up to
// (at least 4), so that only the size is stored.
class SmallIndexVector {
 public:
  static constexpr std::uint32_t kInlineSlots = 2;

  SmallIndexVector() = default;
  SmallIndexVector(const SmallIndexVector& other);
  SmallIndexVector(SmallIndexVector&& other) noexcept { takeFrom(other); }
  SmallIndexVector& operator=(const SmallIndexVector& other);
  SmallIndexVector& operator=(SmallIndexVector&& other) noexcept;
  // Frees only: the list is not looked at again.
  ~SmallIndexVector() {
    if (!usesInlineSlots()) freeAligned(heap());
  }

  void reserve(std::uint32_t capacity);
  void push_back(std::uint32_t value) {
    if (sizeAndHeap_ < kInlineSlots) {  // inline with room: most lists
      words_[sizeAndHeap_++] = value;
      return;
    }
    if (size() == capacity()) grow();
    data()[size()] = value;
    ++sizeAndHeap_;
  }
  // Room in place for one more, which pushInline then takes.
  bool hasInlineRoom() const { return sizeAndHeap_ < kInlineSlots; }
  void pushInline(std::uint32_t value) {
    TALVEX_CHECK(hasInlineRoom(), "no room in place");
    words_[sizeAndHeap_++] = value;
  }
  void clear() { sizeAndHeap_ &= kOnHeap; }
  // Frees the storage, back to the empty inline list.
  void release() noexcept {
    if (!usesInlineSlots()) freeAligned(heap());
    words_[0] = words_[1] = 0;
    sizeAndHeap_ = 0;
  }
  // Takes over other's elements (its heap storage, or a copy of its inline ones); this vector must be
  // released; other is left released.
  void takeFrom(SmallIndexVector& other) noexcept;

  std::uint32_t size() const { return sizeAndHeap_ & ~kOnHeap; }
  bool empty() const { return size() == 0; }
  std::uint32_t capacity() const { return usesInlineSlots() ? kInlineSlots : heapCapacity(size()); }
  const std::uint32_t* begin() const { return data(); }
  const std::uint32_t* end() const { return data() + size(); }
  // Writable elements, for renumbering node indices in place.
  std::uint32_t* begin() { return data(); }
  std::uint32_t* end() { return data() + size(); }
  std::uint32_t operator[](std::uint32_t i) const { return data()[i]; }
  std::uint32_t back() const { return data()[size() - 1]; }
  bool usesInlineSlots() const { return (sizeAndHeap_ & kOnHeap) == 0; }

 private:
  static constexpr std::uint32_t kOnHeap = 0x80000000u;
  static constexpr std::uint32_t kMaxSize = kOnHeap - 1;
  static std::uint32_t heapCapacity(std::uint32_t size) {
    return size <= 4 ? 4 : static_cast<std::uint32_t>(std::bit_ceil(size));
  }
  void grow();  // twice the capacity
  std::uint32_t* heap() const {
    std::uint32_t* p;
    std::memcpy(&p, words_, sizeof p);
    return p;
  }
  void setHeap(std::uint32_t* p) { std::memcpy(words_, &p, sizeof p); }
  const std::uint32_t* data() const { return usesInlineSlots() ? words_ : heap(); }
  std::uint32_t* data() { return usesInlineSlots() ? words_ : heap(); }

  std::uint32_t words_[2] = {0, 0};  // the inline elements, or the heap pointer
  std::uint32_t sizeAndHeap_ = 0;   // size, and kOnHeap while the elements are on the heap
};
static_assert(sizeof(SmallIndexVector) == 12 && alignof(SmallIndexVector) == 4);

// Result of an embedded function: its block and, for host code, its offset in the code block.
struct FunctionResult {
  DataBlock* block = nullptr;
  std::uint32_t index = kNoneIndex;  // none: the block itself is meant
};

// Node flag bits set during import.
namespace nodeflag {
inline constexpr std::uint32_t kDenseValueIndices = 1u << 2;  // value node with dense value indices
inline constexpr std::uint32_t kFunctionOperand = 1u << 6;    // leading operand is a function, no dependencies
}  // namespace nodeflag

// 32 bytes a node. A node's assembly and place in it follow from its position (see CacheRecord::firstNode);
// the result of its tail function, which few nodes have, is kept beside the records (TailFunctionMap).
struct NodeRecord {
  BodyRef body;  // a block, or a plain body in the data writer
  SmallIndexVector dependencies;  // global indices of the nodes read, in the order found
  std::uint32_t header = 0;  // input header word, after the size clamp
  std::uint32_t flags = 0;
  std::uint32_t newIndex = 0;
};
static_assert(sizeof(NodeRecord) <= 32, "a record for every node");

// Tail function results by global node index; a node without one has none here.
using TailFunctionMap = BuilderMap<std::uint32_t, FunctionResult>;

struct OutputEntry {
  std::uint32_t type = 0;
  std::uint32_t format = 0;
  std::uint32_t nodeIndex = 0;  // global
  std::uint32_t uid = 0;
  std::uint32_t flags = 0;  // bit 0 selected; bit 1 the descriptor's flag
};

struct InputEntry {
  std::uint32_t type = 0;
  std::uint32_t uid = 0;  // a fused input's holds the kept uid
  std::uint32_t values[4] = {};
  std::uint64_t keyedSlot = 0xFFFFFFFFu;
  BuilderVector<std::uint32_t> readers;  // global indices of the nodes that read the input
  std::uint32_t flags = 0;  // bit 0 constant or bound; bit 1 fused
  std::uint32_t inputIndex = 0;
  std::int32_t cacheRecord = -1;
};

// The builder's output and input tables, their nodes from an arena the builder frees at once (from the heap
// for a table made without one): a wide graph has an entry for many of its nodes.
template <class K, class V>
using BuilderArenaMap = std::map<K, V, std::less<K>, ArenaAllocator<std::pair<const K, V>>>;
using OutputMap = BuilderArenaMap<std::uint32_t, OutputEntry>;
using InputMap = BuilderArenaMap<std::uint32_t, InputEntry>;
// Records of opcodes 34 and 35, shared by id across the link.
using SharedRecordMap = BuilderMap<std::uint32_t, DataBlock*>;

// Reference-slot numbering of the node being re-encoded.
struct DenseIndexMap {
  BuilderVector<std::uint32_t> slotIndex;     // per reference word: its index, or none
  BuilderVector<std::uint32_t> slotsInOrder;  // slots sampled by compiled functions, in order of first use
  BuilderVector<std::uint32_t> valueSlots;    // the slot of each dense value index
};

// The slot's index, giving it the next one on first use; none for a slot outside the node's words.
std::uint32_t denseIndexOf(DenseIndexMap& map, std::uint32_t slot);
void freeDenseIndexMap(DenseIndexMap& map) noexcept;

}  // namespace talvex
