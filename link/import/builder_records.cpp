#include "link/import/builder_records.h"

#include <algorithm>
#include <new>
#include <utility>

static_assert(sizeof(talvex::NodeRecord) <= 56, "a record for every node");

namespace talvex {

SmallIndexVector::SmallIndexVector(const SmallIndexVector& other) {
  reserve(other.size_);
  std::copy(other.begin(), other.end(), data());
  size_ = other.size_;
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

void SmallIndexVector::reserve(std::uint32_t capacity) {
  if (capacity <= capacity_) return;
  auto* fresh = static_cast<std::uint32_t*>(allocateAligned(sizeof(std::uint32_t) * capacity));
  std::copy(begin(), end(), fresh);
  const std::uint32_t kept = size_;
  release();
  heap_ = fresh;
  size_ = kept;
  capacity_ = capacity;
}

void SmallIndexVector::grow() {
  if (capacity_ > 0x7FFFFFFFu) throw std::bad_alloc();
  reserve(capacity_ * 2);
}

void SmallIndexVector::takeFrom(SmallIndexVector& other) noexcept {
  if (other.usesInlineSlots()) {
    std::copy(other.slots_, other.slots_ + other.size_, slots_);
  } else {
    heap_ = other.heap_;
    capacity_ = other.capacity_;
  }
  size_ = other.size_;
  other.heap_ = nullptr;
  other.size_ = 0;
  other.capacity_ = kInlineSlots;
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
