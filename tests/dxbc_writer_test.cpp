#include <gtest/gtest.h>

#include <bit>
#include <functional>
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

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Writes the records, walks the blob and runs it through the consumers.
DxbcWalk writeAndCheck(DxbcRecords& r, DxbcBlob* out = nullptr) {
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
  if (!v.empty()) v.pop_back();
  return v;
}

struct Op {
  std::uint32_t type;
  std::uint32_t selection;
  std::vector<std::uint32_t> indices;
  std::uint32_t modifier = 0;
};
Op temp(std::uint32_t r, std::uint32_t sel, std::uint32_t modifier = 0) { return {sm4::kTemp, sel, {r}, modifier}; }
Op out(std::uint32_t mask) { return {sm4::kOutput, mask, {0}}; }
Op cb(std::uint32_t i, std::uint32_t sel) { return {sm4::kConstantBuffer, sel, {0, i}}; }

void expectOperand(const WalkedOperand& o, const Op& e, const std::string& where) {
  EXPECT_EQ(o.type, e.type) << where;
  EXPECT_EQ(o.selection, e.selection) << where;
  EXPECT_EQ(o.indices, e.indices) << where;
  EXPECT_EQ(o.modifier, e.modifier) << where;
}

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
  EXPECT_EQ(walk.containerSize, blob.bytes.size() - 12);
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
  EXPECT_EQ(walk.blobFlags, 16u);
  EXPECT_EQ(walk.constantCount, 1u);
  EXPECT_EQ(walk.constantRegisters, 1u);
  EXPECT_EQ(walk.tail, std::vector<std::uint32_t>{0x0001FFFF});
  const auto b = body(walk);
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
  const std::uint32_t sum = r.value(kIrFadd, 1, {r.value(kIrFadd, 1, {seed, file0}), r.value(kIrFadd, 1, {key, file1})});
  const std::uint32_t total = r.value(kIrFadd, 1, {sum, file2});
  r.storeVariable(2, 2, total, 1);
  r.output(r.value(kIrCopy, 1, {r.slot(2, 2, 0, 1, 1)}), 1);
  DxbcBlob blob;
  const DxbcWalk walk = writeAndCheck(r, &blob);
  EXPECT_EQ(walk.constantCount, 5u);
  EXPECT_EQ(walk.constantRegisters, 5u);
  const auto b = body(walk);
  ASSERT_EQ(b.size(), 7u);
  expectOperand(b[0].operands[1], cb(0, 0), "seed");
  expectOperand(b[0].operands[2], cb(1, 0), "file 0 slot 3");
  expectOperand(b[1].operands[1], cb(2, 0), "keyed");
  expectOperand(b[1].operands[2], cb(3, 0), "file 1");
  expectOperand(b[3].operands[2], cb(4, 0), "file 2, read only");
  // The written slot is the variable register after the five ordinary ones.
  EXPECT_EQ(walk.temps, 6u);
  expectOperand(b[4].operands[0], temp(5, 0x1), "store to the written slot");
  expectOperand(b[5].operands[1], temp(5, 0x00), "read of the written slot");
  // The seed entry, then one word per constant register after it; three of them resolved by the link.
  ASSERT_EQ(walk.tail.size(), 5u);
  EXPECT_EQ(walk.tail[0], 0x0001FFFFu);
  EXPECT_EQ(walk.tail[1], 3u | (1u << 8 | 1u) << 16);  // slot 3, base code 1, one lane
  EXPECT_EQ(blob.fixups, 3u);
}

// Source modifiers and constants fold into their users.
TEST(DxbcWriter, FoldedOperands) {
  struct Case {
    const char* name;
    std::function<std::uint32_t(DxbcRecords&, std::uint32_t)> build;  // given a one-lane register value
    std::function<void(const WalkedInstruction&)> check;
  };
  const Case cases[] = {
      {"fsub of a folded 0.0 flips the immediate's sign",
       [](DxbcRecords& r, std::uint32_t x) { return r.value(kIrFsub, 1, {x, r.row(0, 1)}); },
       [](const WalkedInstruction& in) {
         EXPECT_EQ(in.opcode, sm4::kAdd);
         expectImmediate(in.operands[2], {0x80000000u}, "-0.0");
       }},
      {"negate of negate is the bare modifier token",
       [](DxbcRecords& r, std::uint32_t x) {
         return r.value(kIrFadd, 1, {x, r.folded(kIrNegate, 1, r.folded(kIrNegate, 1, x))});
       },
       [](const WalkedInstruction& in) { expectOperand(in.operands[2], temp(0, 0, 0x01), "--r0"); }},
      {"negate of abs is both",
       [](DxbcRecords& r, std::uint32_t x) {
         return r.value(kIrFadd, 1, {x, r.folded(kIrNegate, 1, r.folded(kIrAbs, 1, x))});
       },
       [](const WalkedInstruction& in) { expectOperand(in.operands[2], temp(0, 0, 0xC1), "-|r0|"); }},
      {"abs of negate is abs",
       [](DxbcRecords& r, std::uint32_t x) {
         return r.value(kIrFadd, 1, {x, r.folded(kIrAbs, 1, r.folded(kIrNegate, 1, x))});
       },
       [](const WalkedInstruction& in) { expectOperand(in.operands[2], temp(0, 0, 0x81), "|-r0|"); }},
      {"abs of an immediate clears its sign",
       [](DxbcRecords& r, std::uint32_t x) {
         return r.value(kIrFmul, 1, {x, r.folded(kIrAbs, 1, r.constantF(1, -3.0f))});
       },
       [](const WalkedInstruction& in) { expectImmediate(in.operands[2], {bits(3.0f)}, "|-3|"); }},
      {"a swizzle of a register composes with the default swizzle",
       [](DxbcRecords& r, std::uint32_t x) {
         const std::uint32_t v = r.value(kIrCopy, 4, {r.constantF(4, 1, 2, 3, 4)});
         return r.value(kIrFadd, 1, {x, r.folded(kIrSwizzle, 1, v, 0x1B)});
       },
       [](const WalkedInstruction& in) { expectOperand(in.operands[2], temp(1, 0x1B), "r1.wzyx"); }},
      {"a swizzle of a one-lane immediate widens it",
       [](DxbcRecords& r, std::uint32_t x) {
         return r.value(kIrFadd, 4, {x, r.folded(kIrSwizzle, 4, r.constantF(1, 5.0f), 0x1B)});
       },
       [](const WalkedInstruction& in) {
         expectImmediate(in.operands[2], {bits(5.0f), bits(5.0f), bits(5.0f), bits(5.0f)}, "l(5)");
       }},
      {"fle exchanges its operands",
       [](DxbcRecords& r, std::uint32_t x) { return r.value(kIrFle, 1, {x, r.constantF(1, 2.0f)}); },
       [](const WalkedInstruction& in) {
         EXPECT_EQ(in.opcode, sm4::kGe);
         expectImmediate(in.operands[1], {bits(2.0f)}, "b first");
         expectOperand(in.operands[2], temp(0, 0), "a second");
       }},
      {"fgt exchanges its operands",
       [](DxbcRecords& r, std::uint32_t x) { return r.value(kIrFgt, 1, {x, r.constantF(1, 2.0f)}); },
       [](const WalkedInstruction& in) {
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
    r.output(v, r.module.instructions[v].lanes);
    const auto b = body(writeAndCheck(r));
    ASSERT_GE(b.size(), 3u);
    c.check(b[b.size() - 2]);
  }
}

TEST(DxbcWriter, StoresPlaceTheirLanesAfterTheFirstComponent) {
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
    ASSERT_EQ(b.size(), 2u);
    expectOperand(b[1].operands[0], out(c.mask), "destination");
    expectOperand(b[1].operands[1], temp(0, c.swizzle), "source");
  }
}

TEST(DxbcWriter, Shuffles) {
  // Each case sets the destination register by hand where the allocator would have reused one.
  {
    SCOPED_TRACE("same register, destination R");
    DxbcRecords r;
    const std::uint32_t v = r.value(kIrCopy, 4, {r.constantF(4, 1, 2, 3, 4)});
    const std::uint32_t s = r.value(kIrInterleaveLow32, 4, {v, v});
    r.module.instructions[s].destination = 0;
    r.output(s, 4);
    r.module.instructions.back().operandRegisters[0] = 0;
    const auto b = body(writeAndCheck(r));
    ASSERT_EQ(b.size(), 3u);
    expectOperand(b[1].operands[0], temp(0, 0xF), "R.xyzw");
    expectOperand(b[1].operands[1], temp(0, 0x50), "R.xxyy");
  }
  {
    SCOPED_TRACE("both sources read R with different modifiers");
    DxbcRecords r;
    const std::uint32_t v = r.value(kIrCopy, 4, {r.constantF(4, 1, 2, 3, 4)});
    const std::uint32_t s = r.value(kIrInterleaveLow32, 4, {v, r.folded(kIrNegate, 4, v)});
    r.module.instructions[s].destination = 0;
    r.output(s, 4);
    r.module.instructions.back().operandRegisters[0] = 0;
    const auto b = body(writeAndCheck(r));
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[1].opcode, sm4::kMovc);
    expectImmediate(b[1].operands[1], {1, 0, 4, 0}, "lanes from a");
    expectOperand(b[1].operands[2], temp(0, 0x50), "a");
    expectOperand(b[1].operands[3], temp(0, 0x50, 0x41), "b");
  }
  {
    SCOPED_TRACE("b is the destination");
    DxbcRecords r;
    const std::uint32_t v0 = r.value(kIrCopy, 4, {r.constantF(4, 1, 2, 3, 4)});
    const std::uint32_t v1 = r.value(kIrCopy, 4, {r.constantF(4, 5, 6, 7, 8)});
    const std::uint32_t s = r.value(kIrInterleaveLow32, 4, {v1, v0});
    r.module.instructions[s].destination = 0;
    r.output(s, 4);
    r.module.instructions.back().operandRegisters[0] = 0;
    const auto b = body(writeAndCheck(r));
    ASSERT_EQ(b.size(), 5u);
    expectOperand(b[2].operands[0], temp(0, 0xA), "R.yw first");
    expectOperand(b[2].operands[1], temp(0, 0x50), "from R.xxyy");
    expectOperand(b[3].operands[0], temp(0, 0x5), "then R.xz");
    expectOperand(b[3].operands[1], temp(1, 0x50), "from r1.xxyy");
  }
  {
    SCOPED_TRACE("deinterleaveOdd of two other registers");
    DxbcRecords r;
    const std::uint32_t v0 = r.value(kIrCopy, 4, {r.constantF(4, 1, 2, 3, 4)});
    const std::uint32_t v1 = r.value(kIrCopy, 4, {r.constantF(4, 5, 6, 7, 8)});
    r.output(r.value(kIrDeinterleaveOdd, 4, {v0, v1}), 4);
    const auto b = body(writeAndCheck(r));
    ASSERT_EQ(b.size(), 5u);
    expectOperand(b[2].operands[0], temp(2, 0x3), "r2.xy");
    expectOperand(b[2].operands[1], temp(0, 0x5D), "r0.ywyy");
    expectOperand(b[3].operands[0], temp(2, 0xC), "r2.zw");
    expectOperand(b[3].operands[1], temp(1, 0xD5), "r1.yyyw");
  }
  {
    SCOPED_TRACE("two immediates make one immediate");
    DxbcRecords r;
    r.output(r.value(kIrInterleaveLow32, 4, {r.constantF(4, 1, 2, 3, 4), r.constantF(4, 5, 6, 7, 8)}), 4);
    const auto b = body(writeAndCheck(r));
    ASSERT_EQ(b.size(), 2u);
    expectImmediate(b[0].operands[1], {bits(1), bits(5), bits(2), bits(6)}, "{a0, b0, a1, b1}");
  }
}

}  // namespace
}  // namespace talvex
