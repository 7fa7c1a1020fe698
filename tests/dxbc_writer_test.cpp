/*
 * Checks the exact instructions and tables the DXBC writer produces from hand-built records. A
 * test fills a DxbcRecords, writes it, and walks the tokens of the blob back into opcodes,
 * operands and declarations, which it compares with expected encodings. Most blobs also go through
 * the outside consumers, so an encoding must both match and be accepted. The remaining tests cover
 * the writer's two ways of refusing a shader, format limits and internal errors, and the
 * container's checksum.
 */
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <utility>
#include <set>
#include <string>
#include <vector>

#include "support/dxbc_consumers.h"
#include "support/dxbc_records.h"
#include "support/dxbc_token_walker.h"

namespace talvex {
namespace {

using testing::DxbcBlob;
using testing::DxbcRecords;
using testing::DxbcWalk;
using testing::WalkedInstruction;
using testing::WalkedOperand;
using testing::walkDxbcBlob;
namespace sm4 = testing::sm4;

constexpr std::uint32_t kOne = 0x3F800000;  // 1.0f

// Immediates are compared as raw words, so float expectations pass through here.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Writes the records, walks the blob and runs it through the consumers.
DxbcWalk writeAndCheck(DxbcRecords& r, DxbcBlob* out = nullptr) {
  // The checks are of the EXPECT kind, as an ASSERT cannot be used in a function that returns a
  // value. After a failure the walk is still returned, so callers assert the instruction count
  // before they index into it.
  const DxbcBlob blob = r.write();
  EXPECT_EQ(blob.status, DxbcStatus::Written);
  DxbcWalk walk = walkDxbcBlob(blob.bytes);
  EXPECT_TRUE(walk.ok()) << walk.describe();
  EXPECT_EQ(testing::checkDxbcOnConsumers(blob.bytes), "");
  if (out) *out = blob;
  return walk;
}

// The instructions other than ret.
std::vector<WalkedInstruction> body(const DxbcWalk& walk) {
  std::vector<WalkedInstruction> v = walk.instructions;
  // A failed walk may hold no instructions, and pop_back on an empty vector is undefined.
  if (!v.empty()) v.pop_back();
  return v;
}

// An expected operand. For a destination, selection is a write mask with one bit per component.
// For a source it is a swizzle with two bits per component, x lowest: 0x1B reads 3, 2, 1, 0, which
// is wzyx, and 0xE4 is xyzw.
struct Op {
  std::uint32_t type;
  std::uint32_t selection;
  std::vector<std::uint32_t> indices;
  // 0 means no modifier token. 0x41 is negate, 0x81 is abs, 0xC1 is both, and 0x01 is a token with
  // neither.
  std::uint32_t modifier = 0;
};
Op temp(std::uint32_t r, std::uint32_t sel, std::uint32_t modifier = 0) { return {sm4::kTemp, sel, {r}, modifier}; }
Op out(std::uint32_t mask) { return {sm4::kOutput, mask, {0}}; }
// The first index is the buffer, here cb0, and the second the register in it.
Op cb(std::uint32_t i, std::uint32_t sel) { return {sm4::kConstantBuffer, sel, {0, i}}; }

void expectOperand(const WalkedOperand& o, const Op& e, const std::string& where) {
  EXPECT_EQ(o.type, e.type) << where;
  EXPECT_EQ(o.selection, e.selection) << where;
  EXPECT_EQ(o.indices, e.indices) << where;
  EXPECT_EQ(o.modifier, e.modifier) << where;
}

// The number of values counts too: a one-lane immediate holds one word and a four-lane one holds
// four. The selection is not compared.
void expectImmediate(const WalkedOperand& o, const std::vector<std::uint32_t>& values, const std::string& where) {
  EXPECT_EQ(o.type, sm4::kImmediate) << where;
  EXPECT_EQ(o.values, values) << where;
}

TEST(DxbcWriter, ConstantShaderHasOnlyItsMovesBetweenTheDeclarations) {
  DxbcRecords r;
  r.output(r.constantF(4, 0.25f, 0.5f, 0.75f, 1.0f), 4);
  DxbcBlob blob;
  const DxbcWalk walk = writeAndCheck(r, &blob);
  EXPECT_EQ(walk.blobFlags, 0u);
  EXPECT_EQ(walk.constantCount, 0u);
  // Twelve bytes of header precede the container. With no constants there is no tail after it, so
  // the rest of the blob is the container.
  EXPECT_EQ(walk.containerSize, blob.bytes.size() - 12);
  // The constant is written straight to the output, so no temp is declared.
  EXPECT_EQ(walk.temps, 0u);
  EXPECT_EQ(walk.constantRegisters, 0u);
  EXPECT_TRUE(walk.samplers.empty() && walk.textures.empty() && walk.tail.empty());
  // Version, length, dcl_input_ps (3), dcl_output (3), mov o0.xyzw, l(4 values) (8), ret.
  EXPECT_EQ(walk.programTokens, 2u + 3 + 3 + 8 + 1);
  const auto b = body(walk);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].opcode, sm4::kMov);
  expectOperand(b[0].operands[0], out(0xF), "destination");
  expectImmediate(b[0].operands[1], {bits(0.25f), bits(0.5f), bits(0.75f), kOne}, "source");
}

TEST(DxbcWriter, SeedOnlyShaderDeclaresOneConstantRegister) {
  DxbcRecords r;
  r.output(r.value(kIrCopy, 1, {r.seed(1)}), 1);
  const DxbcWalk walk = writeAndCheck(r);
  // Bit 4 of the blob flags says that the shader reads the seed. The low four bits are for sampler
  // modes.
  EXPECT_EQ(walk.blobFlags, 16u);
  EXPECT_EQ(walk.constantCount, 1u);
  EXPECT_EQ(walk.constantRegisters, 1u);
  // Laid out like the words for slots, this has 0xFFFF in the low half, where a slot has its
  // number, and a lane count of one in the high half.
  EXPECT_EQ(walk.tail, std::vector<std::uint32_t>{0x0001FFFF});
  const auto b = body(walk);
  // One move loads the seed into a temp and a second stores the temp to the output.
  ASSERT_EQ(b.size(), 2u);
  expectOperand(b[0].operands[1], cb(0, 0x00), "the seed is cb0[0].xxxx");
}

// Constant registers follow the binding-table order: seed, slot file 0, keyed slots, file 1, file 2.
TEST(DxbcWriter, ConstantRegistersFollowTheBindingTables) {
  DxbcRecords r;
  const std::uint32_t seed = r.seed(1);
  const std::uint32_t file0 = r.slot(0, 3, 0, 1, 1);
  const std::uint32_t key = r.keyed(0x4000, 1, 1);
  const std::uint32_t file1 = r.slot(1, 0, 0, 1, 1);
  const std::uint32_t file2 = r.slot(2, 1, 0, 1, 1);
  // The elements of a braced list are evaluated from left to right, so seed + file0 is recorded
  // before key + file1. The instruction indices checked below depend on that.
  const std::uint32_t sum = r.value(kIrFadd, 1, {r.value(kIrFadd, 1, {seed, file0}), r.value(kIrFadd, 1, {key, file1})});
  const std::uint32_t total = r.value(kIrFadd, 1, {sum, file2});
  // A slot that is stored to becomes a variable held in a temp. Neither this slot nor the file-1
  // one below takes a constant register, so the count stays at five.
  r.storeVariable(2, 2, total, 1);
  r.storeVariable(1, 4, total, 1);
  r.output(r.value(kIrFadd, 1, {r.slot(2, 2, 0, 1, 1), r.slot(1, 4, 0, 1, 1)}), 1);
  DxbcBlob blob;
  const DxbcWalk walk = writeAndCheck(r, &blob);
  EXPECT_EQ(walk.constantCount, 5u);
  EXPECT_EQ(walk.constantRegisters, 5u);
  const auto b = body(walk);
  // Four additions build the total at 0 to 3, the two stores are 4 and 5, the last addition is 6
  // and the output move is 7. The slot reads fold into their users and add no instructions.
  ASSERT_EQ(b.size(), 8u);
  expectOperand(b[0].operands[1], cb(0, 0), "seed");
  expectOperand(b[0].operands[2], cb(1, 0), "file 0 slot 3");
  expectOperand(b[1].operands[1], cb(2, 0), "keyed");
  expectOperand(b[1].operands[2], cb(3, 0), "file 1");
  expectOperand(b[3].operands[2], cb(4, 0), "file 2, read only");
  // The written slots are the variable registers after the five ordinary ones, file 2's first.
  EXPECT_EQ(walk.temps, 7u);
  // The five additions use r0 to r4, which puts the variables in r5 and r6.
  expectOperand(b[4].operands[0], temp(5, 0x1), "store to the written file-2 slot");
  expectOperand(b[5].operands[0], temp(6, 0x1), "store to the written file-1 slot");
  expectOperand(b[6].operands[1], temp(5, 0x00), "read of the written file-2 slot");
  expectOperand(b[6].operands[2], temp(6, 0x00), "read of the written file-1 slot");
  // The seed entry, then one word per constant register after it; three of them resolved by the link.
  ASSERT_EQ(walk.tail.size(), 5u);
  EXPECT_EQ(walk.tail[0], 0x0001FFFFu);
  // The word is 0x01010003: the slot in the low half, then the lane count, then the base code in
  // the top byte.
  EXPECT_EQ(walk.tail[1], 3u | (1u << 8 | 1u) << 16);  // slot 3, base code 1, one lane
  EXPECT_EQ(blob.fixups, 3u);
}

// Source modifiers and constants fold into their users.
TEST(DxbcWriter, FoldedOperands) {
  // The build function returns the record under test, and check receives the instruction written
  // for it. The one-lane value it is given lives in r0.
  struct Case {
    const char* name;
    std::function<std::uint32_t(DxbcRecords&, std::uint32_t)> build;  // given a one-lane register value
    std::function<void(const WalkedInstruction&)> check;
  };
  const Case cases[] = {
      {"fsub of a folded 0.0 flips the immediate's sign",
       [](DxbcRecords& r, std::uint32_t x) { return r.value(kIrFsub, 1, {x, r.row(0, 1)}); },
       [](const WalkedInstruction& in) {
         // x - 0.0 is written as x + (-0.0). The sign matters when x is -0.0: adding -0.0 keeps
         // it, while adding +0.0 would give +0.0.
         EXPECT_EQ(in.opcode, sm4::kAdd);
         expectImmediate(in.operands[2], {0x80000000u}, "-0.0");
       }},
      {"negate of negate is the bare modifier token",
       [](DxbcRecords& r, std::uint32_t x) {
         // The two negations cancel in the modifier's value, but the modifier token itself stays.
         return r.value(kIrFadd, 1, {x, r.folded(kIrNegate, 1, r.folded(kIrNegate, 1, x))});
       },
       [](const WalkedInstruction& in) { expectOperand(in.operands[2], temp(0, 0, 0x01), "--r0"); }},
      {"negate of abs is both",
       [](DxbcRecords& r, std::uint32_t x) {
         // The outer negate is added to the inner abs, so both bits are set.
         return r.value(kIrFadd, 1, {x, r.folded(kIrNegate, 1, r.folded(kIrAbs, 1, x))});
       },
       [](const WalkedInstruction& in) { expectOperand(in.operands[2], temp(0, 0, 0xC1), "-|r0|"); }},
      {"abs of negate is abs",
       [](DxbcRecords& r, std::uint32_t x) {
         // Abs drops the sign the inner negate would have changed, so the negate leaves no trace.
         return r.value(kIrFadd, 1, {x, r.folded(kIrAbs, 1, r.folded(kIrNegate, 1, x))});
       },
       [](const WalkedInstruction& in) { expectOperand(in.operands[2], temp(0, 0, 0x81), "|-r0|"); }},
      {"abs of an immediate clears its sign",
       [](DxbcRecords& r, std::uint32_t x) {
         // An immediate takes the modifier into its value: -3.0 is written as 3.0, with no
         // modifier on the operand.
         return r.value(kIrFmul, 1, {x, r.folded(kIrAbs, 1, r.constantF(1, -3.0f))});
       },
       [](const WalkedInstruction& in) { expectImmediate(in.operands[2], {bits(3.0f)}, "|-3|"); }},
      {"a swizzle of a register composes with the default swizzle",
       [](DxbcRecords& r, std::uint32_t x) {
         // x holds r0, so this copy is r1. Applying 0x1B on top of the identity swizzle leaves
         // 0x1B.
         const std::uint32_t v = r.value(kIrCopy, 4, {r.constantF(4, 1, 2, 3, 4)});
         return r.value(kIrFadd, 1, {x, r.folded(kIrSwizzle, 1, v, 0x1B)});
       },
       [](const WalkedInstruction& in) { expectOperand(in.operands[2], temp(1, 0x1B), "r1.wzyx"); }},
      {"a swizzle of a one-lane immediate widens it",
       [](DxbcRecords& r, std::uint32_t x) {
         // The constant has a single lane, so each selector of the swizzle can pick just that one.
         // The four-lane addition needs four words, and 5.0 is repeated.
         return r.value(kIrFadd, 4, {x, r.folded(kIrSwizzle, 4, r.constantF(1, 5.0f), 0x1B)});
       },
       [](const WalkedInstruction& in) {
         expectImmediate(in.operands[2], {bits(5.0f), bits(5.0f), bits(5.0f), bits(5.0f)}, "l(5)");
       }},
      {"fle exchanges its operands",
       [](DxbcRecords& r, std::uint32_t x) { return r.value(kIrFle, 1, {x, r.constantF(1, 2.0f)}); },
       [](const WalkedInstruction& in) {
         // a <= b is written as b >= a, so the constant 2.0 moves to the first source.
         EXPECT_EQ(in.opcode, sm4::kGe);
         expectImmediate(in.operands[1], {bits(2.0f)}, "b first");
         expectOperand(in.operands[2], temp(0, 0), "a second");
       }},
      {"fgt exchanges its operands",
       [](DxbcRecords& r, std::uint32_t x) { return r.value(kIrFgt, 1, {x, r.constantF(1, 2.0f)}); },
       [](const WalkedInstruction& in) {
         // In the same way, a > b is written as b < a.
         EXPECT_EQ(in.opcode, sm4::kLt);
         expectImmediate(in.operands[1], {bits(2.0f)}, "b first");
       }},
      {"a shift of one lane has a one-value count",
       [](DxbcRecords& r, std::uint32_t x) { return r.value(kIrShiftLeft, 1, {x}, 3); },
       [](const WalkedInstruction& in) {
         EXPECT_EQ(in.opcode, sm4::kIshl);
         expectImmediate(in.operands[2], {3u}, "count");
       }},
      {"a keyed read starts at its first lane",
       [](DxbcRecords& r, std::uint32_t x) { return r.value(kIrFadd, 1, {x, r.keyed(9, 1, 4, 2)}); },
       [](const WalkedInstruction& in) { expectOperand(in.operands[2], cb(0, 0xFE), "cb0[0].zwww"); }},
      {"a file-0 slot lane composes the slot's swizzle with its start",
       [](DxbcRecords& r, std::uint32_t x) { return r.value(kIrFadd, 1, {x, r.slot(0, 2, 1, 1, 2)}); },
       [](const WalkedInstruction& in) { expectOperand(in.operands[2], cb(0, 0x55), "cb0[0].yyyy"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DxbcRecords r;
    const std::uint32_t x = r.value(kIrCopy, 1, {r.coordinate(1)});
    const std::uint32_t v = c.build(r, x);
    // The result is stored with its own lane count, as one case adds four lanes and the others
    // one.
    r.output(v, r.module.instructions[v].lanes);
    const auto b = body(writeAndCheck(r));
    // The least a case can give is the copy of the coordinate, the tested instruction and the
    // output store.
    ASSERT_GE(b.size(), 3u);
    // Counting from the end finds the tested instruction just before the output store, even where
    // build recorded an extra copy ahead of it.
    c.check(b[b.size() - 2]);
  }
}

TEST(DxbcWriter, StoresPlaceTheirLanesAfterTheFirstComponent) {
  // Three lanes from component 2 give mask 0xC: z takes lane 0, w takes lane 1, and lane 2 falls
  // past w. In the swizzle, components outside the mask repeat the nearest lane, which makes 0x40,
  // xxxy.
  struct Case {
    std::uint32_t lanes, first, mask, swizzle;
  };
  // Source lane j lands in component first + j; a mask past w is cut.
  const Case cases[] = {
      {2, 1, 0x6, 0x50},  // mov o0.yz, a.xxyy
      {2, 3, 0x8, 0x00},  // mov o0.w, a.xxxx
      {4, 0, 0xF, 0xE4},
      {3, 2, 0xC, 0x40},  // mov o0.zw, a.xxxy
      {1, 0, 0x1, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lanes) + " lanes from " + std::to_string(c.first));
    DxbcRecords r;
    r.output(r.value(kIrCopy, 4, {r.constantF(4, 1, 2, 3, 4)}), c.lanes, c.first);
    const auto b = body(writeAndCheck(r));
    // The first instruction loads the constant into r0 and the second is the store under test.
    ASSERT_EQ(b.size(), 2u);
    expectOperand(b[1].operands[0], out(c.mask), "destination");
    expectOperand(b[1].operands[1], temp(0, c.swizzle), "source");
  }
}

// r0 = (1, 2, 3, 4) and r1 = (5, 6, 7, 8) are copied in first; the shuffle reads a and b and writes a new
// register, or r0 where the allocator would have reused it.
enum class ShuffleSources { R0R1, R1R0, R0R0, R0NegatedR0 };
// Returns just the instructions the shuffle itself became, so the tests can index them from 0.
std::vector<WalkedInstruction> shuffle(std::uint32_t op, ShuffleSources sources, bool intoR0) {
  DxbcRecords r;
  const std::uint32_t v0 = r.value(kIrCopy, 4, {r.constantF(4, 1, 2, 3, 4)});
  const std::uint32_t v1 = r.value(kIrCopy, 4, {r.constantF(4, 5, 6, 7, 8)});
  std::uint32_t a = v0, b = v1;
  if (sources == ShuffleSources::R1R0) std::swap(a, b);
  if (sources == ShuffleSources::R0R0) b = v0;
  // The folded negate adds no instruction; it becomes a modifier on the second source.
  if (sources == ShuffleSources::R0NegatedR0) b = r.folded(kIrNegate, 4, v0);
  const std::uint32_t s = r.value(op, 4, {a, b});
  // Recording gives the shuffle a register of its own, r2. This replaces it with r0, which the
  // shuffle also reads.
  if (intoR0) r.reuseRegister(s, v0);
  r.output(s, 4);
  // If fewer than three instructions came back, the list is returned uncut. Cutting it would form
  // an invalid range.
  std::vector<WalkedInstruction> all = body(writeAndCheck(r));
  // Without the two copies and the output store.
  return all.size() >= 3 ? std::vector<WalkedInstruction>(all.begin() + 2, all.end() - 1) : all;
}

TEST(DxbcWriter, Shuffles) {
  {
    // With a equal to b, {a0, b0, a1, b1} is R.xxyy. A single move reads its source before it
    // writes, so the overlap does no harm.
    SCOPED_TRACE("interleaveLow32 of R with itself into R is one move");
    const auto b = shuffle(kIrInterleaveLow32, ShuffleSources::R0R0, true);
    ASSERT_EQ(b.size(), 1u);
    expectOperand(b[0].operands[0], temp(0, 0xF), "R.xyzw");
    expectOperand(b[0].operands[1], temp(0, 0x50), "R.xxyy");
  }
  {
    SCOPED_TRACE("both sources read R with different modifiers: one movc");
    // movc takes a where the condition lane is nonzero, here x and z, and b elsewhere. From R =
    // (1, 2, 3, 4) it picks between (1, 1, 2, 2) and (-1, -1, -2, -2), giving (1, -1, 2, -2) in
    // one step.
    const auto b = shuffle(kIrInterleaveLow32, ShuffleSources::R0NegatedR0, true);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].opcode, sm4::kMovc);
    expectImmediate(b[0].operands[1], {1, 0, 4, 0}, "lanes from a");
    expectOperand(b[0].operands[2], temp(0, 0x50), "a");
    expectOperand(b[0].operands[3], temp(0, 0x50, 0x41), "b");
  }
  {
    SCOPED_TRACE("b is the destination: b is moved first");
    // R starts as (1, 2, 3, 4). The first move makes it (1, 1, 3, 2), with b's lanes in y and w,
    // and the second puts 5 and 6 in x and z. After that first move, b is no longer needed.
    const auto b = shuffle(kIrInterleaveLow32, ShuffleSources::R1R0, true);
    ASSERT_EQ(b.size(), 2u);
    expectOperand(b[0].operands[0], temp(0, 0xA), "R.yw first");
    expectOperand(b[0].operands[1], temp(0, 0x50), "from R.xxyy");
    expectOperand(b[1].operands[0], temp(0, 0x5), "then R.xz");
    expectOperand(b[1].operands[1], temp(1, 0x50), "from r1.xxyy");
  }
  {
    SCOPED_TRACE("deinterleaveOdd of two other registers");
    // The result {a1, a3, b1, b3} goes to r2, which neither source uses, so a can be moved first.
    // For b the mask is zw, and 0xD5 puts r1.y in z and r1.w in w.
    const auto b = shuffle(kIrDeinterleaveOdd, ShuffleSources::R0R1, false);
    ASSERT_EQ(b.size(), 2u);
    expectOperand(b[0].operands[0], temp(2, 0x3), "r2.xy");
    expectOperand(b[0].operands[1], temp(0, 0x5D), "r0.ywyy");
    expectOperand(b[1].operands[0], temp(2, 0xC), "r2.zw");
    expectOperand(b[1].operands[1], temp(1, 0xD5), "r1.yyyw");
  }
  {
    SCOPED_TRACE("two immediates make one immediate");
    DxbcRecords r;
    r.output(r.value(kIrInterleaveLow32, 4, {r.constantF(4, 1, 2, 3, 4), r.constantF(4, 5, 6, 7, 8)}), 4);
    const auto b = body(writeAndCheck(r));
    // The lanes are combined while writing, so one move loads the finished constant and the other
    // stores it. No shuffle instruction is left.
    ASSERT_EQ(b.size(), 2u);
    expectImmediate(b[0].operands[1], {bits(1), bits(5), bits(2), bits(6)}, "{a0, b0, a1, b1}");
  }
}

// These two flags on a sample record choose among four sampler modes: neither, linear, clamp, or
// both, in the order of their feature bits.
constexpr std::uint32_t kLinear = 1u << 20;
constexpr std::uint32_t kClamp = 1u << 21;

TEST(DxbcWriter, SamplersAreNumberedInModeBitOrder) {
  struct Sample {
    std::uint32_t flags;    // record flags: linear, clamp
    std::uint32_t sampler;  // expected s#
  };
  // The mode features are the bits 0x1000 to 0x8000, and they appear shifted down by 12 in the
  // blob flags. So 0x2000 | 0x4000 gives 6, and the seed's 16 makes it 22.
  struct Case {
    std::uint32_t features;  // sampler-mode feature bits (and the seed)
    std::uint32_t blobFlags;
    std::vector<Sample> samples;
  };
  const Case cases[] = {
      {0, 0, {}},
      {0x1000, 1, {{0, 0}}},
      {0x8000, 8, {{kLinear | kClamp, 0}}},
      {0x2000 | 0x4000 | kFeatureSeed, 22, {{kLinear, 0}, {kClamp, 1}}},
      {0xF000, 15, {{kClamp, 2}, {0, 0}, {kLinear | kClamp, 3}, {kLinear, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("features " + std::to_string(c.features));
    DxbcRecords r;
    r.addFeature(c.features);
    r.summary.textureCount = static_cast<std::uint32_t>(c.samples.size());
    // The sum starts from a row of zeros, so the case without samples still has a value to output.
    std::uint32_t sum = r.value(kIrCopy, 4, {r.row(0, 4)});
    if (c.features & kFeatureSeed) sum = r.value(kIrFadd, 4, {sum, r.seed(4)});
    for (std::uint32_t t = 0; t < c.samples.size(); ++t) {
      // Each texture is sampled once, in order, so the texture index equals the position of the
      // sample in the program.
      const std::uint32_t texel = r.value(kIrSampleTexture, 4, {r.coordinate(2)}, t, c.samples[t].flags);
      sum = r.value(kIrFadd, 4, {sum, texel});
    }
    r.output(sum, 4);
    const DxbcWalk walk = writeAndCheck(r);
    EXPECT_EQ(walk.blobFlags, c.blobFlags);
    std::vector<std::uint32_t> declared;
    // Samplers are numbered without gaps, one for each mode in use. A mode's number is the count
    // of used modes below it: with linear and clamp in use, linear is s0 and clamp is s1.
    for (std::uint32_t s = 0; s < static_cast<std::uint32_t>(std::popcount(c.blobFlags & 15)); ++s) declared.push_back(s);
    EXPECT_EQ(walk.samplers, declared);
    std::size_t t = 0;
    for (const WalkedInstruction& in : walk.instructions) {
      if (in.opcode != sm4::kSample) continue;
      // Guards the index into the expected samples if the program holds more of them than were
      // recorded.
      ASSERT_LT(t, c.samples.size());
      ASSERT_EQ(in.operands.size(), 4u);
      // 0x54 selects x, y, y, y: the two coordinates, with y repeated in the components that are
      // not needed.
      expectOperand(in.operands[1], {sm4::kInput, 0x54, {0}}, "v0.xyyy");
      expectOperand(in.operands[2], {sm4::kResource, 0xE4, {static_cast<std::uint32_t>(t)}}, "t#");
      expectOperand(in.operands[3], {sm4::kSampler, 0, {c.samples[t].sampler}}, "s#");
      ++t;
    }
    // Fails if a recorded sample is missing from the program, which the loop above would pass
    // over.
    EXPECT_EQ(t, c.samples.size());
  }
}

// A shader past a Shader Model 4 limit is not written; the caller fails the function.
TEST(DxbcWriter, FormatLimits) {
  struct Case {
    const char* name;
    // How many of each resource a case asks for. Registers and variables share one limit, so 4095
    // + 2 = 4097 is already too many.
    std::uint32_t registers, variables, keyed, textures;
    DxbcStatus status;
  };
  const Case cases[] = {
      {"4096 temps", 4096, 0, 0, 0, DxbcStatus::Written},
      {"4097 temps", 4097, 0, 0, 0, DxbcStatus::FormatLimit},
      {"variables count as temps", 4095, 2, 0, 0, DxbcStatus::FormatLimit},
      {"4096 constant registers", 8, 0, 4096, 0, DxbcStatus::Written},
      {"4097 constant registers", 8, 0, 4097, 0, DxbcStatus::FormatLimit},
      {"128 textures", 8, 0, 0, 128, DxbcStatus::Written},
      {"129 textures", 8, 0, 0, 129, DxbcStatus::FormatLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DxbcRecords r;
    std::uint32_t v = r.value(kIrCopy, 1, {r.coordinate(1)});
    // The keys go straight into the binding table. Each takes a constant register without needing
    // an instruction that reads it.
    for (std::uint32_t k = 0; k < c.keyed; ++k) addKeyedSlot(r.module.bindings, 1000 + k, 1, 1);
    // Reads the last key, so the highest register number appears in an operand too.
    if (c.keyed) v = r.value(kIrFadd, 1, {v, r.keyed(1000 + c.keyed - 1, 1, 1)});
    for (std::uint32_t d = 0; d < c.variables; ++d) r.storeVariable(3, d, v, 1);
    if (c.textures) {
      r.addFeature(0x1000);
      r.summary.textureCount = c.textures;
      // Samples the last texture for the same reason. Feature 0x1000 is the mode that a sample
      // without flags uses.
      v = r.value(kIrSampleTexture, 1, {r.coordinate(2)}, c.textures - 1, 0);
    }
    // The last register in use is the highest one.
    const std::uint32_t last = r.value(kIrCopy, 1, {v});
    // The destination is raised by hand so that one instruction reaches the top register without
    // thousands of others. registersUsed below must cover it, as a destination past that count is
    // an internal error.
    r.module.instructions[last].destination = c.registers - 1;
    r.output(last, 1);
    r.summary.registersUsed = c.registers;
    const DxbcBlob blob = r.write();
    EXPECT_EQ(blob.status, c.status);
    // The status differs from case to case, so the blob is walked here and not through
    // writeAndCheck, which expects it to be written.
    if (c.status == DxbcStatus::Written) {
      const DxbcWalk walk = walkDxbcBlob(blob.bytes);
      EXPECT_TRUE(walk.ok()) << walk.describe();
      EXPECT_EQ(walk.temps, c.registers + c.variables);
      EXPECT_EQ(walk.textures.size(), c.textures);
      EXPECT_EQ(testing::checkDxbcOnConsumers(blob.bytes), "");
    } else {
      // Past a limit there are no bytes at all, unlike an internal error, which still yields a
      // shader.
      EXPECT_TRUE(blob.bytes.empty());
      EXPECT_EQ(blob.fixups, 0u);
    }
  }
}

// A record the writer cannot express turns the whole blob into o0.x = 0.
TEST(DxbcWriter, InternalErrorsGiveTheFallbackShader) {
  struct Case {
    const char* name;
    std::function<void(DxbcRecords&, std::uint32_t)> build;  // given a one-lane register value
  };
  const Case cases[] = {
      {"andNot has no form", [](DxbcRecords& r, std::uint32_t x) { r.output(r.value(kIrAndNot, 1, {x, x}), 1); }},
      {"a spill store", [](DxbcRecords& r, std::uint32_t x) { r.effect(kIrStore, 1, x, 0, kAccessSpill); }},
      {"a spill move",
       [](DxbcRecords& r, std::uint32_t x) {
         r.module.moves.push_back({x + 1, x, 0, kDxbcMaxTemps + 1});
         r.output(x, 1);
       }},
      {"a file-1 slot beyond its table",
       [](DxbcRecords& r, std::uint32_t x) {
         // Recording slot 0 gives file 1 a table with one entry. The load is then built by hand
         // with an offset well past it, as r.slot would have added the slot it names.
         r.slot(1, 0, 0, 1, 1);
         r.output(r.value(kIrFadd, 1, {x, r.folded(kIrLoad, 1, kNone, 7 * 4, kAccessSlotFile1)}), 1);
       }},
      {"a keyed slot nobody recorded",
       [](DxbcRecords& r, std::uint32_t x) {
         // Built without r.keyed, so key 5 has no entry in the binding table.
         r.output(r.value(kIrFadd, 1, {x, r.folded(kIrLoad, 1, kNone, 5, kAccessKeyed)}), 1);
       }},
      {"the seed without its flag",
       [](DxbcRecords& r, std::uint32_t x) {
         // r.seed would also have marked the seed as in use. A bare load leaves that mark out.
         r.output(r.value(kIrFadd, 1, {x, r.folded(kIrLoad, 1, kNone, 0, kAccessSeed)}), 1);
       }},
      {"a pool constant beyond the pool",
       [](DxbcRecords& r, std::uint32_t x) {
         r.output(r.value(kIrFadd, 1, {x, r.folded(kIrLoad, 1, kNone, 40, kAccessPool)}), 1);
       }},
      {"a table row beyond the table",
       [](DxbcRecords& r, std::uint32_t x) { r.output(r.value(kIrFadd, 1, {x, r.row(58, 1)}), 1); }},
      {"endLoop outside a loop", [](DxbcRecords& r, std::uint32_t) { r.effect(kIrEndLoop, 1); }},
      {"breakIf outside a loop", [](DxbcRecords& r, std::uint32_t x) { r.effect(kIrBreakIf, 1, x); }},
      {"a loop left open", [](DxbcRecords& r, std::uint32_t) { r.effect(kIrLoop, 1); }},
      {"a texture beyond the count",
       [](DxbcRecords& r, std::uint32_t) {
         r.addFeature(0x1000);
         // With a count of one, texture 0 is the last valid index, and the sample names texture 1.
         r.summary.textureCount = 1;
         r.output(r.value(kIrSampleTexture, 4, {r.coordinate(2)}, 1, 0), 4);
       }},
      {"a sampler mode not in use",
       [](DxbcRecords& r, std::uint32_t) {
         r.addFeature(0x1000);
         r.summary.textureCount = 1;
         // The mode without flags is the one in use. A linear sample therefore has no sampler
         // number to refer to.
         r.output(r.value(kIrSampleTexture, 4, {r.coordinate(2)}, 0, kLinear), 4);
       }},
      {"a register beyond those used",
       [](DxbcRecords& r, std::uint32_t x) {
         const std::uint32_t v = r.value(kIrFadd, 1, {x, x});
         // registersUsed is not raised to match, so r40 lies outside the temps the shader would
         // declare.
         r.module.instructions[v].destination = 40;
       }},
      {"a folded record that cannot be folded",
       [](DxbcRecords& r, std::uint32_t x) {
         // The sum is a computed value, not a modifier, constant or load, so it cannot be written
         // as an operand of the multiplication.
         const std::uint32_t sum = r.value(kIrFadd, 1, {x, x});
         const std::uint32_t use = r.value(kIrFmul, 1, {sum, x});
         r.module.instructions[use].flags |= 0x1000;
       }},
      {"a float negate folded into an integer add",
       [](DxbcRecords& r, std::uint32_t x) { r.output(r.value(kIrIadd, 1, {x, r.folded(kIrNegate, 1, x)}), 1); }},
      {"an opcode outside the table",
       [](DxbcRecords& r, std::uint32_t x) { r.module.instructions[x].opcode = 99; }},
      {"five lanes", [](DxbcRecords& r, std::uint32_t x) { r.output(r.value(kIrFadd, 5, {x, x}), 1); }},
  };
  // Holds the bytes from the first case. The later cases must give exactly the same ones, whatever
  // had been recorded before the error.
  std::vector<std::uint8_t> fallback;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DxbcRecords r;
    r.slot(0, 2, 0, 1, 1);  // bound slots are dropped with the rest
    const std::uint32_t x = r.value(kIrCopy, 1, {r.coordinate(1)});
    c.build(r, x);
    const DxbcBlob blob = r.write();
    // The caller learns of the error from the status, while the bytes still hold a complete
    // shader.
    EXPECT_EQ(blob.status, DxbcStatus::InternalError);
    // The slot bound above would otherwise leave an entry for the link to resolve, in a blob that
    // has no tail.
    EXPECT_EQ(blob.fixups, 0u);
    // The first blob is checked in full. Comparing bytes is then enough for the rest.
    if (fallback.empty()) {
      fallback = blob.bytes;
      const DxbcWalk walk = walkDxbcBlob(blob.bytes);
      EXPECT_TRUE(walk.ok()) << walk.describe();
      EXPECT_EQ(walk.blobFlags, 0u);
      EXPECT_EQ(walk.constantCount, 0u);
      EXPECT_EQ(walk.temps, 0u);
      EXPECT_TRUE(walk.tail.empty());
      const auto b = body(walk);
      ASSERT_EQ(b.size(), 1u);
      EXPECT_EQ(b[0].opcode, sm4::kMov);
      expectOperand(b[0].operands[0], out(0x1), "o0.x");
      expectImmediate(b[0].operands[1], {0u}, "l(0)");
      EXPECT_EQ(testing::checkDxbcOnConsumers(blob.bytes), "");
    } else {
      EXPECT_EQ(blob.bytes, fallback);
    }
  }
}

// What a user of vkd3d-compiler sees when a container was changed after it was sealed.
TEST(DxbcWriter, AFlippedByteFailsTheChecksum) {
  DxbcRecords r;
  r.output(r.value(kIrFmul, 2, {r.coordinate(2), r.constantF(2, 2.0f, 3.0f)}), 2);
  const DxbcBlob blob = r.write();
  const std::vector<std::uint8_t> container = testing::dxbcContainer(blob.bytes);
  // The untouched container must compile, so that the failures below can be put down to the
  // changed byte.
  ASSERT_EQ(testing::compileDxbcContainer(container).exitCode, 0);
  // One byte in the program chunk's instructions, one in the checksum itself.
  for (std::size_t at : {container.size() - 12, std::size_t{5}}) {
    SCOPED_TRACE("byte " + std::to_string(at));
    std::vector<std::uint8_t> changed = container;
    // Flipping one bit keeps the length the same, and the stored checksum no longer matches the
    // contents.
    changed[at] ^= 0x01;
    const testing::ToolRun run = testing::compileDxbcContainer(changed);
    EXPECT_NE(run.exitCode, 0);
    EXPECT_NE(run.output.find("E0003: Invalid DXBC checksum."), std::string::npos) << run.output;
  }
}

// Each move adds 20 bytes, so sixteen sizes in a row meet every remainder of the hashed length mod 64.
TEST(DxbcWriter, EveryHashedLengthRemainderIsAccepted) {
  std::set<std::uint32_t> remainders;
  // The loop ends once sixteen remainders are seen. The bound of 40 stops it if the sizes should
  // fail to vary.
  for (std::uint32_t n = 1; remainders.size() < 16 && n < 40; ++n) {
    SCOPED_TRACE(std::to_string(n) + " moves");
    DxbcRecords r;
    std::uint32_t v = r.value(kIrCopy, 1, {r.coordinate(1)});
    // Each copy reads the one before it and becomes a move of its own, which is what makes the
    // container grow.
    for (std::uint32_t i = 1; i < n; ++i) v = r.value(kIrCopy, 1, {v});
    r.output(v, 1);
    const DxbcBlob blob = r.write();
    // The magic and the checksum, 4 + 16 bytes, are not hashed. The hash works on blocks of 64
    // bytes, so the remainder decides how the last block is padded.
    const std::uint32_t hashed = static_cast<std::uint32_t>(testing::dxbcContainer(blob.bytes).size()) - 20;
    remainders.insert(hashed % 64);
    EXPECT_EQ(testing::checkDxbcOnConsumers(blob.bytes), "");
  }
  std::set<std::uint32_t> all;
  // Programs are made of four-byte tokens, so the possible remainders are the sixteen multiples of
  // 4 from 0 to 60.
  for (std::uint32_t m = 0; m < 64; m += 4) all.insert(m);
  EXPECT_EQ(remainders, all);
}

}  // namespace
}  // namespace talvex
