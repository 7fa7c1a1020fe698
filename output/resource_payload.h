// A block's content that sizes, compares, hashes and writes itself when the block is placed.
#pragma once

#include <cstdint>

namespace talvex {

struct BufferView;

namespace payloadkind {
inline constexpr std::uint32_t kBitmap = 0;
inline constexpr std::uint32_t kBlob = 1;
inline constexpr std::uint32_t kRecordArray = 2;
}  // namespace payloadkind

// Created with createObject (output/allocator.h) and owned by its DataBlock.
class ResourcePayload {
 public:
  // Runs the destructor; with bit 0 of flags also frees the object's memory.
  virtual void destroy(std::uint32_t flags) noexcept;
  // Bytes that write produces.
  virtual std::uint64_t size() const noexcept = 0;
  virtual std::uint32_t kind() const noexcept = 0;
  virtual bool equals(const ResourcePayload& other) const noexcept = 0;
  virtual std::uint64_t hash() const noexcept = 0;
  // Writes size() bytes at the view's position and advances it; the caller has reserved the space.
  virtual void write(BufferView& view) = 0;

 protected:
  ResourcePayload() = default;
  ResourcePayload(const ResourcePayload&) = default;
  ResourcePayload& operator=(const ResourcePayload&) = default;
  virtual ~ResourcePayload() = default;
};

}  // namespace talvex
