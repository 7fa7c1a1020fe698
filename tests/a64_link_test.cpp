// AArch64 functions as an arm64-host engine takes them from the linked image: code with its fixups
// applied, the function offset, constant buffer, variable block and slot-size exponent, run in the
// emulator with the runner's checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/a64_runner.h"
#include "support/codegen_program_writer.h"
#include "support/codegen_reference_eval.h"
#include "support/function_nodes.h"
#include "support/link_fixtures.h"
#include "support/linked_function.h"
#include "support/x86_engine_blocks.h"

namespace talvex {
namespace {

using fixture::AssemblyLayout;
using fixture::functionNodes;
using fixture::LinkResult;
using fixture::TestHost;
using testing::bitsFloat;
using testing::floatBits;
using testing::LinkedFunction;
using testing::ProgramWriter;
using Words = std::vector<std::uint32_t>;

struct LinkedRun {
  bool ok = false;
  std::string fault;
  Words output;  // the pixel vector
  Words slots;   // the slot data after the run
};

// The slot data is 16 words (the descriptor pointer at byte 56), then the variable block, zero-padded to
// 16 + 2^slotBits words; slots, when given, is the slot data of an earlier run.
LinkedRun runLinkedA64(const LinkedFunction& f, const Words& arguments, const Words* slots = nullptr) {
  const std::uint32_t slotWords = 16 + (1u << f.slotBits);
  testing::X86EngineBlocks blocks(testing::X86RunMode::Emulated64, slotWords,
                                  std::max<std::uint32_t>(64, static_cast<std::uint32_t>(f.constantBuffer.size())));
  testing::loadLinkedFunction(blocks, f, arguments, slots, slotWords);
  testing::A64Call call;
  call.code = f.code;
  call.entry = f.entry;
  const testing::A64RunResult result = testing::runA64(blocks, call, f.firstVariableWord);
  LinkedRun out;
  out.ok = result.ok();
  out.fault = result.describe();
  for (std::uint32_t i = 0; i < 16; ++i) out.output.push_back(blocks.pixelWord(i));
  for (std::uint32_t w = 0; w < slotWords; ++w) out.slots.push_back(blocks.slotWord(w));
  return out;
}

LinkResult linkOn(std::uint32_t option4, const AssemblyLayout& layout, TestHost& host, std::uint32_t slotFileWords = 0) {
  return testing::linkWithOption4(option4, layout, host, slotFileWords);
}

using testing::LinkedValueCase;
using testing::linkedValueCases;

// Engines 22, 23 and 15 compute what the reference evaluator computes; on 22 the option values that allow
// run-time code give the same code, and the one that forbids it gives bytecode.
TEST(A64Link, FunctionsRunFromTheLinkedImage) {
  for (const LinkedValueCase& c : linkedValueCases()) {
    testing::EvalEnvironment env;
    for (std::uint32_t s = 0; s < c.arguments.size(); ++s) env.arguments[s] = c.arguments[s];
    const testing::ReferenceResult expected = testing::evaluateReference(c.program.decode(), env);
    ASSERT_FALSE(expected.lanes.empty());
    std::vector<std::uint8_t> first;
    for (auto [engine, option] : {std::pair{22u, 0x10000u}, std::pair{22u, 0x103u}, std::pair{23u, 0x10000u},
                                  std::pair{15u, 0x10000u}}) {
      SCOPED_TRACE(::testing::Message() << c.name << " engine " << engine << " option 0x" << std::hex << option);
      TestHost host(true, engine);
      const LinkResult r = linkOn(option, functionNodes({c.program}), host);
      ASSERT_EQ(r.image.nodeCount, 1u);
      const LinkedFunction f = testing::linkedFunction(r, 0);
      if (engine == 22) {
        if (first.empty()) first = f.code;
        EXPECT_EQ(f.code, first) << "both option values give the same code";
      }
      const LinkedRun run = runLinkedA64(f, c.arguments);
      ASSERT_TRUE(run.ok) << run.fault;
      for (std::uint32_t j = 0; j < expected.lanes.size(); ++j) {
        if (c.tolerance == 0.0f) {
          EXPECT_EQ(run.output[j], expected.lanes[j]) << "lane " << j;
        } else {
          EXPECT_NEAR(bitsFloat(run.output[j]), bitsFloat(expected.lanes[j]), c.tolerance) << "lane " << j;
        }
      }
    }
    TestHost host(true, 22);
    const LinkResult bytecode = linkOn(0x1000, functionNodes({c.program}), host);
    EXPECT_EQ(bytecode.image.codeSize, 0u) << "no run-time code: function bytecode";
  }
}

// A keyed input, a file-1 variable set by one node and read by the next, and a file-3 accumulator: the link
// places their slots through the AArch64 fixups, and the code of both nodes names the same words.
TEST(A64Link, SlotsOfInputsAndVariablesAreTheLinksSlots) {
  ProgramWriter set;
  set.setVariable(1, kTypeFloat, set.op(kKindMultiply, kTypeFloat, {set.inputByUid(kTypeFloat, 77), set.constantF(2.0f)}), 0);
  ProgramWriter get;
  const std::uint32_t count = get.op(kKindAdd, kTypeFloat, {get.getVariable(3, kTypeFloat, 2), get.constantF(1.0f)});
  get.op(kKindAdd, kTypeFloat, {get.getVariable(1, kTypeFloat, 0), get.setVariable(3, kTypeFloat, count, 2)});
  AssemblyLayout layout = functionNodes({set, get});
  layout.inputs = {{0, 77}};
  layout.inputDefaults = {floatBits(4.0f)};
  TestHost host(true, 22);
  const LinkResult r = linkOn(0x10000, layout, host, 4);  // file 1: one slot; file 3: three
  ASSERT_EQ(r.image.nodeCount, 2u);
  const testing::LinkedInput* input = r.image.input(77);
  ASSERT_NE(input, nullptr);
  const LinkedFunction setter = testing::linkedFunction(r, 0);
  const LinkedFunction reader = testing::linkedFunction(r, 1);
  Words slots(16 + (std::size_t{1} << r.image.slotBits), 0);
  for (std::uint32_t w = 0; w < setter.variables.size() && 16 + w < slots.size(); ++w) slots[16 + w] = setter.variables[w];
  ASSERT_LT(input->slot, slots.size());
  slots[input->slot] = floatBits(5.0f);
  const LinkedRun first = runLinkedA64(setter, {}, &slots);
  ASSERT_TRUE(first.ok) << first.fault;
  slots = first.slots;
  for (float expected : {11.0f, 12.0f, 13.0f}) {
    const LinkedRun read = runLinkedA64(reader, {}, &slots);
    ASSERT_TRUE(read.ok) << read.fault;
    EXPECT_EQ(bitsFloat(read.output[0]), expected);
    slots = read.slots;
  }
}

// A function the decoder refuses compiles as the constant 0; the next node and the next link are unharmed.
TEST(A64Link, ADamagedFunctionCompilesAsTheConstantZero) {
  ProgramWriter damaged;
  const std::uint32_t one = damaged.constantF(1.0f);
  damaged.op(kKindAdd, kTypeFloat, {one, one + 5});  // names an instruction after itself
  ProgramWriter good;
  good.op(kKindAdd, kTypeFloat, {good.input(kTypeFloat, 1), good.constantF(0.5f)});
  TestHost host(true, 22);
  const LinkResult r = linkOn(0x10000, functionNodes({damaged, good}), host);
  ASSERT_EQ(r.image.nodeCount, 2u);
  const LinkedRun zero = runLinkedA64(testing::linkedFunction(r, 0), {0, floatBits(3.0f)});
  ASSERT_TRUE(zero.ok) << zero.fault;
  EXPECT_EQ(zero.output[0], 0u);
  const LinkedRun next = runLinkedA64(testing::linkedFunction(r, 1), {0, floatBits(3.0f)});
  ASSERT_TRUE(next.ok) << next.fault;
  EXPECT_EQ(bitsFloat(next.output[0]), 3.5f);
  const LinkResult again = linkOn(0x10000, functionNodes({good}), host);
  ASSERT_EQ(again.image.nodeCount, 1u);
  const LinkedRun run = runLinkedA64(testing::linkedFunction(again, 0), {0, floatBits(-1.0f)});
  ASSERT_TRUE(run.ok) << run.fault;
  EXPECT_EQ(bitsFloat(run.output[0]), -0.5f);
}

// Slot offsets are patched into 16-bit fields of byte offsets. Here file 2 follows file 0's 16 slots: its
// variable 16367 is slot 16383, which runs; one further the patch is refused, the link fails with the
// format limit, the handle links again, and engine 19 (32-bit displacements) links the same input.
TEST(A64Link, ASlotPastThePatchedFieldFailsTheLink) {
  auto reader = [](std::uint32_t variable) {
    ProgramWriter w;
    w.op(kKindAdd, kTypeFloat, {w.getVariable(2, kTypeFloat, variable), w.constantF(1.0f)});
    return functionNodes({w});
  };
  TestHost host(true, 22);
  const LinkResult near = linkOn(0x10000, reader(16367), host, 16368);
  ASSERT_EQ(near.image.nodeCount, 1u);
  const LinkedFunction f = testing::linkedFunction(near, 0);
  Words slots(16 + (std::size_t{1} << f.slotBits), 0);
  ASSERT_GT(slots.size(), 16383u);
  slots[16383] = floatBits(2.5f);
  const LinkedRun run = runLinkedA64(f, {}, &slots);
  ASSERT_TRUE(run.ok) << run.fault;
  EXPECT_EQ(bitsFloat(run.output[0]), 3.5f);

  host.setOption(4, 0x10000);
  ASSERT_EQ(host.pushMemory(fixture::writeAssembly(reader(16368))), LinkerStatus_Ok);
  EXPECT_EQ(fixture::linkHost(host).status, 11u);
  ASSERT_FALSE(host.lines.empty());
  EXPECT_EQ(host.lines.back(), (fixture::MessageLine{2, "L12293 linked image exceeds a format limit."}));
  EXPECT_EQ(linkOn(0x10000, reader(16367), host, 16368).image.nodeCount, 1u) << "the handle links again";

  TestHost x86(true, 19);
  EXPECT_EQ(linkOn(0x10000, reader(16368), x86, 16369).image.nodeCount, 1u);
}

}  // namespace
}  // namespace talvex
