#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "link/import/node_encoding.h"
#include "support/node_writer.h"

namespace talvex {
namespace {

using testing::Bits;
using testing::ChunkWriter;
using testing::nodeHeaderWord;
using I = NodeItem;

std::vector<NodeItem> itemKinds(const DecodedNode& node) {
  std::vector<NodeItem> kinds;
  for (unsigned i = 0; i < node.itemCount; ++i) kinds.push_back(node.items[i].item);
  return kinds;
}

DecodedNode decodeAll(const ChunkWriter& w, std::uint32_t version = 9) { return decodeNode(w.cursorAt(0), version); }

TEST(NodeEncoding, ShortSpanReadsAsOpcodeZeroWithAnEmptyBody) {
  ChunkWriter w;
  w.raw({0x05, 0x06, 0x07});
  const DecodedNode node = decodeAll(w);
  EXPECT_EQ(node.header, 0u);
  EXPECT_EQ(node.opcode, 0);
  EXPECT_EQ(node.bodyBytes, 0u);
  ASSERT_EQ(itemKinds(node), (std::vector<NodeItem>{I::NodeRef, I::U16, I::U16Zero, I::RecordArray}));
  for (unsigned i = 0; i < node.itemCount; ++i) {
    EXPECT_EQ(node.items[i].values[0], 0u);  // the u16 fields would fit into the 3 bytes, but read nothing
    EXPECT_EQ(node.items[i].count, 0);
  }
}

struct LayoutCase {
  const char* name;
  std::uint32_t version;
  std::function<void(ChunkWriter&)> write;
  std::vector<NodeItem> kinds;
};

// Every optional item present, so each row walks its opcode's whole layout.
std::vector<LayoutCase> layoutCases() {
  const std::uint32_t tailBits = Bits().set(22, 2, 1).on(16).on(17);  // prefix literal, tail function, quad
  auto tail = [](ChunkWriter& w) { w.u32(0x11).u32(0x22).u16(1).u16(2).u16(3).u16(4); };
  const std::vector<NodeItem> tailKinds = {I::PrefixLiteral, I::TailFunction, I::Quad16};
  auto with = [](std::vector<NodeItem> a, const std::vector<NodeItem>& b, std::vector<NodeItem> c = {}) {
    a.insert(a.end(), b.begin(), b.end());
    a.insert(a.end(), c.begin(), c.end());
    return a;
  };
  std::vector<LayoutCase> cases;
  cases.push_back({"record array v8 A=2", 8,
                   [&](ChunkWriter& w) {
                     w.u32(Bits(nodeHeaderWord(1)).set(24, 2, 2) | tailBits).u32(0).u16(3).u16(9).u32(7).u32(40);
                     tail(w);
                   },
                   with({I::NodeRef, I::U16, I::U16Zero, I::U32, I::RecordArray}, tailKinds)});
  cases.push_back({"record array v7 has no literal", 7,
                   [&](ChunkWriter& w) {
                     w.u32(Bits(nodeHeaderWord(1)).set(24, 2, 2) | tailBits).u32(0).u16(3).u16(9).u32(40);
                     tail(w);
                   },
                   with({I::NodeRef, I::U16, I::U16Zero, I::RecordArray}, tailKinds)});
  cases.push_back({"blend, W4..5 = 3 and sub-records", 9,
                   [&](ChunkWriter& w) {
                     w.u32(nodeHeaderWord(3) | tailBits).u32(Bits().set(4, 2, 3).set(9, 2, 1).set(6, 2, 2));
                     w.u32(0).u32(0);
                     tail(w);
                     w.u32(0).u32(0x3F800000).u32(64);
                   },
                   with({I::NodeRef, I::NodeRef}, tailKinds, {I::NodeRef, I::Scalar, I::SubRecordList})});
  cases.push_back({"opcode 4 with every choice", 9,
                   [&](ChunkWriter& w) {
                     w.u32(nodeHeaderWord(5) | tailBits)
                         .u32(Bits().set(0, 5, 30).set(6, 3, 1).set(25, 3, 2).set(28, 3, 3));
                     w.u32(0);
                     tail(w);
                     w.u32(100).u32(1).u32(2).u32(3).u32(4).u32(200).raw({1, 2, 3, 4});
                   },
                   with({I::NodeRef}, tailKinds, {I::Function, I::Colour, I::Pair, I::FourBytes})});
  cases.push_back({"opcode 6", 9,
                   [&](ChunkWriter& w) {
                     w.u32(Bits(nodeHeaderWord(6) | tailBits).set(24, 2, 1).set(26, 2, 1)).u32(0);
                     tail(w);
                     w.u32(1).u32(2).u32(3).u32(4).u32(5);
                   },
                   with({I::NodeRef}, tailKinds, {I::Colour, I::Scalar})});
  cases.push_back({"opcode 7 reads its tail after the references", 9,
                   [&](ChunkWriter& w) {
                     w.u32(nodeHeaderWord(7) | tailBits).raw({1, 2, 3, 4}).u32(0).u32(0);
                     tail(w);
                   },
                   with({I::FourBytes, I::NodeRef, I::NodeRef}, tailKinds)});
  cases.push_back({"value node", 9,
                   [&](ChunkWriter& w) {
                     w.u32(nodeHeaderWord(9) | tailBits)
                         .u32(Bits().set(0, 2, 3).set(2, 2, 1).set(4, 2, 2).set(6, 2, 1).set(8, 2, 2).set(10, 16, 2));
                     w.u32(80).u32(5).u32(6);
                     tail(w);
                     w.u32(0).u32(0x3F800000).u32(300).u32(1).u32(2).u32(3).u32(4).u32(400);
                   },
                   with({I::ValueRecord}, tailKinds,
                        {I::NodeRef, I::ValueScalar, I::ValueCode, I::Colour, I::Colour})});
  cases.push_back({"opcode 10 input form", 9,
                   [&](ChunkWriter& w) {
                     w.u32(Bits(nodeHeaderWord(10) | tailBits).on(24).set(25, 2, 3)).u32(0x80000000);
                     tail(w);
                     w.u32(0);
                   },
                   with({I::InputRef}, tailKinds, {I::NodeRef})});
  cases.push_back({"opcode 13", 9,
                   [&](ChunkWriter& w) {
                     w.u32(Bits(nodeHeaderWord(13) | tailBits).set(24, 2, 1));
                     tail(w);
                     w.u32(1).u32(2).u32(3).u32(4);
                   },
                   with({}, tailKinds, {I::Colour})});
  cases.push_back({"opcode 14 v9", 9,
                   [&](ChunkWriter& w) {
                     w.u32(Bits(nodeHeaderWord(14) | tailBits).on(28).set(29, 2, 1).set(26, 2, 1)).u32(2);
                     w.u32(0).u32(0);
                     tail(w);
                     w.u32(7).u32(8).u16(1).u16(2).u16(3).u16(4).u32(5).u32(90);
                   },
                   with({I::NodeRef, I::NodeRef}, tailKinds, {I::Pair, I::Quad16, I::Scalar, I::Function})});
  cases.push_back({"opcode 14 v8 has no S", 8,
                   [&](ChunkWriter& w) {
                     w.u32(Bits(nodeHeaderWord(14)).set(29, 2, 1)).u32(0).u32(0).u32(5);
                   },
                   {I::NodeRef, I::NodeRef, I::Pair, I::Scalar}});
  cases.push_back({"opcode 16", 9,
                   [&](ChunkWriter& w) {
                     w.u32(Bits(nodeHeaderWord(17) | tailBits).set(26, 2, 1))
                         .u32(Bits().on(0).set(1, 2, 1).set(3, 2, 2).set(5, 2, 1).set(7, 2, 3));
                     w.u32(0).u32(0);
                     tail(w);
                     w.u32(7).u32(8).u16(1).u16(2).u16(3).u16(4).u32(5).u32(6).u32(1).u32(2).u32(3).u32(4)
                         .raw({9, 9, 9, 9});
                   },
                   with({I::NodeRef, I::NodeRef}, tailKinds,
                        {I::Pair, I::Quad16, I::Scalar, I::Scalar, I::Colour, I::FourBytes})});
  cases.push_back({"opcode 24 with default scalar", 9,
                   [&](ChunkWriter& w) {
                     w.u32(nodeHeaderWord(24) | tailBits).u32(Bits().on(0).set(3, 2, 1).set(5, 2, 2).set(7, 2, 1));
                     w.u32(0).u32(0);
                     tail(w);
                     w.u16(1).u16(2).u16(3).u16(4).u32(5).u32(60).u32(7);
                   },
                   with({I::NodeRef, I::NodeRef}, tailKinds,
                        {I::Pair, I::Quad16, I::ScalarOrDefault, I::Scalar, I::Function, I::Scalar})});
  cases.push_back({"opcode 31 defaults", 9,
                   [&](ChunkWriter& w) {
                     w.u32(nodeHeaderWord(31)).u32(Bits().set(4, 2, 1)).u32(0).u32(1).u32(2).u32(3).u32(4);
                   },
                   {I::NodeRef, I::GenericOrDefault, I::GenericOrDefault, I::Colour, I::Colour, I::Colour}});
  cases.push_back({"bitmap P = 9 reads both offsets", 9,
                   [&](ChunkWriter& w) {
                     w.u32(Bits(nodeHeaderWord(32) | tailBits).set(24, 6, 9)).u32(0).u32(50);
                     tail(w);
                   },
                   with({I::BitmapData, I::BitmapSecond}, tailKinds)});
  cases.push_back({"bitmap input", 9,
                   [&](ChunkWriter& w) { w.u32(nodeHeaderWord(33)).u32(0x1234); },
                   {I::InputRef}});
  cases.push_back({"opcode 34 forms and operands", 9,
                   [&](ChunkWriter& w) {
                     w.u32(nodeHeaderWord(34) | tailBits)
                         .u32(Bits().on(1).set(2, 2, 3).set(4, 2, 1).set(10, 2, 1).set(6, 2, 1).set(8, 2, 2)
                                  .set(12, 2, 3))
                         .u32(0xBEEF);
                     w.u32(0x80000001).u32(30);
                     tail(w);
                     w.u32(0).u32(1).u32(1).u32(2).u32(3).u32(4).u32(5).u32(6).u32(70).u32(71);
                   },
                   with({I::InputRef, I::SharedRecord}, tailKinds,
                        {I::NodeRef, I::Scalar, I::Colour, I::Pair, I::Scalar, I::Function})});
  cases.push_back({"opcode 37", 9,
                   [&](ChunkWriter& w) {
                     w.u32(nodeHeaderWord(37) | tailBits).u32(Bits().set(0, 2, 1).set(2, 2, 2).set(4, 2, 2));
                     w.u32(0);
                     tail(w);
                     w.u32(1).u32(2).u32(3);
                   },
                   with({I::NodeRef}, tailKinds, {I::Pair, I::Scalar, I::Function, I::Function})});
  cases.push_back({"function node", 9,
                   [&](ChunkWriter& w) {
                     w.u32(nodeHeaderWord(41) | tailBits).u32(Bits().set(0, 16, 3).set(16, 3, 2));
                     w.u32(1).u32(2).u32(3);
                     tail(w);
                     w.u32(99);
                   },
                   with({}, tailKinds, {I::ProgramOffset})});
  cases.push_back({"opcode 42", 9,
                   [&](ChunkWriter& w) {
                     w.u32(nodeHeaderWord(42) | tailBits).u32(Bits().on(0).set(2, 2, 1).set(4, 3, 7));
                     w.u32(0).u32(0);
                     tail(w);
                     w.u32(1).u32(2);
                   },
                   with({I::NodeRef, I::NodeRef}, tailKinds, {I::Pair, I::Scalar, I::Function})});
  cases.push_back({"opcode 45", 9,
                   [&](ChunkWriter& w) {
                     w.u32(nodeHeaderWord(45) | tailBits).u32(0).u32(2).u32(8);
                     tail(w);
                   },
                   with({I::NodeRef, I::U32, I::WordArray}, tailKinds)});
  for (std::uint8_t opcode : {28, 36, 200}) {
    cases.push_back({"tail-only opcode", 9,
                     [opcode](ChunkWriter& w) { w.u32(nodeHeaderWord(opcode).on(17)).u16(1).u16(2).u16(3).u16(4); },
                     {I::Quad16}});
  }
  return cases;
}

TEST(NodeEncoding, LayoutsReadEveryItemInOrder) {
  for (const LayoutCase& c : layoutCases()) {
    SCOPED_TRACE(c.name);
    ChunkWriter w;
    c.write(w);
    w.u32(0xDEADBEEF);  // the next node: never part of the body
    const DecodedNode node = decodeAll(w, c.version);
    EXPECT_EQ(itemKinds(node), c.kinds);
    EXPECT_EQ(node.bodyBytes + 4, w.size() - 4);
    for (unsigned i = 0; i < node.itemCount; ++i) EXPECT_LE(node.items[i].mode, 3);
  }
}

TEST(NodeEncoding, TailOnlyOpcodesBecomeTwelveOrThirteen) {
  EXPECT_EQ(outputOpcodeFor(28), 12);
  EXPECT_EQ(outputOpcodeFor(36), 12);
  EXPECT_EQ(outputOpcodeFor(200), 12);
  EXPECT_EQ(outputOpcodeFor(201), 13);
  EXPECT_EQ(outputOpcodeFor(29), 29);
  EXPECT_EQ(outputOpcodeFor(37), 37);
  EXPECT_EQ(outputOpcodeFor(45), 45);
}

TEST(NodeEncoding, OddGenericModeThreeIsColourBytesOnlyWhenExactlyThree) {
  // Opcode 5's generic operand has a 3-bit mode: 7 has low bits 3 but is not 3, so nothing is read.
  for (std::uint32_t mode : {3u, 7u}) {
    ChunkWriter w;
    w.u32(nodeHeaderWord(5)).u32(Bits().set(28, 3, mode)).u32(0).raw({1, 2, 3, 4});
    const DecodedNode node = decodeAll(w);
    const NodeItemRead& last = node.items[node.itemCount - 1];
    EXPECT_EQ(last.item, mode == 3 ? I::FourBytes : I::Colour);
    EXPECT_EQ(last.count, mode == 3 ? 4 : 0);
  }
  // An even opcode's generic mode 3 is a scalar that reads nothing.
  ChunkWriter w;
  w.u32(Bits(nodeHeaderWord(12)).set(24, 2, 3)).u32(5);
  const DecodedNode even = decodeAll(w);
  EXPECT_EQ(even.items[0].item, I::Scalar);
  EXPECT_EQ(even.items[0].count, 0);
}

TEST(NodeEncoding, ShortColourLiteralReadsZeros) {
  ChunkWriter w;
  w.u32(Bits(nodeHeaderWord(6)).set(24, 2, 1)).u32(0).u32(0xA).u32(0xB).u8(1);
  const DecodedNode node = decodeAll(w);
  const NodeItemRead& colour = node.items[1];
  EXPECT_EQ(colour.item, I::Colour);
  EXPECT_EQ(colour.count, 2);
  EXPECT_EQ(colour.values, (std::array<std::uint32_t, 4>{0xA, 0xB, 0, 0}));
}

TEST(NodeEncoding, ReferenceWordsStopAtTheSpanEnd) {
  ChunkWriter w;
  w.u32(nodeHeaderWord(40)).u32(Bits().set(0, 16, 65535)).u32(1).u32(2);
  const DecodedNode node = decodeAll(w);
  EXPECT_EQ(node.referenceCount, 65535u);
  EXPECT_EQ(node.references.remaining, 8u);
  EXPECT_EQ(node.items[node.itemCount - 1].item, I::ProgramOffset);
  EXPECT_EQ(node.items[node.itemCount - 1].count, 0);
}

std::array<std::uint8_t, kMaxLayoutSteps> results(std::initializer_list<std::pair<int, int>> set) {
  std::array<std::uint8_t, kMaxLayoutSteps> r{};
  for (auto [step, code] : set) r[step] = static_cast<std::uint8_t>(code);
  return r;
}

TEST(NodeEncoding, BlendFlagsFollowDerivedModeAndClass) {
  struct Row {
    std::uint32_t w;
    std::uint32_t m;
    std::uint32_t c;
    std::uint32_t lead;
    std::uint8_t f3;  // with the scalar's result 2
    std::uint32_t functionFlag;
  };
  const Row rows[] = {
      {Bits().set(4, 2, 2).set(11, 2, 3), 2, 3, 0, 0x0C | 0x80, 1},             // c = 3 kept with blend 0
      {Bits().set(0, 4, 13).set(4, 2, 3).set(9, 2, 1).set(11, 2, 3), 1, 0, 11u << 4, 0x10 | 0x80, 0},
      {Bits().set(0, 4, 5).set(9, 2, 2).set(6, 2, 1).on(8), 2, 0, 5u << 4, 0x01 | 0x20 | 0x80, 0},
  };
  for (const Row& row : rows) {
    ChunkWriter w;
    w.u32(nodeHeaderWord(2)).u32(row.w);
    const DecodedNode node = decodeAll(w);
    EXPECT_EQ(node.derived[kDerivedScalarMode], row.m);
    EXPECT_EQ(node.derived[kDerivedBlendClass], row.c);
    EXPECT_EQ(node.derived[2], row.functionFlag);
    const NodeFlagBytes flags = computeNodeFlags(node, results({{5, 2}}));
    EXPECT_EQ(flags.lead, row.lead);
    EXPECT_EQ(flags.f3, row.f3);
  }
}

TEST(NodeEncoding, VersionDependentFlags) {
  // Record arrays: F3 always describes the output layout.
  const std::uint32_t h = Bits(nodeHeaderWord(1)).set(24, 2, 2).on(26).on(27);
  ChunkWriter w;
  w.u32(h);
  EXPECT_EQ(computeNodeFlags(decodeAll(w, 8), {}).f3, 0x08 | 0x10 | 0x40);
  EXPECT_EQ(computeNodeFlags(decodeAll(w, 7), {}).f3, 0x08 | 0x10 | 0x20);
  // Opcode 37's first body byte is 1 before version 5.
  ChunkWriter w37;
  w37.u32(nodeHeaderWord(37)).u32(Bits().set(4, 2, 2).set(2, 2, 3));
  EXPECT_EQ(computeNodeFlags(decodeAll(w37, 4), results({{3, 1}})).lead, 1u);
  const NodeFlagBytes v5 = computeNodeFlags(decodeAll(w37, 5), results({{3, 1}}));
  EXPECT_EQ(v5.lead, 2u);
  EXPECT_EQ(v5.f3, 4 | (1 << 2));  // (W2..3 + 1) ORed with the scalar result at bit 2
}

TEST(NodeEncoding, ValueNodeCodeIsOredAsItIs) {
  ChunkWriter w;
  w.u32(Bits(nodeHeaderWord(8)).set(24, 2, 3)).u32(Bits().set(4, 2, 2));
  const DecodedNode node = decodeAll(w);
  EXPECT_EQ(computeNodeFlags(node, results({{4, 3}, {5, 1}, {6, 8}})).f3, 0x03 | 0x08 | 0x30 | 0x40);
  EXPECT_EQ(computeNodeFlags(node, results({{6, 4}})).f3, 0x03 | 0x04);
}

TEST(NodeEncoding, HeaderFieldsLandInTheirFlagBytes) {
  struct Row {
    std::uint8_t opcode;
    std::uint32_t header;  // fields above the opcode
    std::uint8_t f2;
    std::uint8_t f3;
  };
  const Row rows[] = {
      {44, Bits().set(18, 2, 3).set(20, 2, 2).on(24).on(25), 0x03 | 0x08, 0x60},
      {38, Bits().on(24).on(27).on(17), 0, 0x08 | 0x40 | 0x80},
      {20, Bits().set(20, 2, 3).on(18).on(19).set(26, 2, 2).set(24, 2, 1), 0x02 | 0x08, 0x03 | 0x40 | 0x80},
      {200, Bits().on(16).on(17).set(20, 2, 1), 0x04 | 0x08, 0x80},
      {32, Bits().set(24, 6, 0).set(20, 2, 3), 0x08, 0xC0},
      {33, Bits().set(24, 6, 3), 0x02, 0},
  };
  for (const Row& row : rows) {
    ChunkWriter w;
    w.u32(row.header | row.opcode);
    const NodeFlagBytes flags = computeNodeFlags(decodeAll(w), {});
    EXPECT_EQ(flags.f2, row.f2) << int(row.opcode);
    EXPECT_EQ(flags.f3, row.f3) << int(row.opcode);
  }
}

TEST(NodeEncoding, JpegBitmapFlags) {
  ChunkWriter w;
  w.u32(Bits(nodeHeaderWord(33)).set(24, 6, 8)).u32(16);
  const NodeFlagBytes withData = computeNodeFlags(decodeAll(w), {});
  EXPECT_EQ(withData.f2, 0x01);  // JPEG present: the odd-opcode bit is left out
  EXPECT_EQ(withData.f3, 0x04);
  ChunkWriter none;
  none.u32(Bits(nodeHeaderWord(33)).set(24, 6, 8)).u32(0);
  EXPECT_EQ(computeNodeFlags(decodeAll(none), {}).f2, 0x02);
}

TEST(NodeEncoding, RecordArrayShapes) {
  struct Row {
    std::uint8_t opcode;
    std::uint32_t a;
    bool b;
    std::uint32_t version;
    bool inPlace;
    std::uint64_t recordBytes;
  };
  const Row rows[] = {
      {1, 2, false, 7, false, 24},  // three records: 72 bytes, F3 bits 4 and 5
      {0, 2, false, 7, false, 12}, {0, 1, false, 7, false, 4}, {1, 0, false, 7, false, 8},
      {1, 0, true, 8, true, 20},   {0, 1, true, 8, true, 12},  {1, 1, false, 8, true, 8},
      {0, 0, false, 9, true, 4},
  };
  for (const Row& row : rows) {
    const std::uint32_t h = Bits(nodeHeaderWord(row.opcode)).set(24, 2, row.a).set(26, 1, row.b);
    const RecordArrayShape shape = recordArrayShape(h, row.version);
    EXPECT_EQ(shape.inPlace, row.inPlace);
    EXPECT_EQ(shape.recordBytes, row.recordBytes) << int(row.opcode) << " " << row.a << " " << row.version;
  }
  EXPECT_EQ(wordArrayBytes(44, 2), 52u);
  EXPECT_EQ(wordArrayBytes(45, 2), 68u);
}

TEST(NodeEncoding, BitmapTargetsByEngineClass) {
  const std::uint32_t even0 = nodeHeaderWord(32);
  EXPECT_EQ(bitmapTargetFormat(12, even0), 1u);
  EXPECT_EQ(bitmapTargetFormat(16, even0), 5u);
  EXPECT_EQ(bitmapTargetFormat(999, even0), 1u);  // unknown engines take the GPU row
  const std::uint32_t odd2 = Bits(nodeHeaderWord(33)).set(20, 2, 2);
  EXPECT_EQ(bitmapTargetFormat(12, odd2), 19u);
  EXPECT_EQ(bitmapTargetFormat(27, odd2), 35u);
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1, 1}, {5, 2}, {17, 2}, {3, 4}, {33, 4},
                                                           {7, 8}, {19, 8}, {35, 16}, {2, 0}, {4, 0}};
  for (auto [format, bytes] : sizes) EXPECT_EQ(bitmapBytesPerPixel(format), bytes) << format;
  EXPECT_TRUE(isBitmapSourceFormat(34));
  EXPECT_FALSE(isBitmapSourceFormat(4));
  EXPECT_FALSE(isBitmapSourceFormat(8));
  EXPECT_TRUE(hasGpuGenerator(31));
  EXPECT_FALSE(hasGpuGenerator(16));
}

std::vector<std::uint8_t> encodeJpeg(unsigned width, unsigned height, const char* options) {
  const std::string base = std::string(::testing::TempDir()) + "talvex_jpeg_" + std::to_string(width) + "x" +
                           std::to_string(height) + (options[0] ? "p" : "b");
  {
    std::ofstream ppm(base + ".ppm", std::ios::binary);
    ppm << "P6\n" << width << " " << height << "\n255\n";
    for (unsigned i = 0; i < width * height * 3; ++i) ppm.put(static_cast<char>(i * 7));
  }
  const std::string command = "cjpeg " + std::string(options) + " -outfile " + base + ".jpg " + base + ".ppm";
  if (std::system(command.c_str()) != 0) return {};
  std::ifstream jpg(base + ".jpg", std::ios::binary);
  return {std::istreambuf_iterator<char>(jpg), {}};
}

TEST(NodeEncoding, JpegSizeFromTheBaselineFrame) {
  const std::vector<std::uint8_t> baseline = encodeJpeg(37, 21, "");
  ASSERT_FALSE(baseline.empty()) << "cjpeg is needed";
  EXPECT_EQ(scanJpegSize(baseline.data(), baseline.size()), 37u * 21u);
  const std::vector<std::uint8_t> progressive = encodeJpeg(37, 21, "-progressive");
  ASSERT_FALSE(progressive.empty());
  EXPECT_EQ(scanJpegSize(progressive.data(), progressive.size()), 0u);
  EXPECT_EQ(scanJpegSize(baseline.data(), 9), 0u);
  EXPECT_EQ(scanJpegSize(nullptr, 0), 0u);
  // A frame header with precision 12 is skipped.
  const std::uint8_t twelve[] = {0xFF, 0xC0, 0x00, 0x11, 12, 0, 5, 0, 6, 0, 0, 0, 0, 0};
  EXPECT_EQ(scanJpegSize(twelve, sizeof twelve), 0u);
  const std::uint8_t eight[] = {0x00, 0xFF, 0xC0, 0x00, 0x11, 8, 0, 5, 0, 6, 0, 0, 0, 0, 0};
  EXPECT_EQ(scanJpegSize(eight, sizeof eight), 30u);
}

TEST(NodeEncoding, SubRecordItems) {
  ChunkWriter w;
  w.u32(2 | (1 << 3)).u16(0).u16(65535);                // points, n = 1
  w.u32(3 | (0x12 << 3));                               // mark
  w.u32(4 | (3 << 3)).zeros(24);                        // spans, m = 3
  w.u32(6);                                             // ignored kind
  w.u32(5 | (0xAB << 6)).u32(1).u32(2);                 // triple cut short: 8 of 12 bytes
  BinaryCursor c = w.cursorAt(0);
  SubRecordItem item;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> seen;
  std::vector<std::uint64_t> out;
  while (nextSubRecordItem(c, item)) {
    seen.push_back({item.kind, item.count});
    out.push_back(subRecordOutputBytes(item));
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{2, 1}, {3, 0}, {4, 3}, {6, 0}, {5, 0}}));
  EXPECT_EQ(out, (std::vector<std::uint64_t>{16, 4, 8 + 18 + 2, 0, 16}));
  EXPECT_EQ(c.remaining, 0u);
}

TEST(NodeEncoding, SubRecordCountBeyondTheSpanEndsTheList) {
  ChunkWriter w;
  w.u32(1u | (((1u << 29) - 1) << 3)).u32(0).u32(0);  // the largest n, in 12 bytes
  BinaryCursor c = w.cursorAt(0);
  SubRecordItem item;
  EXPECT_FALSE(nextSubRecordItem(c, item));
  ChunkWriter wideSpans;
  wideSpans.u32(4u | (((1u << 29) - 1) << 3)).u32(0).u32(0);
  c = wideSpans.cursorAt(0);
  EXPECT_FALSE(nextSubRecordItem(c, item));
  ChunkWriter spans;
  spans.u32(4u | (2u << 3)).zeros(12);  // m = 2 needs 16 bytes
  c = spans.cursorAt(0);
  EXPECT_FALSE(nextSubRecordItem(c, item));
}

TEST(NodeEncoding, ReservationCoversTheLargestBody) {
  // Tail with pair (20) + lead (4) + two references + quad + three scalars + function.
  EXPECT_EQ(maxNodeBodyBytes(24, 0), 4u + 8 + 20 + 8 + 4 + 4 + 4 + 4);
  EXPECT_EQ(maxNodeBodyBytes(200, 0), 12u);
  EXPECT_EQ(maxNodeBodyBytes(40, 3), 12u + 4 + 4 + 12 + 4);  // tail, function, slot list, prefix function
}

}  // namespace
}  // namespace talvex
