#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "intake/assembly_header.h"
#include "support/assembly_writer.h"
#include "support/import_fixture.h"
#include "support/layout_properties.h"
#include "support/relink_fixture.h"

namespace talvex {
namespace {

using testing::Bits;
using testing::ChunkWriter;
using testing::chunkAssembly;
using testing::ImportFixture;
using testing::loadU32;
using testing::nodeHeaderWord;
using testing::RecordingSeam;

using Bytes = std::vector<std::uint8_t>;
using Words = BuilderVector<std::uint32_t>;

Bytes le32(std::initializer_list<std::uint32_t> words) {
  Bytes b;
  for (std::uint32_t w : words)
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

std::vector<std::uint32_t> elements(const SmallIndexVector& v) { return {v.begin(), v.end()}; }

// A chunk of tail-only nodes (opcode 28), one word each.
ChunkWriter plainNodes(std::uint32_t count) {
  ChunkWriter w;
  for (std::uint32_t i = 0; i < count; ++i) w.u32(nodeHeaderWord(28));
  return w;
}

std::vector<std::uint32_t> wordOffsets(std::uint32_t count, std::uint32_t stride = 4) {
  std::vector<std::uint32_t> offsets;
  for (std::uint32_t i = 0; i < count; ++i) offsets.push_back(i * stride);
  return offsets;
}

TEST(ImportAssembly, RecordsBodiesAndTheOrdinal) {
  ImportFixture fx;
  ChunkWriter w;
  w.u32(nodeHeaderWord(200).on(17)).u16(1).u16(2).u16(3).u16(4);
  w.raw({0x01, 0x02});
  Assembly a = chunkAssembly(w, {0, 12});
  fx.builder->slotCounts.files[1] = 5;
  fx.import(a);
  EXPECT_EQ(fx.builder->assemblyOrdinal, 0x80000001u);
  EXPECT_EQ(fx.builder->slotCounts.file1Base, 5u);
  ASSERT_EQ(fx.builder->nodes.size(), 2u);
  EXPECT_EQ(fx.bytesOf(0), (Bytes{0x0C, 0x00, 0x04, 0x00, 1, 0, 2, 0, 3, 0, 4, 0}));
  // A span too short for a header word: header 0, an empty body read as zeros.
  EXPECT_EQ(fx.node(1).header, 0u);
  EXPECT_EQ(fx.bytesOf(1), le32({0, 0, 0, 0}));
  for (std::uint32_t j = 0; j < 2; ++j) {
    EXPECT_EQ(fx.node(j).newIndex, j);
    EXPECT_EQ(fx.contents(j).alignment, 4u);
  }
  EXPECT_EQ(fx.metrics.nodeCount, 2u);

  fx.import(a);
  EXPECT_EQ(fx.builder->assemblyOrdinal, 0x80000002u);
  ASSERT_EQ(fx.builder->nodes.size(), 4u);
  EXPECT_EQ(fx.node(3).newIndex, 3u);
  EXPECT_EQ(fx.bytesOf(2), fx.bytesOf(0));
  EXPECT_EQ(fx.metrics.nodeCount, 4u);
}

TEST(ImportAssembly, NodeReferencesNameTheAssemblysFirstNode) {
  ImportFixture fx;
  ChunkWriter first = plainNodes(2);
  fx.import(chunkAssembly(first, {0, 4}));
  ChunkWriter w;
  const std::uint32_t node44 = nodeHeaderWord(44);
  for (std::uint32_t local : {0u, 5u, 2u, 1u, 0xFFFFFFFFu}) w.u32(node44).u32(local).u32(0).u32(0);
  fx.import(chunkAssembly(w, wordOffsets(5, 16)));
  const std::uint32_t expected[] = {2, 2, 2, 3, 2};  // 5 is later, 2 is itself, 1 is earlier, ~0 past the end
  for (std::uint32_t i = 0; i < 5; ++i) {
    const NodeRecord& record = fx.node(2 + i);
    const testing::BodyContents body = fx.contents(2 + i);
    ASSERT_EQ(body.fixups[0].kind, 2u);
    EXPECT_EQ(body.fixups[0].value, expected[i]) << i;
    EXPECT_EQ(elements(record.dependencies), std::vector<std::uint32_t>{expected[i]});
  }
}

TEST(ImportAssembly, RecordsOfReferencedNodes) {
  ImportFixture fx;
  ChunkWriter w = plainNodes(3);
  fx.import(chunkAssembly(w, {0, 4}));
  fx.import(chunkAssembly(w, {0, 4, 8}));
  ChunkWriter refs;
  refs.u32(1).u32(7).u32(0);
  RelinkContext context;
  context.link = &fx.builder->tables;
  context.denseMap = &fx.builder->denseIndexMap;
  context.base = 2;
  context.local = 2;
  resetNodeReferences(context, refs.cursorAt(0), 4);
  const NodeRecord* nodes = fx.builder->nodes.data();
  EXPECT_EQ(nodeRecordAt(context, 1), nodes + 3);
  EXPECT_EQ(nodeRecordAt(context, 2), nodes + 2);  // itself: the assembly's first node
  EXPECT_EQ(resolveNodeReference(context, 0), nodes + 3);
  EXPECT_EQ(resolveNodeReference(context, 1), nodes + 2);  // a later node
  EXPECT_EQ(resolveNodeReference(context, 3), nodes + 2);  // past the words: 0
}

TEST(ImportAssembly, RenumberedInputUidIsWrittenAndReadOnce) {
  ImportFixture fx;
  ChunkWriter w;
  w.u32(Bits(nodeHeaderWord(10)).on(24)).u32(0x80000000u);
  Assembly a = chunkAssembly(w, {0});
  a.inputs.push_back({0, 0x80000010u});
  a.uidRenames[0x80000000u] = 0x80000010u;
  fx.import(a);
  const DataBlock& body = *fx.node(0).body;
  ASSERT_EQ(body.fixups.size(), 1u);
  EXPECT_EQ(body.fixups[0].kind, 3u);
  EXPECT_EQ(body.fixups[0].value, 0x80000010u);
  EXPECT_EQ(fx.builder->inputs.at(0x80000010u).readers, Words{0});
  EXPECT_FALSE(fx.builder->inputs.contains(0x80000000u));
}

TEST(ImportAssembly, OutputsJoinTheTableAtTheAssemblysBase) {
  ImportFixture fx;
  ChunkWriter first = plainNodes(3);
  Assembly a = chunkAssembly(first, {0, 4, 8});
  a.outputUids = {10, 11};
  a.outputDescs = {{5, 1, 0x0123, 2}, {3, 0, 0xFFFFFFFFu, 1}};
  fx.import(a);
  Assembly b = chunkAssembly(first, {0, 4});
  b.outputUids = {12};
  b.outputDescs = {{5, 0, 0x45, 1}};
  fx.import(b);
  // An assembly without nodes adds no output, whatever its table says.
  Assembly empty = chunkAssembly(first, {});
  empty.outputUids = {13};
  empty.outputDescs = {{5, 0, 0, kNoIndex}};
  fx.import(empty);

  const OutputMap& outputs = fx.builder->outputs;
  ASSERT_EQ(outputs.size(), 3u);
  const OutputEntry& o10 = outputs.at(10);
  EXPECT_EQ(o10.type, 5u);
  EXPECT_EQ(o10.format, 0x0123u);
  EXPECT_EQ(o10.nodeIndex, 2u);
  EXPECT_EQ(o10.uid, 10u);
  EXPECT_EQ(o10.flags, 3u);
  EXPECT_EQ(outputs.at(11).flags, 1u);
  EXPECT_EQ(outputs.at(11).format, 0xFFFFFFFFu);
  EXPECT_EQ(outputs.at(11).nodeIndex, 1u);
  EXPECT_EQ(outputs.at(12).nodeIndex, 4u);  // base 3 + node 1
  EXPECT_EQ(fx.builder->nodes.size(), 5u);
}

TEST(ImportAssembly, InputDefaultsComeFromOneCursor) {
  for (std::uint32_t version : {7u, 9u}) {
    SCOPED_TRACE(version);
    ImportFixture fx;
    ChunkWriter w;
    const std::uint32_t defaultsAt = w.offset();
    for (std::uint32_t i = 1; i <= 11; ++i) w.u32(i);
    Assembly a = chunkAssembly(w, {}, version);
    a.inputDefaults = {w.data() + defaultsAt, 11 * 4};
    a.inputs = {{0, 100}, {5, 101}, {kUnknownIoType, 102}, {3, 103}, {6, 104}, {1, 105}, {2, 106}};
    fx.import(a);
    const InputMap& inputs = fx.builder->inputs;
    ASSERT_EQ(inputs.size(), 6u);
    EXPECT_FALSE(inputs.contains(102));
    auto values = [&](std::uint32_t uid) {
      const InputEntry& e = inputs.at(uid);
      return std::vector<std::uint32_t>(std::begin(e.values), std::end(e.values));
    };
    using V = std::vector<std::uint32_t>;
    if (version == 7) {  // types 0, 5, 3, 1 take 1, 0, 4, 2 words; type 2 runs out after two
      EXPECT_EQ(values(100), (V{1, 0, 0, 0}));
      EXPECT_EQ(values(101), (V{0, 0, 0, 0}));
      EXPECT_EQ(values(103), (V{2, 3, 4, 5}));
      EXPECT_EQ(values(105), (V{6, 7, 0, 0}));
      EXPECT_EQ(values(106), (V{8, 9, 10, 0}));
    } else {  // from format 8 an image input takes four words
      EXPECT_EQ(values(101), (V{2, 3, 4, 5}));
      EXPECT_EQ(values(103), (V{6, 7, 8, 9}));
      EXPECT_EQ(values(105), (V{10, 11, 0, 0}));
      EXPECT_EQ(values(106), (V{0, 0, 0, 0}));  // the cursor is exhausted
    }
    EXPECT_EQ(values(104), (V{0, 0, 0, 0}));  // type 6 carries no default
    const InputEntry& e = inputs.at(103);
    EXPECT_EQ(e.type, 3u);
    EXPECT_EQ(e.uid, 103u);
    EXPECT_EQ(e.inputIndex, 3u);  // counted with the skipped input
    EXPECT_EQ(e.keyedSlot, 0xFFFFFFFFu);
    EXPECT_EQ(e.flags, 0u);
    EXPECT_EQ(e.cacheRecord, -1);
  }
}

TEST(ImportAssembly, ConstantInputsTakeTheirWordsUnlessTheyUseTheDefault) {
  for (std::uint32_t useDefault : {0u, 1u}) {
    SCOPED_TRACE(useDefault);
    ImportFixture fx;
    InputConstant constant;
    constant.useDefault = useDefault;
    const Bytes words = le32({0x3F800000u, 0x40000000u, 0x77, 0x88});
    std::copy(words.begin(), words.end(), constant.value);
    fx.constants[7] = constant;
    fx.constants[8] = constant;  // an image input is never constant
    ChunkWriter w;
    w.u32(11).u32(12).u32(13).u32(14).u32(15);
    Assembly a = chunkAssembly(w, {}, 9);
    a.inputDefaults = {w.data(), w.size()};
    a.inputs = {{1, 7}, {5, 8}};
    fx.import(a);
    const InputEntry& e = fx.builder->inputs.at(7);
    EXPECT_EQ(e.flags, 1u);
    if (useDefault) {
      EXPECT_EQ(std::vector<std::uint32_t>(e.values, e.values + 4), (std::vector<std::uint32_t>{11, 12, 0, 0}));
    } else {
      EXPECT_EQ(std::vector<std::uint32_t>(e.values, e.values + 4),
                (std::vector<std::uint32_t>{0x3F800000u, 0x40000000u, 0, 0}));
    }
    const InputEntry& image = fx.builder->inputs.at(8);
    EXPECT_EQ(image.flags, 0u);
    EXPECT_EQ(std::vector<std::uint32_t>(image.values, image.values + 4),
              (std::vector<std::uint32_t>{13, 14, 15, 0}));
  }
}

TEST(ImportAssembly, CacheRecordsOnlyForCachedAssemblies) {
  ImportFixture fx;
  ChunkWriter w = plainNodes(2);
  Assembly uncached = chunkAssembly(w, {0, 4});
  uncached.cacheIdLow = 0x1234;
  uncached.inputs = {{0, 1}};
  fx.import(uncached);
  EXPECT_TRUE(fx.builder->cacheRecords.empty());
  EXPECT_EQ(fx.builder->inputs.at(1).cacheRecord, -1);

  Assembly cached = chunkAssembly(w, {0, 4, 0});
  cached.cacheIdLow = 0x55;
  cached.cacheIdHigh = 0x66;
  cached.inputs = {{0, 2}, {kUnknownIoType, 3}};
  fx.import(cached);
  ASSERT_EQ(fx.builder->cacheRecords.size(), 1u);
  const CacheRecord& record = fx.builder->cacheRecords[0];
  EXPECT_EQ(record.cacheIdLow, 0x55u);
  EXPECT_EQ(record.cacheIdHigh, 0x66u);
  EXPECT_EQ(record.nodeCount, 3u);
  EXPECT_EQ(record.inputCount, 2u);  // the input of unknown type counts
  EXPECT_EQ(fx.builder->inputs.at(2).cacheRecord, 0);
  EXPECT_EQ(record.firstNode, 2u);  // behind the two nodes of the assembly without a cache identity
}

TEST(ImportAssembly, OversizedNodesAreScaledDownOrReported) {
  struct Row {
    std::uint32_t header;
    std::uint64_t option2;
    std::uint8_t sizeByte;
    bool reported;
  };
  const Row rows[] = {
      {nodeHeaderWord(12, 9, 5), 300, 0x85, false},
      {Bits(nodeHeaderWord(32, 9, 5)).set(24, 6, 1), 300, 0x95, true},
      {Bits(nodeHeaderWord(33, 9, 5)).set(24, 6, 1), 300, 0x95, true},
      {nodeHeaderWord(32, 9, 5), 300, 0x85, false},  // reads an input bitmap: scaled down
      {nodeHeaderWord(12, 9, 5), 0, 0x95, false},    // no limit
      {nodeHeaderWord(12, 9, 5), 0x100000000ull, 0x95, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << row.header << " " << row.option2);
    ImportFixture fx;
    fx.options[2] = row.option2;
    ChunkWriter w;
    w.u32(row.header).zeros(32);
    fx.import(chunkAssembly(w, {0}));
    EXPECT_EQ(fx.bytesOf(0)[1], row.sizeByte);
    const auto& messages = fx.settings.messages;
    if (row.reported) {
      EXPECT_EQ(fx.node(0).header, row.header);
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0].level, 0u);
      EXPECT_EQ(messages[0].code, 0x3001u);
      EXPECT_EQ(formatMessageLine(messages[0]),
                "L12289 bitmap compositing node size exceed limit, cannot scale down.");
    } else {
      EXPECT_TRUE(messages.empty());
    }
    if (row.sizeByte == 0x85) {
      EXPECT_EQ((fx.node(0).header >> 8) & 0xFF, 0x58u);
    }
  }
}

TEST(ImportAssembly, MetricsCountTheClampedSizes) {
  for (std::uint64_t option2 : {0ull, 300ull}) {
    SCOPED_TRACE(option2);
    ImportFixture fx;
    fx.options[2] = option2;
    ChunkWriter w;
    w.u32(nodeHeaderWord(28));                      // node 0
    w.u32(nodeHeaderWord(10)).u32(0);               // node 1: a value-list node
    w.u32(nodeHeaderWord(12, 2, 0));                // node 2: sized opcode 12
    w.u32(nodeHeaderWord(13, 9, 0).on(16)).u32(0);  // node 3: large with a tail, unless scaled down
    w.u32(nodeHeaderWord(20)).u32(1);               // node 4: reads node 1 (opcode 10)
    w.u32(nodeHeaderWord(21)).u32(0);               // node 5: reads node 0 (opcode 28)
    fx.import(chunkAssembly(w, {0, 4, 12, 16, 24, 32}));
    EXPECT_EQ(fx.metrics.nodeCount, 6u);
    EXPECT_EQ(fx.metrics.sizedNodeCount, 2u);
    EXPECT_EQ(fx.metrics.largeNodeCount, option2 ? 0u : 1u);
    EXPECT_EQ(fx.metrics.foreignOperandNodeCount, 1u);
  }
}

// Adds global indices to the node's dependencies, as compiled functions reading variables do.
struct DependencySeam : FunctionCompilerSeam {
  std::vector<std::uint32_t> added;
  std::uint8_t translateFunctionOperand(RelinkContext& context, FunctionResult& result, BufferView& view,
                                        BinaryCursor& cursor, std::uint32_t selector) override {
    for (std::uint32_t d : added) context.dependencies->push_back(d);
    return FunctionCompilerSeam::translateFunctionOperand(context, result, view, cursor, selector);
  }
};

TEST(ImportAssembly, FunctionDependenciesAreSortedOnceAndClearBitSix) {
  for (bool withDependencies : {false, true}) {
    SCOPED_TRACE(withDependencies);
    DependencySeam seam;
    if (withDependencies) seam.added = {4, 1, 4, 0, 3, 2, 1};
    ImportFixture fx(12, {&seam});
    ChunkWriter w = plainNodes(5);
    fx.import(chunkAssembly(w, wordOffsets(5)));
    ChunkWriter node;
    node.u32(nodeHeaderWord(18)).u32(Bits().set(0, 2, 2)).zeros(32);  // its leading operand is a function
    fx.import(chunkAssembly(node, {0}));
    const NodeRecord& record = fx.node(5);
    if (!withDependencies) {
      EXPECT_NE(record.flags & nodeflag::kFunctionOperand, 0u);
      continue;
    }
    EXPECT_EQ(record.flags & nodeflag::kFunctionOperand, 0u);
    const std::vector<std::uint32_t> deps = elements(record.dependencies);
    ASSERT_GE(deps.size(), 5u);
    EXPECT_EQ(std::vector<std::uint32_t>(deps.end() - 5, deps.end()), (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(record.dependencies.usesInlineSlots());  // five do not fit in the record

    NodeRecord copy(record);
    copy.dependencies.push_back(99);
    EXPECT_EQ(elements(record.dependencies), deps);
    EXPECT_EQ(copy.dependencies.size(), deps.size() + 1);
    EXPECT_TRUE(fx.builder->dependencies.empty() || fx.builder->dependencies.size() == 5u);
  }
}

TEST(ImportAssembly, PurgeKeepsFunctionsWithoutVariableAccesses) {
  ImportFixture fx;
  FunctionCacheKey key;
  fx.builder->functionCache[key].access.inputUids.push_back(4);
  key.selector = 1;
  fx.builder->functionCache[key].access.variables.push_back({1, 0});
  ChunkWriter w = plainNodes(1);
  fx.import(chunkAssembly(w, {0}));
  ASSERT_EQ(fx.builder->functionCache.size(), 1u);
  EXPECT_EQ(fx.builder->functionCache.begin()->first.selector, 0u);
}

TEST(ImportAssembly, DefaultSeamCompilesArm64HostFunctions) {
  ImportFixture fx(7);  // an AArch64 host
  fx.settings.hasJit = 1;
  ChunkWriter w;
  // Opcode 6 with a mode-2 scalar, an H16 tail function and a prefix literal.
  w.u32(Bits(nodeHeaderWord(6)).on(16).set(22, 2, 1).set(26, 2, 2).set(24, 2, 1)).u32(0).u32(0xAB).u32(40)
      .u32(1).u32(2).u32(3).u32(4).u32(50);
  fx.import(chunkAssembly(w, {0}));
  // Both functions are host code (F3 0x60 beside the copied H16 bit): the scalar first at offset 0, the
  // tail function after it at a multiple of 16.
  syncCodeBlockSize(*fx.builder);
  const std::vector<std::uint8_t> bytes = fx.bytesOf(0);
  ASSERT_EQ(bytes.size(), 32u);
  const std::uint32_t tail = bytes[28] | bytes[29] << 8 | bytes[30] << 16 | static_cast<std::uint32_t>(bytes[31]) << 24;
  EXPECT_EQ(fx.tail(0).block, fx.builder->codeBlock);
  EXPECT_GT(tail, 0u);
  EXPECT_EQ(tail % 16, 0u);
  EXPECT_LT(tail, fx.builder->codeBlock->size);
  EXPECT_EQ(fx.bytesOf(0), cat({{0x06, 0x00, 0x10, 0x68}, le32({0, 0, 1, 2, 3, 4, tail})}));
  EXPECT_EQ(fx.builder->functionCache.size(), 2u);
}

TEST(ImportAssembly, RecordingSeamSeesFunctionsInOrder) {
  RecordingSeam seam;
  ImportFixture fx(12, seam.seams());
  ChunkWriter w;
  w.u32(Bits(nodeHeaderWord(6)).on(16).set(22, 2, 1).set(26, 2, 2).set(24, 2, 1)).u32(0).u32(0xAB).u32(40)
      .u32(1).u32(2).u32(3).u32(4).u32(50);
  fx.import(chunkAssembly(w, {0}));
  EXPECT_EQ(fx.bytesOf(0), cat({{0x06, 0x00, 0x10, 0x68}, le32({0, 0xF0000000u, 1, 2, 3, 4, 0xF0000000u})}));
  ASSERT_EQ(seam.calls.size(), 2u);
  EXPECT_EQ(seam.calls[0].prefixLiteral, 0xABu);
  EXPECT_EQ(seam.calls[1].prefixLiteral, 0u);
  EXPECT_EQ(fx.tail(0).index, 0x100u);
}

// Two identical nodes, each with its own sub-record list built from the same bytes.
struct TwinSubRecordNodes {
  ChunkWriter w;
  TwinSubRecordNodes() {
    w.u32(nodeHeaderWord(10)).u32(16);
    w.u32(nodeHeaderWord(10)).u32(16);
    w.u32(2 | (1 << 3)).u16(0).u16(65535).u32(0);
  }
  Assembly assembly() const { return chunkAssembly(w, {0, 8}); }
};

TEST(ImportAssembly, DeduplicationOfImportedTwins) {
  struct Case {
    std::uint32_t option1;
    bool merged;
    bool sharedBody;
    bool sharedList;
  };
  for (Case c : {Case{3, true, true, true}, Case{1, false, true, true}, Case{2, false, false, false},
                 Case{0, false, false, false}}) {
    SCOPED_TRACE(c.option1);
    ImportFixture fx;
    TwinSubRecordNodes twins;
    fx.import(twins.assembly());
    DataBlock* lists[2] = {fixupTargetBlock(fx.node(0).body->fixups[0]),
                           fixupTargetBlock(fx.node(1).body->fixups[0])};
    ASSERT_NE(lists[0], lists[1]);
    BlockDedupTable table(c.option1, fx.plainBodies());
    EXPECT_EQ(dedupeBlocks(table, fx.builder->nodes), c.merged);
    EXPECT_EQ(fx.node(0).body == fx.node(1).body, c.sharedBody);
    EXPECT_EQ(blockLink(*lists[1]) == lists[0], c.sharedList);
    if (c.merged) {
      EXPECT_EQ(table.remap, (decltype(table.remap){0, 0}));
    }
  }
}

TEST(ImportAssembly, SecondAssemblysSelfReferenceKeepsItsIndex) {
  ImportFixture fx;
  ChunkWriter first = plainNodes(2);
  fx.import(chunkAssembly(first, {0, 4}));
  ChunkWriter w;
  w.u32(nodeHeaderWord(44)).u32(0).u32(0).u32(0);  // reads itself: the assembly's first node, index 2
  fx.import(chunkAssembly(w, {0}));
  BlockDedupTable table(3, fx.plainBodies());
  EXPECT_TRUE(dedupeBlocks(table, fx.builder->nodes));  // the two plain nodes merge
  EXPECT_EQ(table.remap[1], 0u);
  EXPECT_EQ(table.remap[2], 2u);
  EXPECT_EQ(fx.contents(2).fixups[0].value, 2u);
}

// Node chunks for the layout properties: plain, references, twins, bitmaps in place and converted, shared
// records, value and function nodes through the recording seam.
std::vector<ChunkWriter> propertyFixtures() {
  std::vector<ChunkWriter> fixtures;
  fixtures.push_back(TwinSubRecordNodes().w);
  ChunkWriter refs;
  for (std::uint32_t local : {0u, 0u, 1u, 0u}) refs.u32(nodeHeaderWord(44)).u32(local).u32(0).u32(0);
  fixtures.push_back(refs);
  ChunkWriter bitmaps;
  bitmaps.u32(Bits(nodeHeaderWord(32, 3, 2)).set(24, 6, 1)).u32(24).u32(0);
  bitmaps.u32(Bits(nodeHeaderWord(32, 3, 2)).set(24, 6, 1)).u32(24).u32(0);
  for (int i = 0; i < 40; ++i) bitmaps.u8(static_cast<std::uint8_t>(i));
  fixtures.push_back(bitmaps);
  ChunkWriter shared;
  shared.u32(Bits(nodeHeaderWord(34)).set(24, 2, 1)).u32(0).u32(16);
  shared.u32(7).u32(4).u32(0xABCD);
  fixtures.push_back(shared);
  return fixtures;
}

TEST(ImportAssembly, LayoutPropertiesOfImportedLinks) {
  const std::vector<ChunkWriter> fixtures = propertyFixtures();
  for (std::size_t f = 0; f < fixtures.size(); ++f) {
    std::uint64_t placed[4] = {};
    for (std::uint32_t option1 : {0u, 1u, 2u, 3u}) {
      SCOPED_TRACE(::testing::Message() << "fixture " << f << " option1 " << option1);
      RecordingSeam seam;
      ImportFixture fx(16, seam.seams());
      const ChunkWriter& w = fixtures[f];
      // Every word of the fixture starts a node, and the fixture is imported twice, so identical blocks
      // always exist.
      std::vector<std::uint32_t> offsets;
      for (std::uint32_t at = 0; at + 4 <= w.size(); at += 4) offsets.push_back(at);
      fx.import(chunkAssembly(w, offsets));
      fx.import(chunkAssembly(w, offsets));
      const testing::LayoutCheck check = testing::dedupeAndCheckLayout(*fx.builder, option1);
      ASSERT_TRUE(check.laidOut);
      for (const std::string& fault : check.faults) ADD_FAILURE() << fault;
      if (option1 < 2) {
        EXPECT_FALSE(check.merged);  // nodes merge only with bit 1
      }
      if (option1 == 3) {
        EXPECT_TRUE(check.merged);  // the second import's copies merge into the first's
      }
      if (!check.merged) {
        EXPECT_EQ(check.keptNodes, fx.builder->nodes.size());
      }
      placed[option1] = check.placedBlocks;
    }
    // Identical blocks are written once with bit 0, each copy without it.
    EXPECT_LT(placed[1], placed[0]) << f;
    EXPECT_LE(placed[3], placed[1]) << f;
  }
}

TEST(ImportAssembly, HostileBytesLeaveTheNextAssemblyExact) {
  ChunkWriter known;
  known.u32(nodeHeaderWord(44)).u32(0).u32(0).u32(0);
  known.u32(Bits(nodeHeaderWord(10)).on(24)).u32(5);
  known.u32(nodeHeaderWord(10)).u32(28);
  known.u32(2 | (1 << 3)).u16(0).u16(65535).u32(0);
  const std::vector<std::uint32_t> knownOffsets = {0, 16, 24};

  ImportFixture fresh;
  Assembly alone = chunkAssembly(known, knownOffsets);
  alone.inputs = {{0, 5}};
  fresh.import(alone);

  std::mt19937 random(11);
  for (int round = 0; round < 50; ++round) {
    ImportFixture fx;
    fx.options[2] = random() % 2 ? 300 : 0;
    ChunkWriter hostile;
    const std::uint32_t size = random() % 400;
    for (std::uint32_t i = 0; i < size; ++i) hostile.u8(static_cast<std::uint8_t>(random()));
    std::vector<std::uint32_t> offsets;
    for (std::uint32_t i = random() % 12; i > 0; --i) offsets.push_back(random() % (size + 8));
    Assembly h = chunkAssembly(hostile, offsets, random() % 10);
    fx.import(h);
    for (const LinkMessage& m : fx.settings.messages) EXPECT_EQ(m.code, 0x3001u);

    const auto base = static_cast<std::uint32_t>(fx.builder->nodes.size());
    Assembly next = chunkAssembly(known, knownOffsets);
    next.inputs = {{0, 5}};
    fx.import(next);
    for (std::uint32_t j = 0; j < knownOffsets.size(); ++j) {
      const testing::BodyContents expected = fresh.contents(j);
      const testing::BodyContents got = fx.contents(base + j);
      EXPECT_EQ(got.bytes, expected.bytes) << j;
      ASSERT_EQ(got.fixups.size(), expected.fixups.size());
      for (std::size_t k = 0; k < got.fixups.size(); ++k) {
        EXPECT_EQ(got.fixups[k].kind, expected.fixups[k].kind);
        EXPECT_EQ(got.fixups[k].offset, expected.fixups[k].offset);
        if (got.fixups[k].kind == fixupkind::kNodeIndex) {
          EXPECT_EQ(got.fixups[k].value, base + expected.fixups[k].value);
        }
        if (got.fixups[k].kind == fixupkind::kBlockOffset) {
          EXPECT_EQ(testing::blockBytes(*fixupTargetBlock(got.fixups[k])),
                    testing::blockBytes(*fixupTargetBlock(expected.fixups[k])));
        }
      }
    }
    EXPECT_EQ(fx.builder->inputs.at(5).readers, Words{base + 1});
  }
}

TEST(ImportAssembly, ImageThroughTheTableOfContents) {
  fixture::AssemblyLayout layout;
  layout.version = 9;
  layout.outputUids = {21};
  layout.outputDescriptors = {0x00010123};
  layout.outputNodes = {1};
  layout.inputs = {{1, 30}};
  layout.inputDefaults = {0x11, 0x22};
  ChunkWriter n0, n1;
  n0.u32(nodeHeaderWord(200).on(17)).u16(1).u16(2).u16(3).u16(4);
  n1.u32(Bits(nodeHeaderWord(10)).on(24)).u32(30);
  layout.nodes = {n0.bytes(), n1.bytes()};
  const fixture::PlacedBytes image(fixture::writeAssembly(layout));

  MessageQueue queue;
  const AssemblyHeaderReader reader = readAssemblyHeader(queue, image.data(), image.size());
  ASSERT_TRUE(reader.valid);
  Assembly assembly;
  ASSERT_TRUE(parseAssemblyToc(assembly, reader.dataChunk, reader.tocChunk));
  assembly.formatVersion = reader.formatVersion;

  ImportFixture fx;
  fx.import(assembly);
  EXPECT_EQ(fx.bytesOf(0), (Bytes{0x0C, 0x00, 0x04, 0x00, 1, 0, 2, 0, 3, 0, 4, 0}));
  EXPECT_EQ(fx.builder->outputs.at(21).nodeIndex, 1u);
  EXPECT_EQ(fx.builder->outputs.at(21).flags, 3u);
  const InputEntry& input = fx.builder->inputs.at(30);
  EXPECT_EQ(input.values[0], 0x11u);
  EXPECT_EQ(input.values[1], 0x22u);
  EXPECT_EQ(input.readers, Words{1});
  EXPECT_EQ(loadU32(fx.bytesOf(1).data() + 4), 0u);  // the uid's keyed slot is patched later
}

}  // namespace
}  // namespace talvex
