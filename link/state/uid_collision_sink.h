// What the link state sees of its handle: the place where renumbered uids are reported.
#pragma once

#include <cstdint>

namespace talvex {

class UidCollisionSink {
 public:
  virtual ~UidCollisionSink() = default;
  // kind 0 output, 1 input. False when nobody handles the collision, so the caller queues a message.
  virtual bool notifyUidCollision(std::uint32_t kind, std::uint32_t oldUid, std::uint32_t newUid) = 0;
};

}  // namespace talvex
