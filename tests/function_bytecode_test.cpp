#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <cstdint>
#include <vector>

#include "codegen/function_bytecode.h"
#include "output/block_pool.h"
#include "output/buffer_view.h"
#include "output/byte_writer.h"
#include "support/bytecode_interpreter.h"

namespace talvex {
namespace {

using testing::BytecodeEnvironment;
using testing::BytecodeRun;
using testing::bytecodeWords;
using testing::runFunctionBytecode;
namespace op = bytecode;

struct UnitBlock {
  ByteBuffer buffer;
  ByteWriter writer{buffer};
  BlockPool pool;
  DataBlock* block = allocBlock(pool, 4);
  BufferView view;
  UnitBlock() { attachBufferView(view, *block, writer); }
  std::vector<std::uint32_t> words() const { return bytecodeWords(view.data, view.pos); }
  BytecodeRun run(BytecodeEnvironment& env, std::uint32_t lanes) const {
    return runFunctionBytecode(view.data, view.pos, block->fixups, env, lanes);
  }
  // Resolves the jump fixups: each names its own position, the target is given.
  void resolveJump(std::uint64_t jump, std::uint64_t target) {
    for (std::size_t i = 0; i < block->fixups.size(); ++i) {
      if (block->fixups[i].kind == 17 && block->fixups[i].value == jump) {
        const std::uint16_t offset = bytecodeJumpOffset(jump, target);
        view.data[jump + 2] = static_cast<std::uint8_t>(offset);
        view.data[jump + 3] = static_cast<std::uint8_t>(offset >> 8);
        block->fixups.erase(block->fixups.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
    }
  }
};

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

TEST(FunctionBytecode, OpcodeTableForms) {
  EXPECT_EQ(bytecodeOpcodeInfo(op::kPush).form, UnitForm::WithWord);
  EXPECT_EQ(bytecodeOpcodeInfo(op::kLoopBegin).form, UnitForm::WithWord);
  for (std::uint16_t half : {5, 6, 22, 23, 40, 41, 44, 45, 48, 256 + 44, 256 + 45})
    EXPECT_EQ(bytecodeOpcodeInfo(half).form, UnitForm::Half) << half;
  for (std::uint16_t word : {0, 2, 7, 24, 36, 37, 38, 39, 42, 43, 46, 49, 50})
    EXPECT_EQ(bytecodeOpcodeInfo(word).form, UnitForm::Word) << word;
  EXPECT_TRUE(bytecodeOpcodeInfo(op::kLoopBack).jump);
  EXPECT_FALSE(bytecodeOpcodeInfo(op::kLoad).jump);
}

TEST(FunctionBytecode, ConstantEncoding) {
  struct Case {
    std::uint32_t type, value;
    bool integerMode;
    std::vector<std::uint32_t> units;
  };
  const std::vector<Case> cases = {
      {4, bits(-0.0f), false, {42}},
      {4, bits(1.0f), false, {43}},
      {4, bits(0.5f), false, {1, 0x3F000000}},
      {8, 3, false, {1, 0x40400000}},
      {8, 3, true, {1, 3}},
      {2, 0xFFFFFFFFu, false, {1, 0x4F800000}},
      {2, 0xFFFFFFFFu, true, {1, 0xFFFFFFFFu}},
      {8, 0xFFFFFFFFu, false, {1, bits(-1.0f)}},
      {8, 1, false, {43}},
      {1, bits(1.0f), false, {1, 0xFFFFFFFFu}},
      {1, 0, true, {1, 0}},
      {1, 0x80000000u, false, {1, 0}},
      // A denormal is not 0.0, whatever the processor's denormal mode.
      {4, 1, false, {1, 1}},
      {3, 7, false, {}},
      {12, 7, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.type << " " << c.value);
    UnitBlock u;
    EXPECT_EQ(writeBytecodeConstant(u.view, c.type, c.value, c.integerMode), !c.units.empty());
    EXPECT_EQ(u.words(), c.units);
  }
}

TEST(FunctionBytecode, JumpOffsetsAndSlotUnits) {
  EXPECT_EQ(bytecodeJumpOffset(100, 104), 0);         // the unit right after it
  EXPECT_EQ(bytecodeJumpOffset(116, 100), 0xFFFB);    // back to four units before
  EXPECT_TRUE(bytecodeJumpFits(0, 4 * 32768));
  EXPECT_FALSE(bytecodeJumpFits(0, 4 * 32769));
  EXPECT_TRUE(bytecodeJumpFits(4 * 32767, 0));
  EXPECT_FALSE(bytecodeJumpFits(4 * 32768, 0));

  UnitBlock u;
  writeBytecodeHalfUnit(u.view, op::kLoad, 3);  // argument 2, lane 1: no fixup
  writeBytecodeSlotUnit(u.view, op::kLoad, 3, 0x1234, 2);
  writeBytecodeSlotUnit(u.view, op::kStore, 6, 9);
  const std::uint64_t jump = writeBytecodeJump(u.view, op::kJumpIf);
  EXPECT_EQ(u.words(), (std::vector<std::uint32_t>{0x00030005, 0x00020005, 0x00000006, 0x00000017}));
  ASSERT_EQ(u.block->fixups.size(), 3u);
  EXPECT_EQ(u.block->fixups[0].offset, 6u);
  EXPECT_EQ(u.block->fixups[0].kind, 3u);
  EXPECT_EQ(u.block->fixups[0].value, 0x1234u);
  EXPECT_EQ(u.block->fixups[1].offset, 10u);
  EXPECT_EQ(u.block->fixups[2].offset, 14u);
  EXPECT_EQ(u.block->fixups[2].kind, 17u);
  EXPECT_EQ(u.block->fixups[2].value, jump);
}

// Hand-written programs for the interpreter.
struct Asm {
  UnitBlock u;
  Asm& w(std::uint16_t opcode) {
    writeBytecodeUnit(u.view, opcode);
    return *this;
  }
  Asm& push(std::uint32_t v) {
    writeBytecodeWordUnit(u.view, op::kPush, v);
    return *this;
  }
  Asm& half(std::uint16_t opcode, std::uint16_t operand) {
    writeBytecodeHalfUnit(u.view, opcode, operand);
    return *this;
  }
  Asm& slot(std::uint16_t opcode, std::uint32_t kind, std::uint64_t value, std::uint16_t operand = 0) {
    writeBytecodeSlotUnit(u.view, opcode, kind, value, operand);
    return *this;
  }
  std::uint64_t pos() const { return u.view.pos; }
};

TEST(BytecodeInterpreter, RunsStraightCodeAndSlots) {
  BytecodeEnvironment env;
  env.arguments[3] = bits(2.0f);
  env.inputs[77] = {bits(10.0f), bits(20.0f), 5, 0};
  env.inputTypes[77] = 8;
  env.counts[3] = 4;
  Asm a;
  a.half(op::kLoad, 3).slot(op::kLoad, 3, 77, 1).w(op::kAdd);  // 22
  a.slot(op::kStore, 6, 2).slot(op::kLoadIntegerInput, 3, 77, 2).w(op::kMultiply);  // 110
  a.slot(op::kLoad, 6, 2).w(op::kOne).w(op::kEnd);
  const BytecodeRun run = a.u.run(env, 3);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.result, (std::vector<std::uint32_t>{bits(110.0f), bits(22.0f), bits(1.0f)}));
  EXPECT_EQ(env.files[3][2], bits(22.0f));
}

TEST(BytecodeInterpreter, RefusesFaultyCode) {
  struct Case {
    const char* name;
    std::function<void(Asm&)> build;
    std::uint32_t lanes;
  };
  const std::vector<Case> cases = {
      {"underflow", [](Asm& a) { a.w(op::kOne).w(op::kAdd).w(op::kEnd); }, 1},
      {"final depth", [](Asm& a) { a.w(op::kOne).w(op::kOne).w(op::kEnd); }, 1},
      {"no end", [](Asm& a) { a.w(op::kOne); }, 1},
      {"jump leaves", [](Asm& a) { a.w(op::kOne).half(op::kJump, 5).w(op::kEnd); }, 1},
      {"jump backwards", [](Asm& a) { a.w(op::kOne).half(op::kJump, 0xFFFE).w(op::kEnd); }, 1},
      {"jump misses a unit", [](Asm& a) { a.half(op::kJump, 1).push(7).w(op::kEnd); }, 1},
      {"jump fixup left", [](Asm& a) {
         a.w(op::kOne);
         writeBytecodeJump(a.u.view, op::kJumpIf);
         a.w(op::kOne).w(op::kEnd);
       }, 1},
      {"file-3 slot outside", [](Asm& a) { a.slot(op::kLoad, 6, 4).w(op::kEnd); }, 1},
      {"file-1 slot outside", [](Asm& a) { a.slot(op::kLoad, 4, 0).w(op::kEnd); }, 1},
      {"argument outside", [](Asm& a) { a.half(op::kLoad, 16).w(op::kEnd); }, 1},
      {"unknown input", [](Asm& a) { a.slot(op::kLoad, 3, 5).w(op::kEnd); }, 1},
      {"store without fixup", [](Asm& a) { a.w(op::kOne).half(op::kStore, 1).w(op::kEnd); }, 1},
      {"unknown opcode", [](Asm& a) { a.w(51).w(op::kEnd); }, 0},
      {"random without 37", [](Asm& a) { a.w(op::kOne).w(op::kRandom).w(op::kEnd); }, 1},
      {"37 not first", [](Asm& a) { a.w(op::kOne).w(op::kRandomSetup).w(op::kEnd); }, 1},
      {"loop not closed", [](Asm& a) { writeBytecodeWordUnit(a.u.view, op::kLoopBegin, 2); a.w(op::kEnd); }, 0},
      {"merge at two depths", [](Asm& a) {
         a.w(op::kOne).half(op::kJumpIf, 1).w(op::kOne).w(op::kOne).w(op::kEnd);
       }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Asm a;
    c.build(a);
    BytecodeEnvironment env;
    env.counts[3] = 4;
    const BytecodeRun run = a.u.run(env, c.lanes);
    EXPECT_FALSE(run.ok);
  }
}

TEST(BytecodeInterpreter, LoopsKeepTheEntriesOfTheLastCompletePass) {
  // v3[0] counts passes; the pass pushes the count. Break when the count reaches the break value.
  for (std::uint32_t limit : {0u, 3u, 10u}) {
    for (float breakAt : {2.0f, 5.0f, 1.0f}) {
      SCOPED_TRACE(::testing::Message() << "limit " << limit << " break at " << breakAt);
      Asm a;
      writeBytecodeWordUnit(a.u.view, op::kLoopBegin, limit);
      const std::uint64_t start = a.pos();
      a.slot(op::kLoad, 6, 0).w(op::kOne).w(op::kAdd).slot(op::kStore, 6, 0);
      a.push(bits(breakAt)).w(op::kLess).w(op::kNot);  // count >= breakAt
      const std::uint64_t exit = writeBytecodeJump(a.u.view, op::kJumpIf);
      a.slot(op::kLoad, 6, 0).push(bits(100.0f)).w(op::kAdd);
      const std::uint64_t back = writeBytecodeJump(a.u.view, op::kLoopBack);
      const std::uint64_t end = a.w(op::kLoopEnd).pos() - 4;
      a.slot(op::kLoad, 6, 0).w(op::kEnd);
      a.u.resolveJump(exit, end);
      a.u.resolveJump(back, start);
      BytecodeEnvironment env;
      env.counts[3] = 1;
      const BytecodeRun run = a.u.run(env, 2);
      ASSERT_TRUE(run.ok) << run.error;
      const float passes = limit != 0 && limit < breakAt ? static_cast<float>(limit) : breakAt;
      const bool broke = !(limit != 0 && limit < breakAt);
      const float complete = broke ? passes - 1 : passes;
      EXPECT_EQ(run.result[1], bits(passes));
      EXPECT_EQ(run.result[0], complete == 0 ? 0u : bits(complete + 100.0f));
    }
  }
}

TEST(BytecodeInterpreter, OutputPartsAndRandom) {
  Asm a;
  a.push(5).w(op::kOutputEnd);
  a.w(op::kRandomSetup).push(bits(3.0f)).w(op::kRandom).w(op::kEnd);
  BytecodeEnvironment env;
  const BytecodeRun run = a.u.run(env, 1);
  ASSERT_TRUE(run.ok) << run.error;
  ASSERT_EQ(run.parts.size(), 1u);
  EXPECT_EQ(run.parts[0].end, 39);
  EXPECT_EQ(run.parts[0].entries, std::vector<std::uint32_t>{5});
  EXPECT_TRUE(run.usesRandom);
  EXPECT_EQ(run.result, std::vector<std::uint32_t>{0});
}

}  // namespace
}  // namespace talvex
