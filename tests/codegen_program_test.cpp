/*
 * Feeds bytecode to the decoder, either as literal bytes or through ProgramWriter, and checks the
 * instructions and loops that come out. A refused program does not raise an error: it comes back
 * as a single float constant 0.0, so most tests set an accepted program against one that must give
 * this fallback. findConeStart is compared with a plain walk over the operands, and the value type
 * tables are checked code by code.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <random>
#include <vector>

#include "base/allocator.h"
#include "codegen/program.h"
#include "support/codegen_program_writer.h"

namespace talvex {
namespace {

using testing::bitsFloat;
using testing::decodeBytes;
using testing::floatBits;
using testing::kNo;
using testing::ProgramWriter;

// Looks at loops and operandTotal as well as the instruction, so a program refused halfway must
// leave nothing behind from the part already decoded.
void expectFallback(const Program& p) {
  ASSERT_EQ(p.instructions.size(), 1u);
  const Instruction& i = p.instructions[0];
  EXPECT_EQ(i.kind, 0u);
  EXPECT_EQ(i.type, 4u);
  EXPECT_EQ(i.flags, 0u);
  EXPECT_EQ(i.words[0], 0u);
  EXPECT_EQ(i.operandCount, 0u);
  EXPECT_TRUE(p.loops.empty());
  EXPECT_EQ(p.operandTotal, 0u);
}

// Compares bits, not float values, so 0.0 and -0.0 would count as different.
bool isFloatConstant(const Program& p, float v) {
  return p.instructions.size() == 1 && p.instructions[0].kind == 0 && p.instructions[0].type == 4 &&
         p.instructions[0].words[0] == floatBits(v);
}

struct ByteCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  std::uint32_t offset;
  float expected;  // the fallback is 0.0
};

// The float has to start at a multiple of four in the image. It sits at byte 4 of an unpadded
// program, which is fine at offset 0 but lands on 6 at offset 2; two pad bytes move it to 8.
TEST(ProgramDecode, AlignmentCountsFromTheImageStart) {
  const std::vector<ByteCase> cases = {
      {"aligned", {0x01, 0x00, 0x00, 0x09, 0x00, 0x00, 0x80, 0x3F}, 0, 1.0f},
      {"offset 2 with pad (L=3)", {0x01, 0x00, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3F}, 2, 1.0f},
      {"offset 2 without pad", {0x01, 0x00, 0x00, 0x09, 0x00, 0x00, 0x80, 0x3F}, 2, 0.0f},
      {"body one word short", {0x01, 0x00, 0x00, 0x05, 0x00, 0x00, 0x80, 0x3F}, 0, 0.0f},
  };
  for (const ByteCase& c : cases) {
    SCOPED_TRACE(c.name);
    Program p = decodeBytes(c.bytes, c.offset);
    EXPECT_TRUE(isFloatConstant(p, c.expected));
  }
}

TEST(ProgramDecode, ShortAndEmptyStreamsGiveTheFallback) {
  const std::vector<std::vector<std::uint8_t>> inputs = {{}, {0x01}, {0x00, 0x00}, {0xFF, 0xFF, 0x12, 0x00}};
  for (const auto& bytes : inputs) {
    Program p = decodeBytes(bytes);
    expectFallback(p);
    // Room for more than one instruction would mean that storage was reserved from the announced
    // count before the stream proved too short.
    EXPECT_LE(p.instructions.capacity(), 1u);
  }
}

TEST(ProgramDecode, ImpossibleCountAllocatesNoMoreThanTheFallback) {
  // The smallest n for which failing the nth allocation lets the decode through is one more than the
  // number of allocations it makes.
  auto allocations = [](const std::vector<std::uint8_t>& bytes) {
    // A decode that makes two allocations throws for n = 1 and n = 2 and gets through at n = 3, so
    // the result is 2.
    for (std::uint64_t n = 1;; ++n) {
      testhooks::failNthAllocation(n);
      try {
        Program p = decodeBytes(bytes);
        // The hook is still armed when the decode gets through, so it is switched off before a
        // later allocation can hit it.
        testhooks::failNthAllocation(0);
        return n - 1;
      } catch (const std::bad_alloc&) {
      }
    }
  };
  std::uint64_t huge = allocations({0xFF, 0xFF, 0x00, 0x09});
  std::uint64_t empty = allocations({});
  EXPECT_EQ(huge, empty);
  EXPECT_LE(huge, 3u);
}

TEST(ProgramDecode, SampleKindsReadTheSecondParameterOnlyFromLengthThree) {
  ProgramWriter w;
  std::uint32_t c = w.constantV({0.5f, 0.5f});
  w.sample(kKindSampleImage, kTypeFloat, c, 7, 3);
  Program p = w.decode();
  ASSERT_EQ(p.instructions.size(), 2u);
  EXPECT_EQ(p.instructions[1].words[0], 7u);
  EXPECT_EQ(p.instructions[1].words[1], 3u);
  EXPECT_EQ(p.samplesImage, 1u);

  ProgramWriter bad;
  c = bad.constantV({0.5f, 0.5f});
  // Packs the header by hand: the kind in the low six bits, type 4 from bit 6 and a body length of
  // 4 from bit 10. Four words follow, so the refusal is not for lack of input.
  bad.raw(static_cast<std::uint16_t>(kKindSampleImage | (4u << 6) | (4u << 10)), {0, 7, 3, 0});
  expectFallback(bad.decode());
}

TEST(ProgramDecode, EdgeCasesOfTheBytecode) {
  {  // a field beyond the input's end is a fault even when the body's length stops there
    ProgramWriter w;
    w.op(kKindMin, 0, {});
    w.raw(kKindLoop, {});  // a loop of no body words: a, b, c and the limit would follow the input's end
    expectFallback(w.decode());
    ProgramWriter bound;
    bound.boolean(true);
    // The announced length of 1 matches the single word given, but this kind reads fields beyond
    // it.
    bound.raw(static_cast<std::uint16_t>(kKindSetVariable1 | (4u << 6) | (1u << 10)), {0});
    expectFallback(bound.decode());
  }
  {  // operands must precede their user
    ProgramWriter w;
    w.constantF(1.0f);
    w.op(kKindAdd, kTypeFloat, {0, 0});
    Program p = w.decode();
    ASSERT_EQ(p.instructions.size(), 2u);
    // Both operands name instruction 0 and both are counted. In the program below, instruction 0
    // is the add itself, so the same operands no longer precede their user.
    EXPECT_EQ(p.operandTotal, 2u);
    ProgramWriter self;
    self.op(kKindAdd, kTypeFloat, {0, 0});
    expectFallback(self.decode());
  }
  {  // 0xFFFF is none and counts as an operand
    ProgramWriter w;
    w.constantF(1.0f);
    w.op(kKindAdd, kTypeFloat, {0, kNo});
    Program p = w.decode();
    ASSERT_EQ(p.instructions.size(), 2u);
    EXPECT_EQ(p.instructions[1].operands[1], kNone);
    // The count includes the absent operand, so code that loops up to operandCount has to test for
    // kNone before using an entry as an index, as bruteConeStart does.
    EXPECT_EQ(p.instructions[1].operandCount, 2u);
  }
  {  // five generic operands
    ProgramWriter w;
    w.constantF(1.0f);
    w.op(kKindAdd, kTypeFloat, {0, 0, 0, 0, 0});
    expectFallback(w.decode());
  }
  {  // bool constants hold the bits of 1.0
    ProgramWriter w;
    // The word written is 2, yet the decoded constant is the same as for true.
    w.constant(kTypeBool, {2});
    Program p = w.decode();
    EXPECT_EQ(p.instructions[0].words[0], floatBits(1.0f));
  }
  {  // a constant without lanes
    ProgramWriter w;
    // Type 3 has a component count of 0 in the table checked by the last test.
    w.constant(3, {});
    expectFallback(w.decode());
  }
  {  // reserved kinds decode generically
    ProgramWriter w;
    w.constantF(1.0f);
    w.constantF(2.0f);
    w.op(60, kTypeFloat, {0, 1});
    Program p = w.decode();
    ASSERT_EQ(p.instructions.size(), 3u);
    EXPECT_EQ(p.instructions[2].kind, 60u);
  }
  {  // the reader stands after the program
    ProgramWriter w;
    w.constantF(3.0f);
    std::vector<std::uint8_t> bytes = w.bytes();
    std::size_t length = bytes.size();
    // A stray byte behind the program, which the decoder must leave unread: one byte remains and
    // the offset equals the program's length.
    bytes.push_back(0xAB);
    Program p = initProgram(nullptr);
    ProgramReader reader{bytes.data(), bytes.size(), 0};
    decodeProgram(p, reader);
    EXPECT_EQ(reader.remaining, 1u);
    EXPECT_EQ(reader.offset, length);
  }
}

TEST(ProgramDecode, LoopMarksItsBodyAndBreakCondition) {
  ProgramWriter w;
  std::uint32_t a = w.constantF(0.0f);   // 0
  std::uint32_t x = w.constantF(1.0f);   // 1
  std::uint32_t y = w.constantF(2.0f);   // 2
  std::uint32_t b = w.op(kKindLess, kTypeBool, {y, x});  // 3, cone start 1
  std::uint32_t c = w.op(kKindAdd, kTypeFloat, {y, y});  // 4, cone start 2
  std::uint32_t l = w.loop(kTypeFloat, a, b, c, 3);
  Program p = w.decode();
  ASSERT_EQ(p.instructions.size(), 6u);
  ASSERT_EQ(p.loops.size(), 1u);
  // The body starts at the lower cone start of b and c, min(1, 2) = 1. Operand a is not part of
  // the body, or the start would be 0.
  EXPECT_EQ(p.loops[0].bodyStart, 1u);
  EXPECT_EQ(p.loops[0].loopIndex, l);
  EXPECT_EQ(p.instructions[b].flags, kInstructionBreakCondition);
  // The cone starts of b and c are flagged separately, 1 for b and 2 for c, not just the start of
  // the body.
  EXPECT_EQ(p.instructions[1].flags, kInstructionLoopStart);
  EXPECT_EQ(p.instructions[2].flags, kInstructionLoopStart);
  EXPECT_EQ(p.instructions[l].words[0], 3u);
  EXPECT_EQ(p.instructions[l].operandCount, 3u);

  ProgramWriter none;
  none.constantF(0.0f);
  // b alone may be absent, as the loops of the next test show; without c as well the loop has no
  // body and is refused.
  none.loop(kTypeFloat, 0, kNo, kNo, 1);
  expectFallback(none.decode());
}

TEST(ProgramDecode, ManyLoopsDecodeAndCrossingRangesDoNot) {
  for (std::uint32_t count : {63u, 70u}) {
    Program p = testing::chainedLoops(count).decode();
    ASSERT_EQ(p.loops.size(), count);
    EXPECT_TRUE(std::is_sorted(p.loops.begin(), p.loops.end(),
                               [](const LoopPair& x, const LoopPair& y) { return x.loopIndex < y.loopIndex; }));
  }
  // Loop 1 covers [1, 4]; loop 2 reaches 3 (cone start 2) but not 1: [2, 6] overlaps without nesting.
  ProgramWriter w;
  w.constantF(0.0f);                                   // 0
  std::uint32_t x = w.constantF(1.0f);                 // 1
  std::uint32_t y = w.constantF(2.0f);                 // 2
  std::uint32_t s = w.op(kKindAdd, kTypeFloat, {y, y});  // 3
  // The add is an argument, so it is written before the loop and takes the lower index. The loop
  // at 5 reaches down to x at 1, while the one at 7 reaches down only to y at 2, inside the first
  // range, and ends outside it.
  w.loop(kTypeFloat, 0, kNo, w.op(kKindAdd, kTypeFloat, {x, s}), 2);  // 4: add, 5: loop over [1, 5]
  w.loop(kTypeFloat, 0, kNo, w.op(kKindNegate, kTypeFloat, {s}), 2);  // 6, 7: loop over [2, 7]
  expectFallback(w.decode());

  // Nested ranges are fine.
  ProgramWriter nested;
  nested.constantF(0.0f);
  std::uint32_t v = nested.constantF(1.0f);
  // The negate is 2 and this loop 3, with a body from 1. The outer loop is 5 and reads this one
  // through the add at 4, so its range [0, 5] encloses [1, 3].
  std::uint32_t inner = nested.loop(kTypeFloat, 0, kNo, nested.op(kKindNegate, kTypeFloat, {v}), 2);
  nested.loop(kTypeFloat, 0, kNo, nested.op(kKindAdd, kTypeFloat, {v, inner}), 2);
  Program p = nested.decode();
  ASSERT_EQ(p.loops.size(), 2u);
  EXPECT_EQ(p.loops[0].bodyStart, 1u);
  EXPECT_EQ(p.loops[1].bodyStart, 0u);  // the inner loop's operand a reaches 0
}

// Finds the lowest index reachable through operands by visiting the whole cone, as an independent
// answer to hold findConeStart against. The search starts with the index itself, so an instruction
// without operands gives its own index.
std::uint32_t bruteConeStart(const Program& p, std::uint32_t index) {
  std::vector<std::uint32_t> stack{index};
  std::vector<bool> seen(p.instructions.size());
  std::uint32_t least = index;
  seen[index] = true;
  while (!stack.empty()) {
    std::uint32_t i = stack.back();
    stack.pop_back();
    least = std::min(least, i);
    const Instruction& ins = p.instructions[i];
    for (std::uint32_t k = 0; k < ins.operandCount; ++k) {
      std::uint32_t o = ins.operands[k];
      // Marking at the push keeps an operand shared by several users from being stacked twice. The
      // kNone test comes first because kNone is no valid index into seen.
      if (o != kNone && !seen[o]) {
        seen[o] = true;
        stack.push_back(o);
      }
    }
  }
  return least;
}

TEST(ProgramDecode, ConeStartsMatchAWalkOnDiamonds) {
  // A fixed seed with plain remainders gives the same programs on each run.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    ProgramWriter w;
    std::uint32_t n = 4 + rng() % 60;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (i < 2 || rng() % 5 == 0) {
        w.constantF(static_cast<float>(i));
        continue;
      }
      // Two operands from a window below i make diamonds; sometimes one is absent.
      std::uint32_t a = i - 1 - rng() % std::min<std::uint32_t>(i, 6);
      std::uint32_t b = rng() % 4 == 0 ? kNo : i - 1 - rng() % std::min<std::uint32_t>(i, 6);
      w.op(kKindAdd, kTypeFloat, {a, b});
    }
    Program p = w.decode();
    ASSERT_EQ(p.instructions.size(), n);
    for (std::uint32_t i = 0; i < n; ++i) EXPECT_EQ(findConeStart(p, i), bruteConeStart(p, i));
    // The index just past the last instruction has no cone and gives kNone.
    EXPECT_EQ(findConeStart(p, n), kNone);
  }
}

TEST(ProgramDecode, FloatConstantsAndTypeTables) {
  Program p = initProgram(nullptr);
  EXPECT_TRUE(p.instructions.empty());
  appendFloatConstant(p, 2.5f);
  EXPECT_TRUE(isFloatConstant(p, 2.5f));
  EXPECT_EQ(findConeStart(p, 0), 0u);
  // Indexed by type code. Codes 4 to 7 have one to four components and so do the integer codes 8
  // to 11; code 2 is an integer with one, and codes 0, 3 and 12 to 15 have none.
  const std::uint32_t lanes[16] = {0, 1, 1, 0, 1, 2, 3, 4, 1, 2, 3, 4, 0, 0, 0, 0};
  for (std::uint32_t t = 0; t < 16; ++t) {
    EXPECT_EQ(valueTypeComponentCount(t), lanes[t]);
    EXPECT_EQ(isIntegerValueTypeCode(t), t == 2 || (t >= 8 && t <= 11));
  }
  EXPECT_EQ(bitsFloat(floatBits(-3.0f)), -3.0f);
}

}  // namespace
}  // namespace talvex
