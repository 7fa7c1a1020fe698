// Diagnostics raised while pushing and linking, queued in the link state and delivered by Link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/allocator.h"

namespace talvex {

enum class MessageCode : std::uint32_t {
  TruncatedAssembly = 1001,
  NotAnAssembly = 1002,
  VersionNotSupported = 1003,
  VersionNoLongerSupported = 1004,
  InvalidHeaderContent = 1005,
  MisalignedBlockData = 1006,
  ImageTooShort = 1007,
  InvalidBlockSize = 1008,
  WrongBlockFlags = 1009,
  InvalidChunkData = 1010,
  BlockTooSmall = 1011,
  CompositingSizeExceeded = 0x3001,
  OutputUidCollision = 0x3002,
  InputUidCollision = 0x3003,
  VariableGetBeforeSet = 0x3004,
  FormatLimitExceeded = 0x3005,
};

struct LinkMessage {
  std::uint32_t level = 0;
  std::uint32_t code = 0;
  std::string text;  // without the trailing full stop
};

// The queue grows through the library allocator, so a failed push leaves it as it was.
using MessageQueue = std::vector<LinkMessage, AlignedAllocator<LinkMessage>>;

struct MessageEntry {
  MessageCode code;
  std::uint32_t level;
  const char* text;
};

inline constexpr MessageEntry kMessageTable[] = {
    {MessageCode::TruncatedAssembly, 2, "Truncated assembly file"},
    {MessageCode::NotAnAssembly, 2, "Not an assembly file"},
    {MessageCode::VersionNotSupported, 2, "Assembly file format version not supported"},
    {MessageCode::VersionNoLongerSupported, 2, "Assembly file format version no longer supported"},
    {MessageCode::InvalidHeaderContent, 2, "Invalid header content in assembly file"},
    {MessageCode::MisalignedBlockData, 2, "Malformed TVXAR file (misaligned block data)"},
    {MessageCode::ImageTooShort, 2, "Malformed TVXAR file (insufficient data)"},
    {MessageCode::InvalidBlockSize, 2, "Malformed TVXAR file (invalid block size)"},
    {MessageCode::WrongBlockFlags, 2, "Malformed TVXAR file (wrong block flags)"},
    {MessageCode::InvalidChunkData, 2, "Malformed TVXAR file (invalid chunk data)"},
    {MessageCode::BlockTooSmall, 2, "Malformed TVXAR file (insufficient data)"},
    {MessageCode::CompositingSizeExceeded, 0, "bitmap compositing node size exceed limit, cannot scale down"},
    {MessageCode::OutputUidCollision, 0, "not handled output UID collision"},
    {MessageCode::InputUidCollision, 1, "not handled input UID collision"},
    {MessageCode::VariableGetBeforeSet, 0, "variable GET before being SET, possible cache injection issue"},
    // A slot, count, offset or patched field that the image's fixed-width fields cannot hold.
    {MessageCode::FormatLimitExceeded, 2, "linked image exceeds a format limit"},
};

// Null for a code outside the table.
constexpr const MessageEntry* findMessage(std::uint32_t code) {
  for (const MessageEntry& entry : kMessageTable) {
    if (static_cast<std::uint32_t>(entry.code) == code) return &entry;
  }
  return nullptr;
}

// Appends at the end of the queue; nothing is delivered at raising time.
void pushMessage(MessageQueue& queue, std::uint32_t level, std::uint32_t code, std::string text);
// Queues a code of the table with its own level and text.
void pushMessage(MessageQueue& queue, MessageCode code);

// "L", the code in decimal, a space, the text and a full stop.
std::string formatMessageLine(const LinkMessage& message);

// Every line of a queue, each NUL-terminated, in one buffer.
using MessageLines = std::basic_string<char, std::char_traits<char>, AlignedAllocator<char>>;

// Builds the lines of the queue; the only step of delivery that can fail (std::bad_alloc).
MessageLines prepareMessageLines(const MessageQueue& queue);
// The length of the message's line without its NUL; texts may hold NULs, so lines are walked by it.
std::size_t messageLineLength(const LinkMessage& message);

}  // namespace talvex
