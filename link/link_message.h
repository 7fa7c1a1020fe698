// Diagnostics raised while pushing and linking, queued in the link state and delivered by Link.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
};

struct LinkMessage {
  std::uint32_t level = 0;
  std::uint32_t code = 0;
  std::string text;  // without the trailing full stop
};

using MessageQueue = std::vector<LinkMessage>;

// Appends at the end of the queue; nothing is delivered at raising time.
void pushMessage(MessageQueue& queue, std::uint32_t level, std::uint32_t code, std::string text);
// Queues a code of the table with its own level and text.
void pushMessage(MessageQueue& queue, MessageCode code);

}  // namespace talvex
