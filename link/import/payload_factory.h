// Where node re-encoding gets the payloads of resource blocks: bitmaps converted to the engine's pixel
// format, framed JPEG streams, re-packed record arrays. Tests stand in by overriding the entries.
#pragma once

#include <cstdint>

#include "intake/binary_cursor.h"

namespace talvex {

struct DataBlock;

struct BitmapPayloadRequest {
  BinaryCursor source{};
  std::uint32_t sourceFormat = 0;
  std::uint32_t targetFormat = 0;
  std::uint64_t pixelCount = 0;
  std::uint64_t outputSize = 0;
};

// Two JPEG streams; the bytes are cut at the data chunk's end, the lengths are as read.
struct BlobPayloadRequest {
  BinaryCursor first{};
  std::uint64_t length1 = 0;
  BinaryCursor second{};
  std::uint64_t length2 = 0;
};

struct RecordArrayPayloadRequest {
  BinaryCursor source{};
  std::uint32_t count = 0;
  std::uint32_t form = 0;
  bool wide = false;
};

// The largest resource the linked image can hold; a larger bitmap is refused (the re-encoder fails the link).
inline constexpr std::uint64_t kMaxResourceBytes = 0xFFFFFFFFull;

class PayloadFactory {
 public:
  PayloadFactory() = default;
  PayloadFactory(const PayloadFactory&) = delete;
  PayloadFactory& operator=(const PayloadFactory&) = delete;
  virtual ~PayloadFactory();

  // Each gives the block its payload (and so its size); false leaves the block empty.
  virtual bool attachBitmapPayload(DataBlock& block, const BitmapPayloadRequest& request);
  virtual bool attachBlobPayload(DataBlock& block, const BlobPayloadRequest& request);
  virtual bool attachRecordArrayPayload(DataBlock& block, const RecordArrayPayloadRequest& request);
};

}  // namespace talvex
