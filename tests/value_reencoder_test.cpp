/*
 * Builds value records by hand, runs them through the re-encoder and compares the resulting blocks
 * word by word and reference by reference. The early tests use RelinkFixture with a seam that logs
 * function requests, so record layout is checked without generating code. LinkFixture tests import
 * a chunk with real engine settings and run or evaluate the functions produced. The last groups
 * link whole assemblies on five engines, including cyclic, damaged and very deep trees, and check
 * the operand translators on their own. ValueChunk writes the input; since records name each other
 * by chunk offset, children are normally written before their parents.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <cstdint>
#include <vector>

#include "link/functions/function_operands.h"
#include "link/functions/code_generators.h"
#include "link/import/index_fixups.h"
#include "link/import/operand_translators.h"
#include "link/import/value_reencoder.h"
#include "output/block_layout.h"
#include "support/bytecode_interpreter.h"
#include "support/codegen_ir_eval.h"
#include "support/codegen_program_writer.h"
#include "support/codegen_test_lowering.h"
#include "support/import_fixture.h"
#include "support/link_fixtures.h"
#include "support/relink_fixture.h"
#include "support/small_stack.h"

namespace talvex {
namespace {

using testing::Bits;
using testing::ChunkWriter;
using testing::chunkAssembly;
using testing::f32Bits;
using testing::ImportFixture;
using testing::loadF32;
using testing::loadU32;
using testing::nodeHeaderWord;
using testing::ProgramWriter;
using testing::RecordingSeam;
using testing::RelinkedNode;
using testing::RelinkFixture;
using Words = std::vector<std::uint32_t>;

// The recording seam's functions (0xF0000000 + selector, code 2) with the value records re-encoded.
struct ValueSeam : RecordingSeam {
  // Logs the visit with the prefix literal pending at that moment and then calls the real
  // re-encoder. The value is therefore calls[0] for a single node, and the functions its records
  // ask for follow from calls[1].
  DataBlock* reencodeValue(RelinkContext& context, BinaryCursor& cursor, std::uint32_t& denseMode,
                           ValueRecordMemo& memo) override {
    calls.push_back({"value", 0, 0, context.prefixLiteral, false, 0});
    return talvex::reencodeValue(context, cursor, denseMode, memo);
  }
};

// A link builder with the settings a link state makes from the engine and option 4.
struct LinkFixture : ImportFixture {
  explicit LinkFixture(std::uint32_t engine, std::uint64_t option4 = 0x10000) : ImportFixture(engine) {
    // Option 4 has to be in place before initTargetSettings, which derives the JIT flag and level
    // from it.
    options[4] = option4;
    initTargetSettings(settings, engine, options);
  }
};

// Record descriptors.
constexpr std::uint32_t kD3 = 8;  // set: no prefix flag
// The low three bits hold the record kind, here 3, and the count starts at bit 8: repeatWord(5) is
// 0x50B. The count is not limited to a byte, so 300 gives 0x12C0B.
std::uint32_t repeatWord(std::uint32_t v, std::uint32_t flags = kD3) { return 3 | flags | (v << 8); }

// A chunk whose value nodes (opcode 8 or 9, R reference words, modes 0) come first; records follow.
struct ValueChunk {
  ChunkWriter w;
  std::vector<std::uint32_t> nodes;
  std::vector<std::uint32_t> holes;

  // Writes a header word, a word with the reference count at bit 10, a hole for the value record's
  // offset, and the references. Reference i holds i, so slot numbers and local node numbers agree.
  // Nodes must be written before records, because root() fills the hole later.
  void node(std::uint8_t opcode = 8, std::uint32_t references = 0) {
    nodes.push_back(w.offset());
    w.u32(nodeHeaderWord(opcode)).u32(Bits().set(10, 16, references));
    holes.push_back(w.hole());
    for (std::uint32_t i = 0; i < references; ++i) w.u32(i);
  }
  // Returns the record's chunk offset, which is what a parent stores to name it. A stored 0 means
  // no child.
  std::uint32_t record(const Words& words) {
    const std::uint32_t at = w.offset();
    for (std::uint32_t word : words) w.u32(word);
    return at;
  }
  // Several nodes may be given the same record offset, which is how a shared tree is made.
  void root(std::size_t node, std::uint32_t at) { w.patch(holes[node], at); }
  // Pads to four bytes, so the records and field areas that follow start on a word boundary.
  std::uint32_t program(const ProgramWriter& p) {
    const std::uint32_t at = w.offset();
    w.raw(p.bytes());
    while (w.offset() % 4 != 0) w.u8(0);
    return at;
  }
};

// A block without data gives an empty vector, so comparing it with expected words fails cleanly
// where a null read would crash.
std::vector<std::uint8_t> bytesOf(const DataBlock& block) {
  const std::uint8_t* at = blockDataAddress(block);
  return at ? std::vector<std::uint8_t>(at, at + block.size) : std::vector<std::uint8_t>{};
}
// References live in fixups and show up here as 0, so the expected words contain zeros where
// children are named; refAt has to be used to see them. A tail shorter than four bytes is dropped.
Words wordsOf(const DataBlock& block) {
  const std::vector<std::uint8_t> b = bytesOf(block);
  Words w;
  for (std::size_t i = 0; i + 4 <= b.size(); i += 4) w.push_back(loadU32(b.data() + i));
  return w;
}
// The block a kind-1 fixup at offset names, or none.
const DataBlock* refAt(const DataBlock& block, std::uint64_t offset) {
  // Matches the exact byte offset of the reference word. Null therefore says that the word was
  // written as a plain value, which the tests use to check for absent children.
  for (const Fixup& f : block.fixups)
    if (f.kind == fixupkind::kBlockOffset && f.offset == offset) return fixupTargetBlock(f);
  return nullptr;
}
std::size_t refCount(const DataBlock& block) {
  std::size_t n = 0;
  // Counts block references alone; node and dense index fixups in the same block do not
  // contribute.
  for (const Fixup& f : block.fixups) n += f.kind == fixupkind::kBlockOffset ? 1 : 0;
  return n;
}
// The value record of a value node body: the reference at body offset 8.
const DataBlock* valueOf(const DataBlock& body) { return refAt(body, 8); }

// Reads through the data address without a check, so the block must exist and hold at least four
// bytes.
std::uint32_t header(const DataBlock& block) { return loadU32(blockDataAddress(block)); }
std::uint8_t headerByte(const DataBlock& block, int i) { return blockDataAddress(block)[i]; }

// ---- extents -------------------------------------------------------------------------------------------------

TEST(ValueReencoder, RotatedScaleExtents) {
  // An eighth of a turn gives both axes 3 sin 45° + 2 cos 45°, about 3.54. It is computed in
  // float, with the same constant for a full turn, because the comparison below is exact.
  const float diagonal = std::fabs(3.0f * std::sin(6.28318548f * 0.125f) + 2.0f * std::cos(6.28318548f * 0.125f));
  struct Case {
    float sx, sy, turns, x, y;
  } cases[] = {
      {2, 3, 0, 2, 3},      {2, 3, 0.25f, 3, 2},  {2, 3, 0.5f, 2, 3},   {2, 3, -0.25f, 3, 2},
      {-2, 3, 0.75f, 3, 2}, {2, -3, 1.0f, 2, 3},  {2, 3, 0.125f, diagonal, diagonal},
  };
  // A quarter turn in either direction swaps the axes, so (2, 3) becomes (3, 2). Negative scales
  // must give positive extents, as for (2, -3) after a full turn.
  for (const Case& c : cases) {
    const ScaleExtents e = rotatedScaleExtents(c.sx, c.sy, c.turns);
    EXPECT_EQ(e.x, c.x) << c.turns;
    EXPECT_EQ(e.y, c.y) << c.turns;
  }
}

// ---- inner records (no host code: the recording seam's functions) ------------------------------------------------

TEST(ValueReencoder, PairWithSharedChildAndConstantFunction) {
  ValueChunk c;
  c.node();
  c.node();
  const std::uint32_t leaf = c.record({repeatWord(1), 0});
  // Kind 1 with bit 6 set asks for the constant 1.0. Both child words name the same leaf, so the
  // record must yield one leaf block and two references.
  const std::uint32_t pair = c.record({1 | kD3 | 0x40, leaf, leaf});
  c.root(0, pair);
  c.root(1, pair);
  RelinkFixture fx;
  ValueSeam seam;
  fx.seam = &seam;
  const auto nodes = fx.relink(c.w, c.nodes);
  const DataBlock* first = valueOf(*nodes[0].body);
  const DataBlock* second = valueOf(*nodes[1].body);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);  // the memo is per node
  // The last word is the seam's function code 0xF0000000 plus selector 10; the two zeros are the
  // child references, held as fixups.
  EXPECT_EQ(wordsOf(*first), (Words{0x20, 0, 0, 0xF000000Au}));
  const DataBlock* child = refAt(*first, 4);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(refAt(*first, 8), child);  // one block, two references
  EXPECT_EQ(wordsOf(*child), (Words{0x01000060u, 0, 0}));
  ASSERT_EQ(seam.calls.size(), 4u);  // per node: the value, then the pair's constant 1.0
  EXPECT_EQ(seam.calls[1].entry, "constant");
  EXPECT_EQ(seam.calls[1].selector, 10u);
  EXPECT_EQ(seam.calls[1].value, 1.0f);
}

TEST(ValueReencoder, ListTakesAtMost255Children) {
  ValueChunk c;
  c.node();
  const std::uint32_t leaf = c.record({repeatWord(2), 0});
  // The count field says 300 and 300 offsets follow, but the output header keeps the count in its
  // top byte, so 255 is the largest it can express. The word 7 is the literal for the list's
  // function.
  Words list = {2 | kD3 | 0x40 | (300u << 8), 7};
  list.insert(list.end(), 300, leaf);
  c.root(0, c.record(list));
  RelinkFixture fx;
  ValueSeam seam;
  fx.seam = &seam;
  const DataBlock& value = *valueOf(*fx.relinkOne(c.w).body);
  // Eight bytes of header and function come before the children, and 255 references of four bytes
  // make 1028. The last one is at 8 + 254 * 4 = 1024.
  EXPECT_EQ(value.size, 1028u);
  EXPECT_EQ(header(value), 0xFF000040u);
  EXPECT_EQ(loadU32(blockDataAddress(value) + 4), 0xF000000Bu);
  EXPECT_EQ(refCount(value), 255u);
  EXPECT_EQ(refAt(value, 1024), refAt(value, 8));
  ASSERT_EQ(seam.calls.size(), 2u);
  EXPECT_EQ(seam.calls[1].value, 7.0f);  // the literal as an unsigned integer
  EXPECT_EQ(seam.calls[1].selector, 11u);
}

// A small count goes into the header's top byte, as 5 does in 0x05000060, and needs no function. A
// count above 255, a raised prefix flag, a prefix literal or a function switches to header 0x70
// with a fourth word for the function.
TEST(ValueReencoder, RepeatsPlainAndComputed) {
  struct Case {
    const char* name;
    Words record;  // {D, words...}; a word 1 means the leaf
    std::uint32_t header;
    std::uint64_t size;
    const char* call;  // none, "constant" or "function"
    float value;
  } cases[] = {
      {"plain", {repeatWord(5), 0}, 0x05000060u, 12, nullptr, 0},
      {"v of 256 and more", {repeatWord(300), 0}, 0x70, 16, "constant", 300},
      {"prefix flag", {repeatWord(5, 0), 0}, 0x70, 16, "constant", 5},
      {"prefix literal", {repeatWord(5, kD3 | 0x10), 0x66, 0}, 0x70, 16, "constant", 5},
      {"function", {repeatWord(5, kD3 | 0x80), 0x1234, 0}, 0x70, 16, "function", 0},
      {"child A", {repeatWord(5, kD3 | 0x40), 0, 1}, 0x05000060u, 12, nullptr, 0},
  };
  for (const Case& k : cases) {
    ValueChunk c;
    c.node();
    const std::uint32_t leaf = c.record({repeatWord(1), 0});
    Words words = k.record;
    // Starts at index 1 so the descriptor is left alone. Any other word equal to 1 would be
    // replaced, so the table avoids 1 as a literal.
    for (std::size_t i = 1; i < words.size(); ++i)
      if (words[i] == 1) words[i] = leaf;
    c.root(0, c.record(words));
    RelinkFixture fx;
    ValueSeam seam;
    fx.seam = &seam;
    const DataBlock& value = *valueOf(*fx.relinkOne(c.w).body);
    EXPECT_EQ(header(value), k.header) << k.name;
    EXPECT_EQ(value.size, k.size) << k.name;
    if (k.call == nullptr) {
      // The one call is the logged value itself; no function was asked for.
      EXPECT_EQ(seam.calls.size(), 1u) << k.name;
    } else {
      ASSERT_EQ(seam.calls.size(), 2u) << k.name;
      EXPECT_EQ(seam.calls[1].entry, k.call) << k.name;
      EXPECT_EQ(seam.calls[1].selector, 9u) << k.name;
      EXPECT_EQ(seam.calls[1].value, k.value) << k.name;
      EXPECT_EQ(loadU32(blockDataAddress(value) + 12), 0xF0000009u) << k.name;
    }
    if (std::string(k.name) == "function") {
      EXPECT_EQ(seam.calls[1].offset, 0x1234u);
    }
    if (std::string(k.name) == "prefix literal") {
      EXPECT_EQ(seam.calls[1].prefixLiteral, 0x66u);
    }
    // Bit 6 adds a second child word. The record holds 0 and then the leaf, and the leaf comes out
    // at offset 4 while the first word stays at offset 8.
    if (std::string(k.name) == "child A") {
      EXPECT_NE(refAt(value, 4), nullptr);
      EXPECT_EQ(refAt(value, 8), nullptr);  // B is 0
    }
  }
}

TEST(ValueReencoder, EachVisitSetsThePrefixFlagAnew) {
  // The pair (D3 clear) raises the flag; its child (D3 set) clears it again, so the repeat stays plain and the
  // second child, visited after it with D3 clear, is computed.
  ValueChunk c;
  c.node();
  const std::uint32_t plain = c.record({repeatWord(5), 0});
  const std::uint32_t flagged = c.record({repeatWord(5, 0), 0});
  c.root(0, c.record({1, plain, flagged}));
  RelinkFixture fx;
  ValueSeam seam;
  fx.seam = &seam;
  const DataBlock& value = *valueOf(*fx.relinkOne(c.w).body);
  // Both repeats count 5 and differ in the descriptor's prefix flag alone, which accounts for the
  // two header forms.
  EXPECT_EQ(header(*refAt(value, 4)), 0x05000060u);
  EXPECT_EQ(header(*refAt(value, 8)), 0x70u);
}

TEST(ValueReencoder, CyclesAreWrittenAsZero) {
  ValueChunk c;
  c.node();
  c.node();
  // The offset is taken before the record is written, so the record can name itself.
  const std::uint32_t self = c.w.offset();
  c.record({1 | kD3, self, 0});
  const std::uint32_t a = c.w.offset();
  // Each of these records is three words long, so the second one lies 12 bytes after the first and
  // its offset can be used in advance.
  const std::uint32_t b = a + 12;
  c.record({1 | kD3, b, 0});
  c.record({1 | kD3, a, 0});
  c.root(0, self);
  c.root(1, a);
  RelinkFixture fx;
  ValueSeam seam;
  fx.seam = &seam;
  const auto nodes = fx.relink(c.w, c.nodes);
  const DataBlock& one = *valueOf(*nodes[0].body);
  // The reference back to itself becomes a plain 0, but the record keeps its full 16 bytes with
  // the function word.
  EXPECT_EQ(refCount(one), 0u);
  EXPECT_EQ(one.size, 16u);
  const DataBlock& first = *valueOf(*nodes[1].body);
  ASSERT_NE(refAt(first, 4), nullptr);
  const DataBlock& second = *refAt(first, 4);
  EXPECT_EQ(refCount(second), 0u);  // its child is still being written
  EXPECT_EQ(wordsOf(second), (Words{0x20, 0, 0, 0xF000000Au}));
}

TEST(ValueReencoder, ChainsOfAnyLengthAreWrittenWholeOnASmallStack) {
  // The longest chain is far deeper than recursion could go on a small stack, so the walk has to
  // keep its pending records elsewhere.
  for (std::uint32_t length : {257u, 10000u, 100000u}) {
    runOnSmallStack([length] {
      ValueChunk c;
      c.node();
      const std::uint32_t first = c.w.offset();
      // Record i lies at first + 12 * i and names the one after it. The last record is written
      // separately with no children, which ends the chain.
      for (std::uint32_t i = 0; i + 1 < length; ++i) c.record({1 | kD3, first + 12 * (i + 1), 0});
      c.record({1 | kD3, 0, 0});
      c.root(0, first);
      RelinkFixture fx;
      ValueSeam seam;
      fx.seam = &seam;
      const std::uint64_t before = fx.blockCount();
      const DataBlock* at = valueOf(*fx.relinkOne(c.w).body);
      std::uint32_t records = 0;
      // The bound on records keeps this loop finite even if the output blocks formed a ring.
      for (; at != nullptr && records <= length; ++records) {
        const std::size_t children = records + 1 < length ? 1 : 0;
        if (wordsOf(*at) != (Words{0x20, 0, 0, 0xF000000Au}) || refCount(*at) != children) {
          // Returns at the first wrong record; carrying on could print one failure for each of
          // 100000 records.
          ADD_FAILURE() << length << ": record " << records;
          return;
        }
        at = refAt(*at, 4);
      }
      EXPECT_EQ(records, length);
      EXPECT_EQ(fx.blockCount() - before, length + 1u);  // and the node body
    });
  }
}

TEST(ValueReencoder, SharedListsStayLinear) {
  ValueChunk c;
  c.node();
  std::uint32_t below = c.record({repeatWord(3), 0});
  // Four levels of 255 references to one record would mean 255^4, over four billion, leaf visits
  // if shared children were written again each time.
  for (int level = 0; level < 4; ++level) {
    Words list = {2 | kD3 | (255u << 8)};
    list.insert(list.end(), 255, below);
    below = c.record(list);
  }
  c.root(0, below);
  RelinkFixture fx;
  ValueSeam seam;
  fx.seam = &seam;
  const std::uint64_t before = fx.blockCount();
  const DataBlock* at = valueOf(*fx.relinkOne(c.w).body);
  EXPECT_EQ(fx.blockCount() - before, 6u);  // four lists, the leaf, the body
  for (int level = 0; level < 4; ++level) {
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(refCount(*at), 255u);
    // A list's first child is at offset 8, behind its header and function word.
    at = refAt(*at, 8);
  }
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(header(*at), 0x03000060u);
  EXPECT_EQ(seam.calls.size(), 5u);  // the value and one constant 0.0 per list
}

TEST(ValueReencoder, KindsFourToSevenAreNoRecord) {
  ValueChunk c;
  c.node();
  // The low three bits give kind 4, for which no record is written, so the parent's reference at
  // offset 4 stays empty. An offset outside the chunk differs: it still yields a leaf block.
  const std::uint32_t none = c.record({4 | kD3});
  // An offset past the chunk reads the descriptor 0: a placement leaf with the prefix flag.
  c.root(0, c.record({1 | kD3 | 0x40, none, 0xFFFFFF00u}));
  RelinkFixture fx;
  ValueSeam seam;
  fx.seam = &seam;
  const DataBlock& value = *valueOf(*fx.relinkOne(c.w).body);
  EXPECT_EQ(refCount(value), 1u);
  EXPECT_EQ(refAt(value, 4), nullptr);
  ASSERT_NE(refAt(value, 8), nullptr);
  EXPECT_EQ(header(*refAt(value, 8)), 0x00'08'02'00u);
}

// ---- placement leaves without host code ---------------------------------------------------------------------

TEST(ValueReencoder, PlacementFieldBlock) {
  ValueChunk c;
  // Eight reference words put slot 5 within the node's range, so it can be given a dense index.
  c.node(9, 8);
  const std::uint32_t leaf = c.record({repeatWord(1), 0});
  const std::uint32_t area = c.w.offset();
  c.w.raw({0x11, 0x22, 0x33, 0x44});                  // colour bytes
  c.w.u32(0xA1).u32(0xA2);                            // D21 literal pair
  c.w.u32(0x500);                                     // D23 function
  c.w.f32(2.0f).f32(3.0f).f32(0.25f);                 // scale, rotation
  // Two-bit fields say how each operand is stored: 1 a literal, 2 a function, and 3, for the
  // colour, packed bytes. The area above must list the operands in the order of these bits, since
  // it is read front to back.
  const std::uint32_t d = Bits(kD3)
                              .set(6, 2, 2)    // slot selector
                              .set(8, 8, 5)    // slot 5
                              .set(16, 2, 2)   // one child
                              .on(18)
                              .set(19, 2, 3)   // colour bytes
                              .set(21, 2, 1)
                              .set(23, 2, 2)
                              .set(25, 2, 1)
                              .set(27, 2, 1);
  c.root(0, c.record({d, area, leaf}));
  RelinkFixture fx;
  ValueSeam seam;
  fx.seam = &seam;
  const DataBlock& value = *valueOf(*fx.relinkOne(c.w).body);
  // Extents and colour, D21 codes in byte 0; D29, rotation, scale, D23 in byte 1; slot 5 became index 0.
  EXPECT_EQ(header(value), 0x00'1A'94'1Du);
  EXPECT_EQ(value.size, 12u);
  // The slot was resolved while the record was written, so the header already holds index 0 and
  // the loop below expects no dense index fixup waiting.
  EXPECT_EQ(fx.denseMap.valueSlots, (BuilderVector<std::uint32_t>{5}));
  for (const Fixup& f : value.fixups) EXPECT_NE(f.kind, fixupkind::kDenseIndex);
  ASSERT_NE(refAt(value, 8), nullptr);
  const DataBlock& fields = *refAt(value, 4);
  // The first two words are the extents: scale (2, 3) turned by a quarter gives (3, 2). The colour
  // bytes 11 22 33 44 follow as one little-endian word, then the literal pair and the function
  // code; the unrotated scale and the rotation close the block.
  EXPECT_EQ(wordsOf(fields), (Words{f32Bits(3.0f), f32Bits(2.0f), 0x44332211u, 0xA1, 0xA2, 0xF0000000u,
                                    f32Bits(2.0f), f32Bits(3.0f), f32Bits(0.25f)}));
  ASSERT_EQ(seam.calls.size(), 2u);
  EXPECT_EQ(seam.calls[1].offset, 0x500u);
  EXPECT_EQ(seam.calls[1].selector, 0u);
}

TEST(ValueReencoder, PlacementWithoutFieldArea) {
  // In the header's third byte 8 marks a clear D16, 4 a function for X, and the low two bits the
  // slot selector. The dynamic case thus gives 8 + 4 + 2 = 0x0E, and the selector 1 cases give
  // 0x09.
  struct Case {
    const char* name;
    Words record;
    std::uint32_t header;
    const char* constant;  // the one function of the field block, or none
    float value;
  } cases[] = {
      {"nothing", {0 | kD3}, 0x00'08'00'00u, nullptr, 0},
      {"prefix flag", {0}, 0x00'08'02'00u, "D29", 0},
      // X0..1 set: a dynamic selector, byte 3 0, given to the X field.
      {"dynamic selector", {0x80000000u | kD3 | (2u << 6) | (9u << 8), 1, 0}, 0x00'0E'00'00u, "X", 0},
      {"slot selector below 17", {kD3 | (1u << 6) | (9u << 8)}, 0x09'09'00'00u, nullptr, 0},
      {"slot selector 17", {kD3 | (1u << 6) | (17u << 8)}, 0x00'09'00'00u, nullptr, 0},
  };
  for (const Case& k : cases) {
    ValueChunk c;
    c.node(8, 2);
    c.root(0, c.record(k.record));
    RelinkFixture fx;
    ValueSeam seam;
    fx.seam = &seam;
    const DataBlock& value = *valueOf(*fx.relinkOne(c.w).body);
    EXPECT_EQ(header(value), k.header) << k.name;
    EXPECT_EQ(value.size, 12u) << k.name;
    // Without a function there is no field block at all, so the reference at offset 4 is empty and
    // just the value call was logged.
    if (k.constant == nullptr) {
      EXPECT_EQ(refAt(value, 4), nullptr) << k.name;
      EXPECT_EQ(seam.calls.size(), 1u) << k.name;
      continue;
    }
    ASSERT_NE(refAt(value, 4), nullptr) << k.name;
    EXPECT_EQ(wordsOf(*refAt(value, 4)), Words{0xF0000000u}) << k.name;
    ASSERT_EQ(seam.calls.size(), 2u) << k.name;
    EXPECT_EQ(seam.calls[1].entry, "constant") << k.name;
    EXPECT_EQ(seam.calls[1].value, k.value) << k.name;
  }
}

TEST(ValueReencoder, PendingPrefixGoesToD29OrX) {
  // Prefix literal 0x77 in the field area, D29 literal 0.5; with X0..1 set the X field takes the prefix.
  for (bool withX : {false, true}) {
    ValueChunk c;
    c.node();
    const std::uint32_t area = c.w.offset();
    c.w.u32(0x77).f32(0.5f);
    if (withX) c.w.u32(9);
    // Bit 4 announces a prefix literal, which a placement leaf reads from the start of its field
    // area, ahead of the operands.
    std::uint32_t d = Bits(kD3).set(4, 2, 1).set(29, 2, 1);
    Words record = {d, area};
    if (withX) record = {d | 0x80000000u, 1, area};
    c.root(0, c.record(record));
    RelinkFixture fx;
    ValueSeam seam;
    fx.seam = &seam;
    const DataBlock& value = *valueOf(*fx.relinkOne(c.w).body);
    const DataBlock& fields = *refAt(value, 4);
    ASSERT_EQ(seam.calls.size(), 2u) << withX;
    EXPECT_EQ(seam.calls[1].prefixLiteral, 0x77u) << withX;
    // The prefix is handed to one function. With X present that is X, built from its literal 9,
    // and D29 stays the plain literal 0.5; otherwise D29 itself becomes a constant function of
    // 0.5.
    if (withX) {
      EXPECT_EQ(wordsOf(fields), (Words{f32Bits(0.5f), 0xF0000000u}));
      EXPECT_EQ(headerByte(value, 1), 1);     // D29 literal
      EXPECT_EQ(headerByte(value, 2), 0x0C);  // X a function; D16 clear
      EXPECT_EQ(seam.calls[1].value, 9.0f);
    } else {
      EXPECT_EQ(wordsOf(fields), Words{0xF0000000u});
      EXPECT_EQ(headerByte(value, 1), 2);
      EXPECT_EQ(seam.calls[1].value, 0.5f);
    }
  }
}

// ---- placement leaves with host code: plain data -------------------------------------------------------------

TEST(ValueReencoder, ConstantPlacementIsALaneBlock) {
  LinkFixture fx(12);
  // The lane block belongs to engines with host code, so the test first makes sure that this
  // engine and option give a JIT.
  ASSERT_EQ(fx.settings.hasJit, 1u);
  ValueChunk c;
  c.node();
  c.node();
  c.root(0, c.record({kD3}));
  const std::uint32_t area = c.w.offset();
  // The literals follow the descriptor's bit order: colour 0.5, the D21 pair (7, 8), the D23 pair
  // (5, 6), scale (2, 3), rotation 0.25, D29 11 and X 14.
  c.w.f32(0.5f).f32(7).f32(8).f32(5).f32(6).f32(2).f32(3).f32(0.25f).f32(11).u32(14);
  const std::uint32_t d = Bits(kD3 | 0x80000000u)
                              .set(19, 2, 1).set(21, 2, 1).set(23, 2, 1).set(25, 2, 1).set(27, 2, 1).set(29, 2, 1);
  c.root(1, c.record({d, 1, area}));
  fx.import(chunkAssembly(c.w, c.nodes));

  const DataBlock& plain = *valueOf(*fx.node(0).body);
  EXPECT_EQ(headerByte(plain, 0), 0);
  EXPECT_EQ(headerByte(plain, 3), 0);
  // A leaf with no operands gets neither a lane block nor a code offset; the word is a real 0 and
  // carries no fixup.
  EXPECT_EQ(loadU32(blockDataAddress(plain) + 4), 0u);
  EXPECT_EQ(refAt(plain, 4), nullptr);

  const DataBlock& value = *valueOf(*fx.node(1).body);
  EXPECT_EQ(headerByte(value, 0), 0x14);
  const DataBlock& lanes = *refAt(value, 4);
  EXPECT_EQ(lanes.size, 64u);
  EXPECT_EQ(lanes.alignment, 16u);
  auto f = f32Bits;
  // The lanes are reordered: colour in 0 to 3, rotated extents (3, 2) in 4 and 5, D23 in 6 and 7,
  // scale in 8 and 9, rotation in 10, D29 in 11 and D21 in 12 and 13. Lane 14 keeps X as the
  // integer 14, not as a float.
  EXPECT_EQ(wordsOf(lanes), (Words{f(1), f(1), f(1), f(0.5f), f(3), f(2), f(5), f(6), f(2), f(3), f(0.25f), f(11),
                                   f(7), f(8), 14, 0}));
}

// ---- placement leaves with host code: one function -----------------------------------------------------------

testing::RecordingSink* gSink = nullptr;
// The parameters have no place for a sink, so it comes from gSink. A test must point gSink at a
// live sink before importing and clear it afterwards.
CodeGenerator* makeRecordingX86(IrModule& module, GeneratorContext context, std::uint32_t isaLevel, std::uint32_t) {
  auto* generator = new testing::TestLowering(module, context.slotCounts, CodegenTarget::X86, isaLevel);
  generator->setSink(gSink);
  return generator;
}
// Casts back to the type allocated in makeRecordingX86, so the delete matches the new.
void destroyTest(CodeGenerator* generator) { delete static_cast<testing::TestLowering*>(generator); }

TEST(ValueReencoder, HostPlacementStoresSixteenLanes) {
  testing::RecordingSink sink;
  gSink = &sink;
  GeneratorTable factory{};
  // Fills the x86 entry alone. Other targets have no generator in this table, which the second
  // half of the test relies on.
  factory[static_cast<std::size_t>(CodegenTarget::X86)] = {makeRecordingX86, destroyTest};
  LinkFixture fx(19, 0x103);
  fx.builder->seams.functions->generators = &factory;

  ValueChunk c;
  c.node();
  ProgramWriter pair;
  // The D23 operand comes from a program that yields (5, 6), the values that must appear in lanes
  // 6 and 7.
  pair.constantV({5.0f, 6.0f});
  const std::uint32_t program = c.program(pair);
  const std::uint32_t area = c.w.offset();
  c.w.f32(0.5f).u32(program).f32(2).f32(3).f32(0.25f);
  // Even colour lane 3 literal, D23 a function, scale and rotation literals.
  const std::uint32_t d = Bits(kD3).set(19, 2, 1).set(23, 2, 2).set(25, 2, 1).set(27, 2, 1);
  c.root(0, c.record({d, area}));
  fx.import(chunkAssembly(c.w, c.nodes));

  const DataBlock& value = *valueOf(*fx.node(0).body);
  EXPECT_EQ(headerByte(value, 0), 0x18);
  EXPECT_EQ(refAt(value, 4), nullptr);  // a code offset
  // The word at offset 4 is a position in the generated code, aligned to 16 bytes, and not a block
  // reference.
  EXPECT_EQ(loadU32(blockDataAddress(value) + 4) % 16, 0u);
  // One compiled function computes the whole leaf, literal operands included, even though just one
  // operand came from a program.
  EXPECT_EQ(fx.builder->seams.functions->compileCount, 1u);
  testing::EvalEnvironment env;
  // Evaluates the instructions the generator handed to its sink, so the lane values can be checked
  // without executing x86 code.
  const testing::IrEvalResult run = testing::runRecords(sink.entries, fx.builder->module, env);
  auto f = f32Bits;
  const std::array<std::uint32_t, 16> expected = {f(1), f(1), f(1), f(0.5f), f(3), f(2), f(5), f(6),
                                                  f(2), f(3), f(0.25f), 0, 0, 0, 0, 0};
  EXPECT_EQ(run.output, expected);
  gSink = nullptr;

  // Engine 22 has an AArch64 host: without its generator the leaf names no function.
  LinkFixture arm(22, 0x103);
  arm.builder->seams.functions->generators = &factory;
  ValueChunk a;
  a.node();
  const std::uint32_t armArea = a.w.offset();
  a.w.u32(0x99).u32(0x10);
  a.root(0, a.record({Bits(kD3).set(4, 2, 1).set(25, 2, 2), armArea}));
  arm.import(chunkAssembly(a.w, a.nodes));
  const DataBlock& armValue = *valueOf(*arm.node(0).body);
  // Compared with 0x18 above, bit 3 is clear and the offset is 0, so a reader can tell that this
  // leaf has no code.
  EXPECT_EQ(headerByte(armValue, 0), 0x10);
  EXPECT_EQ(loadU32(blockDataAddress(armValue) + 4), 0u);
  EXPECT_EQ(arm.builder->seams.functions->compileCount, 0u);
}

// ---- engine 27: function bytecode ---------------------------------------------------------------------------

testing::BytecodeRun runBlock(const DataBlock& block, std::uint32_t lanes) {
  testing::BytecodeEnvironment env;
  // The fixups are passed along with the bytes, because references are not yet part of the block's
  // data.
  return testing::runFunctionBytecode(blockDataAddress(block), block.size, block.fixups, env, lanes);
}

TEST(ValueReencoder, OperandFormOnEngine27) {
  LinkFixture fx(27);
  ASSERT_EQ(fx.settings.hasJit, 0u);
  ValueChunk c;
  c.node(8, 8);
  ProgramWriter four;
  four.constantF(4.0f);
  const std::uint32_t program = c.program(four);
  const std::uint32_t area = c.w.offset();
  // D29 reads the first word as a program offset, and X takes the second as the literal 3.
  c.w.u32(program).u32(3);
  // A dynamic selector (X0..1 set): X becomes a constant function of its literal.
  const std::uint32_t dynamicLeaf =
      c.record({Bits(kD3 | 0x80000000u).set(6, 2, 2).set(29, 2, 2), 1, area});
  // Two leaves naming slots 6 and 2.
  const std::uint32_t slot6 = c.record({Bits(kD3).set(6, 2, 2).set(8, 8, 6)});
  const std::uint32_t slot2 = c.record({Bits(kD3).set(6, 2, 2).set(8, 8, 2)});
  const std::uint32_t inner = c.record({1 | kD3, slot6, slot2});
  c.root(0, c.record({1 | kD3, dynamicLeaf, inner}));
  fx.import(chunkAssembly(c.w, c.nodes));

  const DataBlock& root = *valueOf(*fx.node(0).body);
  const DataBlock& dynamic = *refAt(root, 4);
  const DataBlock& pair = *refAt(root, 8);
  EXPECT_EQ(header(dynamic), 0x00'0E'02'00u);  // D29 a function; X a function; byte 3 0
  // The dynamic leaf sits in another branch, yet it affects the whole tree: the selector may name
  // any slot at run time, so slots cannot be renumbered by use.
  EXPECT_EQ(headerByte(*refAt(pair, 4), 3), 6);  // dynamic values: every slot keeps its own index
  EXPECT_EQ(headerByte(*refAt(pair, 8), 3), 2);
  // One entry for each of the node's eight reference words, including slots that no leaf names.
  EXPECT_EQ(fx.builder->denseIndexMap.valueSlots.size(), 8u);

  const DataBlock& fields = *refAt(dynamic, 4);
  ASSERT_EQ(fields.size, 8u);
  ASSERT_NE(refAt(fields, 0), nullptr);
  ASSERT_NE(refAt(fields, 4), nullptr);
  testing::BytecodeRun d29 = runBlock(*refAt(fields, 0), 1);
  ASSERT_TRUE(d29.ok) << d29.error;
  EXPECT_EQ(d29.result, Words{f32Bits(4.0f)});
  testing::BytecodeRun x = runBlock(*refAt(fields, 4), 1);
  ASSERT_TRUE(x.ok) << x.error;
  EXPECT_EQ(x.result, Words{f32Bits(3.0f)});
  // Both pair functions are the constant 0.0, compiled once.
  EXPECT_EQ(loadU32(blockDataAddress(root) + 12), 0u);
  // The outer and inner pairs refer to the same function block, since both ask for the constant
  // 0.0.
  EXPECT_EQ(refAt(root, 12), refAt(pair, 12));
  testing::BytecodeRun zero = runBlock(*refAt(root, 12), 1);
  ASSERT_TRUE(zero.ok) << zero.error;
  EXPECT_EQ(zero.result, Words{0});

  // Laid out depth first: the record, its field block and functions, then the pair and its leaves.
  ByteBuffer out;
  ByteWriter writer(out);
  BufferView view;
  // A four-byte block whose single reference names the root makes the tree reachable from one
  // place for the layout.
  DataBlock& top = *allocBlock(fx.builder->pool, 4);
  attachBufferView(view, top, writer);
  ensureViewCapacity(view, 4);
  emitBlockReference(view, const_cast<DataBlock&>(root));
  ASSERT_TRUE(writeAllBlocks(fx.builder->pool, view));
  detachBufferView(view);
  const std::uint64_t order[] = {blockOffset(root), blockOffset(dynamic), blockOffset(fields), blockOffset(*refAt(fields, 0)),
                                 blockOffset(*refAt(fields, 4)), blockOffset(pair), blockOffset(*refAt(pair, 4)),
                                 blockOffset(*refAt(pair, 8))};
  // Offsets that rise strictly along this list prove the order without fixing the sizes or padding
  // of the blocks.
  for (std::size_t i = 1; i < std::size(order); ++i) EXPECT_LT(order[i - 1], order[i]) << i;
  EXPECT_EQ(loadU32(out.data + top.data), blockOffset(root));
  // Stored references count from the start of the top block's data, so top.data has to be added
  // before reading through one.
  EXPECT_EQ(loadU32(out.data + top.data + blockOffset(root) + 4), blockOffset(dynamic));
}

TEST(ValueReencoder, StaticSlotsBecomeDenseIndicesOnEngine27) {
  LinkFixture fx(27);
  ValueChunk c;
  c.node(8, 8);
  const std::uint32_t slot6 = c.record({Bits(kD3).set(6, 2, 2).set(8, 8, 6)});
  const std::uint32_t slot2 = c.record({Bits(kD3).set(6, 2, 2).set(8, 8, 2)});
  const std::uint32_t slot9 = c.record({Bits(kD3).set(6, 2, 2).set(8, 8, 9)});  // outside the node's words
  // Slot 6 appears twice through the same record, and slot 9 lies beyond the node's eight
  // reference words.
  Words list = {2 | kD3 | (4u << 8), slot6, slot2, slot6, slot9};
  c.root(0, c.record(list));
  fx.import(chunkAssembly(c.w, c.nodes));
  const DataBlock& root = *valueOf(*fx.node(0).body);
  // Dense indices follow first use: slot 6 becomes 0 and slot 2 becomes 1. The second mention of
  // slot 6 reuses the block, while slot 9 is written as 0 and does not enter the map.
  EXPECT_EQ(headerByte(*refAt(root, 8), 3), 0);
  EXPECT_EQ(headerByte(*refAt(root, 12), 3), 1);
  EXPECT_EQ(refAt(root, 16), refAt(root, 8));
  EXPECT_EQ(headerByte(*refAt(root, 20), 3), 0);
  EXPECT_EQ(fx.builder->denseIndexMap.valueSlots, (BuilderVector<std::uint32_t>{6, 2}));
  EXPECT_NE(fx.node(0).flags & nodeflag::kDenseValueIndices, 0u);
}

TEST(ValueReencoder, SlotsOfANodeWithoutReferenceWordsAreZero) {
  LinkFixture fx(27);
  ValueChunk c;
  // With no reference words the slot 6 named below has nothing to refer to. It must become 0
  // without a fixup, a map entry or the node's dense index flag.
  c.node(8, 0);
  c.root(0, c.record({Bits(kD3).set(6, 2, 2).set(8, 8, 6)}));
  fx.import(chunkAssembly(c.w, c.nodes));
  const DataBlock& leaf = *valueOf(*fx.node(0).body);
  EXPECT_EQ(headerByte(leaf, 3), 0);
  EXPECT_TRUE(leaf.fixups.empty());
  EXPECT_TRUE(fx.builder->denseIndexMap.valueSlots.empty());
  EXPECT_EQ(fx.node(0).flags & nodeflag::kDenseValueIndices, 0u);
}

// A list of 255 leaves whose fields are functions: every nested block starts behind the reserved records.
TEST(ValueReencoder, ComputedLeavesStayInsideTheirReservation) {
  LinkFixture fx(27);
  ValueChunk c;
  c.node(9);
  ProgramWriter one;
  one.constantF(1.0f);
  const std::uint32_t program = c.program(one);
  // Bit 7 gives the list a function of its own, whose program offset is the word before the
  // children.
  Words list = {2 | kD3 | 0x80 | (255u << 8), program};
  for (std::uint32_t i = 0; i < 255; ++i) {
    const std::uint32_t area = c.w.offset();
    c.w.u32(program).u32(program).u32(program).u32(program).u32(program).u32(program).u32(program).u32(program);
    // Every field a function, extents from a computed scale.
    list.push_back(c.record({Bits(kD3 | 0x80000000u)
                                 .set(19, 2, 2).set(21, 2, 2).set(23, 2, 2).set(25, 2, 2).set(27, 2, 2).set(29, 2, 2),
                             2, area}));
  }
  c.root(0, c.record(list));
  fx.import(chunkAssembly(c.w, c.nodes));
  const DataBlock& root = *valueOf(*fx.node(0).body);
  // The 255 leaves plus the list's own function.
  EXPECT_EQ(refCount(root), 256u);
  const DataBlock& leaf = *refAt(root, 1024);
  const DataBlock& fields = *refAt(leaf, 4);
  // Two floats for the extents come first, then one four-byte reference for each of the seven
  // functions, 36 bytes together.
  EXPECT_EQ(fields.size, 8u + 7 * 4);
  // The extents need the scale's value at link time. A scale computed by a function is not known
  // then, so they are written as zero.
  EXPECT_EQ(loadF32(blockDataAddress(fields)), 0.0f);  // computed scale: no extents
  EXPECT_EQ(refCount(fields), 7u);
}

// ---- dense index fixups -------------------------------------------------------------------------------------

TEST(ValueReencoder, DenseIndicesOfASharedTree) {
  // Two parents naming one record: its slot is resolved once.
  LinkFixture fx(27);
  ValueChunk c;
  c.node(8, 4);
  const std::uint32_t slot3 = c.record({Bits(kD3).set(6, 2, 2).set(8, 8, 3)});
  const std::uint32_t slot1 = c.record({Bits(kD3).set(6, 2, 2).set(8, 8, 1)});
  const std::uint32_t left = c.record({1 | kD3, slot3, slot1});
  // Names the same two leaves in the opposite order. They were numbered while the left pair was
  // visited, so slot 3 keeps index 0 and slot 1 index 1.
  const std::uint32_t right = c.record({1 | kD3, slot1, slot3});
  c.root(0, c.record({1 | kD3, left, right}));
  fx.import(chunkAssembly(c.w, c.nodes));
  EXPECT_EQ(fx.builder->denseIndexMap.valueSlots, (BuilderVector<std::uint32_t>{3, 1}));
  // The node writes one reference per dense index, after the value: slot 3 holds local 3, slot 1 local 1.
  std::vector<std::uint64_t> nodeRefs;
  for (const Fixup& f : fx.node(0).body->fixups)
    if (f.kind == fixupkind::kNodeIndex) nodeRefs.push_back(f.value);
  EXPECT_EQ(nodeRefs, (std::vector<std::uint64_t>{0, 0}));  // later nodes name the first node
}

// ---- whole links ------------------------------------------------------------------------------------------

// A value node at chunk offset 0 whose records follow it; offsets are positions in the node's bytes.
fixture::Bytes valueNodeBytes(const std::function<void(ChunkWriter&, std::uint32_t rootHole)>& records,
                              std::uint32_t referenceWords = 1) {
  ChunkWriter w;
  w.u32(nodeHeaderWord(8, 3, 3)).u32(Bits().set(10, 16, referenceWords));
  // Two words precede the hole, so the value reference lies at byte 8 of the node, where the link
  // tests later read it in the image.
  const std::uint32_t hole = w.hole();
  for (std::uint32_t i = 0; i < referenceWords; ++i) w.u32(0);
  records(w, hole);
  return w.bytes();
}

// The one value node linked on the engine, with the image read by the independent reader.
fixture::LinkResult linkValueNode(const fixture::Bytes& node, std::uint32_t engine) {
  fixture::TestHost host(true, engine);
  fixture::AssemblyLayout layout;
  layout.nodes = {node};  // at chunk offset 0, so its record offsets hold
  layout.outputUids = {10};
  layout.outputNodes = {0};
  EXPECT_EQ(host.pushMemory(fixture::writeAssembly(layout)), LinkerStatus_Ok);
  // Problems found while reading the image back become test failures here, so callers need to
  // check just the contents they care about.
  fixture::LinkResult result = fixture::linkHost(host);
  EXPECT_EQ(result.status, LinkerStatus_Ok) << engine;
  for (const std::string& fault : result.image.faults) ADD_FAILURE() << engine << ": " << fault;
  return result;
}

// Engine 27 takes function bytecode and engine 22 has an AArch64 host, so the same trees pass
// through different kinds of output.
constexpr std::uint32_t kEngineKinds[] = {27, 19, 16, 12, 22};

TEST(ValueReencoder, CyclicAndDamagedTreesLink) {
  const fixture::Bytes oneCycle = valueNodeBytes([](ChunkWriter& w, std::uint32_t hole) {
    const std::uint32_t self = w.offset();
    w.u32(1 | kD3).u32(self).u32(self);
    w.patch(hole, self);
  });
  const fixture::Bytes twoCycle = valueNodeBytes([](ChunkWriter& w, std::uint32_t hole) {
    const std::uint32_t a = w.offset();
    // The first record names the second, 12 bytes further on, and the second names the first as
    // both children.
    w.u32(1 | kD3).u32(a + 12).u32(0);
    w.u32(1 | kD3).u32(a).u32(a);
    w.patch(hole, a);
  });
  // Every field a function whose program bytes are damaged; a slot selector on the node's one reference.
  const fixture::Bytes damaged = valueNodeBytes([](ChunkWriter& w, std::uint32_t hole) {
    const std::uint32_t program = w.offset();
    // These words are not a valid program. The seven operand words below all point at them, so the
    // link has to cope with unreadable functions in several fields at once.
    w.u32(0xFFFF0003u).u32(0x12345678u);
    const std::uint32_t area = w.offset();
    for (int i = 0; i < 7; ++i) w.u32(program);
    const std::uint32_t leaf = w.offset();
    w.u32(Bits(kD3).set(6, 2, 2).set(19, 2, 2).set(21, 2, 2).set(23, 2, 2).set(25, 2, 2).set(27, 2, 2).set(29, 2, 2))
        .u32(area);
    w.patch(hole, leaf);
  });
  for (std::uint32_t engine : kEngineKinds) {
    for (const fixture::Bytes* node : {&oneCycle, &twoCycle, &damaged}) {
      const fixture::LinkResult result = linkValueNode(*node, engine);
      ASSERT_FALSE(result.bytes.empty()) << engine;
      // For damaged programs the test asks for a successful link and an image that reads back
      // without faults; the exact output is left open.
      if (node == &damaged) continue;
      // A record reached again while it is still being written is u32 0.
      const fixture::Bytes& image = result.bytes;
      // Image references are positions from the start of the image, so the value read here can be
      // used directly as the next address.
      const std::uint32_t first = fixture::u32At(image, result.image.nodes.at(0).offset + 8);
      EXPECT_EQ(fixture::u32At(image, first), 0x20u) << engine;
      if (node == &oneCycle) {
        EXPECT_EQ(fixture::u32At(image, first + 4), 0u) << engine;
        EXPECT_EQ(fixture::u32At(image, first + 8), 0u) << engine;
        continue;
      }
      const std::uint32_t second = fixture::u32At(image, first + 4);
      // A parent is laid out before its child, so a reference that points forward cannot close a
      // ring.
      EXPECT_GT(second, first) << engine;
      EXPECT_EQ(fixture::u32At(image, first + 8), 0u) << engine;
      EXPECT_EQ(fixture::u32At(image, second), 0x20u) << engine;
      EXPECT_EQ(fixture::u32At(image, second + 4), 0u) << engine;
      EXPECT_EQ(fixture::u32At(image, second + 8), 0u) << engine;
    }
  }
}

// A chain of pairs, each naming the next as child 0; a shared ladder names it as both children. The last
// pair names a placement leaf reading reference slot 1 of two, which becomes dense index 0.
fixture::Bytes pairChainNode(std::uint32_t length, bool shared) {
  return valueNodeBytes(
      [length, shared](ChunkWriter& w, std::uint32_t hole) {
        const std::uint32_t first = w.offset();
        // The leaf follows the last pair: with 257 pairs it lies 3084 bytes after the first.
        const std::uint32_t leaf = first + 12 * length;
        for (std::uint32_t i = 0; i < length; ++i) {
          const std::uint32_t next = i + 1 < length ? first + 12 * (i + 1) : leaf;
          // In the shared form each pair names its successor twice, which doubles the number of
          // paths at each level while the number of records stays the same.
          w.u32(1 | kD3).u32(next).u32(shared ? next : 0);
        }
        w.u32(Bits(kD3).set(6, 2, 2).set(8, 8, 1));
        w.patch(hole, first);
      },
      2);
}

// Follows child 0 from the node's value record: every pair a 16-byte record in the order written, then the
// leaf. Answers the first fault, or nothing.
std::string readPairChain(const fixture::LinkResult& result, std::uint32_t length, bool shared) {
  const fixture::Bytes& image = result.bytes;
  // A read past the end yields a value that matches neither the pair header nor the leaf header,
  // so a bad reference ends as a reported fault.
  auto word = [&image](std::uint64_t at) { return at + 4 <= image.size() ? fixture::u32At(image, at) : 0xDEADu; };
  std::uint64_t at = word(result.image.nodes.at(0).offset + 8);
  for (std::uint32_t i = 0; i < length; ++i) {
    const std::uint32_t child = word(at + 4);
    // Requiring the child to lie after its parent makes the walk move forward, so it ends even on
    // a wrong image.
    if (word(at) != 0x20u || child <= at || word(at + 8) != (shared ? child : 0))
      return "pair " + std::to_string(i) + " at " + std::to_string(at);
    at = child;
  }
  // Header {0, 0, slot selector and D16 clear, dense index 0}, no field reference, a single child 0.
  if (word(at) != 0x000A0000u || word(at + 4) != 0 || word(at + 8) != 0) return "the leaf";
  // An empty string means success; the caller compares with it, so a failure prints which pair
  // broke and where.
  return {};
}

TEST(ValueReencoder, DeepAndSharedTreesLinkWholeOnASmallStack) {
  struct Case {
    std::uint32_t length;
    bool shared;
  } cases[] = {{257, false}, {10000, false}, {100000, false}, {100000, true}};
  // The shared case of 100000 pairs has 2^100000 paths from the root to the leaf, so it can finish
  // only if each record is written once.
  for (const Case& k : cases) {
    const fixture::Bytes node = pairChainNode(k.length, k.shared);
    for (std::uint32_t engine : kEngineKinds) {
      // Linking and reading back both run on the small stack, so neither may use stack in
      // proportion to the depth. The input bytes are built outside it.
      runOnSmallStack([&] {
        const fixture::LinkResult result = linkValueNode(node, engine);
        EXPECT_EQ(readPairChain(result, k.length, k.shared), "") << k.length << (k.shared ? " shared" : "")
                                                                  << " on engine " << engine;
      });
    }
  }
}

// ---- generator-side translators -----------------------------------------------------------------------------

TEST(OperandTranslators, GeneratorLanesInEveryMode) {
  ProgramWriter p;
  p.constantV({4.0f, 5.0f, 6.0f, 7.0f});
  ChunkWriter chunk;
  const std::vector<std::uint8_t> bytes = p.bytes();
  // The leading word puts the program at offset 4, the value stored after the literals as the
  // function operand.
  chunk.u32(0).raw(bytes);
  while (chunk.offset() % 4 != 0) chunk.u8(0);
  const std::uint32_t literalsAt = chunk.offset();
  chunk.f32(0.5f).f32(0.25f).f32(0.125f).f32(2.0f).u32(4);  // literals, then the program offset
  auto f = f32Bits;
  struct Case {
    const char* name;
    int translator;  // 0 vec4, 1 scalar at lane 9, 2 pair at lane 6
    std::uint32_t mode;
    // Moves the cursor to the operand a case should read: 2 words skip 0.5 and 0.25, so the pair
    // literal is (0.125, 2), and 4 words reach the program offset.
    std::uint32_t skip;  // words before the operand
    std::array<std::uint32_t, 16> lanes;
  } cases[] = {
      {"vec4 default", 0, 0, 0, {f(1), f(1), f(1), f(1)}},
      {"vec4 literal", 0, 1, 0, {f(0.5f), f(0.25f), f(0.125f), f(2)}},
      {"vec4 function", 0, 2, 4, {f(4), f(5), f(6), f(7)}},
      {"vec4 nothing", 0, 3, 0, {}},
      {"scalar default", 1, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, f(9)}},
      {"scalar literal", 1, 5, 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, f(0.25f)}},
      {"scalar nothing", 1, 3, 0, {}},
      {"pair default", 2, 0, 0, {0, 0, 0, 0, 0, 0, f(1), f(2)}},
      {"pair literal", 2, 1, 2, {0, 0, 0, 0, 0, 0, f(0.125f), f(2)}},
  };
  // Default modes ignore the chunk and use the values passed in the calls below. Mode 3 must emit
  // no store, so its lanes remain zero, and mode 5 must read a literal just as mode 1 does.
  for (const Case& k : cases) {
    IrModule module;
    testing::RecordingSink sink;
    testing::TestLowering generator(module);
    generator.setSink(&sink);
    RelinkContext context;
    context.data = {chunk.data(), chunk.size()};
    BinaryCursor cursor = chunk.cursorAt(literalsAt + 4 * k.skip);
    if (k.translator == 0) translateVec4Operand(context, k.mode, cursor, generator);
    if (k.translator == 1) translateScalarOperand(context, k.mode, cursor, generator, 9, 6, 9.0f);
    if (k.translator == 2) translateVec2Operand(context, k.mode, cursor, generator, 6, 4, {1.0f, 2.0f});
    // The generator has to be finished before its records are evaluated from the sink.
    generator.finish();
    testing::EvalEnvironment env;
    // Compares all sixteen lanes, so a translator that writes outside its own lanes fails too.
    EXPECT_EQ(testing::runRecords(sink.entries, module, env).output, k.lanes) << k.name;
  }
}

}  // namespace
}  // namespace talvex
