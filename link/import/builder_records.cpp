#include "link/import/builder_records.h"

#include <algorithm>
#include <new>

namespace talvex {

void SmallIndexVector::reserve(std::uint32_t capacity) {
  if (capacity <= capacity_) return;
  std::uint32_t* fresh;
  if (capacity_ == 0 && capacity <= 4 && arena_ != nullptr && !arena_->inUse) {
    arena_->inUse = 1;
    fresh = arena_->slots;
    capacity = 4;
  } else {
    fresh = static_cast<std::uint32_t*>(allocateAligned(sizeof(std::uint32_t) * capacity));
  }
  std::copy(data_, data_ + size_, fresh);
  const std::uint32_t kept = size_;
  release();
  data_ = fresh;
  size_ = kept;
  capacity_ = capacity;
}

void SmallIndexVector::push_back(std::uint32_t value) {
  if (size_ == capacity_) {
    if (capacity_ > 0x7FFFFFFFu) throw std::bad_alloc();
    reserve(capacity_ == 0 ? 4 : capacity_ * 2);
  }
  data_[size_++] = value;
}

void SmallIndexVector::release() noexcept {
  if (data_ != nullptr) {
    if (usesArena())
      arena_->inUse = 0;
    else
      freeAligned(data_);
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void SmallIndexVector::takeFrom(SmallIndexVector& other) noexcept {
  if (other.data_ == nullptr) return;
  if (other.usesArena()) {
    // At most four elements: this vector's own arena holds them.
    arena_->inUse = 1;
    std::copy(other.data_, other.data_ + other.size_, arena_->slots);
    data_ = arena_->slots;
    size_ = other.size_;
    capacity_ = 4;
    other.release();
    return;
  }
  data_ = other.data_;
  size_ = other.size_;
  capacity_ = other.capacity_;
  other.data_ = nullptr;
  other.size_ = 0;
  other.capacity_ = 0;
}

namespace {

void copyScalars(NodeRecord& to, const NodeRecord& from) {
  to.header = from.header;
  to.body = from.body;
  to.tailFunction = from.tailFunction;
  to.flags = from.flags;
  to.newIndex = from.newIndex;
  to.localIndex = from.localIndex;
  to.cacheRecord = from.cacheRecord;
}

}  // namespace

NodeRecord::NodeRecord(const NodeRecord& other) {
  copyScalars(*this, other);
  dependencies.reserve(4);
  for (std::uint32_t v : other.dependencies) dependencies.push_back(v);
}

NodeRecord::NodeRecord(NodeRecord&& other) noexcept {
  copyScalars(*this, other);
  dependencies.takeFrom(other.dependencies);
}

NodeRecord& NodeRecord::operator=(const NodeRecord& other) {
  if (this != &other) {
    NodeRecord copy(other);
    *this = std::move(copy);
  }
  return *this;
}

NodeRecord& NodeRecord::operator=(NodeRecord&& other) {
  if (this != &other) {
    copyScalars(*this, other);
    dependencies.release();
    dependencies.takeFrom(other.dependencies);
  }
  return *this;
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
