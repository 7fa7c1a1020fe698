// Validation of a pushed assembly image: header, block and chunk table, checked in a fixed order.
#pragma once

#include <cstdint>

#include "base/link_message.h"

namespace talvex {

// A read-only byte range inside a pushed image; never reaches past the image.
struct ByteSpan {
  const std::uint8_t* ptr = nullptr;
  std::uint64_t size = 0;
};

inline constexpr std::uint64_t kAssemblyHeaderSize = 28;
inline constexpr std::uint64_t kAssemblyChunkTableEnd = 52;
inline constexpr std::uint32_t kAssemblyBlockFlags = 0x00010002;

struct AssemblyHeaderReader {
  MessageQueue* queue = nullptr;
  std::uint8_t valid = 0;
  std::uint64_t size = 0;
  const std::uint8_t* data = nullptr;
  ByteSpan dataChunk;
  ByteSpan tocChunk;
  // 0 until the magic check passed, then the version field even when a later check fails.
  std::uint32_t formatVersion = 0;
  // Header word at offset 12; set only on a valid image.
  std::uint32_t cacheIdLow = 0;
};

// Stops at the first failed check with one queued message and valid = 0.
void validateAssemblyHeader(AssemblyHeaderReader& reader);
AssemblyHeaderReader readAssemblyHeader(MessageQueue& queue, const void* data, std::uint64_t size);

}  // namespace talvex
