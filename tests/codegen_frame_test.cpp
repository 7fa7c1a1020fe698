/*
 * Writes small programs with ProgramWriter, decodes them and hands them to layoutFrame, which
 * fills the component and use records the tests then read. Where a test goes further,
 * scheduleNodes runs next and assignConditions last, on the same FrameRecords. The records point
 * at each other by index: a node and lane lead to a component, a component to its run of uses, and
 * a use to its source component and to that source's next user. kNone stands for no link at each
 * of these steps.
 */
#include <gtest/gtest.h>

#include <vector>

#include "codegen/frame.h"
#include "support/codegen_program_writer.h"

namespace talvex {
namespace {

using testing::kNo;
using testing::ProgramWriter;

// Every use is in its source's user chain exactly once, and nothing else is.
void expectCompleteUseChains(const FrameRecords& f) {
  // Counts visits per use, so a use linked twice and a use left out both show up as a wrong
  // number. A use without a source must stay at 0, since no component may claim it.
  std::vector<int> seen(f.uses.size(), 0);
  for (std::uint32_t c = 0; c < f.components.size(); ++c) {
    for (std::uint32_t u = f.components[c].firstUser; u != kNone; u = f.uses[u].nextUser) {
      // Has to come before u is used as an index into uses and seen; a bad link ends the walk
      // here.
      ASSERT_LT(u, f.uses.size());
      EXPECT_EQ(f.uses[u].source, c);
      ++seen[u];
    }
  }
  for (std::uint32_t u = 0; u < f.uses.size(); ++u) EXPECT_EQ(seen[u], f.uses[u].source == kNone ? 0 : 1);
}

// Packs a source as owner * 4 + lane, so lane 3 of node 0 is 3 and lane 0 of node 1 is 4. An input
// that exists but has no source gives kNone, while an input number past inputCount gives
// 0xEEEEEEEE, so a test expecting kNone also proves that the input is there. The node must have
// the lane asked for, because the result of componentOf is used as an index unchecked.
std::uint32_t sourceOf(const FrameRecords& f, std::uint32_t node, std::uint32_t lane, std::uint32_t input) {
  const FrameComponent& c = f.components[componentOf(f, node, lane)];
  if (input >= c.inputCount) return 0xEEEEEEEEu;
  std::uint32_t s = f.uses[c.firstInput + input].source;
  return s == kNone ? kNone : f.components[s].owner * 4 + f.components[s].lane;
}

// With no instructions there is no root, and the two later passes must accept that and leave the
// schedule empty.
TEST(Frame, EmptyProgramLaysOutNothing) {
  FrameRecords f;
  Program p = initProgram(nullptr);
  layoutFrame(f, p);
  EXPECT_EQ(f.root, kNone);
  EXPECT_TRUE(f.components.empty());
  scheduleNodes(f, kComponentMark);
  assignConditions(f);
  EXPECT_TRUE(f.schedule.empty());
}

// A kind given fewer operands than it reads leaves the missing ones at the default word 0, which at
// instruction 0 names the instruction itself: no input, so every lane is scheduled after what it reads.
TEST(Frame, MissingOperandsAreAbsentInputs) {
  for (std::uint32_t kind : {kKindFromPolar, kKindLerp, kKindShuffle}) {
    SCOPED_TRACE(kind);
    ProgramWriter w;
    w.op(kind, kTypeFloat2, {});
    Program p = w.decode();
    // A refused program still holds one instruction, the kind 0 fallback, so the size alone cannot
    // tell it apart; the comparison of kinds does.
    if (p.instructions.size() != 1 || p.instructions[0].kind != kind) continue;  // refused by the decoder
    FrameRecords f;
    layoutFrame(f, p);
    for (std::uint32_t lane = 0; lane < 2; ++lane) {
      // The lanes of a node are neighbours in components, so the first index plus the lane finds
      // each one.
      const FrameComponent& c = f.components[f.nodes[0].firstComponent + lane];
      for (std::uint32_t k = 0; k < c.inputCount; ++k) EXPECT_EQ(sourceOf(f, 0, lane, k), kNone);
    }
    scheduleNodes(f, kComponentMark);
    assignConditions(f);
  }
}

TEST(Frame, InputsByKind) {
  ProgramWriter w;
  // In sourceOf's packing the lanes of a are 0 to 3, s is 4 and the lanes of b are 8 and 9, so a
  // wrong source cannot pass for the right one.
  std::uint32_t a = w.constantV({1, 2, 3, 4});  // 0
  std::uint32_t s = w.constantF(2.0f);          // 1
  std::uint32_t b = w.constantV({5, 6});        // 2
  std::uint32_t add = w.op(kKindAdd, kTypeFloat4, {a, s});
  std::uint32_t mul = w.op(kKindMultiply, kTypeFloat4, {a, s});
  std::uint32_t dot = w.op(kKindDot, kTypeFloat, {a, b});
  std::uint32_t shuf = w.shuffle(kTypeFloat4, a, 0x1B);
  std::uint32_t conv = w.op(kKindConvert14, kTypeFloat4, {b, s, b});
  std::uint32_t seq = w.op(kKindSequence, kTypeFloat2, {a, b});
  std::uint32_t lerp = w.op(kKindLerp, kTypeFloat2, {b, b, a});
  Program p = w.decode();
  // The writer's return values serve as node numbers below, which holds only if the whole program
  // was accepted.
  ASSERT_EQ(p.instructions.size(), 10u);
  FrameRecords f;
  layoutFrame(f, p);
  expectCompleteUseChains(f);
  EXPECT_EQ(sourceOf(f, add, 0, 1), s * 4);
  EXPECT_EQ(sourceOf(f, add, 2, 1), kNone);  // a scalar add operand feeds lane 0 only
  EXPECT_EQ(sourceOf(f, mul, 3, 1), s * 4);  // a scalar multiply operand is broadcast
  // Dot pairs its operands lane by lane: input 2k is lane k of a and input 2k + 1 is lane k of b,
  // eight inputs for four lanes. Input 5 is therefore lane 2 of b.
  EXPECT_EQ(f.components[componentOf(f, dot, 0)].inputCount, 8u);
  EXPECT_EQ(sourceOf(f, dot, 0, 0), a * 4 + 0);
  EXPECT_EQ(sourceOf(f, dot, 0, 1), b * 4 + 0);
  EXPECT_EQ(sourceOf(f, dot, 0, 2), a * 4 + 1);
  EXPECT_EQ(sourceOf(f, dot, 0, 5), kNone);  // b has no lane 2
  // The selector gives each result lane two bits, lowest lane first. 0x1B is binary 00 01 10 11,
  // so lane 0 takes lane 3 of a.
  EXPECT_EQ(sourceOf(f, shuf, 0, 0), a * 4 + 3);
  // The operands' lanes are laid end to end: b fills lanes 0 and 1, s fills lane 2 and the second
  // b starts at lane 3, where the result is full.
  EXPECT_EQ(sourceOf(f, conv, 2, 0), s * 4);
  EXPECT_EQ(sourceOf(f, conv, 3, 0), b * 4 + 0);
  // Every lane of every operand in lane order, the last operand's too, whichever lane is the result.
  const FrameComponent& q1 = f.components[componentOf(f, seq, 1)];
  // Six is the four lanes of a plus the two of b, which puts b at inputs 4 and 5.
  EXPECT_EQ(q1.inputCount, 6u);
  EXPECT_EQ(sourceOf(f, seq, 1, 4), b * 4 + 0);
  EXPECT_EQ(sourceOf(f, seq, 1, 5), b * 4 + 1);
  EXPECT_EQ(sourceOf(f, seq, 0, 4), b * 4 + 0);
  EXPECT_EQ(sourceOf(f, seq, 0, 5), b * 4 + 1);
  // Lane 1 reads lane 0 of the third operand although a has a lane 1, so that operand is taken as
  // a scalar.
  EXPECT_EQ(sourceOf(f, lerp, 1, 2), a * 4 + 0);
  EXPECT_EQ(f.components[componentOf(f, lerp, 0)].flags & kComponentRoot, kComponentRoot);
}

TEST(Frame, WideOperandsOfEveryMultiInputKindStayInTheirArena) {
  for (std::uint32_t kind : {kKindDot, kKindLoop, kKindSequence, kKindConvert14}) {
    SCOPED_TRACE(kind);
    ProgramWriter w;
    std::uint32_t v = w.constantV({1, 2, 3, 4});
    std::vector<std::uint32_t> ops{v, w.constantV({5, 6, 7, 8}), w.constantV({1, 1, 1, 1}), v};
    if (kind == kKindLoop) {
      // The loop takes three operands and a limit, so the fourth entry of ops goes unused here.
      w.loop(kTypeFloat4, ops[0], ops[1], ops[2], 1);
    } else {
      w.op(kind, kTypeFloat4, ops);
    }
    Program p = w.decode();
    // The one-instruction fallback would pass the chain check without testing anything, so it is
    // ruled out first.
    ASSERT_GT(p.instructions.size(), 1u);
    FrameRecords f;
    layoutFrame(f, p);
    expectCompleteUseChains(f);
    scheduleNodes(f, kComponentMark);
    // The root has four lanes of its own, so more than four entries means that operand lanes were
    // scheduled too.
    EXPECT_GT(f.schedule.size(), 4u);
  }
}

TEST(Frame, ScheduleIsPostOrderFromTheRoot) {
  ProgramWriter w;
  std::uint32_t unused = w.constantF(9.0f);
  std::uint32_t x = w.constantF(1.0f);
  std::uint32_t y = w.constantF(2.0f);
  // y comes first here but second in the program, so the expected order y, x, add can only come
  // from following the operands, not from instruction order.
  std::uint32_t add = w.op(kKindAdd, kTypeFloat, {y, x});
  Program p = w.decode();
  FrameRecords f;
  layoutFrame(f, p);
  scheduleNodes(f, kComponentMark);
  std::vector<std::uint32_t> owners;
  for (std::uint32_t c : f.schedule) owners.push_back(f.components[c].owner);
  EXPECT_EQ(owners, (std::vector<std::uint32_t>{y, x, add}));
  EXPECT_EQ(f.components[componentOf(f, unused, 0)].flags & kComponentNeeded, 0u);
  // x was reached from the root, so it carries both kComponentNeeded and the flag that was passed
  // to scheduleNodes.
  EXPECT_EQ(f.components[componentOf(f, x, 0)].flags & (kComponentNeeded | kComponentMark),
            kComponentNeeded | kComponentMark);
}

TEST(Frame, BranchesGetConditions) {
  ProgramWriter w;
  std::uint32_t c = w.boolean(true);
  std::uint32_t shared = w.constantF(1.0f);
  std::uint32_t onlyB = w.op(kKindNegate, kTypeFloat, {shared});
  std::uint32_t onlyA = w.op(kKindAbs, kTypeFloat, {shared});
  std::uint32_t inner = w.op(kKindFloor, kTypeFloat, {onlyB});
  // The operands are the condition, the first branch and the second branch. onlyA hangs under the
  // first, inner and through it onlyB under the second, and shared is read from both.
  std::uint32_t sel = w.op(kKindSelect, kTypeFloat, {c, onlyA, inner});
  Program p = w.decode();
  FrameRecords f;
  layoutFrame(f, p);
  scheduleNodes(f, kComponentMark);
  assignConditions(f);
  const FrameComponent& b = f.components[componentOf(f, inner, 0)];
  // Must hold before b.condition is used as an index into conditions.
  ASSERT_NE(b.condition, kNone);
  EXPECT_EQ(b.flags & kComponentSecondBranch, kComponentSecondBranch);
  // A condition names its select by component index, not by node index.
  EXPECT_EQ(f.conditions[b.condition].select, componentOf(f, sel, 0));
  EXPECT_EQ(b.conditionDepth, 1u);
  // Reached only through the second branch, below it.
  const FrameComponent& nb = f.components[componentOf(f, onlyB, 0)];
  EXPECT_EQ(nb.flags & kComponentSecondBranch, kComponentSecondBranch);
  const FrameComponent& na = f.components[componentOf(f, onlyA, 0)];
  EXPECT_NE(na.condition, kNone);
  EXPECT_EQ(na.flags & kComponentSecondBranch, 0u);
  // Used by both branches: unconditional.
  EXPECT_EQ(f.components[componentOf(f, shared, 0)].condition, kNone);
  EXPECT_EQ(f.components[componentOf(f, c, 0)].condition, kNone);
  EXPECT_EQ(f.components[componentOf(f, sel, 0)].flags & kComponentTwoWaySelect, kComponentTwoWaySelect);
}

TEST(Frame, NestedSelectsNestConditions) {
  ProgramWriter w;
  std::uint32_t c = w.boolean(true);
  std::uint32_t x = w.constantF(1.0f);
  std::uint32_t deep = w.op(kKindNegate, kTypeFloat, {x});
  std::uint32_t s1 = w.op(kKindSelect, kTypeFloat, {c, deep, x});
  w.op(kKindSelect, kTypeFloat, {c, s1, x});
  Program p = w.decode();
  FrameRecords f;
  layoutFrame(f, p);
  scheduleNodes(f, kComponentMark);
  assignConditions(f);
  const FrameComponent& d = f.components[componentOf(f, deep, 0)];
  EXPECT_EQ(d.conditionDepth, 2u);
  const FrameComponent& s = f.components[componentOf(f, s1, 0)];
  EXPECT_EQ(s.conditionDepth, 1u);
  // Following parent links leads outwards: deep runs under a condition of s1, whose parent is the
  // outer select's condition, the same one s1 itself runs under. That gives depths 2 and 1.
  EXPECT_EQ(f.conditions[d.condition].parent, s.condition);
}

// d selects nested on their first sides, level k adding x to the level below: the sum of level k runs under
// d - k conditions, and x, read at every depth, under the root's first side alone. Three, every second side,
// is read under both sides of the root, so runs unconditionally; when the root reads x on its second side
// instead, the two swap.
TEST(Frame, DeepNestedSelectsMeetAtTheirCommonBranch) {
  // With 3000 levels, the sum of level 0 expects depth 3000 and that of level 2999 expects depth
  // 1.
  constexpr std::uint32_t d = 3000;
  for (bool rootReadsX : {false, true}) {
    SCOPED_TRACE(rootReadsX ? "the root reads x on its second side" : "x on first sides only");
    ProgramWriter w;
    const std::uint32_t c = w.op(kKindLess, kTypeBool, {w.input(kTypeFloat, 1), w.constantF(2.0f)});
    const std::uint32_t x = w.constantF(1.0f);
    const std::uint32_t three = w.constantF(3.0f);
    std::uint32_t v = w.constantF(0.0f);
    std::vector<std::uint32_t> sums;
    for (std::uint32_t k = 0; k < d; ++k) {
      sums.push_back(w.op(kKindAdd, kTypeFloat, {v, x}));
      // v is overwritten at each level and ends up naming the root select, which underRootFirst
      // compares against. k + 1 == d picks out that last level.
      v = w.op(kKindSelect, kTypeFloat, {c, sums.back(), rootReadsX && k + 1 == d ? x : three});
    }
    const Program p = w.decode();
    FrameRecords f;
    layoutFrame(f, p);
    scheduleNodes(f, kComponentMark);
    assignConditions(f);
    for (std::uint32_t k = 0; k < d; ++k) {
      // An assertion rather than an expectation, so one wrong level ends the test instead of
      // reporting up to 3000 of them.
      ASSERT_EQ(f.components[componentOf(f, sums[k], 0)].conditionDepth, d - k) << "level " << k;
    }
    // Whether a component runs under the root's first side alone, or (false) unconditionally.
    const auto underRootFirst = [&](std::uint32_t node) {
      const FrameComponent& comp = f.components[componentOf(f, node, 0)];
      if (comp.condition == kNone) return false;
      EXPECT_EQ(f.conditions[comp.condition].select, componentOf(f, v, 0));
      EXPECT_EQ(f.conditions[comp.condition].secondBranch, 0u);
      EXPECT_EQ(comp.conditionDepth, 1u);
      return true;
    };
    EXPECT_EQ(underRootFirst(x), !rootReadsX);
    EXPECT_EQ(underRootFirst(three), rootReadsX);
    // The root select reads c to choose a side, so c has to run before either side and stays
    // unconditional in both rounds.
    EXPECT_FALSE(underRootFirst(c));
  }
}

// These marks come from layoutFrame alone; neither of the later passes runs here.
TEST(Frame, VariableAccessesAreMarked) {
  ProgramWriter w;
  std::uint32_t g = w.getVariable(1, kTypeFloat2, 0);
  std::uint32_t s = w.setVariable(2, kTypeFloat, w.constantF(1.0f), 3);
  w.op(kKindSequence, kTypeFloat, {g, s});
  Program p = w.decode();
  FrameRecords f;
  layoutFrame(f, p);
  EXPECT_EQ(f.components[componentOf(f, g, 1)].flags & kComponentVariableRead, kComponentVariableRead);
  EXPECT_EQ(f.components[componentOf(f, s, 0)].flags & kComponentVariableWrite, kComponentVariableWrite);
  EXPECT_NE(f.nodes[g].loweringSlot, kNone);  // two lanes
  EXPECT_EQ(f.nodes[s].loweringSlot, kNone);
  // A float2 has lanes 0 and 1 only. A lane the type lacks gives kNone, which must not be used as
  // an index.
  EXPECT_EQ(componentOf(f, g, 2), kNone);
  (void)kNo;
}

}  // namespace
}  // namespace talvex
