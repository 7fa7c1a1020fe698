/*
 * Builds small binary chunks by hand, relinks them through a fixture and compares the node bytes,
 * fixups, linked blocks, resources and metrics with values worked out in advance. A test fills a
 * ChunkWriter, passes it to relinkOne, or to relink with the byte offset of each node, and reads
 * back RelinkedNode entries. References stand as zero words in the expected bytes, because their
 * target is kept in the body's fixups. Functions, bitmaps and older record arrays go through the
 * seam: a RecordingSeam must be set on the fixture before relinking, and it logs the requests and
 * answers functions with the word 0xF0000000. Tests that set no seam run with the default one,
 * which writes no function words.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "link/import/node_reencoder.h"
#include "link/import/operand_translators.h"
#include "support/node_writer.h"
#include "support/relink_fixture.h"

namespace talvex {
namespace {

using testing::Bits;
using testing::ChunkWriter;
using testing::f32Bits;
using testing::loadF32;
using testing::loadU16;
using testing::loadU32;
using testing::nodeHeaderWord;
using testing::RecordingSeam;
using testing::RelinkedNode;
using testing::RelinkFixture;

using Bytes = std::vector<std::uint8_t>;

// Spells out the byte order by shifting, so the expected bytes do not depend on the host: 0x0102
// becomes 02 01 00 00.
Bytes le32(std::initializer_list<std::uint32_t> words) {
  Bytes b;
  for (std::uint32_t w : words)
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  return b;
}

// Joins the parts without padding, so an expected node can mix single bytes, 16-bit quads and le32
// words as they lie in the output.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// Leaves out the fixup's value and target, since block fixups are checked by comparing block
// addresses and the others by their number.
std::vector<std::pair<std::uint64_t, std::uint32_t>> fixupPlaces(const DataBlock& block) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> places;
  for (const Fixup& f : block.fixups) places.push_back({f.offset, f.kind});
  return places;
}

// Two bytes cannot hold the four-byte header word, so nothing of the chunk is used and the node
// falls back to 16 zero bytes. It still carries its two references, a node index (kind 2) at
// offset 4 and a block (kind 1) at offset 12, and it still counts as a node.
TEST(NodeReencoder, ShortChunkIsAnEmptyRecordArrayNode) {
  RelinkFixture fx;
  ChunkWriter w;
  w.raw({0x01, 0x02});
  const RelinkedNode n = fx.relinkOne(w);
  EXPECT_EQ(n.bytes, le32({0, 0, 0, 0}));
  ASSERT_EQ(fixupPlaces(*n.body), (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{4, 2}, {12, 1}}));
  EXPECT_EQ(n.body->fixups[0].value, 0u);  // the assembly's first node
  const DataBlock& records = *fixupTargetBlock(n.body->fixups[1]);
  EXPECT_EQ(records.size, 0u);
  EXPECT_EQ(fx.metrics.nodeCount, 1u);
}

// Opcode 200 comes out as 12 (0x0C). With header bit 17 set, the four 16-bit values follow the
// header at once, so the node is 4 + 8 = 12 bytes long.
TEST(NodeReencoder, TailOnlyOpcodeWritesTwelveAndTheQuad) {
  RelinkFixture fx;
  ChunkWriter w;
  w.u32(nodeHeaderWord(200).on(17)).u16(1).u16(2).u16(3).u16(4);
  EXPECT_EQ(fx.relinkOne(w).bytes, (Bytes{0x0C, 0x00, 0x04, 0x00, 1, 0, 2, 0, 3, 0, 4, 0}));
}

// A source reference is local to its assembly. It becomes base + local when it names an earlier
// node and falls back to the base otherwise. With base 2, local 1 in the fourth node gives 3,
// while the reference of a node to itself gives 2.
TEST(NodeReencoder, NodeReferencesNameEarlierNodesOnly) {
  RelinkFixture fx;
  // A first assembly of two nodes moves the second one's base to 2.
  ChunkWriter first;
  first.u32(nodeHeaderWord(28)).u32(nodeHeaderWord(28));
  fx.relink(first, {0, 4});
  ChunkWriter w;
  const std::uint32_t node44 = nodeHeaderWord(44);
  // Each node takes four words, which is why the offsets passed to relink go up in steps of 16.
  for (std::uint32_t local : {0u, 5u, 2u, 1u, 0xFFFFFFFFu}) w.u32(node44).u32(local).u32(0).u32(0);
  const auto nodes = fx.relink(w, {0, 16, 32, 48, 64});
  const std::uint32_t expected[] = {2, 2, 2, 3, 2};  // 5 is later, 2 is itself, 1 is earlier, ~0 past the end
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    ASSERT_EQ(nodes[i].body->fixups[0].kind, 2u);
    EXPECT_EQ(nodes[i].body->fixups[0].value, expected[i]) << i;
    // The node's record must list the same global index as the fixup, so both are checked against
    // one table.
    const NodeRecord& record = fx.nodes[nodes[i].record];
    ASSERT_EQ(record.dependencies.size(), 1u);
    EXPECT_EQ(record.dependencies[0], expected[i]);
  }
}

// An input uid passes through the rename table before it is written or looked up. 0x80000000
// becomes 0x80000010, and 7 has no entry and stays 7. The entry under the final uid then gets the
// index of the reading node in its readers list.
TEST(NodeReencoder, RenumberedInputUidsAreWrittenAndRead) {
  RelinkFixture fx;
  fx.renames[0x80000000u] = 0x80000010u;
  fx.inputs[0x80000010u].uid = 0x80000010u;
  fx.inputs[7].uid = 7;
  ChunkWriter w;
  w.u32(Bits(nodeHeaderWord(10)).on(24)).u32(0x80000000u);
  w.u32(Bits(nodeHeaderWord(10)).on(24)).u32(7);
  const auto nodes = fx.relink(w, {0, 8});
  // The uid sits in the fixup at offset 4, directly behind the header word, and is the node's sole
  // fixup.
  for (const auto& [node, uid] : {std::pair{nodes[0], 0x80000010u}, std::pair{nodes[1], 7u}}) {
    ASSERT_EQ(node.body->fixups.size(), 1u);
    EXPECT_EQ(node.body->fixups[0].kind, 3u);
    EXPECT_EQ(node.body->fixups[0].offset, 4u);
    EXPECT_EQ(node.body->fixups[0].value, uid);
  }
  EXPECT_EQ(fx.inputs[0x80000010u].readers, (BuilderVector<std::uint32_t>{0}));
  EXPECT_EQ(fx.inputs[7].readers, (BuilderVector<std::uint32_t>{1}));
  EXPECT_EQ(nodes[0].bytes[3], 0x10);  // F3 bit 4: input form
}

// The size arguments 3 and 2 give 32 pixels, which is 2^3 times 2^2. Engine 12 can use source
// format 1 as it is, so the block points into the chunk. Engine 16 needs format 5, so a conversion
// is requested with an output of 64 bytes, two per pixel.
TEST(NodeReencoder, SameFormatBitmapIsReferencedInPlace) {
  for (std::uint32_t engine : {12u, 16u}) {
    SCOPED_TRACE(engine);
    RelinkFixture fx(engine);
    RecordingSeam seam;
    fx.seam = &seam;
    ChunkWriter w;
    w.u32(Bits(nodeHeaderWord(32, 3, 2)).set(24, 6, 1)).u32(12).u32(0);
    // Writes 40 bytes where the bitmap needs 32, so the size check shows that the block's length
    // comes from the pixel count and not from what is left of the chunk.
    for (int i = 0; i < 40; ++i) w.u8(static_cast<std::uint8_t>(i));
    const RelinkedNode n = fx.relinkOne(w);
    EXPECT_EQ(loadU32(n.bytes.data() + 4), 0u);  // the resource index
    ASSERT_EQ(fx.resources.size(), 1u);
    const DataBlock& bitmap = *fx.resources[0];
    EXPECT_EQ(bitmap.alignment, 64u);
    EXPECT_EQ(fx.metrics.bitmapPixelCount, 32u);
    EXPECT_EQ(fx.metrics.bitmapNodeCount, 1u);
    if (engine == 12) {
      EXPECT_TRUE(seam.bitmaps.empty());
      // The pixels start behind three words, at byte 12, and the block must hold that very address
      // rather than a copy's.
      EXPECT_EQ(blockDataAddress(bitmap), w.data() + 12);
      EXPECT_EQ(bitmap.size, 32u);
    } else {
      ASSERT_EQ(seam.bitmaps.size(), 1u);
      const BitmapPayloadRequest& r = seam.bitmaps[0];
      EXPECT_EQ(r.sourceFormat, 1u);
      EXPECT_EQ(r.targetFormat, 5u);
      EXPECT_EQ(r.pixelCount, 32u);
      EXPECT_EQ(r.outputSize, 64u);
      EXPECT_EQ(r.source.ptr, w.data() + 12);
      EXPECT_EQ(bitmap.size, 0u);  // no payload was made: the block stays empty
    }
  }
}

// A bitmap node without usable data gets the resource index 0xFFFFFFFF and adds no resource, yet
// it counts in bitmapNodeCount. Opcode 33 with format bits 0 reads an input instead: its node has
// a zero word for the uid fixup and then the input's four values, or zeros if the uid is unknown.
TEST(NodeReencoder, BitmapWithoutRowOrDataAndInputBitmaps) {
  RelinkFixture fx;
  InputEntry& input = fx.inputs[0x55];
  input.uid = 0x55;
  for (std::uint32_t i = 0; i < 4; ++i) input.values[i] = 10 + i;
  ChunkWriter w;
  w.u32(Bits(nodeHeaderWord(32)).set(24, 6, 4)).u32(64);          // format without a row
  w.u32(Bits(nodeHeaderWord(32)).set(24, 6, 1)).u32(0);           // no data
  w.u32(Bits(nodeHeaderWord(32)).set(24, 6, 9).on(17)).u32(0).u32(0).u16(1).u16(2).u16(3).u16(4);  // JPEG pair, D = 0
  w.u32(nodeHeaderWord(33)).u32(0x55);                            // an input
  w.u32(nodeHeaderWord(33)).u32(0x99);                            // an input no assembly declares
  // The nodes are 8, 8, 20, 8 and 8 bytes long. The third is longer because it has two data
  // offsets and the quad that header bit 17 announces.
  const auto nodes = fx.relink(w, {0, 8, 16, 36, 44});
  EXPECT_EQ(loadU32(nodes[0].bytes.data() + 4), 0xFFFFFFFFu);
  EXPECT_EQ(loadU32(nodes[1].bytes.data() + 4), 0xFFFFFFFFu);
  EXPECT_EQ(nodes[2].bytes, cat({{0x20, 0x00, 0x10, 0x04}, le32({0xFFFFFFFFu}), {1, 0, 2, 0, 3, 0, 4, 0}}));
  EXPECT_EQ(nodes[3].bytes, cat({{0x21, 0x00, 0x0A, 0x00}, le32({0, 10, 11, 12, 13})}));
  EXPECT_EQ(nodes[3].body->fixups[0].kind, 3u);
  EXPECT_EQ(nodes[4].bytes, cat({{0x21, 0x00, 0x0A, 0x00}, le32({0, 0, 0, 0, 0})}));
  // Indexing the table creates an entry, as the setup above does for 0x55, so the check uses count
  // to see whether relinking did the same for 0x99.
  EXPECT_EQ(fx.inputs.count(0x99), 0u);  // looked up, not inserted
  EXPECT_TRUE(fx.resources.empty());
  EXPECT_EQ(fx.metrics.bitmapNodeCount, 5u);
}

// Makes a real JPEG by writing a binary PPM and running the cjpeg tool on it. Returns an empty
// vector if the command fails, so a caller has to check for that before using the bytes. The two
// modes use different file names and do not overwrite each other.
Bytes jpegFile(unsigned width, unsigned height, bool progressive) {
  const std::string base = std::string(::testing::TempDir()) + "talvex_node_jpeg" + (progressive ? "_p" : "_b");
  {
    // The inner scope closes the stream, which flushes the picture to disk before cjpeg opens it.
    std::ofstream ppm(base + ".ppm", std::ios::binary);
    ppm << "P6\n" << width << " " << height << "\n255\n";
    // One byte for each colour channel, three to a pixel; the cast wraps the product, so the
    // picture is not one flat colour.
    for (unsigned i = 0; i < width * height * 3; ++i) ppm.put(static_cast<char>(i * 13));
  }
  const std::string command =
      std::string("cjpeg ") + (progressive ? "-progressive " : "") + "-outfile " + base + ".jpg " + base + ".ppm";
  if (std::system(command.c_str()) != 0) return {};
  std::ifstream jpg(base + ".jpg", std::ios::binary);
  // The streambuf iterator reads raw bytes; a formatted istream_iterator would skip those that
  // look like white space.
  return {std::istreambuf_iterator<char>(jpg), {}};
}

// Pixels are counted from the JPEG stream itself: 19 * 11 = 209 for the baseline file, but 0 for
// the progressive one and for the nine-byte fragment. Whatever the count, the data is handed to
// the seam once and one resource is made, so an uncounted picture is still kept.
TEST(NodeReencoder, JpegResourcesCountTheirPixels) {
  const Bytes baseline = jpegFile(19, 11, false);
  const Bytes progressive = jpegFile(19, 11, true);
  ASSERT_FALSE(baseline.empty()) << "cjpeg is needed";
  struct Row {
    const Bytes* stream;
    std::uint32_t declaredLength;  // 0: the stream's own length
    std::uint32_t pixels;
  };
  const Bytes tiny = {0xFF, 0xC0, 0, 0x11, 8, 0, 1, 0, 1};
  const Row rows[] = {{&baseline, 0, 19 * 11}, {&progressive, 0, 0}, {&tiny, 0, 0},
                      {&baseline, 0x7FFFFFFF, 19 * 11}};  // a length past the chunk is cut at its end
  for (const Row& row : rows) {
    RelinkFixture fx;
    RecordingSeam seam;
    fx.seam = &seam;
    ChunkWriter w;
    // The data offset 8 leads to the length word, and the stream follows at byte 12.
    w.u32(Bits(nodeHeaderWord(33)).set(24, 6, 8)).u32(8);
    const std::uint32_t length = row.declaredLength ? row.declaredLength : static_cast<std::uint32_t>(row.stream->size());
    w.u32(length).raw(*row.stream);
    const RelinkedNode n = fx.relinkOne(w);
    EXPECT_EQ(fx.metrics.bitmapPixelCount, row.pixels);
    EXPECT_EQ(n.bytes[2], 0x01);  // JPEG data present
    EXPECT_EQ(n.bytes[3], 0x04);
    ASSERT_EQ(seam.blobs.size(), 1u);
    // length1 keeps the declared length even if it is 0x7FFFFFFF, while the cursor's remaining
    // count stops at the end of the chunk. Code that reads the stream has to respect the smaller
    // of the two.
    EXPECT_EQ(seam.blobs[0].length1, length);
    EXPECT_EQ(seam.blobs[0].first.remaining, row.stream->size());
    EXPECT_EQ(seam.blobs[0].length2, 0u);
    ASSERT_EQ(fx.resources.size(), 1u);
    EXPECT_EQ(fx.resources[0]->alignment, 64u);
  }
}

// Format 9 carries two offsets, each leading to a length word and its bytes. The first stream has
// its length at 12 and its data at 16 to 19; the second has its length at 20 and its data at 24 to
// 26, so three bytes remain for it.
TEST(NodeReencoder, SecondJpegStream) {
  RelinkFixture fx;
  RecordingSeam seam;
  fx.seam = &seam;
  ChunkWriter w;
  w.u32(Bits(nodeHeaderWord(32)).set(24, 6, 9)).u32(12).u32(20);
  w.u32(4).raw({1, 2, 3, 4}).u32(3).raw({5, 6, 7});
  fx.relinkOne(w);
  ASSERT_EQ(seam.blobs.size(), 1u);
  EXPECT_EQ(seam.blobs[0].length1, 4u);
  EXPECT_EQ(seam.blobs[0].length2, 3u);
  EXPECT_EQ(seam.blobs[0].second.ptr, w.data() + 24);
  EXPECT_EQ(seam.blobs[0].second.remaining, 3u);
}

// The low three bits of an item's first word are its kind, here 2, and the field from bit 3 holds
// 1. The pair of 16-bit values is widened to floats, 0 to 0.0 and 65535 to 1.0. The item takes 16
// bytes and the closing zero item 8, which makes 24.
TEST(NodeReencoder, SubRecordListItems) {
  RelinkFixture fx;
  ChunkWriter w;
  w.u32(nodeHeaderWord(10)).u32(8);
  w.u32(2 | (1 << 3)).u16(0).u16(65535).u32(0);
  const RelinkedNode n = fx.relinkOne(w);
  ASSERT_EQ(n.body->fixups.size(), 1u);
  const DataBlock& list = *fixupTargetBlock(n.body->fixups[0]);
  const Bytes bytes = fx.bytesOf(list);
  ASSERT_EQ(bytes.size(), 24u);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8), (Bytes{2, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(loadF32(bytes.data() + 8), 0.0f);
  EXPECT_EQ(loadF32(bytes.data() + 12), 1.0f);
  EXPECT_EQ(Bytes(bytes.begin() + 16, bytes.end()), Bytes(8, 0));
  EXPECT_EQ(fx.metrics.convertedValueCount, 1u);
  EXPECT_EQ(list.alignment, 4u);
}

// Runs the remaining kinds through one list. Kind 4 keeps six of its eight raw bytes and pads with
// two zeros, and kind 7 leaves no trace in the output. The chunk ends without a closing word, and
// the eight zero bytes that end the list are written all the same.
TEST(NodeReencoder, SubRecordListOfEveryKind) {
  RelinkFixture fx;
  ChunkWriter w;
  w.u32(nodeHeaderWord(3)).u32(Bits().set(6, 2, 2)).u32(0).u32(0).u32(20);
  w.u32(3 | (0x12 << 3) | (0x34 << 11) | (0x56 << 19));
  w.u32(4 | (1 << 3)).raw({1, 2, 3, 4, 5, 6, 7, 8});
  w.u32(7);
  w.u32(5 | (0xAB << 6) | (5 << 3)).u32(9).u32(10).u32(11);
  const RelinkedNode n = fx.relinkOne(w);
  // The list is taken from the last fixup because the node writes other references before it.
  const DataBlock& list = *fixupTargetBlock(n.body->fixups.back());
  EXPECT_EQ(fx.bytesOf(list), cat({{3, 0x12, 0x34, 0x56}, {4, 0, 0, 0}, le32({1}), {1, 2, 3, 4, 5, 6, 0, 0},
                                   {5, 0xAB, 5, 0}, le32({9, 10, 11}), Bytes(8, 0)}));
}

// The declared size would be 65535 * 20 = 1310700 bytes, but only 10 bytes follow offset 16, so
// the block covers those 10. The count in the source therefore says nothing certain about the size
// of an in-place block.
TEST(NodeReencoder, InPlaceBlocksAreCutAtTheChunkEnd) {
  RelinkFixture fx;
  ChunkWriter w;
  w.u32(Bits(nodeHeaderWord(1)).on(26)).u32(0).u16(65535).u16(0).u32(16);  // 65535 records of 20 bytes
  w.zeros(10);
  const RelinkedNode n = fx.relinkOne(w);
  const DataBlock& records = *fixupTargetBlock(n.body->fixups[1]);
  EXPECT_EQ(blockDataAddress(records), w.data() + 16);
  EXPECT_EQ(records.size, 10u);
  // An offset past the chunk gives an empty block over nothing.
  ChunkWriter far;
  far.u32(nodeHeaderWord(44)).u32(0).u32(100).u32(999);
  const RelinkedNode words = fx.relinkOne(far);
  const DataBlock& empty = *fixupTargetBlock(words.body->fixups[1]);
  EXPECT_EQ(empty.size, 0u);
  EXPECT_EQ(blockDataAddress(empty), nullptr);
}

// With version 7 the record array is not referenced in place. The seam gets the count 3, the form
// 2 from header bits 24 and 25, and the wide flag, and it has to make the payload. The node itself
// keeps its 16-byte shape.
TEST(NodeReencoder, OlderRecordArraysGoToThePayloadMaker) {
  RelinkFixture fx;
  RecordingSeam seam;
  fx.seam = &seam;
  ChunkWriter w;
  w.u32(Bits(nodeHeaderWord(1)).set(24, 2, 2)).u32(0).u16(3).u16(0).u32(16).zeros(40);
  const RelinkedNode n = fx.relinkOne(w, 7);
  ASSERT_EQ(seam.recordArrays.size(), 1u);
  EXPECT_EQ(seam.recordArrays[0].count, 3u);
  EXPECT_EQ(seam.recordArrays[0].form, 2u);
  EXPECT_TRUE(seam.recordArrays[0].wide);
  EXPECT_EQ(n.bytes[3], 0x30);  // F3 bits 4 and 5 describe the re-packed layout
  EXPECT_EQ(n.bytes.size(), 16u);
}

// The list at byte 40 is a count and its words, 12 bytes in all. The record at byte 52 is an id, a
// length and three bytes, 11 in all. Both nodes must point to one and the same block for it, not
// to two equal copies.
TEST(NodeReencoder, ListAndRecordFormsOfOpcode34) {
  RelinkFixture fx;
  ChunkWriter w;
  // Two nodes share record id 5; the list form of the first names two words.
  w.u32(nodeHeaderWord(34)).u32(0).u32(0x1234).u32(40).u32(52);
  // Bit 1 of the second word turns the list offset into an input uid, so 0x77 is never followed as
  // a position in the chunk.
  w.u32(nodeHeaderWord(34)).u32(Bits().on(1)).u32(0).u32(0x77).u32(52);
  w.u32(2).u32(8).u32(9).u32(5).u32(3).raw({1, 2, 3});
  const auto nodes = fx.relink(w, {0, 20});
  ASSERT_EQ(nodes[0].body->fixups.size(), 2u);
  const DataBlock& list = *fixupTargetBlock(nodes[0].body->fixups[0]);
  EXPECT_EQ(fx.bytesOf(list), le32({2, 8, 9}));
  const DataBlock& record = *fixupTargetBlock(nodes[0].body->fixups[1]);
  EXPECT_EQ(record.size, 11u);
  ASSERT_EQ(nodes[1].body->fixups.size(), 2u);
  EXPECT_EQ(nodes[1].body->fixups[0].kind, 3u);  // list form as an input
  EXPECT_EQ(fixupTargetBlock(nodes[1].body->fixups[1]), &record);
  EXPECT_EQ(loadU32(nodes[0].bytes.data() + 4), 0x12340000u);  // lead: B in the high half
}

// The default seam returns no code, so neither function leaves a word in the body: the zero
// reference and the literals 1 to 4 are all that follows the header. The tail entry keeps a null
// block and kNoneIndex.
TEST(NodeReencoder, DefaultSeamLeavesFunctionsOut) {
  RelinkFixture fx;
  ChunkWriter w;
  // Opcode 6 with a mode-2 scalar, an H16 tail function and a prefix literal.
  w.u32(Bits(nodeHeaderWord(6)).on(16).set(22, 2, 1).set(26, 2, 2).set(24, 2, 1)).u32(0).u32(0xAB).u32(40)
      .u32(1).u32(2).u32(3).u32(4).u32(50);
  const RelinkedNode n = fx.relinkOne(w);
  EXPECT_EQ(n.bytes, cat({{0x06, 0x00, 0x10, 0x48}, le32({0, 1, 2, 3, 4})}));
  EXPECT_EQ(fx.tails[0].block, nullptr);
  EXPECT_EQ(fx.tails[0].index, kNoneIndex);
  EXPECT_EQ(fx.blockCount(), 1u);  // nothing but the body: no code, no other block
}

// Uses the same chunk as the test above, now with a seam that answers. Header byte 3 goes from
// 0x48 to 0x68, and a placeholder word appears for each function, the tail function's before the
// literals and the scalar's after them. The order of calls matches the order of the words.
TEST(NodeReencoder, RecordingSeamSeesFunctionsInOrder) {
  RelinkFixture fx;
  RecordingSeam seam;
  fx.seam = &seam;
  ChunkWriter w;
  w.u32(Bits(nodeHeaderWord(6)).on(16).set(22, 2, 1).set(26, 2, 2).set(24, 2, 1)).u32(0).u32(0xAB).u32(40)
      .u32(1).u32(2).u32(3).u32(4).u32(50);
  const RelinkedNode n = fx.relinkOne(w);
  EXPECT_EQ(n.bytes, cat({{0x06, 0x00, 0x10, 0x68}, le32({0, 0xF0000000u, 1, 2, 3, 4, 0xF0000000u})}));
  // The offsets 40 and 50 lie beyond the 36 bytes of this chunk. The recording seam notes them
  // without reading there, so they work as labels that tell the two calls apart.
  ASSERT_EQ(seam.calls.size(), 2u);
  EXPECT_EQ(seam.calls[0].offset, 40u);
  EXPECT_EQ(seam.calls[0].prefixLiteral, 0xABu);  // the tail function takes the prefix
  EXPECT_EQ(seam.calls[1].offset, 50u);
  EXPECT_EQ(seam.calls[1].prefixLiteral, 0u);
  EXPECT_EQ(fx.tails[0].index, 0x100u);
}

// One row: the engine and selector that go in, and the seam entry with its selector that must come
// out.
struct FunctionNodeCase {
  std::uint32_t engine;
  std::uint32_t selector;
  const char* entry;
  std::uint32_t entrySelector;
};

// The gpu entry needs both selector 0 and an engine that allows it: 12 and 31 do, 16 and 27 do
// not. All other rows take the function entry with selector 1, whatever the source selector was.
TEST(NodeReencoder, FunctionNodesGoToTheGpuOnlyWithSelectorZero) {
  const FunctionNodeCase cases[] = {{12, 0, "gpu", 0}, {16, 0, "function", 1}, {12, 2, "function", 1},
                                    {31, 0, "gpu", 0}, {27, 0, "function", 1}};
  for (const FunctionNodeCase& c : cases) {
    // Packs both inputs into one number for the failure text: 122 means engine 12 with selector 2.
    SCOPED_TRACE(c.engine * 10 + c.selector);
    RelinkFixture fx(c.engine);
    RecordingSeam seam;
    fx.seam = &seam;
    ChunkWriter w;
    w.u32(nodeHeaderWord(40)).u32(Bits().set(16, 3, c.selector)).u32(60);
    const RelinkedNode n = fx.relinkOne(w);
    ASSERT_EQ(seam.calls.size(), 1u);
    EXPECT_EQ(seam.calls[0].entry, c.entry);
    EXPECT_EQ(seam.calls[0].selector, c.entrySelector);
    EXPECT_EQ(seam.calls[0].offset, 60u);
    // The node keeps the source selector in its top bits even when the seam was called with
    // another one, so 2 is written as 0x40.
    EXPECT_EQ(n.bytes[3], c.selector << 5);
    EXPECT_EQ(fx.metrics.functionNodeCount, 1u);
  }
}

// On the gpu path the pixel function does not take the prefix. It is called with prefix 0, and a
// second function, a constant of 0.0, is added to carry 0x77.
TEST(NodeReencoder, FunctionNodePrefixGoesIntoItsOwnConstant) {
  RelinkFixture fx(12);
  ChunkWriter w;
  w.u32(nodeHeaderWord(41).set(22, 2, 1)).u32(Bits().set(0, 16, 2)).u32(0).u32(0).u32(0x77).u32(60);
  // The pixel function samples slot 1 of the two reference words.
  struct SamplingSeam : RecordingSeam {
    std::uint8_t compilePixelFunction(RelinkContext& context, BufferView& view, BinaryCursor& cursor) override {
      // Marks slot 1 as sampled before the call is recorded, as a function that reads this slot
      // would. Without it the slot list would have nothing to write.
      denseIndexOf(*context.denseMap, 1);
      return RecordingSeam::compilePixelFunction(context, view, cursor);
    }
  } sampling;
  fx.seam = &sampling;
  const RelinkedNode n = fx.relinkOne(w);
  ASSERT_EQ(sampling.calls.size(), 2u);
  EXPECT_EQ(sampling.calls[0].entry, "gpu");
  EXPECT_EQ(sampling.calls[0].prefixLiteral, 0u);
  EXPECT_EQ(sampling.calls[1].entry, "constant");
  EXPECT_EQ(sampling.calls[1].selector, 0u);
  EXPECT_EQ(sampling.calls[1].value, 0.0f);
  EXPECT_EQ(sampling.calls[1].prefixLiteral, 0x77u);
  // Pixel function, the slot list {1 slot: word 1 = 0 -> node 0}, then the constant.
  EXPECT_EQ(n.bytes, cat({{0x29, 0x00, 0x03, 0x00}, le32({0xF0000000u, 1, 0, 0xF0000000u})}));
}

// Packs many operand forms into one node so that their order in the output is fixed by a single
// comparison. The slot list follows the order of sampling and not the order of the source words.
TEST(NodeReencoder, ValueNodeLayout) {
  RelinkFixture fx;
  RecordingSeam seam;
  fx.seam = &seam;
  DataBlock* value = fx.newBlock(4);
  // The seam hands back a block that the test made itself, so the final check can compare
  // addresses.
  seam.valueBlock = value;
  seam.sampledSlots = {2, 0};
  ChunkWriter w;
  // R = 3, V1 literal, V2 mode 0, V3 literal, V4 colour function, V5 absent; W26 set.
  w.u32(nodeHeaderWord(9)).u32(Bits().set(0, 2, 1).set(4, 2, 1).set(6, 2, 2).set(10, 16, 3).on(26));
  w.u32(100).u32(7).u32(8).u32(9);
  w.u32(1).u32(2).u32(3).u32(4).u32(0x55).u32(200);
  const RelinkedNode n = fx.relinkOne(w);
  // Lead: W26, slots written, V4 mode 2 at bits 5..6; then the value, the slot list (words 2 and 0: 9 and 7,
  // both later than node 0 so node 0), V1 colour literal, V3 literal, V4 function.
  EXPECT_EQ(n.bytes, cat({{0x09, 0x00, 0x00, 0x14}, le32({0x43, 0, 2, 0, 0, 1, 2, 3, 4, 0x55, 0xF0000000u})}));
  EXPECT_EQ(fixupPlaces(*n.body), (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{8, 1}, {16, 2}, {20, 2}}));
  EXPECT_EQ(fixupTargetBlock(n.body->fixups[0]), value);
}

// A prefix needs a function to carry it, so the scalar V2 is no longer written as a plain literal
// but becomes a constant function: 0.25 from the chunk, or 1.0 if the chunk has no value for it.
TEST(NodeReencoder, ValueNodeWithPrefixMakesV2AConstant) {
  RelinkFixture fx;
  RecordingSeam seam;
  fx.seam = &seam;
  ChunkWriter w;
  // The prefix word 0x99 comes before the scalar's own word; reading them the other way round
  // would swap value and prefix.
  w.u32(nodeHeaderWord(8).set(22, 2, 1)).u32(Bits().set(2, 2, 1)).u32(0).u32(0x99).u32(f32Bits(0.25f));
  const RelinkedNode n = fx.relinkOne(w);
  ASSERT_EQ(seam.calls.size(), 2u);
  EXPECT_EQ(seam.calls[1].entry, "constant");
  EXPECT_EQ(seam.calls[1].value, 0.25f);
  EXPECT_EQ(seam.calls[1].prefixLiteral, 0x99u);
  EXPECT_EQ(n.bytes[3], 0x80);  // V2 result 2
  // Without a prefix, mode 0 writes nothing; with one it is a constant of 1.0.
  RelinkFixture plain;
  RecordingSeam plainSeam;
  plain.seam = &plainSeam;
  ChunkWriter p;
  p.u32(nodeHeaderWord(8).set(22, 2, 1)).u32(0).u32(0).u32(0x99);
  plain.relinkOne(p);
  ASSERT_EQ(plainSeam.calls.size(), 2u);
  EXPECT_EQ(plainSeam.calls[1].value, 1.0f);
}

// The first assembly has three nodes, so the value node's references start from base 3. The fixup
// at index 0 belongs to the value block, and the node references follow it.
TEST(NodeReencoder, DenseValueIndices) {
  // Slots that the value record names get dense indices; each written as a node reference in index order.
  struct IndexingSeam : RecordingSeam {
    void resolveIndexFixups(DataBlock&, DenseIndexList& list) override {
      for (std::uint32_t slot : {3u, 1u, 9u}) {  // 9 lies outside the node's words
        // The range test drops slot 9, as the node has four words. The kNoneIndex test keeps a
        // slot that already has an index from getting a second one.
        if (slot < list.indices.size() && list.indices[slot] == kNoneIndex) list.indices[slot] = list.next++;
      }
    }
  } seam;
  RelinkFixture fx;
  fx.seam = &seam;
  DataBlock* value = fx.newBlock(4);
  seam.valueBlock = value;
  seam.raiseDenseMode = 1;
  ChunkWriter first;
  first.u32(nodeHeaderWord(28)).u32(nodeHeaderWord(28)).u32(nodeHeaderWord(28));
  fx.relink(first, {0, 4, 8});
  ChunkWriter w;
  w.u32(nodeHeaderWord(28)).u32(nodeHeaderWord(28));
  const std::uint32_t valueAt = w.offset();
  // The node has the local index 2, so its words 0 and 1 both name earlier nodes and are not
  // replaced by the base.
  w.u32(nodeHeaderWord(8)).u32(Bits().set(10, 16, 4)).u32(50).u32(0).u32(1).u32(0).u32(0);
  const auto nodes = fx.relink(w, {0, 4, valueAt});
  const RelinkedNode& n = nodes[2];
  EXPECT_EQ(fx.denseMap.valueSlots, (BuilderVector<std::uint32_t>{3, 1}));
  EXPECT_NE(fx.nodes[n.record].flags & nodeflag::kDenseValueIndices, 0u);
  // The number of dense slots is in the upper half of the lead word, hence the 16-bit read at
  // offset 6.
  EXPECT_EQ(loadU16(n.bytes.data() + 6), 2u);
  // Slot 3 holds local 0, slot 1 local 1: global 3 and 4.
  ASSERT_EQ(n.body->fixups.size(), 3u);
  EXPECT_EQ(n.body->fixups[1].value, 3u);
  EXPECT_EQ(n.body->fixups[2].value, 4u);
}

// The slot map lives in the fixture and is shared by all nodes. The seam samples slot 1 in both
// nodes, but the second has no reference words, so slot 1 must not be found there. State left from
// the first node would make it write a list of its own.
TEST(NodeReencoder, ReferenceSlotsAreResetForEveryValueNode) {
  RelinkFixture fx;
  RecordingSeam seam;
  fx.seam = &seam;
  seam.sampledSlots = {1};
  ChunkWriter w;
  w.u32(nodeHeaderWord(8)).u32(Bits().set(10, 16, 4)).u32(0).u32(5).u32(6).u32(7).u32(8);
  const std::uint32_t second = w.offset();
  w.u32(nodeHeaderWord(8)).u32(0).u32(0);
  const auto nodes = fx.relink(w, {0, second});
  EXPECT_EQ(nodes[0].bytes[4] & 2, 2);  // the R = 4 node wrote its slot list
  EXPECT_EQ(nodes[1].bytes, cat({{0x08, 0x00, 0x00, 0x00}, le32({0, 0})}));  // the R = 0 node samples nothing
  EXPECT_TRUE(fx.denseMap.slotsInOrder.empty());
}

// Checks whole node bodies, one opcode form per row. The rows share one fixture, so node numbers
// go on rising between them; the expected bytes stay the same because references are written as
// zero.
TEST(NodeReencoder, BodyRows) {
  RelinkFixture fx;
  RecordingSeam seam;
  fx.seam = &seam;
  struct Row {
    const char* name;
    std::function<void(ChunkWriter&)> write;
    Bytes expected;
    // Rows that name no version run as version 9; the older layouts give theirs as the last
    // initializer.
    std::uint32_t version = 9;
  };
  const std::vector<Row> rows = {
      {"opcode 25 writes 10.0 for an absent first scalar",
       [](ChunkWriter& w) { w.u32(nodeHeaderWord(25)).u32(Bits().set(3, 2, 1)).u32(0).u32(0).u32(0x11); },
       cat({{25, 0, 0, 0x01}, le32({0, 0, 0, f32Bits(10.0f), 0x11})})},
      {"opcode 31 writes four 0.0 and four 1.0",
       [](ChunkWriter& w) { w.u32(nodeHeaderWord(31)).u32(0).u32(0); },
       cat({{31, 0, 0, 0x01},
            le32({1, 0, 0, 0, 0, 0, f32Bits(1.0f), f32Bits(1.0f), f32Bits(1.0f), f32Bits(1.0f)})})},
      {"opcode 2 blend byte and quad",
       [](ChunkWriter& w) {
         // The four-bit field 14 is not copied through: the lead byte comes out as 0xB0, which has
         // 11 in its upper half.
         w.u32(nodeHeaderWord(2)).u32(Bits().set(0, 4, 14).set(4, 2, 1).set(6, 2, 1)).u32(0).u32(0).u32(0x33)
             .u16(1).u16(2).u16(3).u16(4);
       },
       cat({{2, 0, 0, 0x41}, le32({0xB0, 0, 0, 0x33}), {1, 0, 2, 0, 3, 0, 4, 0}})},
      {"opcode 5 lead bytes",
       [](ChunkWriter& w) {
         // The lead bytes are regrouped. 0x83 is 3 with 4 shifted up by five bits, 0x02 is the
         // header field, and the two byte-wide fields change places, with 0xC3 from bits 17 to 24
         // ahead of 0x5A from bits 9 to 16.
         w.u32(nodeHeaderWord(5).set(18, 2, 2)).u32(Bits().set(0, 5, 3).set(25, 3, 4).set(9, 8, 0x5A).set(17, 8, 0xC3))
             .u32(0).u16(7).u16(8);
       },
       cat({{5, 0, 0, 0}, {0x83, 0x02, 0xC3, 0x5A}, le32({0}), {7, 0, 8, 0}})},
      {"opcode 7 copies bytes, references, then the tail",
       [](ChunkWriter& w) { w.u32(nodeHeaderWord(7).on(17)).raw({9, 8, 7, 6}).u32(0).u32(0).u16(1).u16(2).u16(3).u16(4); },
       cat({{7, 0, 0x02, 0}, {9, 8, 7, 6}, le32({0, 0}), {1, 0, 2, 0, 3, 0, 4, 0}})},
      {"opcode 14 before version 9 has a zero S byte",
       [](ChunkWriter& w) { w.u32(nodeHeaderWord(14).set(29, 2, 2)).u32(0).u32(0).u32(0x40); },
       cat({{14, 0, 0, 0x02}, le32({0, 0, 0, 0xF0000000u})}), 8},
      {"opcode 17 with every operand mode",
       [](ChunkWriter& w) {
         // Of the two words after the quad, 5 is a literal and is copied, while 6 is a function
         // offset and is replaced by the seam's placeholder. The four raw bytes at the end are
         // copied as they are.
         w.u32(nodeHeaderWord(17).set(26, 2, 1))
             .u32(Bits().on(0).set(1, 2, 1).set(3, 2, 2).set(5, 2, 1).set(7, 2, 3))
             .u32(0).u32(0).u32(7).u32(8).u16(1).u16(2).u16(3).u16(4).u32(5).u32(6).u32(1).u32(2).u32(3).u32(4)
             .raw({9, 9, 9, 9});
       },
       cat({{17, 0, 0, 0x50}, le32({0x67, 0, 0, 7, 8}), {1, 0, 2, 0, 3, 0, 4, 0}, le32({5, 0xF0000000u, 1, 2, 3, 4}),
            {9, 9, 9, 9}})},
      {"opcode 42 with its second reference and function",
       [](ChunkWriter& w) {
         w.u32(nodeHeaderWord(42)).u32(Bits().on(0).on(1).set(2, 2, 1).set(4, 3, 7)).u32(0).u32(0).u32(0x21)
             .u32(0x31);
       },
       cat({{42, 0, 0, 0x0D}, le32({7, 0, 0, 0x21, 0xF0000000u})})},
      {"opcode 37 before version 5",
       [](ChunkWriter& w) { w.u32(nodeHeaderWord(37)).u32(Bits().set(0, 2, 1)).u32(0).u32(0x41); },
       cat({{37, 0, 0, 0x05}, le32({1, 0, 0x41})}), 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ChunkWriter w;
    row.write(w);
    EXPECT_EQ(fx.relinkOne(w, row.version).bytes, row.expected);
  }
}

// Nodes 2 and 3 count as sized, and of these only node 3, with size argument 9, counts as large.
// Of the two reading nodes at the end, one counts for its operand's opcode, so the metric depends
// on the node referred to and not on the reader alone.
TEST(NodeReencoder, MetricsOfSizesAndOperands) {
  RelinkFixture fx;
  ChunkWriter w;
  w.u32(nodeHeaderWord(28));                        // node 0
  w.u32(nodeHeaderWord(10)).u32(0);                 // node 1: a value-list node
  w.u32(nodeHeaderWord(12, 2, 0));                  // node 2: sized opcode 12
  w.u32(nodeHeaderWord(13, 9, 0).on(16)).u32(0);    // node 3: large, with a tail function
  w.u32(nodeHeaderWord(20)).u32(1);                 // node 4: reads node 1 (opcode 10)
  w.u32(nodeHeaderWord(21)).u32(0);                 // node 5: reads node 0 (opcode 28)
  fx.relink(w, {0, 4, 12, 16, 24, 32});
  EXPECT_EQ(fx.metrics.nodeCount, 6u);
  EXPECT_EQ(fx.metrics.sizedNodeCount, 2u);
  EXPECT_EQ(fx.metrics.largeNodeCount, 1u);
  EXPECT_EQ(fx.metrics.foreignOperandNodeCount, 1u);
}

// The flag follows the mode of the leading operand: mode 2 sets it and mode 1 does not. A value in
// bits 6 and 7 of opcode 2 cancels it, as does the top bit of opcode 14's field, where 6 is 2 with
// that bit added. The default seam is in use, so the flag does not depend on a function being
// written.
TEST(NodeReencoder, FunctionFlagOfLeadingOperands) {
  struct Row {
    std::uint32_t header;
    std::uint32_t w;
    bool flagged;
  };
  const Row rows[] = {
      {nodeHeaderWord(2), Bits().set(4, 2, 2), true},
      {nodeHeaderWord(2), Bits().set(4, 2, 2).set(6, 2, 1), false},
      {nodeHeaderWord(18), Bits().set(0, 2, 2), true},
      {nodeHeaderWord(24), Bits().set(1, 2, 2), true},
      {nodeHeaderWord(24), Bits().set(1, 2, 1), false},
      {nodeHeaderWord(14).set(29, 3, 2), 0, true},
      {nodeHeaderWord(14).set(29, 3, 6), 0, false},
  };
  for (const Row& row : rows) {
    RelinkFixture fx;
    ChunkWriter w;
    // The zeros give the operands something to read, so that a short chunk plays no part in the
    // result.
    w.u32(row.header).u32(row.w).zeros(32);
    fx.relinkOne(w);
    EXPECT_EQ((fx.nodes[0].flags & nodeflag::kFunctionOperand) != 0, row.flagged) << std::hex << row.header;
  }
}

// Calls the translators without a node around them, so the test has to set up what they need: a
// view with reserved space in the context, and the seams in the link tables. A return value of 0
// means that nothing was written, which the unchanged position confirms.
TEST(NodeReencoder, TranslatorsOfOddAndEvenOperands) {
  RelinkFixture fx;
  ByteBuffer buffer;
  ByteWriter writer(buffer);
  DataBlock block;
  BufferView view;
  attachBufferView(view, block, writer);
  ensureViewCapacity(view, 64);
  RelinkContext context;
  context.view = &view;
  context.link = &fx.tables;
  fx.tables.seams = fx.defaultSeam.seams();
  ChunkWriter w;
  // Nine bytes are too few for a colour of four words. The third word has a single byte in the
  // chunk and reads as 0, not as 1, and all 16 output bytes are still written.
  w.u32(0xA).u32(0xB).u8(1);
  BinaryCursor c = w.cursorAt(0);
  EXPECT_EQ(translateColorOperand(context, 1, c), 1);
  EXPECT_EQ(view.pos, 16u);
  EXPECT_EQ(loadU32(view.data + 8), 0u);  // the short literal reads zeros
  BinaryCursor none = w.cursorAt(0);
  EXPECT_EQ(translateOperand(context, 5, 7, none), 0);  // low bits 3, but not exactly 3: nothing
  EXPECT_EQ(translateFloatOperand(context, 3, none), 0);
  EXPECT_EQ(view.pos, 16u);
  EXPECT_EQ(translateOperand(context, 5, 3, none), 3);
  EXPECT_EQ(view.pos, 20u);
  EXPECT_EQ(translateFloatOperand(context, 2, none), 0);  // the default seam writes no function
  EXPECT_EQ(view.pos, 20u);
  detachBufferView(view);
}

// Every opcode with random header bits and body bytes stays inside its reservation (appends check it) and
// never reads outside the chunk.
TEST(NodeReencoder, RandomNodesStayInsideTheirReservation) {
  // The fixed seed makes each run produce the same chunks, so a failing round can be repeated.
  std::mt19937 random(7);
  RelinkFixture fx;
  RecordingSeam seam;
  fx.seam = &seam;
  for (int round = 0; round < 3000; ++round) {
    ChunkWriter w;
    const std::uint32_t opcode = static_cast<std::uint32_t>(round % 48);
    w.u32((random() & 0xFFFFFF00u) | opcode);
    const unsigned words = random() % 24;
    // About a third of the words are below 64, small enough to work as an offset or node number
    // near this chunk of at most 96 bytes. Purely random words would nearly always point far
    // outside.
    for (unsigned i = 0; i < words; ++i) w.u32(random() % 3 == 0 ? random() % 64 : static_cast<std::uint32_t>(random()));
    const RelinkedNode n = fx.relinkOne(w, round % 10);
    // The 4 covers the header word, which maxNodeBodyBytes does not include.
    EXPECT_LE(n.bytes.size(), 4 + maxNodeBodyBytes(static_cast<std::uint8_t>(opcode), 65535));
    fx.nodes.clear();
  }
}

}  // namespace
}  // namespace talvex
