/*
 * Checks that register allocation for x86 leaves a function's results unchanged. IR modules,
 * generated at random or built by hand through e, are evaluated by referenceOutput, then compiled
 * and run by runOn, and the pixel words of both are compared bit for bit. The reference is taken
 * before runOn, which receives the module by non-const reference. Two tests also look at the
 * allocation itself, through registersUsed and through the instruction listing from
 * decodeFunction.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include "codegen/capabilities.h"
#include "codegen/ir.h"
#include "codegen/x86/register_allocator.h"
#include "support/x86_code_block.h"
#include "support/x86_disassembler.h"
#include "support/x86_engine_blocks.h"
#include "support/x86_ir_programs.h"
#include "writers/x86/emitter.h"

namespace talvex {
namespace {

using testing::X86RunMode;

// Pairs a target row with the way its code is run. The two must agree: rows 0 and 2 run in 32-bit
// emulation, rows 1 and 3 natively or in 64-bit emulation.
struct Target {
  std::uint32_t row;
  X86RunMode mode;
};

// Gives each of the rows 0 to 3 once. The order matters to callers that index the result:
// targets()[1] is row 3.
std::vector<Target> targets() {
  std::vector<Target> out;
  out.push_back({1, testing::canRunX86Natively(1) ? X86RunMode::Native : X86RunMode::Emulated64});
  out.push_back({3, testing::canRunX86Natively(3) ? X86RunMode::Native : X86RunMode::Emulated64});
  out.push_back({0, X86RunMode::Emulated32});
  out.push_back({2, X86RunMode::Emulated32});
  return out;
}

// Runs the module's function on a target and returns the 16 pixel words.
std::array<std::uint32_t, 16> runOn(IrModule& module, const testing::EvalEnvironment& env, const Target& t,
                                    std::uint32_t level, testing::X86CompiledFunction* compiled = nullptr,
                                    std::uint32_t misalign = 0) {
  const std::uint32_t flags = 0x80 | (module.pool.empty() ? 0 : 0x1);
  testing::X86CompiledFunction f = testing::compileX86Ir(module, X64Target{level, t.row}, flags);
  if (compiled) *compiled = f;
  testing::X86EngineBlocks blocks(t.mode);
  testing::loadX86EngineBlocks(blocks, module, env);
  testing::X86Call call;
  call.code = f.code;
  call.row = t.row;
  call.entryMisalign = misalign;
  testing::X86RunResult r = blocks.run(call);
  // An EXPECT, since the ASSERT macros need a function returning void; after a failed run the
  // words below are still read and returned.
  EXPECT_TRUE(r.ok()) << r.fault << ::testing::PrintToString(r.clobbered);
  std::array<std::uint32_t, 16> out{};
  for (std::uint32_t i = 0; i < 16; ++i) out[i] = blocks.pixelWord(i);
  return out;
}

TEST(X86Allocation, RandomFunctionsMatchTheUnallocatedRecords) {
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    for (std::uint32_t width : {4u, 1u}) {
      for (std::uint32_t level : {0u, 1u}) {
        testing::X86RandomIrOptions o;
        o.seed = seed;
        o.width = width;
        o.isaLevel = level;
        // Program size runs from 60 records (seed 8) to 200 (seed 7). Every third seed raises
        // liveBias and even seeds turn on loops, so seed 6 has both.
        o.records = 60 + 20 * (seed % 8);
        o.liveBias = seed % 3 == 0 ? 6 : 0;
        o.loops = seed % 2 == 0;
        IrModule module;
        testing::EvalEnvironment env;
        testing::buildRandomX86Ir(module, env, o);
        const auto expected = testing::referenceOutput(module, env);
        for (const Target& t : targets()) {
          SCOPED_TRACE(::testing::Message() << "seed " << seed << " width " << width << " level " << level
                                            << " row " << t.row);
          const auto got = runOn(module, env, t, level, nullptr, (seed * 4) & 12);
          for (std::uint32_t i = 0; i < 16; ++i) EXPECT_EQ(got[i], expected[i]) << "word " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace talvex

namespace talvex {
namespace {

constexpr std::uint32_t kF = kIrFlagFloat;
constexpr std::uint32_t kU = kIrFlagUint;

// Passes kNone as the third operand of emit. The result names the new record for use as an
// operand; in nested calls the inner record is appended first.
std::uint32_t e(IrModule& m, std::uint32_t op, std::uint32_t w, std::uint32_t a, std::uint32_t b, std::uint32_t imm,
                std::uint32_t flags) {
  return emit(m, op, w, a, b, kNone, imm, flags);
}

// Twenty values before a count-5 loop (more than the registers), four of them read inside (one for the last
// time), a body that needs over 16 values at once, an early break at the third pass, and the outer values
// used again after the loop.
void buildLoopFunction(IrModule& m, testing::EvalEnvironment& env, bool earlyBreak) {
  resetFunctionState(m);
  for (std::uint32_t s = 0; s < 8; ++s) env.arguments[s] = std::bit_cast<std::uint32_t>(1.0f + float(s));
  env.files[3] = {5};
  env.files[1] = {0, 0, 0, 0};
  std::vector<std::uint32_t> outer;
  for (std::uint32_t k = 0; k < 20; ++k) {
    // Offsets are in bytes and each load takes four words: k % 5 = 4 starts at byte 16 and reads
    // words 4 to 7, the last of the floats set above.
    std::uint32_t x = e(m, kIrLoad, 4, kNone, kNone, 4 * (k % 5), kAccessSlotFile0 | kF);
    // From the sixth value on, each is multiplied by the one five places back: outer[15] is the
    // first load to the fourth power, 1, 16, 81 and 256 in its lanes.
    outer.push_back(k < 5 ? x : e(m, kIrFmul, 4, x, outer[k - 5], 0, kF));
  }
  e(m, kIrLoop, 1, kNone, kNone, 100, 0);
  std::uint32_t counter = e(m, kIrLoad, 1, kNone, kNone, 0, kAccessSlotFile3 | kU);
  // All ones is -1 in 32-bit arithmetic, so the addition counts down. Slot file 3 carries the
  // count between passes, and it is stored before either break can leave the loop.
  counter = e(m, kIrIadd, 1, counter, e(m, kIrAllOnes, 1, kNone, kNone, 0, kIrFlagConstant), 0, kU);
  e(m, kIrStore, 1, counter, kNone, 0, kAccessSlotFile3);
  std::vector<std::uint32_t> inside;
  for (std::uint32_t k = 0; k < 18; ++k) {
    std::uint32_t src = e(m, kIrLoad, 4, kNone, kNone, 4 * (k % 4), kAccessSlotFile0 | kF);
    inside.push_back(e(m, kIrFadd, 4, src, outer[k % 4], 0, kF));  // outer 0..3 read inside
  }
  std::uint32_t sum = inside[0];
  // Summing starts only after all eighteen values exist, which keeps them live together; adding
  // each as it is made would need far fewer registers.
  for (std::uint32_t k = 1; k < 18; ++k) sum = e(m, kIrFadd, 4, sum, inside[k], 0, kF);
  std::uint32_t acc = e(m, kIrLoad, 4, kNone, kNone, 0, kAccessSlotFile1 | kF);
  acc = e(m, kIrFadd, 4, acc, sum, 0, kF);
  // Stored ahead of the breaks, so the pass that leaves the loop still counts: five passes, or
  // three with earlyBreak.
  e(m, kIrStore, 4, acc, kNone, 0, kAccessSlotFile1);
  if (earlyBreak) {
    std::uint32_t two = e(m, kIrLoad, 1, kNone, kNone, 4 * 8, kAccessSlotFile0 | kU);
    e(m, kIrBreakIf, 1, e(m, kIrIeq, 1, counter, two, 0, kU), kNone, 100, 0);
  }
  std::uint32_t zero = e(m, kIrZero, 1, kNone, kNone, 0, kIrFlagConstant);
  e(m, kIrBreakIf, 1, e(m, kIrIeq, 1, counter, zero, 0, kU), kNone, 100, 0);
  e(m, kIrEndLoop, 1, kNone, kNone, 100, 0);
  env.arguments[8] = 2;
  // After the loop: outer 1..19 (0 was last read inside) and the accumulator.
  std::uint32_t total = e(m, kIrLoad, 4, kNone, kNone, 0, kAccessSlotFile1 | kF);
  // outer[0] is not read here, so its last read in program order is in the loop body; its location
  // must still be kept to the loop's end, as the next pass reads it again.
  for (std::uint32_t k = 1; k < 20; ++k) total = e(m, kIrFadd, 4, total, outer[k], 0, kF);
  e(m, kIrStore, 4, total, kNone, 0, kAccessOutput);
  e(m, kIrStore, 4, outer[3], kNone, 4, kAccessOutput);
}

TEST(X86Allocation, ValuesLiveAtALoopHeadSurviveEveryPass) {
  for (bool early : {false, true}) {
    IrModule module;
    testing::EvalEnvironment env;
    buildLoopFunction(module, env, early);
    const auto expected = testing::referenceOutput(module, env);
    for (const Target& t : targets()) {
      for (std::uint32_t level : {0u, 1u}) {
        SCOPED_TRACE(::testing::Message() << "early " << early << " row " << t.row << " level " << level);
        const auto got = runOn(module, env, t, level);
        // Only words 0 to 7 are written: the total, then outer[3], a value from before the loop
        // that shows a lost register directly.
        for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(got[i], expected[i]) << "word " << i;
      }
    }
  }
}

// The frame covers exactly the locations handed out: a function whose highest register is XMM6 on the
// Windows row saves it.
TEST(X86Allocation, RegistersUsedIsOnePastTheHighestLocation) {
  IrModule m;
  resetFunctionState(m);
  std::vector<std::uint32_t> v;
  // All seven loads come before the first add, so seven values are live at once and need locations
  // 0 to 6; the adds can reuse those.
  for (std::uint32_t k = 0; k < 7; ++k) v.push_back(e(m, kIrLoad, 4, kNone, kNone, 4 * k, kAccessSlotFile0 | kU));
  std::uint32_t x = v[0];
  for (std::uint32_t k = 1; k < 7; ++k) x = e(m, kIrIadd, 4, x, v[k], 0, kU);
  e(m, kIrStore, 4, x, kNone, 0, kAccessOutput);
  X86AllocationState s;
  s.module = &m;
  s.registerCount = 16;
  allocateRegistersX86(s);
  std::uint32_t highest = 0;
  for (const IrInstruction& r : m.instructions) {
    if (r.destination != kNone) highest = std::max(highest, r.destination);
  }
  EXPECT_EQ(highest, 6u);
  EXPECT_EQ(s.registersUsed, 7u);
  testing::EvalEnvironment env;
  // The words are 1, 4, 7 and so on, so the seven loads, each one word further, add up to 70 in
  // lane 0 and 91 in lane 1.
  for (std::uint32_t k = 0; k < 16; ++k) env.arguments[k] = k * 3 + 1;
  const auto expected = testing::referenceOutput(m, env);
  const auto got = runOn(m, env, targets()[1], 1);
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(got[i], expected[i]);
}

}  // namespace
}  // namespace talvex

namespace talvex {
namespace {

// Allocates with the row's register count, writes the whole function and returns its disassembly,
// one string per instruction. Allocation comes first because the writer is given registersUsed.
std::vector<std::string> decodeFunction(IrModule& m, std::uint32_t row) {
  X86AllocationState s;
  s.module = &m;
  s.registerCount = xmmCountX64(row);
  allocateRegistersX86(s);
  testing::X86CodeBlock block;
  writeX64Function(X64Target{1, row}, block.view, m, GeneratorSummary{s.registersUsed, 0x81, 0}, 1);
  testing::X86Disassembly d = testing::disassembleX86(block.bytes(), is64BitX64(row));
  EXPECT_TRUE(d.ok) << d.error;
  return d.lines;
}

// A constant with one user is read by that user from memory: ADDSS for one lane, ADDPS for four, and no
// load of its own. With few registers and no spill, loop or sampler, RSP is left alone.
TEST(X86Allocation, OneUseConstantsFoldIntoTheirUser) {
  if (!testing::haveX86Disassembler()) GTEST_SKIP() << "no llvm-mc";
  for (std::uint32_t lanes : {1u, 4u}) {
    IrModule m;
    resetFunctionState(m);
    const std::uint32_t words[4] = {0x3F800000, 0x40000000, 0x40400000, 0x40800000};
    const std::uint32_t c = appendPoolConstant(m, 0, words, lanes);
    const std::uint32_t x = e(m, kIrLoad, lanes, kNone, kNone, 0, kAccessSlotFile0 | kF);
    const std::uint32_t k = e(m, kIrLoad, lanes, kNone, kNone, c, kAccessPool | kIrFlagConstant | kF);
    m.pool[c].instruction = k;
    e(m, kIrStore, lanes, e(m, kIrFadd, lanes, x, k, 0, kF), kNone, 0, kAccessOutput);
    const std::vector<std::string> lines = decodeFunction(m, 1);
    const std::string add = lanes == 1 ? "addss xmm0, dword ptr [rax + 1073741824]"
                                       : "addps xmm0, xmmword ptr [rax + 1073741824]";
    // The whole function is compared, so a separate load of the constant or a change to RSP would
    // add a line and fail. The lane count also selects the moves: movd for one lane, movdqa for
    // four.
    EXPECT_EQ(lines, (std::vector<std::string>{"mov rax, qword ptr [rsi]", "mov rcx, qword ptr [rsi + 8]",
                                               lanes == 1 ? "movd xmm0, dword ptr [rcx]" : "movdqa xmm0, xmmword ptr [rcx]",
                                               add,
                                               lanes == 1 ? "movd dword ptr [rsi + 32], xmm0"
                                                          : "movdqa xmmword ptr [rsi + 32], xmm0",
                                               "ret"}));
  }
}

}  // namespace
}  // namespace talvex
