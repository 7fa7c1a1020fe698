/*
 * Checks the module that emit builds record by record and that replayInstructions walks
 * afterwards. emit returns the new record's index and links the record into the user chain of each
 * value it reads. Replay hands a sink the live records in order, with the register moves listed in
 * the module turned into records of their own in front of them. The last test sends such moves
 * through the evaluator and looks only at the output.
 */
#include <gtest/gtest.h>

#include <vector>

#include "codegen/ir.h"
#include "support/codegen_ir_eval.h"

namespace talvex {
namespace {

using testing::RecordingSink;

TEST(IrModule, OpcodeNamesComeFromOneTable) {
  EXPECT_EQ(irOpcodeName(kIrZero), "zero");
  EXPECT_EQ(irOpcodeName(kIrInterleaveLow32), "interleaveLow32");
  EXPECT_EQ(irOpcodeName(kIrSampleTexture), "sampleTexture");
  EXPECT_EQ(irOpcodeName(kIrBreakIf), "breakIf");
  // kIrOpcodeCount is not an opcode, and asking for its name gives an empty string.
  EXPECT_EQ(irOpcodeName(kIrOpcodeCount), "");
}

TEST(IrModule, UseListsLinkARecordOnceAndFollowEachSlot) {
  IrModule m;
  std::uint32_t v = emit(m, kIrZero, 4, kNone, kNone, kNone, 0, 0x10);
  std::uint32_t w = emit(m, kIrAllOnes, 4, kNone, kNone, kNone, 0, 0x10);
  // Reads v in two slots yet joins v's chain once. Both slots then hold the same next link, which
  // is why nextUser[0] and nextUser[1] are expected to match.
  std::uint32_t twice = emit(m, kIrFadd, 1, v, v, kNone, 0, 0);
  std::uint32_t second = emit(m, kIrFmul, 1, w, v, kNone, 0, 0);
  std::uint32_t third = emit(m, kIrSelect, 1, v, w, v, 0, 0);
  EXPECT_EQ(m.instructions[v].firstUser, twice);
  EXPECT_EQ(m.instructions[v].lastUser, third);
  EXPECT_EQ(m.instructions[twice].nextUser[0], second);
  EXPECT_EQ(m.instructions[twice].nextUser[1], second);
  EXPECT_EQ(m.instructions[second].nextUser[1], third);
  EXPECT_EQ(m.instructions[second].nextUser[0], third);  // w's chain
  EXPECT_EQ(m.instructions[third].nextUser[0], kNone);
  // Walking v's chain visits each user once.
  std::vector<std::uint32_t> users;
  for (std::uint32_t u = m.instructions[v].firstUser; u != kNone;) {
    users.push_back(u);
    const IrInstruction& r = m.instructions[u];
    std::uint32_t next = kNone;
    // nextUser[k] continues the chain of operand k, so the step must use a slot that holds v. In
    // third, slots 0 and 2 hold v while slot 1 belongs to w.
    for (std::uint32_t k = 0; k < 3; ++k) {
      if (r.operands[k] == v) next = r.nextUser[k];
    }
    u = next;
  }
  EXPECT_EQ(users, (std::vector<std::uint32_t>{twice, second, third}));
}

TEST(IrModule, ReplayHandsMovesBeforeTheirRecords) {
  IrModule m;
  std::uint32_t load = emit(m, kIrLoad, 2, kNone, kNone, kNone, 7, kAccessPool | kIrFlagConstant | kIrFlagDead);
  std::uint32_t add = emit(m, kIrFadd, 4, load, load, kNone, 0, 0);
  std::uint32_t dead = emit(m, kIrFmul, 4, add, add, kNone, 0, kIrFlagDead);
  emit(m, kIrStore, 4, add, kNone, kNone, 0, kAccessOutput);
  (void)dead;
  // A move gives the record it goes before, the value, the source and the destination. With 16
  // registers, numbers from 16 up are spill slots, so 17 is slot 17 - 16 = 1. A source of kNone
  // means the value is produced again. Record 3 is the store.
  m.moves = {
      {add, load, kNone, 5},  // the folded load, produced again into register 5
      {add, add, 3, 17},      // register 3 to spill slot 1 of 16 registers
      {3, add, 17, 2},        // spill slot 1 back to register 2
      {3, add, 2, 9},         // register copy
  };
  RecordingSink sink;
  replayInstructions(m, 16, sink);
  // Four moves plus the add and the store.
  ASSERT_EQ(sink.entries.size(), 6u);  // the dead load and multiply are not handed
  const auto& e = sink.entries;
  // Records made from moves have no place in the module, so their index is kNone; the add and the
  // store keep their own.
  EXPECT_EQ(e[0].index, kNone);
  EXPECT_EQ(e[0].record.opcode, kIrLoad);
  EXPECT_EQ(e[0].record.lanes, 2u);
  EXPECT_EQ(e[0].record.immediate, 7u);
  EXPECT_EQ(e[0].record.flags, kAccessPool | kIrFlagConstant);  // no longer folded
  EXPECT_EQ(e[0].record.destination, 5u);
  EXPECT_EQ(e[0].record.operandRegisters[0], kNone);

  // A spill is a store with the slot in the immediate and the register as its operand, so it has
  // no destination. The reload at entry 3 mirrors it as a load.
  EXPECT_EQ(e[1].record.opcode, kIrStore);
  EXPECT_EQ(e[1].record.flags, kAccessSpill);
  EXPECT_EQ(e[1].record.immediate, 1u);
  EXPECT_EQ(e[1].record.operandRegisters[0], 3u);
  EXPECT_EQ(e[1].record.destination, kNone);
  EXPECT_EQ(e[1].record.lanes, 4u);

  EXPECT_EQ(e[2].index, add);
  EXPECT_EQ(e[3].record.opcode, kIrLoad);
  EXPECT_EQ(e[3].record.flags, kAccessSpill);
  EXPECT_EQ(e[3].record.immediate, 1u);
  EXPECT_EQ(e[3].record.destination, 2u);
  EXPECT_EQ(e[4].record.opcode, kIrCopy);
  EXPECT_EQ(e[4].record.flags, 0u);
  EXPECT_EQ(e[4].record.operandRegisters[0], 2u);
  EXPECT_EQ(e[4].record.destination, 9u);
  EXPECT_EQ(e[5].index, 3u);
}

TEST(IrModule, ReplayedSpillsRoundTripThroughTheEvaluator) {
  // r0 = load pool 0; spill r0; r0 = zero; reload into r1; output r1.
  IrModule m;
  IrConstant c;
  c.lanes[0] = c.lanes[1] = c.lanes[2] = c.lanes[3] = 0x40400000u;  // 3.0
  m.pool.push_back(c);
  std::uint32_t load = emit(m, kIrLoad, 1, kNone, kNone, kNone, 0, kAccessPool | kIrFlagConstant);
  std::uint32_t zero = emit(m, kIrZero, 1, kNone, kNone, kNone, 0, kIrFlagConstant);
  std::uint32_t store = emit(m, kIrStore, 1, load, kNone, kNone, 2, kAccessOutput);
  m.instructions[load].destination = 0;
  // Reuses register 0 after the spill, so 3.0 can reach register 1 only by way of the spill slot.
  m.instructions[zero].destination = 0;
  m.instructions[store].operandRegisters[0] = 1;
  // With 8 registers, number 8 is spill slot 0. The first move runs before zero overwrites
  // register 0, the second before the store reads register 1.
  m.moves = {{zero, load, 0, 8}, {store, load, 8, 1}};
  testing::EvalEnvironment env;
  testing::IrEvalResult r = testing::evaluateIr(m, 8, env);
  EXPECT_EQ(r.output[2], 0x40400000u);
}

}  // namespace
}  // namespace talvex
