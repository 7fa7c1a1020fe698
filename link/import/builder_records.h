// Records of the link builder: one per imported node, output and input, and the per-node reference-slot map.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "base/allocator.h"

namespace talvex {

struct DataBlock;

inline constexpr std::uint32_t kNoneIndex = 0xFFFFFFFFu;

template <class T>
using BuilderVector = std::vector<T, AlignedAllocator<T>>;
template <class K, class V>
using BuilderMap = std::map<K, V, std::less<K>, AlignedAllocator<std::pair<const K, V>>>;

// Image uid of an input -> its uid after push-time renumbering.
using UidRenameMap = BuilderMap<std::uint32_t, std::uint32_t>;

// Inline storage in the owning record for the first allocation of its index vector.
struct IndexArena {
  std::uint8_t inUse = 0;
  std::uint32_t slots[4] = {};
};

// A u32 vector whose first allocation of up to four elements is its owner's arena; larger ones use the heap.
class SmallIndexVector {
 public:
  SmallIndexVector() = default;
  explicit SmallIndexVector(IndexArena* arena) : arena_(arena) {}
  SmallIndexVector(const SmallIndexVector&) = delete;
  SmallIndexVector& operator=(const SmallIndexVector&) = delete;
  ~SmallIndexVector() { release(); }

  // Rebinds to an arena; the vector must be released (empty, no storage).
  void bindArena(IndexArena* arena) { arena_ = arena; }
  void reserve(std::uint32_t capacity);
  void push_back(std::uint32_t value);
  void clear() { size_ = 0; }
  // Frees the storage (clearing the arena's inUse when the arena held it).
  void release() noexcept;
  // Takes over other's heap storage, or copies its elements into this arena when they live in other's
  // arena (at most four, so nothing is allocated). This vector must be released; other is left released.
  void takeFrom(SmallIndexVector& other) noexcept;

  std::uint32_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint32_t capacity() const { return capacity_; }
  const std::uint32_t* begin() const { return data_; }
  const std::uint32_t* end() const { return data_ + size_; }
  // Writable elements, for renumbering node indices in place.
  std::uint32_t* begin() { return data_; }
  std::uint32_t* end() { return data_ + size_; }
  std::uint32_t operator[](std::uint32_t i) const { return data_[i]; }
  std::uint32_t back() const { return data_[size_ - 1]; }
  bool usesArena() const { return arena_ != nullptr && data_ == arena_->slots; }

 private:
  std::uint32_t* data_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;
  IndexArena* arena_ = nullptr;
};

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

struct NodeRecord {
  std::uint32_t header = 0;  // input header word, after the size clamp
  DataBlock* body = nullptr;
  FunctionResult tailFunction{};
  IndexArena arena{};
  SmallIndexVector dependencies{&arena};  // global indices of the nodes read, in the order found
  std::uint32_t flags = 0;
  std::uint32_t newIndex = 0;
  std::uint32_t localIndex = 0;
  std::int32_t cacheRecord = -1;

  NodeRecord() = default;
  // A copy owns its own arena and list; it never shares the source's arena.
  NodeRecord(const NodeRecord& other);
  NodeRecord(NodeRecord&& other) noexcept;
  NodeRecord& operator=(const NodeRecord& other);
  NodeRecord& operator=(NodeRecord&& other);
  ~NodeRecord() = default;
};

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

using OutputMap = BuilderMap<std::uint32_t, OutputEntry>;
using InputMap = BuilderMap<std::uint32_t, InputEntry>;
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
