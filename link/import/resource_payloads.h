// Payloads that convert input data while the linked image is written: bitmaps into the engine's pixel
// format, JPEG streams framed with their lengths, record arrays of older assemblies re-packed.
#pragma once

#include <cstdint>

#include "intake/binary_cursor.h"
#include "output/resource_payload.h"

namespace talvex {

// Pixel format codes: low two bits the channels (1 gray, 2 RGB, 3 RGBA), the rest the sample type.
namespace pixelformat {
inline constexpr std::uint32_t kGray8 = 1;
inline constexpr std::uint32_t kRgb8 = 2;
inline constexpr std::uint32_t kRgba8 = 3;
inline constexpr std::uint32_t kGray16 = 5;
inline constexpr std::uint32_t kRgb16 = 6;
inline constexpr std::uint32_t kRgba16 = 7;
inline constexpr std::uint32_t kGrayHalf = 17;
inline constexpr std::uint32_t kRgbHalf = 18;
inline constexpr std::uint32_t kRgbaHalf = 19;
inline constexpr std::uint32_t kGrayFloat = 33;
inline constexpr std::uint32_t kRgbFloat = 34;
inline constexpr std::uint32_t kRgbaFloat = 35;
}  // namespace pixelformat

// Bytes per pixel of a format (0 for a code without a sample type).
std::uint32_t pixelFormatBytes(std::uint32_t format) noexcept;

// Exact integer conversions: the results do not depend on the FPU's flush-to-zero or denormals-are-zero.
// halfToFloat keeps a NaN's payload as it is (a signalling NaN stays signalling).
float halfToFloat(std::uint16_t h) noexcept;
// Rounds to nearest with ties away from zero; values at or beyond the half range become infinity,
// every NaN becomes 0x7E00.
std::uint16_t floatToHalf(float x) noexcept;

class BitmapPayload final : public ResourcePayload {
 public:
  BitmapPayload(BinaryCursor source, std::uint32_t sourceFormat, std::uint32_t targetFormat,
                std::uint64_t pixelCount) noexcept;
  std::uint64_t size() const noexcept override { return outputSize_; }
  std::uint32_t kind() const noexcept override { return payloadkind::kBitmap; }
  bool equals(const ResourcePayload& other) const noexcept override;
  std::uint64_t hash() const noexcept override;
  void write(BufferView& view) override;

 private:
  BinaryCursor source_;
  std::uint32_t sourceFormat_;
  std::uint32_t targetFormat_;
  std::uint64_t pixelCount_;
  std::uint64_t outputSize_;
};

class BlobPayload final : public ResourcePayload {
 public:
  // Each span holds at most its length's bytes; what it lacks is written as zeros.
  BlobPayload(BinaryCursor first, std::uint64_t length1, BinaryCursor second, std::uint64_t length2) noexcept;
  std::uint64_t size() const noexcept override;
  std::uint32_t kind() const noexcept override { return payloadkind::kBlob; }
  bool equals(const ResourcePayload& other) const noexcept override;
  std::uint64_t hash() const noexcept override;
  void write(BufferView& view) override;

 private:
  BinaryCursor first_;
  std::uint64_t length1_;
  BinaryCursor second_;
  std::uint64_t length2_;
};

class RecordArrayPayload final : public ResourcePayload {
 public:
  RecordArrayPayload(BinaryCursor source, std::uint32_t count, std::uint32_t form, bool wide) noexcept;
  std::uint64_t size() const noexcept override { return outputSize_; }
  std::uint32_t kind() const noexcept override { return payloadkind::kRecordArray; }
  // Record arrays are never merged.
  bool equals(const ResourcePayload&) const noexcept override { return false; }
  std::uint64_t hash() const noexcept override;
  void write(BufferView& view) override;

  // Output bytes of one record.
  static std::uint32_t recordBytes(std::uint32_t form, bool wide) noexcept;

 private:
  BinaryCursor source_;
  std::uint32_t count_;
  std::uint32_t form_;
  std::uint64_t outputSize_;
  bool wide_;
};

}  // namespace talvex
