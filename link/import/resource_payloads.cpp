#include "link/import/resource_payloads.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "output/buffer_view.h"
#include "output/checks.h"
#include "output/fnv_hash.h"

namespace talvex {
namespace {

constexpr float kU16Scale = 1.5259022e-05f;  // 1 / 65535, the multiplier of the RGBA u16 -> float path

enum class SampleType : std::uint8_t { None, U8, U16, Half, Float };

struct FormatInfo {
  std::uint8_t channels = 0;  // samples stored per pixel
  SampleType sample = SampleType::None;
  std::uint8_t bytes = 0;     // per pixel
};

// Bytes of one sample, by SampleType.
constexpr std::uint8_t kSampleBytes[] = {0, 1, 2, 2, 4};
constexpr std::uint32_t sampleBytes(SampleType type) { return kSampleBytes[static_cast<unsigned>(type)]; }

constexpr std::array<FormatInfo, 36> kFormats = [] {
  std::array<FormatInfo, 36> t{};
  constexpr std::uint8_t kChannels[4] = {0, 1, 3, 4};
  constexpr struct {
    std::uint32_t base;
    SampleType sample;
  } kTypes[] = {{0, SampleType::U8}, {4, SampleType::U16}, {16, SampleType::Half}, {32, SampleType::Float}};
  for (const auto& type : kTypes)
    for (std::uint32_t c = 1; c <= 3; ++c)
      t[type.base + c] = {kChannels[c], type.sample,
                          static_cast<std::uint8_t>(kChannels[c] * sampleBytes(type.sample))};
  return t;
}();

constexpr FormatInfo formatInfo(std::uint32_t format) { return format < kFormats.size() ? kFormats[format] : FormatInfo{}; }

void storeU16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}
void storeU32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t loadU16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | (at[1] << 8)); }
std::uint32_t loadU32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
         (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

// Claims n bytes at the view's position for direct writes.
std::uint8_t* claimBytes(BufferView& view, std::uint64_t n) {
  TALVEX_CHECK(n <= view.reservedEnd && view.pos <= view.reservedEnd - n, "payload written past its reservation");
  std::uint8_t* at = view.data + view.pos;
  view.pos += n;
  if (view.pos > view.furthest) view.furthest = view.pos;
  return at;
}

// The source samples of a bitmap: sample s is read when all its bytes lie in the span, else it is 0.
struct SampleSource {
  const std::uint8_t* data;
  std::uint64_t available;  // whole samples in the span
  SampleType type;

  std::uint32_t raw(std::uint64_t s) const {
    if (s >= available) return 0;
    switch (type) {
      case SampleType::U8: return data[s];
      case SampleType::U16:
      case SampleType::Half: return loadU16(data + 2 * s);
      case SampleType::Float: return loadU32(data + 4 * s);
      default: return 0;
    }
  }
  float value(std::uint64_t s) const {
    const std::uint32_t v = raw(s);
    switch (type) {
      case SampleType::U8: return static_cast<float>(v) / 255.0f;
      case SampleType::U16: return static_cast<float>(v) / 65535.0f;
      case SampleType::Half: return halfToFloat(static_cast<std::uint16_t>(v));
      case SampleType::Float: return std::bit_cast<float>(v);
      default: return 0.0f;
    }
  }
};

SampleSource sampleSource(const BinaryCursor& span, SampleType type) {
  const std::uint32_t width = sampleBytes(type);
  const std::uint64_t available = (span.ptr == nullptr || width == 0) ? 0 : span.remaining / width;
  return {span.ptr, available, type};
}

// trunc(clamp(x, 0, 1) * scale); NaN counts as 0.
std::uint32_t encodeUnit(float x, float scale) {
  const float c = x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f;
  return static_cast<std::uint32_t>(c * scale);
}

void writeGeneral(std::uint8_t* out, const SampleSource& src, const FormatInfo& from, const FormatInfo& to,
                  std::uint64_t pixels) {
  const std::uint32_t width = sampleBytes(to.sample);
  for (std::uint64_t i = 0; i < pixels; ++i) {
    float ch[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    const std::uint64_t first = i * from.channels;
    if (from.channels == 1) {
      ch[0] = ch[1] = ch[2] = src.value(first);
      ch[3] = 1.0f;
    } else if (from.channels == 3) {
      for (int k = 0; k < 3; ++k) ch[k] = src.value(first + k);
      ch[3] = 1.0f;
    } else if (from.channels == 4) {
      for (int k = 0; k < 4; ++k) ch[k] = src.value(first + k);
    }
    float lanes[4];
    const unsigned count = to.channels;
    if (count == 1)
      lanes[0] = (ch[0] + ch[1] + ch[2]) / 3.0f;
    else
      std::copy(ch, ch + 4, lanes);
    for (unsigned k = 0; k < count; ++k, out += width) {
      switch (to.sample) {
        case SampleType::U8: *out = static_cast<std::uint8_t>(encodeUnit(lanes[k], 255.0f)); break;
        case SampleType::U16: storeU16(out, static_cast<std::uint16_t>(encodeUnit(lanes[k], 65535.0f))); break;
        case SampleType::Half: storeU16(out, floatToHalf(lanes[k])); break;
        case SampleType::Float: storeU32(out, std::bit_cast<std::uint32_t>(lanes[k])); break;
        default: break;
      }
    }
  }
}

// Copies three samples per pixel and appends a fixed fourth (RGB -> RGBA of the same sample type).
template <unsigned Width>
void writeAddAlpha(std::uint8_t* out, const SampleSource& src, std::uint64_t pixels, std::uint32_t alpha) {
  const std::uint64_t whole = std::min<std::uint64_t>(pixels, src.available / 3);
  const std::uint8_t* in = src.data;
  for (std::uint64_t i = 0; i < whole; ++i, in += 3 * Width, out += 4 * Width) {
    std::memcpy(out, in, 3 * Width);
    for (unsigned b = 0; b < Width; ++b) out[3 * Width + b] = static_cast<std::uint8_t>(alpha >> (8 * b));
  }
  for (std::uint64_t i = whole; i < pixels; ++i, out += 4 * Width) {
    for (unsigned k = 0; k < 3; ++k) {
      const std::uint32_t v = src.raw(i * 3 + k);
      for (unsigned b = 0; b < Width; ++b) out[k * Width + b] = static_cast<std::uint8_t>(v >> (8 * b));
    }
    for (unsigned b = 0; b < Width; ++b) out[3 * Width + b] = static_cast<std::uint8_t>(alpha >> (8 * b));
  }
}

void writeGray8ToRgba8(std::uint8_t* out, const SampleSource& src, std::uint64_t pixels) {
  const std::uint64_t whole = std::min(pixels, src.available);
  for (std::uint64_t i = 0; i < whole; ++i) storeU32(out + 4 * i, src.data[i] * 0x010101u | 0xFF000000u);
  for (std::uint64_t i = whole; i < pixels; ++i) storeU32(out + 4 * i, 0xFF000000u);
}

void writeGray8ToGray16(std::uint8_t* out, const SampleSource& src, std::uint64_t pixels) {
  const std::uint64_t whole = std::min(pixels, src.available);
  for (std::uint64_t i = 0; i < whole; ++i) storeU16(out + 2 * i, static_cast<std::uint16_t>(src.data[i] * 257u));
  std::memset(out + 2 * whole, 0, static_cast<std::size_t>(2 * (pixels - whole)));
}

void writeRgba16ToRgbaFloat(std::uint8_t* out, const SampleSource& src, std::uint64_t pixels) {
  const std::uint64_t samples = pixels * 4;
  const std::uint64_t whole = std::min(samples, src.available);
  for (std::uint64_t s = 0; s < whole; ++s)
    storeU32(out + 4 * s, std::bit_cast<std::uint32_t>(static_cast<float>(loadU16(src.data + 2 * s)) * kU16Scale));
  std::memset(out + 4 * whole, 0, static_cast<std::size_t>(4 * (samples - whole)));
}

}  // namespace

std::uint32_t pixelFormatBytes(std::uint32_t format) noexcept { return formatInfo(format).bytes; }

float halfToFloat(std::uint16_t h) noexcept {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exponent = (h >> 10) & 0x1Fu;
  std::uint32_t mantissa = h & 0x3FFu;
  std::uint32_t bits;
  if (exponent == 0x1F) {
    bits = 0x7F800000u | (mantissa << 13);
  } else if (exponent != 0) {
    bits = ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    bits = 0;
  } else {
    // A subnormal half is mantissa x 2^-24: normalise it.
    std::uint32_t e = 113;
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      --e;
    }
    bits = (e << 23) | ((mantissa & 0x3FFu) << 13);
  }
  return std::bit_cast<float>(sign | bits);
}

std::uint16_t floatToHalf(float x) noexcept {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const std::uint32_t a = bits & 0x7FFFFFFFu;
  if (a >= 0x7F800000u) return static_cast<std::uint16_t>(sign | (a == 0x7F800000u ? 0x7C00u : 0x7E00u));
  // The bits of (a with its low 12 bits cleared) x 2^-112, as an IEEE multiplication gives them.
  const std::uint32_t t = a & ~0xFFFu;
  const std::uint32_t e = t >> 23;
  std::uint32_t scaled;
  if (e > 112) {
    scaled = t - (112u << 23);
  } else if (e == 0) {
    scaled = 0;  // a subnormal f32 times 2^-112 rounds to 0
  } else {
    // The product is subnormal: the significand shifted right by 113 - e, rounded to nearest even.
    const std::uint32_t significand = (t & 0x7FFFFFu) | 0x800000u;
    const std::uint32_t shift = 113 - e;
    if (shift >= 25) {
      scaled = 0;
    } else {
      const std::uint32_t kept = significand >> shift;
      const std::uint32_t rest = significand & ((1u << shift) - 1);
      const std::uint32_t half = 1u << (shift - 1);
      scaled = kept + ((rest > half || (rest == half && (kept & 1))) ? 1 : 0);
    }
  }
  scaled = std::min(scaled + 0x1000u, 0x0F800000u);
  return static_cast<std::uint16_t>(sign | (scaled >> 13));
}

// ---- bitmaps ----------------------------------------------------------------------------------------------------

BitmapPayload::BitmapPayload(BinaryCursor source, std::uint32_t sourceFormat, std::uint32_t targetFormat,
                             std::uint64_t pixelCount) noexcept
    : source_(source), sourceFormat_(sourceFormat), targetFormat_(targetFormat), pixelCount_(pixelCount) {
  const std::uint64_t bpp = pixelFormatBytes(targetFormat);
  outputSize_ = bpp != 0 && pixelCount > UINT64_MAX / bpp ? UINT64_MAX : pixelCount * bpp;
}

bool BitmapPayload::equals(const ResourcePayload& other) const noexcept {
  if (other.kind() != payloadkind::kBitmap) return false;
  const auto& o = static_cast<const BitmapPayload&>(other);
  // Source format and pixel count take part too: the same bytes read another way convert differently.
  return o.source_.ptr == source_.ptr && o.targetFormat_ == targetFormat_ && o.sourceFormat_ == sourceFormat_ &&
         o.pixelCount_ == pixelCount_;
}

std::uint64_t BitmapPayload::hash() const noexcept {
  std::uint64_t seed = hashCombine(0, fnv1a64Field(std::bit_cast<std::uintptr_t>(source_.ptr), 8));
  return hashCombine(seed, fnv1a64Field(targetFormat_, 4));
}

void BitmapPayload::write(BufferView& view) {
  std::uint8_t* out = claimBytes(view, outputSize_);
  const FormatInfo from = formatInfo(sourceFormat_);
  const FormatInfo to = formatInfo(targetFormat_);
  const SampleSource src = sampleSource(source_, from.sample);
  using namespace pixelformat;
  const std::uint64_t n = pixelCount_;
  if (to.bytes == 0) return;
  if (sourceFormat_ == kGray8 && targetFormat_ == kRgba8) return writeGray8ToRgba8(out, src, n);
  if (sourceFormat_ == kGray8 && targetFormat_ == kGray16) return writeGray8ToGray16(out, src, n);
  if (sourceFormat_ == kRgb8 && targetFormat_ == kRgba8) return writeAddAlpha<1>(out, src, n, 0xFF);
  if (sourceFormat_ == kRgb16 && targetFormat_ == kRgba16) return writeAddAlpha<2>(out, src, n, 0xFFFF);
  if (sourceFormat_ == kRgbHalf && targetFormat_ == kRgbaHalf) return writeAddAlpha<2>(out, src, n, 0x3C00);
  if (sourceFormat_ == kRgbFloat && targetFormat_ == kRgbaFloat) return writeAddAlpha<4>(out, src, n, 0x3F800000);
  if (sourceFormat_ == kRgba16 && targetFormat_ == kRgbaFloat) return writeRgba16ToRgbaFloat(out, src, n);
  writeGeneral(out, src, from, to, n);
}

// ---- JPEG blobs -------------------------------------------------------------------------------------------------

BlobPayload::BlobPayload(BinaryCursor first, std::uint64_t length1, BinaryCursor second,
                         std::uint64_t length2) noexcept
    : first_(first), length1_(length1), second_(second), length2_(length2) {
  first_.remaining = first_.ptr ? std::min(first_.remaining, length1) : 0;
  second_.remaining = second_.ptr ? std::min(second_.remaining, length2) : 0;
}

std::uint64_t BlobPayload::size() const noexcept { return 4 + length1_ + (length2_ == 0 ? 0 : 4 + length2_); }

bool BlobPayload::equals(const ResourcePayload& other) const noexcept {
  if (other.kind() != payloadkind::kBlob) return false;
  const auto& o = static_cast<const BlobPayload&>(other);
  return o.first_.ptr == first_.ptr && o.second_.ptr == second_.ptr;
}

std::uint64_t BlobPayload::hash() const noexcept {
  std::uint64_t seed = hashCombine(0, fnv1a64Field(std::bit_cast<std::uintptr_t>(first_.ptr), 8));
  return hashCombine(seed, fnv1a64Field(std::bit_cast<std::uintptr_t>(second_.ptr), 8));
}

void BlobPayload::write(BufferView& view) {
  std::uint8_t* out = claimBytes(view, size());
  storeU32(out, static_cast<std::uint32_t>(length1_));
  out += 4;
  if (length2_ != 0) {
    storeU32(out, static_cast<std::uint32_t>(length2_));
    out += 4;
  }
  // The lengths, and so the layout, are as read; bytes the data chunk lacks are zeros.
  auto stream = [&out](const BinaryCursor& span, std::uint64_t length) {
    if (span.remaining) std::memcpy(out, span.ptr, static_cast<std::size_t>(span.remaining));
    std::memset(out + span.remaining, 0, static_cast<std::size_t>(length - span.remaining));
    out += length;
  };
  stream(first_, length1_);
  if (length2_ != 0) stream(second_, length2_);
}

// ---- record arrays ----------------------------------------------------------------------------------------------

std::uint32_t RecordArrayPayload::recordBytes(std::uint32_t form, bool wide) noexcept {
  const std::uint32_t even = (form & 1) == 0 ? 1 : 0;
  if (form < 2) return (even + (wide ? 1 : 0)) * 2 + 4;
  return (even + (wide ? 5 : 2)) * 4;
}

RecordArrayPayload::RecordArrayPayload(BinaryCursor source, std::uint32_t count, std::uint32_t form,
                                       bool wide) noexcept
    : source_(source), count_(count), form_(form & 3), wide_(wide) {
  outputSize_ = static_cast<std::uint64_t>(count) * recordBytes(form_, wide_);
}

std::uint64_t RecordArrayPayload::hash() const noexcept {
  std::uint64_t seed = hashCombine(0, fnv1a64Field(std::bit_cast<std::uintptr_t>(source_.ptr), 8));
  return hashCombine(seed, fnv1a64Field(form_, 4));
}

void RecordArrayPayload::write(BufferView& view) {
  std::uint8_t* out = claimBytes(view, outputSize_);
  BinaryCursor in = source_;  // a copy: writing twice gives the same bytes
  const bool even = (form_ & 1) == 0;
  for (std::uint32_t i = 0; i < count_; ++i) {
    if (form_ < 2) {
      storeU16(out, readCursorU16(in));
      out += 2;
      if (wide_) {
        storeU32(out, readCursorU32(in));
        out += 4;
      } else {
        storeU16(out, readCursorU16(in));
        out += 2;
      }
      if (even) {
        storeU16(out, 0);
        out += 2;
      } else {
        readCursorU16(in);
      }
    } else {
      const unsigned words = wide_ ? 5 : 2;
      for (unsigned k = 0; k < words; ++k, out += 4) storeU32(out, readCursorU32(in));
      if (even) {
        storeU32(out, 0);
        out += 4;
      } else {
        readCursorU32(in);
      }
    }
  }
}

}  // namespace talvex
