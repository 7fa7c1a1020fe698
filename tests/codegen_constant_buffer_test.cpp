/*
 * Checks how a module's constant pool is laid out as 32-bit words and that constants can be read
 * back from where they were put. Pools go through layoutConstantBuffer, which fills constantBuffer
 * and leaves each constant's word offset in its instruction field. The pool must be complete
 * before that call, and the offsets mean something only after it. Hand-made pools pin down exact
 * layouts; a random pool checks that every used lane is found.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codegen/constant_buffer.h"
#include "support/codegen_ir_eval.h"
#include "support/codegen_program_writer.h"

namespace talvex {
namespace {

using testing::floatBits;

// Repeats the given lanes to fill all four, so {1, 2} becomes 1, 2, 1, 2 with width 2. The list
// must not be empty, as its size is the divisor of the modulo.
IrConstant make(std::vector<float> lanes, std::uint32_t widest) {
  IrConstant c;
  for (std::uint32_t j = 0; j < 4; ++j) c.lanes[j] = floatBits(lanes[j % lanes.size()]);
  c.width = static_cast<std::uint32_t>(lanes.size());
  c.widestUse = widest;
  return c;
}

std::vector<std::uint32_t> words(std::initializer_list<float> fs) {
  std::vector<std::uint32_t> out;
  for (float f : fs) out.push_back(floatBits(f));
  return out;
}

std::vector<std::uint32_t> layout(IrModule& m) {
  layoutConstantBuffer(m);
  return {m.constantBuffer.begin(), m.constantBuffer.end()};
}

// Rounds up to whole blocks of 16 words: 8 words become 16, and an empty list stays empty.
std::vector<std::uint32_t> padded(std::vector<std::uint32_t> w) {
  w.resize((w.size() + 15) / 16 * 16, 0);
  return w;
}

TEST(ConstantBuffer, RowsAreSharedWhenEqual) {
  IrModule m;
  m.pool = {make({1, 2, 3, 4}, 4), make({1, 2, 3, 1}, 3)};
  // Only three lanes of the second constant are used, yet lane 3 differs (1 against 4), so the two
  // get separate rows. The smaller row comes first, whatever the pool order.
  EXPECT_EQ(layout(m), padded(words({1, 2, 3, 1, 1, 2, 3, 4})));
  EXPECT_EQ(m.pool[0].instruction, 4u);
  EXPECT_EQ(m.pool[1].instruction, 0u);

  IrModule same;
  same.pool = {make({1, 2, 3, 4}, 4), make({1, 2, 3, 4}, 4)};
  EXPECT_EQ(layout(same), padded(words({1, 2, 3, 4})));
  EXPECT_EQ(same.pool[1].instruction, 0u);
}

TEST(ConstantBuffer, NarrowConstantsReuseRowStarts) {
  IrModule m;
  m.pool = {make({1, 2}, 2), make({1, 2, 3, 4}, 4), make({5}, 1), make({2}, 1)};
  // 5.0 equals lane 1 of no row start; 2.0 is lane 1, not lane 0, of the row.
  EXPECT_EQ(layout(m), padded(words({1, 2, 3, 4, 2, 5})));
  // {1, 2} takes no words of its own, as it matches the start of the row. The scalars follow in
  // ascending order, 2 before 5, in adjacent words.
  EXPECT_EQ(m.pool[0].instruction, 0u);
  EXPECT_EQ(m.pool[1].instruction, 0u);
  EXPECT_EQ(m.pool[3].instruction, 4u);
  EXPECT_EQ(m.pool[2].instruction, 5u);

  IrModule scalar;
  scalar.pool = {make({5}, 1)};
  EXPECT_EQ(layout(scalar).size(), 16u);
  EXPECT_EQ(scalar.constantBuffer[0], floatBits(5));

  IrModule empty;
  EXPECT_TRUE(layout(empty).empty());
}

TEST(ConstantBuffer, OrderIsUnsignedAndWidestUseDecides) {
  IrModule m;
  m.pool = {make({-1}, 4), make({2}, 4)};
  std::vector<std::uint32_t> w = layout(m);
  // As unsigned words, 2.0 is 0x40000000 and -1.0 is 0xBF800000, so 2.0 comes first. A signed or
  // float comparison would swap them.
  EXPECT_EQ(w[0], floatBits(2));
  EXPECT_EQ(w[4], floatBits(-1));
  EXPECT_EQ(m.pool[0].instruction, 4u);

  // Widest use 4 takes a whole row, even for a constant of width 1.
  IrModule wide;
  wide.pool = {make({7}, 4), make({8}, 1)};
  EXPECT_EQ(layout(wide), padded(words({7, 7, 7, 7, 8})));
}

TEST(ConstantBuffer, PoolLoadsThroughTheLaidOutWordsGiveThePoolsValues) {
  std::mt19937 rng(5);
  IrModule m;
  std::vector<std::uint32_t> loads;
  for (int k = 0; k < 300; ++k) {
    std::uint32_t widest = 1 + rng() % 4;
    std::uint32_t width = 1 + rng() % widest;
    IrConstant c;
    // Only four possible lane values make equal constants and shared row starts frequent.
    for (std::uint32_t j = 0; j < width; ++j) c.lanes[j] = floatBits(static_cast<float>(rng() % 4));
    for (std::uint32_t j = width; j < 4; ++j) c.lanes[j] = c.lanes[j % width];
    c.width = width;
    c.widestUse = widest;
    auto index = static_cast<std::uint32_t>(m.pool.size());
    m.pool.push_back(c);
    std::uint32_t load = emit(m, kIrLoad, widest, kNone, kNone, kNone, index, kAccessPool | kIrFlagConstant);
    std::uint32_t store = emit(m, kIrStore, widest, load, kNone, kNone, 0, kAccessOutput);
    loads.push_back(load);
    (void)store;
  }
  layoutConstantBuffer(m);
  EXPECT_EQ(m.constantBuffer.size() % 16, 0u);
  for (std::uint32_t i = 0; i < m.pool.size(); ++i) {
    const IrConstant& c = m.pool[i];
    // Lanes past widestUse need not be in the buffer, so they are not compared.
    for (std::uint32_t j = 0; j < c.widestUse; ++j) {
      ASSERT_LT(c.instruction + j, m.constantBuffer.size());
      EXPECT_EQ(m.constantBuffer[c.instruction + j], c.lanes[j]) << i << " lane " << j;
    }
  }
  // The IR evaluator reading through the buffer stores each pool value.
  for (std::uint32_t r = 0; r < m.instructions.size(); ++r) {
    m.instructions[r].destination = r;
    m.instructions[r].operandRegisters[0] = m.instructions[r].operands[0];
  }
  for (std::uint32_t i = 0; i < loads.size(); i += 37) {
    IrModule one;
    // Copied after the layout, so the offsets in the pool match the copied buffer.
    one.pool = m.pool;
    one.constantBuffer = m.constantBuffer;
    std::uint32_t l = emit(one, kIrLoad, m.pool[i].widestUse, kNone, kNone, kNone, i, kAccessPool | kIrFlagConstant);
    std::uint32_t s = emit(one, kIrStore, m.pool[i].widestUse, l, kNone, kNone, 0, kAccessOutput);
    one.instructions[l].destination = l;
    one.instructions[s].operandRegisters[0] = l;
    testing::EvalEnvironment env;
    testing::IrEvalResult r = testing::evaluateIr(one, 16, env, {true});
    for (std::uint32_t j = 0; j < m.pool[i].widestUse; ++j) EXPECT_EQ(r.output[j], m.pool[i].lanes[j]);
  }
}

}  // namespace
}  // namespace talvex
