/*
 * Runs readAssemblyHeader on a small valid image and on copies with patched, cut or misplaced
 * bytes. A table pairs each image with the message code and format version it must give, and one
 * loop checks them; two further tests look at the chunks and cache word of valid images.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "intake/assembly_header.h"
#include "support/assembly_writer.h"

namespace talvex {
namespace {

using fixture::Bytes;

Bytes validImage() { return fixture::writeImage({}); }

// Cuts the image and writes the new length into the total size at offset 16, so the length check
// passes and a later one gets to answer. size must be at least 20 to hold that field.
Bytes headerOnly(std::uint32_t size) {
  Bytes image = validImage();
  image.resize(size);
  fixture::putU32(image, 16, size);
  return image;
}

struct ValidationCase {
  std::string name;
  std::function<Bytes()> build;
  std::uint32_t code;  // 0: valid
  // Expected even for an invalid image; it is 0 when the length or magic check fails first.
  std::uint32_t version;
  std::size_t misalign = 0;
};

std::vector<ValidationCase> validationCases() {
  // change is captured by value because the builder runs after edit has returned.
  auto edit = [](std::function<void(Bytes&)> change) {
    return [change] {
      Bytes image = validImage();
      change(image);
      return image;
    };
  };
  // Rows with two faults fix the order of the checks: TVAN with version 10 gives 1002, not 1003,
  // and a misaligned 40-byte image gives 1006, not 1007. The large X values aim at overflow:
  // 0xFFFFFFE8 plus 24 is 0 in 32 bits, which a careless range check would accept.
  return {
      {"empty", [] { return Bytes{}; }, 1001, 0},
      {"27 bytes", edit([](Bytes& b) { b.resize(27); }), 1001, 0},
      {"total size differs", edit([](Bytes& b) { fixture::putU32(b, 16, 53); }), 1001, 0},
      {"magic TVAN", edit([](Bytes& b) { b[3] = 'N'; }), 1002, 0},
      {"magic TVAN version 10", edit([](Bytes& b) { b[3] = 'N'; fixture::putU16(b, 6, 10); }), 1002, 0},
      {"version 10", edit([](Bytes& b) { fixture::putU16(b, 6, 10); }), 1003, 10},
      {"version 1", edit([](Bytes& b) { fixture::putU16(b, 6, 1); }), 1004, 1},
      {"header size 29", edit([](Bytes& b) { fixture::putU32(b, 20, 29); }), 1005, 2},
      {"word 24 is 1", edit([](Bytes& b) { fixture::putU32(b, 24, 1); }), 1005, 2},
      {"misaligned", validImage, 1006, 2, 2},
      {"misaligned 40 bytes", [] { return headerOnly(40); }, 1006, 2, 2},
      {"28 bytes", [] { return headerOnly(28); }, 1007, 2},
      {"40 bytes", [] { return headerOnly(40); }, 1007, 2},
      {"block size 25", edit([](Bytes& b) { fixture::putU32(b, 28, 25); }), 1008, 2},
      {"block flags", edit([](Bytes& b) { fixture::putU32(b, 32, 0x00010003); }), 1009, 2},
      {"entry 0 kind 2", edit([](Bytes& b) { fixture::putU32(b, 40, 2); }), 1010, 2},
      {"entry 1 kind 3", edit([](Bytes& b) { fixture::putU32(b, 48, 3); }), 1010, 2},
      {"X = 1", edit([](Bytes& b) { fixture::putU32(b, 44, 1); }), 1011, 2},
      {"X = 0xFFFFFFF0", edit([](Bytes& b) { fixture::putU32(b, 44, 0xFFFFFFF0); }), 1011, 2},
      {"X = 0xFFFFFFE8", edit([](Bytes& b) { fixture::putU32(b, 44, 0xFFFFFFE8); }), 1011, 2},
      {"valid", validImage, 0, 2},
      {"version 0", edit([](Bytes& b) { fixture::putU16(b, 6, 0); }), 0, 0},
      {"X fills the block", [] { return fixture::writeImage({2, 0, Bytes(8, 0xAB), {}}); }, 0, 2},
  };
}

TEST(AssemblyHeader, ChecksInOrderWithOneMessage) {
  for (const ValidationCase& c : validationCases()) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = c.build();
    const fixture::PlacedBytes placed(bytes, c.misalign);
    MessageQueue queue;
    const AssemblyHeaderReader reader = readAssemblyHeader(queue, placed.data(), placed.size());
    EXPECT_EQ(reader.formatVersion, c.version);
    if (c.code == 0) {
      EXPECT_EQ(reader.valid, 1);
      EXPECT_TRUE(queue.empty());
    } else {
      EXPECT_EQ(reader.valid, 0);
      // Exactly one message, so checking has to stop at the first failure.
      ASSERT_EQ(queue.size(), 1u);
      EXPECT_EQ(queue[0].code, c.code);
      EXPECT_EQ(queue[0].level, 2u);
      EXPECT_EQ(reader.dataChunk.size, 0u);
      EXPECT_EQ(reader.tocChunk.size, 0u);
    }
  }
}

TEST(AssemblyHeader, ValidImageYieldsChunksAndCacheWord) {
  fixture::ImageParts parts;
  parts.cacheIdLow = 0xC0FFEE11;
  parts.dataChunk = Bytes(12, 1);
  parts.toc = Bytes(8, 2);
  const fixture::PlacedBytes placed(fixture::writeImage(parts));
  MessageQueue queue;
  const AssemblyHeaderReader reader = readAssemblyHeader(queue, placed.data(), placed.size());
  ASSERT_EQ(reader.valid, 1);
  // The chunks point into the input, which must therefore outlive their use. Data starts at 52 and
  // its 12 bytes end at 64, where the toc begins.
  EXPECT_EQ(reader.dataChunk.ptr, placed.data() + 52);
  EXPECT_EQ(reader.dataChunk.size, 12u);
  EXPECT_EQ(reader.tocChunk.ptr, placed.data() + 64);
  EXPECT_EQ(reader.tocChunk.size, 8u);
  EXPECT_EQ(reader.cacheIdLow, 0xC0FFEE11u);
}

TEST(AssemblyHeader, EmptyChunksAtTheSmallestImage) {
  const fixture::PlacedBytes placed(validImage());
  ASSERT_EQ(placed.size(), 52u);
  MessageQueue queue;
  const AssemblyHeaderReader reader = readAssemblyHeader(queue, placed.data(), placed.size());
  ASSERT_EQ(reader.valid, 1);
  EXPECT_EQ(reader.dataChunk.size, 0u);
  EXPECT_EQ(reader.tocChunk.size, 0u);
  // With both chunks empty this pointer sits one past the last byte, to be compared but not read.
  EXPECT_EQ(reader.tocChunk.ptr, placed.data() + 52);
}

}  // namespace
}  // namespace talvex
