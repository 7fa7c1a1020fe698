// A region of the linked image: bytes in a writer, bytes elsewhere, or a payload that writes itself,
// with the fixups recorded in it.
#pragma once

#include <bit>
#include <cstdint>

#include "output/byte_writer.h"
#include "output/fixup.h"

namespace talvex {

class ResourcePayload;

inline constexpr std::uint32_t kNoBlockId = 0xFFFFFFFFu;
inline constexpr std::uint64_t kUnplaced = ~std::uint64_t{0};

// Small fields first, so that one padding word holds them: there is a block for every node.
inline constexpr std::uint64_t kMaxBlockAlignment = 0x8000;

struct DataBlock {
  std::uint32_t id = kNoBlockId;         // de-duplication stores the index of the node whose body it is
  std::uint16_t alignment = 4;           // power of two, at most kMaxBlockAlignment
  std::uint8_t walkMark = 0;             // set by a graph walk while it runs; 0 between walks
  bool ownsPayload = false;              // data holds the payload's address (see blockPayload)
  ByteWriter* writer = nullptr;          // holder of the bytes, or none when they live elsewhere
  // With a writer: offset in its buffer; with a payload: the payload's address; else the bytes' address.
  // A payload never has bytes of its own, so the word is shared: there is a block for every node.
  std::uint64_t data = 0;
  std::uint64_t size = 0;
  FixupList fixups;
  // The canonical block once interned, then the position in the laid-out image: a block is interned before
  // it is placed, so one word holds either. A placed block's word is its offset * 2 + 1; a link is a
  // pointer, so even (see blockLink and blockOffset).
  std::uint64_t linkOrOffset = 0;

  DataBlock() = default;
  // Its fixup list takes its storage from the arena.
  explicit DataBlock(BumpArena* fixupArena) : fixups(ArenaAllocator<Fixup>(fixupArena)) {}
  DataBlock(const DataBlock&) = delete;
  DataBlock& operator=(const DataBlock&) = delete;
  // Destroys and frees the payload.
  ~DataBlock();
};
static_assert(sizeof(DataBlock) <= 72, "a block for every node");

// The canonical block of an interned block that is not placed, else none.
inline DataBlock* blockLink(const DataBlock& block) noexcept {
  if (block.linkOrOffset & 1) return nullptr;
  return std::bit_cast<DataBlock*>(static_cast<std::uintptr_t>(block.linkOrOffset));
}
inline void setBlockLink(DataBlock& block, DataBlock* link) noexcept {
  block.linkOrOffset = std::bit_cast<std::uintptr_t>(link);
}

// Position in the laid-out image, or kUnplaced.
inline std::uint64_t blockOffset(const DataBlock& block) noexcept {
  return (block.linkOrOffset & 1) ? block.linkOrOffset >> 1 : kUnplaced;
}
// Placing a block (below 2^63, as every position in memory is) ends its link; kUnplaced leaves it with
// neither.
inline void setBlockOffset(DataBlock& block, std::uint64_t offset) noexcept {
  block.linkOrOffset = offset == kUnplaced ? 0 : (offset << 1) | 1;
}

// The payload that writes the block, or none.
inline ResourcePayload* blockPayload(const DataBlock& block) noexcept {
  return block.ownsPayload ? std::bit_cast<ResourcePayload*>(static_cast<std::uintptr_t>(block.data)) : nullptr;
}

// Writer buffer data + data with a writer, none with a payload, else data as an address.
inline std::uint8_t* blockDataAddress(const DataBlock& block) noexcept {
  if (block.writer) return block.writer->buffer->data + block.data;
  const std::uint64_t bytes = block.ownsPayload ? 0 : ~std::uint64_t{0};
  return std::bit_cast<std::uint8_t*>(static_cast<std::uintptr_t>(block.data & bytes));
}

// Destroys and frees the block's payload, if it has one; the block is then without bytes.
void dropBlockPayload(DataBlock& block) noexcept;

// A block whose bytes are owned by someone else (a payload it had is released).
inline void setBlockBytes(DataBlock& block, const std::uint8_t* bytes, std::uint64_t n) noexcept {
  if (block.ownsPayload) dropBlockPayload(block);
  block.writer = nullptr;
  block.data = std::bit_cast<std::uintptr_t>(bytes);
  block.size = n;
}

// The block owns the payload from now on (a previous one is released) and takes its size; its bytes, if it
// had any, are no longer its own.
void setBlockPayload(DataBlock& block, ResourcePayload* payload) noexcept;

// Kind-1 values carry a block pointer.
inline std::uint64_t blockFixupValue(const DataBlock* target) noexcept {
  return std::bit_cast<std::uintptr_t>(target);
}
inline DataBlock* fixupTargetBlock(const Fixup& fixup) noexcept {
  return std::bit_cast<DataBlock*>(static_cast<std::uintptr_t>(fixup.value));
}

}  // namespace talvex
