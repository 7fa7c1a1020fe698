#include <gtest/gtest.h>

#include <vector>

#include "intake/assembly.h"
#include "support/assembly_writer.h"

namespace talvex {
namespace {

using fixture::Bytes;

// Keeps the image bytes alive beside the record that points into them.
struct Parsed {
  fixture::PlacedBytes bytes;
  MessageQueue queue;
  Assembly assembly;
  bool ok = false;

  explicit Parsed(const Bytes& image) : bytes(image) {
    const AssemblyHeaderReader reader = readAssemblyHeader(queue, bytes.data(), bytes.size());
    EXPECT_EQ(reader.valid, 1);
    assembly.queue = &queue;
    ok = parseAssemblyToc(assembly, reader.dataChunk, reader.tocChunk);
  }
};

Bytes imageWithToc(const Bytes& toc, const Bytes& data = {}) { return fixture::writeImage({2, 0, data, toc}); }

TEST(AssemblyToc, EmptyTocGivesEmptyAssembly) {
  Parsed p(imageWithToc({}));
  ASSERT_TRUE(p.ok);
  EXPECT_TRUE(p.assembly.outputUids.empty());
  EXPECT_TRUE(p.assembly.inputs.empty());
  EXPECT_TRUE(p.assembly.nodeOffsets.empty());
  EXPECT_TRUE(p.assembly.outputDescs.empty());
  EXPECT_EQ(p.assembly.inputDefaults.size, 0u);
}

TEST(AssemblyToc, ReadsTablesOfTheFixture) {
  fixture::AssemblyLayout layout;
  layout.outputUids = {5, 9};
  layout.outputDescriptors = {0x00010123, 0x00020003};
  layout.outputNodes = {1, 0};
  layout.inputs = {{0x4, 3}, {0x25, 4}, {11, 6}, {0x1F, 7}};
  layout.nodes = {Bytes{1, 2, 3, 4}, Bytes{5, 6, 7, 8, 9, 10, 11, 12}};
  layout.inputDefaults = {0x3F800000};
  Parsed p(fixture::writeAssembly(layout));
  ASSERT_TRUE(p.ok);
  const Assembly& a = p.assembly;
  EXPECT_EQ(a.outputUids, (AlignedVector<std::uint32_t>{5, 9}));
  ASSERT_EQ(a.inputs.size(), 4u);
  const std::uint32_t types[] = {4, 5, kUnknownIoType, kUnknownIoType};
  const std::uint32_t uids[] = {3, 4, 6, 7};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(a.inputs[i].type, types[i]);
    EXPECT_EQ(a.inputs[i].uid, uids[i]);
  }
  ASSERT_EQ(a.nodeOffsets.size(), 2u);
  EXPECT_EQ(nodeSpan(a, 0).ptr, a.dataChunk.ptr);
  EXPECT_EQ(nodeSpan(a, 0).size, a.dataChunk.size);
  EXPECT_EQ(nodeSpan(a, 1).ptr, a.dataChunk.ptr + 4);
  EXPECT_EQ(nodeSpan(a, 1).ptr[0], 5);
  ASSERT_EQ(a.outputDescs.size(), 2u);
  EXPECT_EQ(a.outputDescs[0].type, 5u);
  EXPECT_EQ(a.outputDescs[0].flag, 1u);
  EXPECT_EQ(a.outputDescs[0].formatWord, 0x0123u);
  EXPECT_EQ(a.outputDescs[0].nodeIndex, 1u);
  EXPECT_EQ(a.outputDescs[1].type, 3u);
  EXPECT_EQ(a.outputDescs[1].formatWord, 0xFFFFFFFFu);
  ASSERT_EQ(a.inputDefaults.size, 4u);
  EXPECT_EQ(a.inputDefaults.ptr[3], 0x3F);
}

TEST(AssemblyToc, DecodesOutputDescriptors) {
  struct Case {
    std::uint32_t descriptor, type, flag, formatWord;
  };
  const Case cases[] = {
      {0x00010123, 5, 1, 0x0123},
      {0x00020003, 3, 0, 0xFFFFFFFF},
      {0x00030045, 5, 1, 0x0045},
      {0x00000007, 5, 0, 0x0007},
      {0x00030046, 6, 0, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.descriptor);
    const OutputDesc d = decodeOutputDesc(c.descriptor, 0, 1);
    EXPECT_EQ(d.type, c.type);
    EXPECT_EQ(d.flag, c.flag);
    EXPECT_EQ(d.formatWord, c.formatWord);
  }
}

TEST(AssemblyToc, DecodesInputTypes) {
  EXPECT_EQ(decodeInputType(11), kUnknownIoType);
  EXPECT_EQ(decodeInputType(0x1F), kUnknownIoType);
  EXPECT_EQ(decodeInputType(0x25), 5u);
  EXPECT_EQ(decodeInputType(0x1A), 10u);
}

TEST(AssemblyToc, NodeIndexOutOfRange) {
  EXPECT_EQ(decodeOutputDesc(0, 3, 3).nodeIndex, 0u);
  EXPECT_EQ(decodeOutputDesc(0, 2, 3).nodeIndex, 2u);
  // No node at all: no fallback node either.
  EXPECT_EQ(decodeOutputDesc(0, 0, 0).nodeIndex, kNoIndex);
}

TEST(AssemblyToc, OutputsWithoutNodesKeepNoNode) {
  fixture::AssemblyLayout layout;
  layout.outputUids = {40};
  Parsed single(fixture::writeAssembly(layout));
  ASSERT_TRUE(single.ok);
  ASSERT_EQ(single.assembly.outputDescs.size(), 1u);
  EXPECT_EQ(single.assembly.outputDescs[0].nodeIndex, kNoIndex);

  // A=2 and nothing else: two zero uids, the node count reads 0.
  Parsed claimed(imageWithToc(Bytes{2, 0, 0, 0}));
  ASSERT_TRUE(claimed.ok);
  ASSERT_EQ(claimed.assembly.outputUids.size(), 2u);
  EXPECT_EQ(claimed.assembly.outputUids[1], 0u);
  EXPECT_EQ(claimed.assembly.outputDescs[1].nodeIndex, kNoIndex);
  EXPECT_EQ(claimed.assembly.outputDescs[1].type, 5u);

  Parsed inputOnly(imageWithToc(Bytes{0, 0, 1, 0}));
  ASSERT_TRUE(inputOnly.ok);
  ASSERT_EQ(inputOnly.assembly.inputs.size(), 1u);
  EXPECT_EQ(inputOnly.assembly.inputs[0].uid, 0u);
  EXPECT_EQ(inputOnly.assembly.inputs[0].type, 0u);
}

TEST(AssemblyToc, CountsBeyondTheTocReadZero) {
  Bytes toc;
  fixture::appendU16(toc, 3);
  fixture::appendU16(toc, 1);
  fixture::appendU32(toc, 77);
  fixture::appendU16(toc, 0xAAAA);  // a half word: the next u32 reads 0 without consuming it
  Parsed p(imageWithToc(toc));
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.assembly.outputUids, (AlignedVector<std::uint32_t>{77, 0, 0}));
  ASSERT_EQ(p.assembly.inputs.size(), 1u);
  EXPECT_EQ(p.assembly.inputs[0].uid, 0u);
  EXPECT_TRUE(p.assembly.nodeOffsets.empty());
}

Bytes nodeToc(std::uint32_t nodeCount, std::uint32_t nodeTableOffset) {
  Bytes toc;
  fixture::appendU16(toc, 0);
  fixture::appendU16(toc, 0);
  fixture::appendU32(toc, nodeCount);
  fixture::appendU32(toc, nodeTableOffset);
  fixture::appendU32(toc, 0);
  fixture::appendU32(toc, 0);
  return toc;
}

TEST(AssemblyToc, NodeOffsetsAreClampedIntoTheChunk) {
  Bytes data(16, 0);
  fixture::putU32(data, 8, 16 - 3);  // beyond size - 4: becomes 0
  fixture::putU32(data, 12, 12);     // exactly size - 4: kept
  Parsed p(imageWithToc(nodeToc(2, 8), data));
  ASSERT_TRUE(p.ok);
  ASSERT_EQ(p.assembly.nodeOffsets.size(), 2u);
  EXPECT_EQ(nodeSpan(p.assembly, 0).ptr, p.assembly.dataChunk.ptr);
  EXPECT_EQ(nodeSpan(p.assembly, 0).size, 16u);
  EXPECT_EQ(nodeSpan(p.assembly, 1).ptr, p.assembly.dataChunk.ptr + 12);
  EXPECT_EQ(nodeSpan(p.assembly, 1).size, 4u);
}

TEST(AssemblyToc, TinyDataChunks) {
  // A 4-byte chunk whose only word is the offset 4: past size - 4, so node 0 starts at 0.
  Bytes data;
  fixture::appendU32(data, 4);
  Parsed four(imageWithToc(nodeToc(1, 0), data));
  ASSERT_TRUE(four.ok);
  ASSERT_EQ(four.assembly.nodeOffsets.size(), 1u);
  EXPECT_EQ(nodeSpan(four.assembly, 0).ptr, four.assembly.dataChunk.ptr);
  EXPECT_EQ(nodeSpan(four.assembly, 0).size, 4u);
  // Below 4 bytes the node table has no room for any entry.
  Parsed two(imageWithToc(nodeToc(1, 0), Bytes(2, 0)));
  EXPECT_FALSE(two.ok);
  Parsed none(imageWithToc(nodeToc(0, 0), Bytes(2, 0)));
  EXPECT_TRUE(none.ok);
}

TEST(AssemblyToc, NodeCountBeyondTheTableIsRejected) {
  struct Case {
    std::uint32_t nodeCount, tableOffset;
    bool ok;
  };
  // 100 bytes of data: the table at 20 has room for 20 entries.
  const Case cases[] = {
      {0xFFFFFFFF, 0, false}, {21, 20, false}, {20, 20, true}, {1, 101, false}, {0, 101, true}, {25, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nodeCount);
    Parsed p(imageWithToc(nodeToc(c.nodeCount, c.tableOffset), Bytes(100, 0)));
    EXPECT_EQ(p.ok, c.ok);
    if (c.ok) {
      EXPECT_TRUE(p.queue.empty());
      EXPECT_EQ(p.assembly.nodeOffsets.size(), c.nodeCount);
    } else {
      ASSERT_EQ(p.queue.size(), 1u);
      EXPECT_EQ(p.queue[0].code, 1011u);
      EXPECT_TRUE(p.assembly.nodeOffsets.empty());
    }
  }
}

TEST(AssemblyToc, DefaultsBeyondTheChunkAreEmpty) {
  Bytes toc = nodeToc(0, 0);
  fixture::putU32(toc, 16, 9);
  Parsed p(imageWithToc(toc, Bytes(8, 0)));
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.assembly.inputDefaults.size, 0u);
  EXPECT_EQ(p.assembly.inputDefaults.ptr, p.assembly.dataChunk.ptr + 8);
}

TEST(AssemblyToc, SetImageOutputFormat) {
  fixture::AssemblyLayout layout;
  layout.outputUids = {5, 6, 5};
  layout.outputDescriptors = {0x00010123, 0x00020003, 0x00010001};
  Parsed p(fixture::writeAssembly(layout));
  ASSERT_TRUE(p.ok);
  Assembly& a = p.assembly;
  EXPECT_TRUE(setImageOutputFormat(a, 5, 7, -1));
  EXPECT_EQ(a.outputDescs[0].formatWord, 0x0073u);
  a.outputDescs[0].formatWord = 0x0123;
  EXPECT_TRUE(setImageOutputFormat(a, 5, 7, 2));
  EXPECT_EQ(a.outputDescs[0].formatWord, 0x0072u);
  a.outputDescs[0].formatWord = 0x0123;
  EXPECT_TRUE(setImageOutputFormat(a, 5, 7, 18));
  EXPECT_EQ(a.outputDescs[0].formatWord, 0x0072u);
  EXPECT_EQ(a.outputDescs[2].formatWord, 0x0001u);  // only the first output with the uid
  EXPECT_FALSE(setImageOutputFormat(a, 6, 7, 2));
  EXPECT_EQ(a.outputDescs[1].formatWord, 0xFFFFFFFFu);
  EXPECT_FALSE(setImageOutputFormat(a, 8, 7, 2));
}

TEST(AssemblyToc, RenamesKeepTheFirstRecord) {
  fixture::AssemblyLayout layout;
  layout.outputUids = {5};
  layout.inputs = {{0, 3}, {0, 3}};
  Parsed p(fixture::writeAssembly(layout));
  ASSERT_TRUE(p.ok);
  Assembly& a = p.assembly;
  setAssemblyOutputUid(a, 0, 11);
  EXPECT_EQ(a.outputUids[0], 11u);
  EXPECT_TRUE(a.uidRenames.empty());
  remapAssemblyUid(a, a.inputs[0], 4);
  remapAssemblyUid(a, a.inputs[1], 5);
  EXPECT_EQ(a.inputs[0].uid, 4u);
  EXPECT_EQ(a.inputs[1].uid, 5u);
  ASSERT_EQ(a.uidRenames.size(), 1u);
  EXPECT_EQ(a.uidRenames.at(3), 4u);
}

TEST(AssemblyToc, TypeTables) {
  const std::uint32_t counts[] = {1, 2, 3, 4, 1, 2, 2, 2, 2, 3, 4, 0};
  for (std::uint32_t t = 0; t < 12; ++t) EXPECT_EQ(ioTypeComponentCount(t), counts[t]) << t;
  EXPECT_EQ(ioTypeComponentCount(kUnknownIoType), 0u);
  for (std::uint32_t t = 0; t < 11; ++t) EXPECT_EQ(isNumericIoType(t), t < 5 || t > 7) << t;
  EXPECT_TRUE(isNumericIoType(kUnknownIoType));
}

TEST(AssemblyToc, AllocationFailureLeavesTheRecordEmpty) {
  fixture::AssemblyLayout layout;
  layout.outputUids = {1, 2, 3};
  layout.inputs = {{0, 4}};
  layout.nodes = {Bytes{1, 2, 3, 4}};
  const fixture::PlacedBytes bytes(fixture::writeAssembly(layout));
  for (std::uint64_t n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    MessageQueue queue;
    const AssemblyHeaderReader reader = readAssemblyHeader(queue, bytes.data(), bytes.size());
    Assembly a;
    a.queue = &queue;
    testhooks::failNthAllocation(n);
    EXPECT_THROW(parseAssemblyToc(a, reader.dataChunk, reader.tocChunk), std::bad_alloc);
    testhooks::failNthAllocation(0);
    EXPECT_TRUE(a.outputUids.empty());
    EXPECT_TRUE(a.inputs.empty());
    EXPECT_TRUE(a.nodeOffsets.empty());
    EXPECT_TRUE(a.outputDescs.empty());
  }
}

}  // namespace
}  // namespace talvex
