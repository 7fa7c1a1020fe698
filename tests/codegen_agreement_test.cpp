#include <gtest/gtest.h>

#include <vector>

#include "codegen/constant_buffer.h"
#include "codegen/ir.h"
#include "support/codegen_ir_eval.h"
#include "support/codegen_test_lowering.h"
#include "support/codegen_agreement.h"
#include "support/codegen_random_programs.h"

namespace talvex {
namespace {

TEST(Agreement, RandomProgramsGiveTheReferenceValues) {
  IrModule module;  // one module for all, as in a link
  std::uint32_t exact = 0, loops = 0;
  for (const testing::RandomProgram& f : testing::agreementFixtures()) {
    SCOPED_TRACE(f.seed);
    Program p = testing::decodeBytes(f.bytes);
    ASSERT_GT(p.instructions.size(), 1u) << "the generator wrote a program the decoder refuses";
    loops += static_cast<std::uint32_t>(p.loops.size());
    testing::BothResults r = testing::runBoth(module, p, f.env);
    EXPECT_FALSE(r.reference.capped);
    EXPECT_FALSE(r.irCapped);
    EXPECT_EQ(testing::compareLanes(r, f.tolerance), "");
    EXPECT_TRUE(r.variablesAgree);
    if (f.tolerance == 0.0f) ++exact;
  }
  EXPECT_GT(exact, 40u);
  EXPECT_GT(loops, 20u);
}

struct Lowered {
  std::vector<IrInstruction> records;
  std::vector<IrConstant> constants;  // of the pool loads, in record order
};

// The records of one function, with pool loads compared by the constant they read.
Lowered lower(IrModule& module, const Program& program) {
  testing::TestLowering g(module);
  g.compileGraph(program, 1, 0);
  Lowered out;
  for (IrInstruction r : module.instructions) {
    if (r.opcode == kIrLoad && (r.flags & kIrFlagKindMask) == kAccessPool) {
      out.constants.push_back(module.pool[r.immediate]);
      r.immediate = 0;
    }
    out.records.push_back(r);
  }
  return out;
}

bool same(const Lowered& x, const Lowered& y) {
  if (x.records.size() != y.records.size() || x.constants.size() != y.constants.size()) return false;
  for (std::size_t i = 0; i < x.records.size(); ++i) {
    const IrInstruction &a = x.records[i], &b = y.records[i];
    if (a.opcode != b.opcode || a.lanes != b.lanes || a.immediate != b.immediate || a.flags != b.flags) return false;
    for (int k = 0; k < 3; ++k) {
      if (a.operands[k] != b.operands[k]) return false;
    }
  }
  for (std::size_t i = 0; i < x.constants.size(); ++i) {
    for (int j = 0; j < 4; ++j) {
      if (x.constants[i].lanes[j] != y.constants[i].lanes[j]) return false;
    }
  }
  return true;
}

TEST(Agreement, ADamagedProgramBetweenTwoGoodOnesChangesNothing) {
  std::vector<testing::RandomProgram> fixtures = testing::agreementFixtures();
  Program first = testing::decodeBytes(fixtures[3].bytes);
  Program second = testing::decodeBytes(fixtures[7].bytes);
  std::vector<std::uint8_t> damaged = fixtures[5].bytes;
  damaged.resize(damaged.size() / 2);
  Program broken = testing::decodeBytes(damaged);
  ASSERT_EQ(broken.instructions.size(), 1u);

  IrModule alone;
  Lowered secondAlone = lower(alone, second);
  IrModule shared;
  Lowered firstShared = lower(shared, first);
  lower(shared, broken);
  Lowered secondShared = lower(shared, second);
  IrModule firstModule;
  EXPECT_TRUE(same(firstShared, lower(firstModule, first)));
  EXPECT_TRUE(same(secondShared, secondAlone));
}

TEST(Agreement, GpuWritersCutThePoolBack) {
  IrModule module;
  for (int k = 0; k < 3; ++k) {
    lower(module, testing::decodeBytes(testing::agreementFixtures()[static_cast<std::size_t>(k)].bytes));
    cutPoolToBase(module);
  }
  EXPECT_TRUE(module.pool.empty());
  layoutConstantBuffer(module);
  EXPECT_TRUE(module.constantBuffer.empty());  // a link of shaders only has no constant buffer
}

#ifdef TALVEX_CHECKED
TEST(AgreementDeathTest, EmitRefusesLaterOperands) {
  IrModule module;
  EXPECT_DEATH(emit(module, kIrFadd, 1, 0, kNone, kNone, 0, 0), "earlier record");
}
#endif

}  // namespace
}  // namespace talvex
