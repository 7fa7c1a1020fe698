#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "link/host_generators.h"
#include "link/value_reencoder.h"
#include "support/bytecode_interpreter.h"
#include "support/codegen_ir_eval.h"
#include "support/codegen_program_writer.h"
#include "support/codegen_test_lowering.h"
#include "support/import_fixture.h"

namespace talvex {
namespace {

using testing::Bits;
using testing::bytecodeWords;
using testing::ChunkWriter;
using testing::chunkAssembly;
using testing::ImportFixture;
using testing::loadU32;
using testing::nodeHeaderWord;
using testing::ProgramWriter;
using Words = std::vector<std::uint32_t>;

std::uint32_t fbits(float f) { return std::bit_cast<std::uint32_t>(f); }

struct LinkFixture : ImportFixture {
  explicit LinkFixture(std::uint32_t engine, std::uint64_t option4 = 0x10000) : ImportFixture(engine) {
    options[4] = option4;
    initTargetSettings(settings, engine, options, nullptr);
  }
};

// A chunk holding value nodes first and their records after; offsets are patched in as records are placed.
struct ValueChunk {
  ChunkWriter chunk;
  std::vector<std::uint32_t> nodes;

  // A value node (opcode 8 or 9) with R reference words (all naming node 0); returns the hole of its record.
  std::uint32_t valueNode(std::uint32_t references = 0, std::uint8_t opcode = 8) {
    nodes.push_back(chunk.offset());
    chunk.u32(nodeHeaderWord(opcode)).u32(Bits().set(10, 16, references));
    const std::uint32_t hole = chunk.hole();
    for (std::uint32_t k = 0; k < references; ++k) chunk.u32(0);
    return hole;
  }
  std::uint32_t at() {
    while (chunk.offset() % 4) chunk.u8(0);
    return chunk.offset();
  }
};

Words blockWords(const DataBlock& block) { return bytecodeWords(blockDataAddress(block), block.size); }

const DataBlock* target(const DataBlock& block, std::uint64_t offset) {
  for (const Fixup& f : block.fixups)
    if (f.kind == fixupkind::kBlockOffset && f.offset == offset) return fixupTargetBlock(f);
  return nullptr;
}

// The value record block a value node refers to (its first block reference).
const DataBlock* valueOf(const NodeRecord& node) { return target(*node.body, 8); }

TEST(ValueReencoder, RotatedScaleExtents) {
  struct Case {
    float sx, sy, turns, x, y;
  };
  const Case cases[] = {{2, 3, 0, 2, 3}, {2, 3, 0.25f, 3, 2}, {2, 3, 0.5f, 2, 3}, {-2, 3, 0.75f, 3, 2},
                        {2, -3, 1.0f, 2, 3}};
  for (const Case& c : cases) {
    const Extents e = rotatedScaleExtents(c.sx, c.sy, c.turns);
    EXPECT_EQ(e.x, c.x) << c.turns;
    EXPECT_EQ(e.y, c.y) << c.turns;
  }
  const Extents e = rotatedScaleExtents(2, 3, 0.125f);
  EXPECT_NEAR(e.x, 2.5f * std::sqrt(2.0f), 1e-5f);
  EXPECT_NEAR(e.y, 2.5f * std::sqrt(2.0f), 1e-5f);
}

TEST(ValueReencoder, RecordKindsAndSharing) {
  LinkFixture fx(27);
  ValueChunk c;
  const std::uint32_t first = c.valueNode();
  const std::uint32_t second = c.valueNode();
  // A leaf with every mode 0 (D16 set: four children, no byte-2 bit 3), a repeat of v = 5, a pair of the same leaf twice,
  // a list of 300 children (255 kept).
  const std::uint32_t leaf = c.at();
  c.chunk.u32(Bits().on(3).on(16));
  const std::uint32_t repeat = c.at();
  c.chunk.u32(Bits(3).on(3).set(8, 20, 5)).u32(leaf);
  const std::uint32_t pair = c.at();
  c.chunk.u32(Bits(1).on(3)).u32(leaf).u32(leaf);
  const std::uint32_t list = c.at();
  c.chunk.u32(Bits(2).on(3).set(8, 16, 300));
  c.chunk.u32(pair).u32(repeat);
  for (int k = 2; k < 300; ++k) c.chunk.u32(leaf);
  c.chunk.patch(first, list);
  c.chunk.patch(second, pair);
  fx.import(chunkAssembly(c.chunk, c.nodes));

  const DataBlock* l = valueOf(fx.node(0));
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->size, 8u + 4 * 255);
  const Words lw = blockWords(*l);
  EXPECT_EQ(lw[0], 0xFF000040u);  // kind byte 0x40, byte 3 = 255
  const DataBlock* p = target(*l, 8);
  const DataBlock* r = target(*l, 12);
  const DataBlock* shared = target(*l, 16);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(r, nullptr);
  for (std::uint64_t k = 2; k < 255; ++k) EXPECT_EQ(target(*l, 8 + 4 * k), shared);
  // The repeat: 12 bytes, kind 0x60, byte 3 = 5, no child A, child B the leaf.
  EXPECT_EQ(r->size, 12u);
  EXPECT_EQ(blockWords(*r)[0], 0x05000060u);
  EXPECT_EQ(target(*r, 8), shared);
  // The pair: two references to one leaf block, then its constant function of 0.0.
  EXPECT_EQ(p->size, 16u);
  EXPECT_EQ(target(*p, 4), shared);
  EXPECT_EQ(target(*p, 8), shared);
  const DataBlock* fn = target(*p, 12);
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(blockWords(*fn), (Words{42, 0}));
  // The leaf under engine 27 without fields: u32 0, then its four (absent) children as D16 asks.
  EXPECT_EQ(blockWords(*shared), (Words{0, 0, 0, 0, 0, 0}));
  // The same offsets in another value node: blocks of its own.
  const DataBlock* p2 = valueOf(fx.node(1));
  ASSERT_NE(p2, nullptr);
  EXPECT_NE(p2, p);
  EXPECT_NE(target(*p2, 4), shared);
}

TEST(ValueReencoder, CyclesAndDepthAreCut) {
  LinkFixture fx(27);
  ValueChunk c;
  const std::uint32_t self = c.valueNode();
  const std::uint32_t two = c.valueNode();
  const std::uint32_t deep = c.valueNode();
  // A pair naming itself; two pairs naming each other.
  const std::uint32_t a = c.at();
  c.chunk.u32(Bits(1).on(3)).u32(a).u32(0);
  const std::uint32_t b = c.at();
  const std::uint32_t bHole = (c.chunk.u32(Bits(1).on(3)), c.chunk.hole());
  c.chunk.u32(0);
  const std::uint32_t b2 = c.at();
  c.chunk.u32(Bits(1).on(3)).u32(b).u32(0);
  c.chunk.patch(bHole, b2);
  // A chain of 258 pairs: the record at depth 257 is cut.
  std::vector<std::uint32_t> chain;
  for (int k = 0; k < 258; ++k) {
    chain.push_back(c.at());
    c.chunk.u32(Bits(1).on(3)).u32(0).u32(0);
  }
  for (int k = 0; k + 1 < 258; ++k) c.chunk.patch(chain[static_cast<std::size_t>(k)] + 4, chain[static_cast<std::size_t>(k) + 1]);
  c.chunk.patch(self, a);
  c.chunk.patch(two, b);
  c.chunk.patch(deep, chain[0]);
  fx.import(chunkAssembly(c.chunk, c.nodes));
  const DataBlock* va = valueOf(fx.node(0));
  ASSERT_NE(va, nullptr);
  EXPECT_EQ(blockWords(*va)[1], 0u);
  EXPECT_EQ(target(*va, 4), nullptr);
  const DataBlock* vb = valueOf(fx.node(1));
  ASSERT_NE(vb, nullptr);
  const DataBlock* vb2 = target(*vb, 4);
  ASSERT_NE(vb2, nullptr);
  EXPECT_EQ(target(*vb2, 4), nullptr);  // back to b, which is still being written
  const DataBlock* at = valueOf(fx.node(2));
  int depth = 0;
  while (at != nullptr && target(*at, 4) != nullptr) {
    at = target(*at, 4);
    ++depth;
  }
  EXPECT_EQ(depth, 256);
}

TEST(ValueReencoder, SharedListsStayLinear) {
  // Four levels of 255-child lists over one leaf: with the memo, each record is written once.
  LinkFixture fx(27);
  ValueChunk c;
  const std::uint32_t root = c.valueNode();
  std::uint32_t below = c.at();
  c.chunk.u32(Bits().on(3));
  for (int level = 0; level < 4; ++level) {
    const std::uint32_t list = c.at();
    c.chunk.u32(Bits(2).on(3).set(8, 16, 255));
    for (int k = 0; k < 255; ++k) c.chunk.u32(below);
    below = list;
  }
  c.chunk.patch(root, below);
  fx.import(chunkAssembly(c.chunk, c.nodes));
  // Five records, the code block, the body and one constant function shared by the four lists.
  std::uint64_t blocks = 0;
  forEachBlock(fx.builder->pool, [&blocks](DataBlock&) { ++blocks; });
  EXPECT_LT(blocks, 16u);
}

TEST(ValueReencoder, ConstantFieldBlock) {
  {  // every mode 0, D31 clear: no field area, field reference 0, byte 0 = 0, byte 3 = 0
    LinkFixture fx(19, 0x103);
    ValueChunk c;
    const std::uint32_t hole = c.valueNode();
    const std::uint32_t leaf = c.at();
    c.chunk.u32(Bits().on(3));
    c.chunk.patch(hole, leaf);
    fx.import(chunkAssembly(c.chunk, c.nodes));
    const DataBlock* record = valueOf(fx.node(0));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(blockWords(*record), (Words{0x00080000u, 0, 0}));
  }
  // Host code allowed, literal fields only: a 64-byte block of the 16 lanes, byte 0 bit 2.
  LinkFixture fx(19, 0x103);
  ValueChunk c;
  const std::uint32_t hole = c.valueNode(0, 9);
  const std::uint32_t area = c.at();
  // Odd opcode colour (4 words), D21 pair, D23 pair, scale (2, 3), rotation 0.25, D29, X.
  c.chunk.u32(fbits(0.1f)).u32(fbits(0.2f)).u32(fbits(0.3f)).u32(fbits(0.4f));
  c.chunk.u32(fbits(5)).u32(fbits(6)).u32(fbits(7)).u32(fbits(8)).u32(fbits(2)).u32(fbits(3)).u32(fbits(0.25f));
  c.chunk.u32(fbits(9)).u32(77);
  const std::uint32_t leaf = c.at();
  c.chunk.u32(Bits().on(3).set(19, 2, 1).set(21, 2, 1).set(23, 2, 1).set(25, 2, 1).set(27, 2, 1).set(29, 2, 1).on(31))
      .u32(1)
      .u32(area);
  c.chunk.patch(hole, leaf);
  fx.import(chunkAssembly(c.chunk, c.nodes));
  const DataBlock* record = valueOf(fx.node(0));
  ASSERT_NE(record, nullptr);
  const Words rw = blockWords(*record);
  EXPECT_EQ(rw[0] & 0xFF, 0x14u);  // constant fields, extents computed
  const DataBlock* lanes = target(*record, 4);
  ASSERT_NE(lanes, nullptr);
  EXPECT_EQ(lanes->size, 64u);
  EXPECT_EQ(blockWords(*lanes), (Words{fbits(0.1f), fbits(0.2f), fbits(0.3f), fbits(0.4f), fbits(3), fbits(2),
                                       fbits(7), fbits(8), fbits(2), fbits(3), fbits(0.25f), fbits(9), fbits(5),
                                       fbits(6), 77, 0}));
}

TEST(ValueReencoder, OperandFormOnEngine27) {
  LinkFixture fx(27);
  ValueChunk c;
  const std::uint32_t hole = c.valueNode(8);
  ProgramWriter pw;
  pw.constantF(0.5f);
  const std::uint32_t program = c.at();
  c.chunk.raw(pw.bytes());
  const std::uint32_t area = c.at();
  // Even opcode colour (1 word, lane 3), D21 a function, scale (2, 3), D29 literal, X absent.
  c.chunk.u32(fbits(0.5f)).u32(program).u32(fbits(2)).u32(fbits(3)).u32(fbits(4));
  const std::uint32_t leaf = c.at();
  // Selector 2 on reference slot 5, not dynamic: byte 3 becomes the node's dense value index.
  c.chunk.u32(Bits().on(3).set(6, 2, 2).set(8, 8, 5).on(16).set(19, 2, 1).set(21, 2, 2).set(25, 2, 1).set(29, 2, 1))
      .u32(area);
  c.chunk.patch(hole, leaf);
  fx.import(chunkAssembly(c.chunk, c.nodes));
  const DataBlock* record = valueOf(fx.node(0));
  ASSERT_NE(record, nullptr);
  const Words rw = blockWords(*record);
  // Byte 0: extents (0x10), colour code 1 (bits 2..3), D21 code 2; byte 1: D29 1, scale 1 (bits 4..5);
  // byte 2: selector 2 (bit 1); byte 3: dense index 0.
  EXPECT_EQ(rw[0] & 0xFF, 0x16u);
  EXPECT_EQ((rw[0] >> 8) & 0xFF, 0x11u);
  EXPECT_EQ((rw[0] >> 16) & 0xFF, 0x02u);
  EXPECT_EQ(rw[0] >> 24, 0u);
  EXPECT_EQ(fx.builder->denseIndexMap.valueSlots, (BuilderVector<std::uint32_t>{5}));
  const DataBlock* fields = target(*record, 4);
  ASSERT_NE(fields, nullptr);
  // Extents, colour lane 3, D21's function, scale, D29.
  const Words fw = blockWords(*fields);
  ASSERT_EQ(fw.size(), 7u);
  EXPECT_EQ(fw[0], fbits(2));
  EXPECT_EQ(fw[1], fbits(3));
  EXPECT_EQ(fw[2], fbits(0.5f));
  EXPECT_EQ(fw[3], 0u);  // the function's block reference
  EXPECT_EQ(fw[4], fbits(2));
  EXPECT_EQ(fw[5], fbits(3));
  EXPECT_EQ(fw[6], fbits(4));
  const DataBlock* fn = target(*fields, 12);
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(blockWords(*fn), (Words{1, fbits(0.5f), 0}));
}

TEST(ValueReencoder, ManyComputedLeavesStayInsideTheirReservations) {
  // A list of 255 leaves, each with a function field: every function block starts behind the list record.
  LinkFixture fx(27);
  ValueChunk c;
  const std::uint32_t hole = c.valueNode();
  std::vector<std::uint32_t> leaves;
  for (int k = 0; k < 255; ++k) {
    ProgramWriter pw;
    pw.constantF(static_cast<float>(k) + 0.5f);
    const std::uint32_t program = c.at();
    c.chunk.raw(pw.bytes());
    const std::uint32_t area = c.at();
    c.chunk.u32(program);
    leaves.push_back(c.at());
    c.chunk.u32(Bits().on(3).set(29, 2, 2)).u32(area);
  }
  const std::uint32_t list = c.at();
  c.chunk.u32(Bits(2).on(3).set(8, 16, 255));
  for (std::uint32_t leaf : leaves) c.chunk.u32(leaf);
  c.chunk.patch(hole, list);
  fx.import(chunkAssembly(c.chunk, c.nodes));
  const DataBlock* l = valueOf(fx.node(0));
  ASSERT_NE(l, nullptr);
  for (std::uint64_t k = 0; k < 255; ++k) {
    const DataBlock* leaf = target(*l, 8 + 4 * k);
    ASSERT_NE(leaf, nullptr);
    const DataBlock* fields = target(*leaf, 4);
    ASSERT_NE(fields, nullptr);
    const DataBlock* fn = target(*fields, 0);
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(blockWords(*fn), (Words{1, fbits(static_cast<float>(k) + 0.5f), 0}));
  }
}

// Host code with the IR tests' generator; its records are evaluated to read the 16 lanes.
testing::RecordingSink* gSink = nullptr;
CodeGenerator* makeTestX86(IrModule& module, GeneratorContext context, std::uint32_t isaLevel, std::uint32_t) {
  auto* generator = new testing::TestLowering(module, context.slotCounts, CodegenTarget::X86, isaLevel);
  generator->setSink(gSink);
  return generator;
}
void destroyTest(CodeGenerator* generator) { delete static_cast<testing::TestLowering*>(generator); }

TEST(ValueReencoder, HostFunctionOfAPlacementLeaf) {
  testing::RecordingSink sink;
  gSink = &sink;
  HostGeneratorFactory factory;
  factory.makeX86 = makeTestX86;
  factory.destroy = destroyTest;
  LinkFixture fx(19, 0x103);
  fx.builder->seam->hostGenerators = &factory;
  ValueChunk c;
  const std::uint32_t hole = c.valueNode(0, 8);
  ProgramWriter pw;
  pw.constantF(0.75f);
  const std::uint32_t program = c.at();
  c.chunk.raw(pw.bytes());
  const std::uint32_t area = c.at();
  // Even colour lane 3 literal, rotation by a function, scale literal (2, 3).
  c.chunk.u32(fbits(0.5f)).u32(fbits(2)).u32(fbits(3)).u32(program);
  const std::uint32_t leaf = c.at();
  c.chunk.u32(Bits().on(3).on(16).set(19, 2, 1).set(25, 2, 1).set(27, 2, 2)).u32(area);
  c.chunk.patch(hole, leaf);
  fx.import(chunkAssembly(c.chunk, c.nodes));
  gSink = nullptr;
  const DataBlock* record = valueOf(fx.node(0));
  ASSERT_NE(record, nullptr);
  const Words rw = blockWords(*record);
  EXPECT_EQ(rw[0] & 0xFF, 0x18u);  // host fields, extents computed
  EXPECT_EQ(rw[1] % 16, 0u);       // the function's code offset
  EXPECT_EQ(fx.builder->seam->compileCount, 1u);
  testing::EvalEnvironment env;
  const testing::IrEvalResult result = testing::runRecords(sink.entries, fx.builder->module, env);
  const Words lanes(result.output.begin(), result.output.end());
  // The rotation is computed, so the extents are 0.
  EXPECT_EQ(lanes, (Words{fbits(1), fbits(1), fbits(1), fbits(0.5f), 0, 0, 0, 0, fbits(2), fbits(3),
                          fbits(0.75f), 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace talvex
