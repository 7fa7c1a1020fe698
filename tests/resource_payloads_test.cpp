#include <gtest/gtest.h>
#include <immintrin.h>
#include <xmmintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/target_settings.h"
#include "link/import/payload_factory.h"
#include "link/import/resource_payloads.h"
#include "output/block_dedup.h"
#include "output/block_pool.h"
#include "output/buffer_view.h"
#include "output/byte_writer.h"
#include "support/import_fixture.h"

namespace talvex {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes a payload at the start of a fresh writer, as layout does, and returns its bytes.
Bytes writePayload(ResourcePayload& payload) {
  ByteBuffer buffer;
  ByteWriter writer(buffer);
  BlockPool pool;
  DataBlock* block = allocBlock(pool, 64);
  BufferView view;
  attachBufferView(view, *block, writer);
  ensureViewCapacity(view, payload.size());
  std::memset(view.data, 0xCD, payload.size());
  payload.write(view);
  EXPECT_EQ(view.pos, payload.size());
  Bytes out(view.data, view.data + view.pos);
  detachBufferView(view);
  return out;
}

BinaryCursor span(const Bytes& bytes) { return {bytes.data(), bytes.size()}; }

Bytes u16s(std::initializer_list<std::uint16_t> values) {
  Bytes b;
  for (std::uint16_t v : values) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return b;
}
Bytes u32s(std::initializer_list<std::uint32_t> values) {
  Bytes b;
  for (std::uint32_t v : values)
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return b;
}
Bytes f32s(std::initializer_list<float> values) {
  Bytes b;
  for (float f : values) {
    Bytes w = u32s({std::bit_cast<std::uint32_t>(f)});
    b.insert(b.end(), w.begin(), w.end());
  }
  return b;
}

Bytes convert(const Bytes& source, std::uint32_t from, std::uint32_t to, std::uint64_t pixels) {
  BitmapPayload payload(span(source), from, to, pixels);
  EXPECT_EQ(payload.size(), pixels * pixelFormatBytes(to));
  return writePayload(payload);
}

struct BitmapCase {
  const char* name;
  Bytes source;
  std::uint32_t from, to;
  std::uint64_t pixels;
  Bytes expected;
};

TEST(BitmapPayload, ConvertsEachPairAsItsRowSays) {
  const std::vector<BitmapCase> cases = {
      {"1->3", {0x80}, 1, 3, 1, {0x80, 0x80, 0x80, 0xFF}},
      {"1->5", {0x12}, 1, 5, 1, u16s({0x1212})},
      {"2->3", {1, 2, 3}, 2, 3, 1, {1, 2, 3, 0xFF}},
      {"6->7", u16s({1, 2, 3}), 6, 7, 1, u16s({1, 2, 3, 0xFFFF})},
      {"18->19", u16s({0x3800, 0x4000, 0xC000}), 18, 19, 1, u16s({0x3800, 0x4000, 0xC000, 0x3C00})},
      {"34->35", f32s({0.5f, -2.0f, 7.0f}), 34, 35, 1, f32s({0.5f, -2.0f, 7.0f, 1.0f})},
      {"7->35", u16s({65535, 0, 32768, 1}), 7, 35, 1,
       f32s({1.0f, 0.0f, 32768.0f * 1.5259022e-05f, 1.5259022e-05f})},
      {"1->19", {128}, 1, 19, 1, u16s({0x3804, 0x3804, 0x3804, 0x3C00})},
      {"7->1", u16s({65535, 0, 0, 1234}), 7, 1, 1, {85}},
      {"2->1 in f32", {173, 173, 173}, 2, 1, 1, {172}},
      {"3->5", {255, 255, 0, 9}, 3, 5, 1, u16s({43690})},
      {"33->1 clamps", f32s({-1.0f, 2.0f}), 33, 1, 2, {0, 255}},
      {"33->1 NaN is 0", f32s({std::bit_cast<float>(0x7FC00000u)}), 33, 1, 1, {0}},
      {"33->17 no clamp", f32s({70000.0f}), 33, 17, 1, u16s({0x7C00})},
      {"17->33", u16s({0x0001}), 17, 33, 1, f32s({0x1p-24f})},
      {"unknown source decodes as 0", {9, 9, 9, 9}, 9, 35, 1, f32s({0, 0, 0, 0})},
      // Missing source bytes: black, with alpha 1.0 from gray and RGB sources and 0 from RGBA ones.
      {"short gray", {7}, 1, 3, 2, {7, 7, 7, 0xFF, 0, 0, 0, 0xFF}},
      {"short gray 16", {7}, 1, 5, 2, u16s({0x0707, 0})},
      {"short rgb", {1, 2, 3, 4}, 2, 3, 2, {1, 2, 3, 0xFF, 4, 0, 0, 0xFF}},
      {"short rgb general", {255, 255}, 2, 19, 1, u16s({0x3C00, 0x3C00, 0, 0x3C00})},
      {"short rgba", u16s({65535, 65535, 65535}), 7, 35, 1, f32s({1.0f, 1.0f, 1.0f, 0.0f})},
      {"short rgba general", {255, 255, 255}, 3, 19, 1, u16s({0x3C00, 0x3C00, 0x3C00, 0})},
      {"odd byte of a u16", {0xFF}, 6, 7, 1, u16s({0, 0, 0, 0xFFFF})},
  };
  for (const BitmapCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(convert(c.source, c.from, c.to, c.pixels), c.expected);
  }
}

TEST(BitmapPayload, FastPathsAgreeWithTheGeneralConversionOverManyPixels) {
  // 37 pixels with a cut source: the vector-friendly loops and the tail must give the general result.
  Bytes gray, rgba16;
  for (int i = 0; i < 37; ++i) gray.push_back(static_cast<std::uint8_t>(i * 7));
  for (int i = 0; i < 37 * 4 - 3; ++i) {
    rgba16.push_back(static_cast<std::uint8_t>(i * 13));
    rgba16.push_back(static_cast<std::uint8_t>(i * 5));
  }
  const Bytes g5 = convert(gray, 1, 5, 40);
  for (int i = 0; i < 40; ++i) {
    const std::uint16_t v = static_cast<std::uint16_t>(g5[2 * i] | (g5[2 * i + 1] << 8));
    EXPECT_EQ(v, i < 37 ? (i * 7 & 0xFF) * 257 : 0);
  }
  const Bytes f = convert(rgba16, 7, 35, 37);
  for (int s = 0; s < 37 * 4; ++s) {
    float got;
    std::memcpy(&got, f.data() + 4 * s, 4);
    const float want = s < 37 * 4 - 3 ? static_cast<float>(rgba16[2 * s] | (rgba16[2 * s + 1] << 8)) * 1.5259022e-05f
                                      : 0.0f;
    EXPECT_EQ(got, want) << s;
  }
}

TEST(BitmapPayload, EqualityAndHash) {
  const Bytes pixels(16, 1);
  BitmapPayload a(span(pixels), 1, 3, 4), same(span(pixels), 1, 3, 4), otherTarget(span(pixels), 1, 5, 4);
  BitmapPayload otherSource(span(pixels), 2, 3, 4);
  const Bytes copy = pixels;
  BitmapPayload otherBytes(span(copy), 1, 3, 4);
  EXPECT_TRUE(a.equals(same));
  EXPECT_EQ(a.hash(), same.hash());
  EXPECT_FALSE(a.equals(otherTarget));
  EXPECT_FALSE(a.equals(otherBytes));
  // The same bytes read as another format convert differently, so they must not merge.
  EXPECT_FALSE(a.equals(otherSource));
  BlobPayload blob(span(pixels), 4, {}, 0);
  EXPECT_FALSE(a.equals(blob));
  EXPECT_EQ(a.kind(), payloadkind::kBitmap);
}

TEST(BlobPayload, LengthsAsReadAndMissingBytesAsZeros) {
  Bytes stream(20);
  for (int i = 0; i < 20; ++i) stream[i] = static_cast<std::uint8_t>(i + 1);
  BlobPayload one({stream.data(), 20}, 100, {}, 0);
  EXPECT_EQ(one.size(), 104u);
  const Bytes out = writePayload(one);
  Bytes expected = u32s({100});
  expected.insert(expected.end(), stream.begin(), stream.end());
  expected.resize(104, 0);
  EXPECT_EQ(out, expected);

  const Bytes second = {0xA, 0xB, 0xC};
  BlobPayload two({stream.data(), 20}, 2, span(second), 3);
  EXPECT_EQ(two.size(), 4u + 2 + 4 + 3);
  EXPECT_EQ(writePayload(two), (Bytes{2, 0, 0, 0, 3, 0, 0, 0, 1, 2, 0xA, 0xB, 0xC}));

  BlobPayload empty({}, 5, {}, 0);
  EXPECT_EQ(writePayload(empty), (Bytes{5, 0, 0, 0, 0, 0, 0, 0, 0}));

  BlobPayload sameStreams({stream.data(), 20}, 100, {}, 0);
  EXPECT_TRUE(one.equals(sameStreams));
  EXPECT_EQ(one.hash(), sameStreams.hash());
  EXPECT_FALSE(one.equals(two));
  EXPECT_EQ(one.kind(), payloadkind::kBlob);
}

TEST(RecordArrayPayload, FormsNarrowAndWide) {
  struct Case {
    std::uint32_t form;
    bool wide;
    Bytes input;  // two records
    Bytes output;
  };
  const std::vector<Case> cases = {
      {0, false, u16s({1, 2, 3, 4}), u16s({1, 2, 0, 3, 4, 0})},
      {1, false, u16s({1, 2, 9, 3, 4, 9}), u16s({1, 2, 3, 4})},
      {0, true, u16s({1, 2, 3, 4, 5, 6}), u16s({1, 2, 3, 0, 4, 5, 6, 0})},
      {1, true, u16s({1, 2, 3, 9, 4, 5, 6, 9}), u16s({1, 2, 3, 4, 5, 6})},
      {2, false, f32s({1, 2, 3, 4}), f32s({1, 2, 0, 3, 4, 0})},
      {3, false, f32s({1, 2, 9, 3, 4, 9}), f32s({1, 2, 3, 4})},
      {2, true, f32s({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), f32s({1, 2, 3, 4, 5, 0, 6, 7, 8, 9, 10, 0})},
      {3, true, f32s({1, 2, 3, 4, 5, 9, 6, 7, 8, 9, 10, 9}), f32s({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})},
  };
  const std::uint32_t narrow[4] = {6, 4, 12, 8}, wide[4] = {8, 6, 24, 20};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "form " << c.form << (c.wide ? " wide" : " narrow"));
    EXPECT_EQ(RecordArrayPayload::recordBytes(c.form, c.wide), (c.wide ? wide : narrow)[c.form]);
    RecordArrayPayload payload(span(c.input), 2, c.form, c.wide);
    EXPECT_EQ(payload.size(), 2u * (c.wide ? wide : narrow)[c.form]);
    EXPECT_EQ(writePayload(payload), c.output);
    EXPECT_EQ(writePayload(payload), c.output);  // writing again reads the same source
  }
  // A short source reads 0 from where it ends.
  const Bytes shortInput = u16s({1, 2, 3});
  RecordArrayPayload cut(span(shortInput), 2, 0, false);
  EXPECT_EQ(writePayload(cut), u16s({1, 2, 0, 3, 0, 0}));
  RecordArrayPayload again(span(shortInput), 2, 0, false);
  EXPECT_FALSE(cut.equals(again));  // never merged
  EXPECT_EQ(cut.hash(), again.hash());
}

TEST(HalfConversion, EdgeValues) {
  EXPECT_EQ(floatToHalf(65520.0f), 0x7C00);
  EXPECT_EQ(floatToHalf(65519.996f), 0x7BFF);
  EXPECT_EQ(floatToHalf(-0.0f), 0x8000);
  EXPECT_EQ(floatToHalf(std::bit_cast<float>(0x7F800000u)), 0x7C00);
  EXPECT_EQ(floatToHalf(std::bit_cast<float>(0xFFC00001u)), 0xFE00);
  EXPECT_EQ(floatToHalf(0x1p-25f), 0x0001);  // an exact tie rounds away from zero
  EXPECT_EQ(floatToHalf(0x1.8p-24f), 0x0002);
  EXPECT_EQ(floatToHalf(1.0f + 0x1p-11f), 0x3C01);
  EXPECT_EQ(halfToFloat(0x0001), 0x1p-24f);
  EXPECT_EQ(halfToFloat(0x8000), -0.0f);
  EXPECT_TRUE(std::signbit(halfToFloat(0x8000)));
  EXPECT_EQ(halfToFloat(0x7BFF), 65504.0f);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(halfToFloat(0x7C01)), 0x7F802000u);  // the payload is kept
  EXPECT_EQ(std::bit_cast<std::uint32_t>(halfToFloat(0xFC00)), 0xFF800000u);
}

__attribute__((target("f16c"))) std::uint32_t hardwareHalfToFloat(std::uint16_t h) {
  return std::bit_cast<std::uint32_t>(_cvtsh_ss(h));
}

template <int Rounding>
__attribute__((target("f16c"))) void hardwareFloatToHalf8(const float* in, std::uint16_t* out) {
  const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(in), Rounding | _MM_FROUND_NO_EXC);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), h);
}

bool haveF16c() { return (detectCpuFeatures() & kCpuF16c) != 0; }

TEST(HalfConversion, HalfToFloatMatchesTheProcessorOnEveryHalf) {
  if (!haveF16c()) GTEST_SKIP() << "no F16C";
  for (std::uint32_t h = 0; h < 0x10000; ++h) {
    const std::uint32_t ours = std::bit_cast<std::uint32_t>(halfToFloat(static_cast<std::uint16_t>(h)));
    const bool signalling = (h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0 && (h & 0x200) == 0;
    const std::uint32_t want = hardwareHalfToFloat(static_cast<std::uint16_t>(h));
    ASSERT_EQ(ours, signalling ? want & ~0x00400000u : want) << std::hex << h;
  }
}

// An exact tie: the bits below the half's last mantissa bit are exactly one half of it.
bool isExactTie(std::uint32_t bits) {
  const std::uint32_t a = bits & 0x7FFFFFFFu;
  const std::uint32_t e = a >> 23;
  if (e >= 113) return (a & 0x1FFF) == 0x1000;
  if (e < 102) return false;
  const std::uint32_t shift = 126 - e;  // bits of the significand below a half subnormal's unit
  const std::uint32_t significand = (a & 0x7FFFFF) | 0x800000;
  return (significand & ((1u << shift) - 1)) == (1u << (shift - 1));
}

// Every f32 from first to last (exclusive) in steps of stride, against the processor; ties must give the
// truncated half plus one.
std::uint64_t countHalfMismatches(std::uint64_t first, std::uint64_t last, std::uint64_t stride) {
  alignas(32) float in[8];
  std::uint16_t nearest[8], truncated[8];
  std::uint64_t mismatches = 0;
  for (std::uint64_t base = first; base < last; base += 8 * stride) {
    for (int k = 0; k < 8; ++k) in[k] = std::bit_cast<float>(static_cast<std::uint32_t>(base + k * stride));
    hardwareFloatToHalf8<_MM_FROUND_TO_NEAREST_INT>(in, nearest);
    hardwareFloatToHalf8<_MM_FROUND_TO_ZERO>(in, truncated);
    for (int k = 0; k < 8; ++k) {
      const auto a = std::bit_cast<std::uint32_t>(in[k]);
      if (a >= last) break;
      const std::uint16_t want = isExactTie(a) ? static_cast<std::uint16_t>(truncated[k] + 1) : nearest[k];
      const std::uint16_t ours = floatToHalf(in[k]);
      if (ours != want && ++mismatches < 5) ADD_FAILURE() << std::hex << a << ": " << ours << " vs " << want;
    }
  }
  return mismatches;
}

TEST(HalfConversion, FloatToHalfMatchesTheProcessorOnEveryFiniteFloat) {
  if (!haveF16c()) GTEST_SKIP() << "no F16C";
  // Every float from 2^-26 (below, everything becomes 0) to 65536 (from there, infinity); the ranges
  // beyond are sampled. The conversion is symmetric in the sign by construction; the sign is sampled too.
  EXPECT_EQ(countHalfMismatches(0x32800000u, 0x47800000u, 1), 0u);
  EXPECT_EQ(countHalfMismatches(0, 0x32800000u, 4099), 0u);
  EXPECT_EQ(countHalfMismatches(0x47800000u, 0x7F800000u, 4099), 0u);
  EXPECT_EQ(countHalfMismatches(0x80000000u, 0xFF800000u, 65537), 0u);
}

TEST(HalfConversion, SameResultsWithFlushToZeroAndDenormalsAreZero) {
  const Bytes halves = u16s({0x0001, 0x03FF, 0x8200, 0x3C00});
  const Bytes floats = f32s({0x1p-24f, 0x1p-20f, 0x1p-130f, 0.75f});
  const Bytes h1 = convert(halves, 17, 33, 4), f1 = convert(floats, 33, 17, 4);
  const unsigned saved = _mm_getcsr();
  _mm_setcsr(saved | 0x8040);  // FTZ and DAZ
  const Bytes h2 = convert(halves, 17, 33, 4), f2 = convert(floats, 33, 17, 4);
  _mm_setcsr(saved);
  EXPECT_EQ(h1, h2);
  EXPECT_EQ(f1, f2);
  EXPECT_EQ(f1, u16s({0x0001, 0x0010, 0x0000, 0x3A00}));
}

TEST(ResourceSeam, AttachesPayloadsAndRefusesAnImagePastFourGiB) {
  PayloadFactory seam;
  BlockPool pool;
  const Bytes pixels(4, 200);
  DataBlock* block = allocBlock(pool, 64);
  EXPECT_TRUE(seam.attachBitmapPayload(*block, {span(pixels), 1, 3, 4, 16}));
  ASSERT_NE(blockPayload(*block), nullptr);
  EXPECT_EQ(block->size, 16u);

  DataBlock* huge = allocBlock(pool, 64);
  const std::uint64_t pixelCount = std::uint64_t{1} << 30;
  testhooks::failNthAllocation(1);  // nothing may be allocated on the way
  EXPECT_FALSE(seam.attachBitmapPayload(*huge, {span(pixels), 1, 35, pixelCount, pixelCount * 16}));
  testhooks::failNthAllocation(0);
  EXPECT_EQ(blockPayload(*huge), nullptr);

  DataBlock* blob = allocBlock(pool, 64);
  EXPECT_TRUE(seam.attachBlobPayload(*blob, {span(pixels), 4, {}, 0}));
  EXPECT_EQ(blob->size, 8u);
  DataBlock* records = allocBlock(pool, 4);
  EXPECT_TRUE(seam.attachRecordArrayPayload(*records, {span(pixels), 3, 2, true}));
  EXPECT_EQ(records->size, 72u);
  // Record arrays never merge; bitmaps over the same bytes do.
  DataBlock* records2 = allocBlock(pool, 4);
  seam.attachRecordArrayPayload(*records2, {span(pixels), 3, 2, true});
  EXPECT_FALSE(blocksEqual(*records, *records2));
  DataBlock* block2 = allocBlock(pool, 64);
  seam.attachBitmapPayload(*block2, {span(pixels), 1, 3, 4, 16});
  EXPECT_TRUE(blocksEqual(*block, *block2));
  EXPECT_EQ(hashBlock(*block), hashBlock(*block2));
}

TEST(ResourceSeam, ABitmapPastFourGiBFailsTheLink) {
  // 2^28 pixels of RGBA float (engine 27, odd opcode, H20..21 = 1): 4 GiB, one byte too many.
  for (unsigned sizeY : {14u, 13u}) {
    SCOPED_TRACE(sizeY);
    testing::ImportFixture fx(27);
    testing::ChunkWriter w;
    w.u32(testing::Bits(testing::nodeHeaderWord(33, 14, sizeY)).set(20, 2, 1).set(24, 6, 1)).u32(8).u32(0);
    fx.import(testing::chunkAssembly(w, {0}));
    ASSERT_EQ(fx.builder->resources.size(), 1u);
    const DataBlock& bitmap = *fx.builder->resources[0];
    EXPECT_EQ(fx.builder->slotCounts.limitExceeded, sizeY == 14);
    EXPECT_EQ(blockPayload(bitmap) != nullptr, sizeY == 13);
    EXPECT_EQ(bitmap.size, sizeY == 14 ? 0u : (std::uint64_t{1} << 27) * 16);
  }
}

}  // namespace
}  // namespace talvex
