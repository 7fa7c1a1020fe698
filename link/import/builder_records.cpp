#include "link/import/builder_records.h"

#include <algorithm>
#include <new>
#include <utility>

static_assert(sizeof(talvex::NodeRecord) <= 32, "a record for every node");

namespace talvex {

SmallIndexVector::SmallIndexVector(const SmallIndexVector& other) {
  reserve(other.size());
  std::copy(other.begin(), other.end(), data());
  sizeAndHeap_ = (sizeAndHeap_ & kOnHeap) | other.size();
}

SmallIndexVector& SmallIndexVector::operator=(const SmallIndexVector& other) {
  if (this != &other) {
    SmallIndexVector copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SmallIndexVector& SmallIndexVector::operator=(SmallIndexVector&& other) noexcept {
  if (this != &other) {
    release();
    takeFrom(other);
  }
  return *this;
}

void SmallIndexVector::reserve(std::uint32_t wanted) {
  if (wanted <= capacity()) return;
  if (wanted > kMaxSize) throw std::bad_alloc();
  // A power of two, so that the capacity the size implies never passes what was allocated.
  const std::uint32_t allocated = heapCapacity(wanted);
  auto* fresh = static_cast<std::uint32_t*>(allocateAligned(sizeof(std::uint32_t) * std::size_t{allocated}));
  std::copy(begin(), end(), fresh);
  const std::uint32_t kept = size();
  release();
  setHeap(fresh);
  sizeAndHeap_ = kept | kOnHeap;
}

void SmallIndexVector::grow() {
  if (capacity() > kMaxSize / 2) throw std::bad_alloc();
  reserve(capacity() * 2);
}

void SmallIndexVector::takeFrom(SmallIndexVector& other) noexcept {
  words_[0] = other.words_[0];
  words_[1] = other.words_[1];
  sizeAndHeap_ = other.sizeAndHeap_;
  other.words_[0] = other.words_[1] = 0;
  other.sizeAndHeap_ = 0;
}

std::uint32_t denseIndexOf(DenseIndexMap& map, std::uint32_t slot) {
  if (slot >= map.slotIndex.size()) return kNoneIndex;
  if (map.slotIndex[slot] == kNoneIndex) {
    const auto next = static_cast<std::uint32_t>(map.slotsInOrder.size());
    map.slotsInOrder.push_back(slot);
    map.slotIndex[slot] = next;
  }
  return map.slotIndex[slot];
}

void freeDenseIndexMap(DenseIndexMap& map) noexcept {
  map.slotIndex = {};
  map.slotsInOrder = {};
  map.valueSlots = {};
}

}  // namespace talvex
