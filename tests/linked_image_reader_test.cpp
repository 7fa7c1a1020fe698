// The independent image reader on hand-assembled images: a sound image passes, and each broken invariant is
// reported.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/linked_image_reader.h"

namespace talvex::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds small images byte by byte, little-endian, and hands them to readLinkedImage, which
// collects what is wrong in a list of faults. One sound image is the base and must give an empty
// list. The broken cases overwrite a field at a fixed offset in a new copy of it, or cut its end
// off, and must give at least one fault. Those offsets hold only while the sound image keeps its
// layout, so a change there means working them out again.
void put(Bytes& b, std::uint64_t v, unsigned n) {
  for (unsigned i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Overwrites in place and never grows the image, so at + 4 must not pass its end.
void set32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (unsigned i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Three nodes: 0 an opcode-12 leaf, 1 an opcode-38 node reading node 0 twice (the output), 2 a bitmap
// reading input 3 (slot 16); one keyed slot in the variable block.
Bytes soundImage() {
  Bytes b;
  put(b, 0x0090 | (12 << 10), 2);
  put(b, 1, 2);
  put(b, 5, 4), put(b, 0x17, 2), put(b, 0, 1), put(b, 5, 1), put(b, 1, 4);
  put(b, 3, 4);
  // Node starts: node 0 takes 4 bytes, node 1 takes 12, and node 2 runs from 124 to 148.
  put(b, 108, 4), put(b, 112, 4), put(b, 124, 4);
  put(b, 1, 4);                  // targetWord
  put(b, 16, 4), put(b, 160, 4);  // variable block
  for (int k = 0; k < 7; ++k) put(b, 0, 4);
  put(b, 1, 4);  // dependencyCount
  // Listed once although node 1 reads node 0 twice.
  put(b, 0, 4);  // node 1 depends on node 0
  put(b, 0, 4), put(b, 1, 4), put(b, 0, 4);
  put(b, 2, 1), put(b, 0, 1), put(b, 1, 2);  // slotBits, reserved, inputCount
  put(b, 1 | (0 << 12), 2), put(b, 16, 2), put(b, 3, 4), put(b, 2, 4);
  // The tables end where node 0 starts. A field added above shifts this and must move the three
  // node offsets too.
  EXPECT_EQ(b.size(), 108u);
  put(b, 12, 1), put(b, 0, 3);                                  // node 0
  put(b, 38, 1), put(b, 0, 3), put(b, 0, 4), put(b, 0, 4);      // node 1
  put(b, 32, 1), put(b, 0, 1), put(b, 8, 1), put(b, 0, 1);      // node 2: F2 bit 3, an input reference
  put(b, 16, 4), put(b, 0x3F800000, 4), put(b, 0, 4), put(b, 0, 4), put(b, 0, 4);
  // The nodes end at 148 and the variable block was announced at 160; the gap must stay zero.
  b.insert(b.end(), 12, 0);  // to 160
  put(b, 0x3F800000, 4), put(b, 0xFFFFFFFF, 4), put(b, 0xFFFFFFFF, 4), put(b, 0xFFFFFFFF, 4);
  return b;
}

LinkedImage read(const Bytes& b) { return readLinkedImage(b.data(), b.size()); }

TEST(LinkedImageReader, SoundImagePasses) {
  const Bytes b = soundImage();
  const LinkedImage image = read(b);
  EXPECT_TRUE(image.faults.empty()) << describeFaults(image);
  EXPECT_EQ(image.nodeCount, 3u);
  EXPECT_EQ(image.keyedSlotCount, 1u);
  ASSERT_EQ(image.inputs.size(), 1u);
  EXPECT_EQ(image.inputs[0].readers, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(image.nodes[1].nodeReferences, (std::vector<std::uint32_t>{0, 0}));
  EXPECT_EQ(image.nodes[2].inputReferences, (std::vector<std::uint32_t>{16}));
}

TEST(LinkedImageReader, EmptyImageIs56Bytes) {
  Bytes b;
  put(b, 0x0090, 2), put(b, 0, 2), put(b, 0, 4);
  // 8 bytes so far, 11 zero words and the last 4 bytes make 56.
  for (int k = 0; k < 11; ++k) put(b, 0, 4);
  put(b, 2, 1), put(b, 0, 1), put(b, 0, 2);
  const LinkedImage image = read(b);
  EXPECT_TRUE(image.faults.empty()) << describeFaults(image);
  EXPECT_EQ(b.size(), 56u);
}

TEST(LinkedImageReader, EachBrokenInvariantIsReported) {
  struct Case {
    const char* name;
    void (*mutate)(Bytes&);
  };
  const Case cases[] = {
      {"dependency not in the body", [](Bytes& b) { set32(b, 76, 2); }},
      {"reference past N", [](Bytes& b) { set32(b, 116, 3), set32(b, 120, 3); }},
      {"misaligned node offset", [](Bytes& b) { set32(b, 24, 110); }},
      {"reader missing from its input", [](Bytes& b) { set32(b, 104, 1); }},
      {"input reference to no slot", [](Bytes& b) { set32(b, 128, 17); }},
      {"placeholder left", [](Bytes& b) { set32(b, 136, 0xBADF00D3); }},
      {"bytes after the last block", [](Bytes& b) { put(b, 0, 4); }},
      {"slotBits", [](Bytes& b) { b[92] = 3; }},
      {"variable padding word", [](Bytes& b) { set32(b, 164, 0); }},
      {"nonzero padding", [](Bytes& b) { b[150] = 1; }},
  };
  for (const Case& c : cases) {
    Bytes b = soundImage();
    c.mutate(b);
    // Checks that some fault is found, not which one; the name only labels the case.
    EXPECT_FALSE(read(b).faults.empty()) << c.name;
  }
}

TEST(LinkedImageReader, TruncatedHeaderIsAFaultNotACrash) {
  const Bytes b = soundImage();
  for (std::size_t n = 0; n < 108; n += 7) {
    // A copy of exactly n bytes, from 0 to 105, so each one ends before the first node at 108.
    Bytes cut(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(read(cut).faults.empty()) << n;
  }
}

}  // namespace
}  // namespace talvex::testing
