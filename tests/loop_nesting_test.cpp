// Hostile loop shapes at the largest program sizes: thousands of loops nested one in the other, every range
// spanning the whole program, loops found one through another's initial value, sibling loops whose bodies
// the root reads first, loops under a deep chain of selects, and deep chains of selects alone. Each links
// and runs on engine 19 and engine 22 and gives the lanes worked out by hand from the meaning of a loop
// (each loop has limit 1 and no break condition, so it runs its body once and its value is its result)
// and of a select.
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "codegen/arm64/code_generator.h"
#include "codegen/ir.h"
#include "codegen/x86/code_generator.h"
#include "support/a64_lowering.h"
#include "support/codegen_program_writer.h"
#include "support/function_nodes.h"
#include "support/link_fixtures.h"
#include "support/linked_function.h"
#include "support/x86_lowering.h"

namespace talvex {
namespace {

using testing::floatBits;
using testing::kNo;
using testing::ProgramWriter;

struct Case {
  const char* name;
  std::function<void(ProgramWriter&)> build;
  float lane;  // the root's one lane
};

// Thousands of selects nested one in the other, every level adding the same x = 1 on its taken side: x is
// read at every depth, so its condition is the meeting point of conditions thousands deep. The conditions
// read input 1, which is 0: 0 < 2 holds, 2 < 0 does not.
void addSelectCases(std::vector<Case>& out) {
  constexpr int kDepth = 12000;
  // second(k): level k takes its sum on the second side, under the condition that fails.
  const auto nested = [](bool (*second)(int), bool shared, bool outerFails) {
    return [=](ProgramWriter& w) {
      const std::uint32_t in = w.input(kTypeFloat, 1);
      const std::uint32_t two = w.constantF(2.0f);
      const std::uint32_t holds = w.op(kKindLess, kTypeBool, {in, two});
      const std::uint32_t fails = w.op(kKindLess, kTypeBool, {two, in});
      const std::uint32_t x = w.constantF(1.0f);
      const std::uint32_t three = w.constantF(3.0f);
      std::uint32_t v = w.constantF(0.0f);
      for (int k = 0; k < kDepth; ++k) {
        const std::uint32_t sum = w.op(kKindAdd, kTypeFloat, {v, x});
        const std::uint32_t other = shared ? x : three;
        v = second(k) ? w.op(kKindSelect, kTypeFloat, {fails, other, sum})
                      : w.op(kKindSelect, kTypeFloat, {holds, sum, other});
      }
      if (outerFails) w.op(kKindSelect, kTypeFloat, {fails, v, three});
    };
  };
  out.push_back({"12000 selects nested on their first sides", nested([](int) { return false; }, false, false),
                 12000.0f});
  out.push_back({"12000 selects nested on their second sides", nested([](int) { return true; }, false, false),
                 12000.0f});
  out.push_back({"12000 selects nested on alternate sides", nested([](int k) { return k % 2 == 1; }, false, false),
                 12000.0f});
  // x on both sides of every select: it runs unconditionally.
  out.push_back({"12000 selects reading x on both sides", nested([](int k) { return k % 3 == 0; }, true, false),
                 12000.0f});
  // Under one more select whose condition fails: none of the sums is taken.
  out.push_back({"12000 nested selects under one not taken", nested([](int) { return false; }, false, true), 3.0f});
}

std::vector<Case> cases() {
  std::vector<Case> out;
  // v = 0, then 16000 times v = loop(v + 1): each range starts at the first instruction, so each loop's range
  // holds all the loops inside it.
  out.push_back({"16000 loops nested one in the other",
                 [](ProgramWriter& w) {
                   std::uint32_t v = w.constantF(0.0f);
                   for (int k = 0; k < 16000; ++k)
                     v = w.loop(kTypeFloat, kNo, kNo, w.op(kKindAdd, kTypeFloat, {v, w.constantF(1.0f)}), 1);
                 },
                 16000.0f});
  // x = 1 + 24000 ones, then 12000 loops nested around it, each result max(v, x); with init, each loop's
  // initial value reads x too.
  for (bool init : {false, true}) {
    out.push_back({init ? "12000 loops nested around a chain their initial values read"
                        : "12000 loops nested around a chain",
                   [init](ProgramWriter& w) {
                     const std::uint32_t one = w.constantF(1.0f);
                     std::uint32_t x = one;
                     for (int k = 0; k < 24000; ++k) x = w.op(kKindAdd, kTypeFloat, {x, one});
                     std::uint32_t v = w.constantF(0.0f);
                     for (int k = 0; k < 12000; ++k)
                       v = w.loop(kTypeFloat, init ? x : kNo, kNo, w.op(kKindMax, kTypeFloat, {v, x}), 1);
                   },
                   24001.0f});
  }
  // 15000 loops that nothing reads but the next loop's initial value; the root reads the last body twice:
  // each loop made needed brings in the one before it. Body k is k + k.
  out.push_back({"15000 loops each found through the next one's initial value",
                 [](ProgramWriter& w) {
                   std::uint32_t previous = kNo;
                   for (int k = 0; k < 15000; ++k) {
                     const std::uint32_t c = w.constantF(static_cast<float>(k));
                     const std::uint32_t body = w.op(kKindAdd, kTypeFloat, {c, c});
                     w.loop(kTypeFloat, previous, kNo, body, 1);
                     previous = body;
                   }
                   w.op(kKindAdd, kTypeFloat, {previous, previous});
                 },
                 4.0f * 14999.0f});
  // 4000 sibling loops of body 1 + 1: the root adds up the bodies, then the loops, so every loop's stretch
  // of the schedule runs from its body near the start to the loop near the end (and every body is live
  // across the loops: more would outgrow the harness's stack).
  out.push_back({"4000 sibling loops whose bodies the root reads first",
                 [](ProgramWriter& w) {
                   std::vector<std::uint32_t> bodies, loops;
                   for (int k = 0; k < 4000; ++k) {
                     const std::uint32_t c = w.constantF(1.0f);
                     bodies.push_back(w.op(kKindAdd, kTypeFloat, {c, c}));
                     loops.push_back(w.loop(kTypeFloat, kNo, kNo, bodies.back(), 1));
                   }
                   std::uint32_t s = bodies[0];
                   for (std::size_t k = 1; k < bodies.size(); ++k) s = w.op(kKindAdd, kTypeFloat, {s, bodies[k]});
                   for (std::uint32_t l : loops) s = w.op(kKindAdd, kTypeFloat, {s, l});
                 },
                 16000.0f});
  // 10000 loops of result 1 added up on the first side of the innermost of 10000 nested selects whose
  // condition (input 1, which is 0, below 2) holds: every loop runs under a chain of 10000 conditions.
  out.push_back({"10000 loops under 10000 nested selects",
                 [](ProgramWriter& w) {
                   const std::uint32_t cond = w.op(kKindLess, kTypeBool, {w.input(kTypeFloat, 1), w.constantF(2.0f)});
                   std::uint32_t v = w.constantF(0.0f);
                   for (int k = 0; k < 10000; ++k)
                     v = w.op(kKindAdd, kTypeFloat, {v, w.loop(kTypeFloat, kNo, kNo, w.constantF(1.0f), 1)});
                   for (int k = 0; k < 10000; ++k) v = w.op(kKindSelect, kTypeFloat, {cond, v, w.constantF(3.0f)});
                 },
                 10000.0f});
  addSelectCases(out);
  return out;
}

ProgramWriter writerOf(const Case& c) {
  ProgramWriter w;
  c.build(w);
  return w;
}

// Every loop takes a counter slot: the slot files are sized as a link sizes them.
template <class Generator, class Runner>
testing::X86CodeRun compileAndRun(const Program& program, std::uint32_t isa, std::uint32_t engine, bool emulate,
                                  Runner runner) {
  IrModule module;
  SlotCounts counts;
  Generator g(module, GeneratorContext{nullptr, &counts}, isa, engine);
  g.compileGraph(program, 1, 0);
  testing::X86RunOptions options;
  options.counts = &counts;
  options.emulate = emulate;
  options.instructionLimit = 50u * program.instructions.size();
  return runner(module, g, testing::EvalEnvironment{}, options);
}

TEST(LoopNesting, HostileShapesRunOnX86AndArm64) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const ProgramWriter w = writerOf(c);
    ASSERT_LT(w.size(), 65535u);
    const Program program = w.decode();
    ASSERT_EQ(program.instructions.size(), w.size()) << "the decoder refused the program";
    // x86 natively where the host can, else in the emulator.
    const auto runX86 = [](auto&&... a) { return testing::runX86Code(a...); };
    const testing::X86CodeRun x86 =
        compileAndRun<X86CodeGenerator>(program, 0x101, 19, !testing::canRunX86Natively(1), runX86);
    ASSERT_TRUE(x86.ok) << x86.fault;
    EXPECT_EQ(x86.output[0], floatBits(c.lane)) << "x86";
    const auto runA64 = [](auto&&... a) { return testing::runA64Code(a...); };
    const testing::X86CodeRun a64 = compileAndRun<Arm64CodeGenerator>(program, 0x10000, 22, true, runA64);
    ASSERT_TRUE(a64.ok) << a64.fault;
    EXPECT_EQ(a64.output[0], floatBits(c.lane)) << "arm64";
  }
}

// The whole link of such a function, as the link fuzzers push it, on an x86 and an arm64 engine.
TEST(LoopNesting, HostileShapesLink) {
  for (const Case& c : cases()) {
    const ProgramWriter w = writerOf(c);
    // Each loop's counter takes a file-3 word.
    const auto counters = static_cast<std::uint32_t>(w.decode().loops.size());
    for (const auto& [engine, option4] : {std::pair{19u, 0x101u}, std::pair{22u, 0x10000u}}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", engine " << engine);
      fixture::TestHost host(true, engine);
      const fixture::LinkResult r = testing::linkWithOption4(option4, fixture::functionNodes({w}), host, counters);
      ASSERT_EQ(r.image.nodeCount, 1u);
      EXPECT_FALSE(testing::linkedFunction(r, 0).code.empty());
    }
  }
}

}  // namespace
}  // namespace talvex
