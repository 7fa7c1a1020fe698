#include "support/loop_table.h"

namespace talvex::testing::loop_table {


std::uint32_t addOne(ProgramWriter& w, std::uint32_t variable) {
  const std::uint32_t get = w.getVariable(1, kTypeFloat, variable);
  return w.setVariable(1, kTypeFloat, w.op(kKindAdd, kTypeFloat, {get, w.constantF(1.0f)}), variable);
}

std::uint32_t counterLoop(ProgramWriter& w, float n, std::uint32_t limit, std::uint32_t type) {
  const std::uint32_t init = w.setVariable(1, kTypeFloat, w.constantF(0.0f), kCounter);
  const std::uint32_t stop =
      w.op(kKindGreaterEqual, kTypeBool, {w.getVariable(1, kTypeFloat, kCounter), w.constantF(n)});
  const std::uint32_t sum = addOne(w, kSum);
  const std::uint32_t counter = addOne(w, kCounter);
  return w.loop(type, init, stop, w.op(kKindSequence, kTypeFloat, {sum, counter}), limit);
}

namespace {

// loop (limit) until v >= 1 { v }, behind v = v + 1 that only the range holds.
std::uint32_t unreachedStoreLoop(ProgramWriter& w, std::uint32_t variable, std::uint32_t limit) {
  const std::uint32_t v = w.getVariable(1, kTypeFloat, variable);
  const std::uint32_t one = w.constantF(1.0f);
  w.setVariable(1, kTypeFloat, w.op(kKindAdd, kTypeFloat, {v, one}), variable);
  return w.loop(kTypeFloat, kNo, w.op(kKindGreaterEqual, kTypeBool, {v, one}), v, limit);
}

// loop (10) until counter >= 3 { counter += 1 inside `depth` nested loops of one pass each; sum += 1 }: the
// break condition reads the counter that the innermost body reads, so it lies inside every inner range.
std::uint32_t breakFromInnerRanges(ProgramWriter& w, std::uint32_t depth) {
  const std::uint32_t counter = w.getVariable(1, kTypeFloat, kCounter);
  const std::uint32_t stop = w.op(kKindGreaterEqual, kTypeBool, {counter, w.constantF(3.0f)});
  const std::uint32_t next = w.op(kKindAdd, kTypeFloat, {counter, w.constantF(1.0f)});
  std::uint32_t inner = w.setVariable(1, kTypeFloat, next, kCounter);
  for (std::uint32_t k = 0; k < depth; ++k) inner = w.loop(kTypeFloat, kNo, kNo, inner, 1);
  return w.loop(kTypeFloat, kNo, stop, w.op(kKindSequence, kTypeFloat, {inner, addOne(w, kSum)}), 10);
}

// counter = 0 behind values computed before it; loop (5) until counter >= 2 { sum += t; counter += 1 },
// with t read from n variables (2 onward) kept live across two sums, so that they spill when n is large:
// t = s1 + s2 + (a + b), s1 the sum of the n variables, s2 that of each times a. Its value, then sum + (c + d)
// read after the loop. a = in * 2, b = in + 3, c = in - 5 and d = in * 7 come before the counter's reset.
void valuesBeforeTheResetLoop(ProgramWriter& w, std::uint32_t n) {
  const std::uint32_t in = w.input(kTypeFloat, 1);
  const std::uint32_t a = w.op(kKindMultiply, kTypeFloat, {in, w.constantF(2.0f)});
  const std::uint32_t b = w.op(kKindAdd, kTypeFloat, {in, w.constantF(3.0f)});
  const std::uint32_t c = w.op(kKindSubtract, kTypeFloat, {in, w.constantF(5.0f)});
  const std::uint32_t d = w.op(kKindMultiply, kTypeFloat, {in, w.constantF(7.0f)});
  const std::uint32_t init = w.setVariable(1, kTypeFloat, w.constantF(0.0f), kCounter);
  const std::uint32_t stop =
      w.op(kKindGreaterEqual, kTypeBool, {w.getVariable(1, kTypeFloat, kCounter), w.constantF(2.0f)});
  std::uint32_t t = w.op(kKindAdd, kTypeFloat, {a, b});
  if (n > 0) {
    std::vector<std::uint32_t> v;
    for (std::uint32_t k = 0; k < n; ++k) v.push_back(w.getVariable(1, kTypeFloat, 2 + k));
    std::uint32_t s1 = v[0];
    for (std::uint32_t k = 1; k < n; ++k) s1 = w.op(kKindAdd, kTypeFloat, {s1, v[k]});
    std::uint32_t s2 = w.op(kKindMultiply, kTypeFloat, {v[0], a});
    for (std::uint32_t k = 1; k < n; ++k)
      s2 = w.op(kKindAdd, kTypeFloat, {s2, w.op(kKindMultiply, kTypeFloat, {v[k], a})});
    t = w.op(kKindAdd, kTypeFloat, {w.op(kKindAdd, kTypeFloat, {s1, s2}), t});
  }
  const std::uint32_t sum =
      w.setVariable(1, kTypeFloat, w.op(kKindAdd, kTypeFloat, {w.getVariable(1, kTypeFloat, kSum), t}), kSum);
  const std::uint32_t loop = w.loop(kTypeFloat, init, stop, w.op(kKindSequence, kTypeFloat, {sum, addOne(w, kCounter)}), 5);
  const std::uint32_t after =
      w.op(kKindAdd, kTypeFloat, {w.getVariable(1, kTypeFloat, kSum), w.op(kKindAdd, kTypeFloat, {c, d})});
  w.op(kKindConvert13, kTypeFloat2, {loop, after});
}

}  // namespace

void valueAndVariable(ProgramWriter& w, std::uint32_t loop, std::uint32_t variable) {
  w.op(kKindConvert13, kTypeFloat2, {loop, w.getVariable(1, kTypeFloat, variable)});
}

std::vector<Case> cases() {
  std::vector<Case> out;
  for (float n : {0.0f, 1.0f, 3.0f}) {
    // sum and the counter both end at n; n = 0 leaves at the first test, so the loop is 0.
    out.push_back({"counter loop", [n](ProgramWriter& w) { valueAndVariable(w, counterLoop(w, n), kSum); },
                   {0.0f, 7.0f}, {n, n}, {n, n}});
  }
  out.push_back({"seventy chained counter loops of two passes",
                 [](ProgramWriter& w) {
                   std::uint32_t chain = kNo;
                   for (int k = 0; k < 70; ++k) {
                     const std::uint32_t loop = counterLoop(w, 2.0f);
                     chain = chain == kNo ? loop : w.op(kKindSequence, kTypeFloat, {chain, loop});
                   }
                   w.op(kKindSequence, kTypeFloat, {chain, w.getVariable(1, kTypeFloat, kSum)});
                 },
                 {0.0f, 0.0f}, {140.0f}, {140.0f, 2.0f}});
  // The break stops at 5 unless the limit stops first; the limit counts the passes past the test.
  for (std::uint32_t limit : {0u, 2u, 9u}) {
    const float passes = limit == 2 ? 2.0f : 5.0f;
    out.push_back({"counted loop", [limit](ProgramWriter& w) { valueAndVariable(w, counterLoop(w, 5.0f, limit), kSum); },
                   {0.0f, 0.0f}, {passes, passes}, {passes, passes}});
  }
  // Without a break condition the limit alone counts: nine passes.
  out.push_back({"counted loop without a break",
                 [](ProgramWriter& w) { valueAndVariable(w, w.loop(kTypeFloat, kNo, kNo, addOne(w, kSum), 9), kSum); },
                 {1.0f}, {10.0f, 10.0f}, {10.0f}});
  // The condition's cone holds the result: the pass that sets sum to 3 leaves at its test, so the loop
  // keeps the 2 of the pass before.
  out.push_back({"result inside the break condition",
                 [](ProgramWriter& w) {
                   const std::uint32_t set = addOne(w, kSum);
                   const std::uint32_t stop = w.op(kKindGreaterEqual, kTypeBool, {set, w.constantF(3.0f)});
                   valueAndVariable(w, w.loop(kTypeFloat, kNo, stop, set, 0), kSum);
                 },
                 {0.0f}, {2.0f, 3.0f}, {3.0f}});
  // Outer: two passes of sum += 1, then an inner loop of at most three passes that stops at sum >= 5.
  // Pass 1: sum 1, inner 2, 3, 4 (limit). Pass 2: sum 5, the inner loop leaves at its first test (0).
  out.push_back({"two nested loops sharing a variable",
                 [](ProgramWriter& w) {
                   const std::uint32_t step = addOne(w, kSum);
                   const std::uint32_t stop =
                       w.op(kKindGreaterEqual, kTypeBool, {w.getVariable(1, kTypeFloat, kSum), w.constantF(5.0f)});
                   const std::uint32_t inner = w.loop(kTypeFloat, kNo, stop, addOne(w, kSum), 3);
                   const std::uint32_t outer = w.loop(kTypeFloat, kNo, kNo, w.op(kKindSequence, kTypeFloat, {step, inner}), 2);
                   valueAndVariable(w, outer, kSum);
                 },
                 {0.0f}, {0.0f, 5.0f}, {5.0f}});
  // The outer loop's break condition reads the counter that the inner loop's body also reads, so it lies
  // inside the inner loop's range; it still leaves the outer loop. Each outer pass: one inner pass
  // (counter += 1), then sum += 1; the fourth outer pass finds counter = 3 and leaves. Leaving only the
  // inner loop would let the outer one run its ten passes and sum reach 10.
  out.push_back({"break inside an inner range leaves the outer loop",
                 [](ProgramWriter& w) {
                   w.op(kKindSequence, kTypeFloat2,
                        {breakFromInnerRanges(w, 1),
                         w.op(kKindConvert13, kTypeFloat2,
                              {w.getVariable(1, kTypeFloat, kCounter), w.getVariable(1, kTypeFloat, kSum)})});
                 },
                 {0.0f, 0.0f}, {3.0f, 3.0f}, {3.0f, 3.0f}});
  // The same break two loops out: a middle loop of one pass around the inner one. The fourth outer test,
  // inside both, leaves the outer loop, whose value is the 3 of its third pass.
  out.push_back({"break two loops out",
                 [](ProgramWriter& w) {
                   w.op(kKindConvert13, kTypeFloat2, {breakFromInnerRanges(w, 2), w.getVariable(1, kTypeFloat, kCounter)});
                 },
                 {0.0f, 0.0f}, {3.0f, 3.0f}, {3.0f, 3.0f}});
  // An outer break (counter >= 3) inside an inner loop with its own break (k >= counter + 1): both read the
  // counter the inner body reads too, which only the outer pass moves. Each inner pass tests both, then
  // k += 1; each outer pass then adds 1 to counter and sum. Outer passes 1 to 3 run one inner pass each (k
  // 1, 2, 3), the inner loop leaving at its second test; in pass 4 the first inner test finds counter = 3
  // and leaves the outer loop, whose value is the sum of pass 3.
  out.push_back({"outer break inside an inner loop with its own break",
                 [](ProgramWriter& w) {
                   const std::uint32_t counter = w.getVariable(1, kTypeFloat, kCounter);
                   const std::uint32_t stop = w.op(kKindGreaterEqual, kTypeBool, {counter, w.constantF(3.0f)});
                   const std::uint32_t innerStop =
                       w.op(kKindGreaterEqual, kTypeBool,
                            {w.getVariable(1, kTypeFloat, kInner), w.op(kKindAdd, kTypeFloat, {counter, w.constantF(1.0f)})});
                   const std::uint32_t step = w.op(kKindSequence, kTypeFloat, {counter, addOne(w, kInner)});
                   const std::uint32_t inner = w.loop(kTypeFloat, kNo, innerStop, step, 0);
                   const std::uint32_t rest = w.op(kKindSequence, kTypeFloat, {addOne(w, kCounter), addOne(w, kSum)});
                   const std::uint32_t outer = w.loop(kTypeFloat, kNo, stop, w.op(kKindSequence, kTypeFloat, {inner, rest}), 10);
                   w.op(kKindConvert13, kTypeFloat2, {outer, w.getVariable(1, kTypeFloat, kInner)});
                 },
                 {10.0f, 0.0f, 0.0f}, {13.0f, 3.0f}, {13.0f, 3.0f, 3.0f}});
  // Only lane 3 of a four-lane loop is read, yet the loop runs as a whole: its first lane counts.
  out.push_back({"the last lane of a four-lane loop",
                 [](ProgramWriter& w) {
                   const std::uint32_t body = w.op(kKindConvert13, kTypeFloat4,
                                                   {addOne(w, kSum), w.constantF(2.0f), w.constantF(3.0f), w.constantF(4.0f)});
                   valueAndVariable(w, w.shuffle(kTypeFloat, w.loop(kTypeFloat4, kNo, kNo, body, 3), 0xFF), kSum);
                 },
                 {0.0f}, {4.0f, 3.0f}, {3.0f}});
  // Lane 0 of the same loop is its first body lane: sum after each of the three passes.
  out.push_back({"the first lane of a four-lane loop",
                 [](ProgramWriter& w) {
                   const std::uint32_t body = w.op(kKindConvert13, kTypeFloat4,
                                                   {addOne(w, kSum), w.constantF(2.0f), w.constantF(3.0f), w.constantF(4.0f)});
                   valueAndVariable(w, w.shuffle(kTypeFloat, w.loop(kTypeFloat4, kNo, kNo, body, 3), 0x00), kSum);
                 },
                 {0.0f}, {3.0f, 3.0f}, {3.0f}});
  // The store lies in the loop's range, but nothing the result needs reaches it, so it never runs: sum stays
  // 0.5, the break (sum >= 1) never holds, and the limit ends the loop after three passes of 0.5. Run, the
  // store would make sum 1.5 and the second test would leave.
  out.push_back({"store in the range that no result reaches",
                 [](ProgramWriter& w) { valueAndVariable(w, unreachedStoreLoop(w, kSum, 3), kSum); },
                 {0.5f}, {0.5f, 0.5f}, {0.5f}});
  // The counter's reset comes after values the body reads, yet runs once, before the first pass: with in = 1
  // each pass adds t = 2 + 4 (no variables) or t = 190 + 380 + 6 (twenty, 0 to 19, spilled on x86), two
  // passes, counter 2, and sum + (-4 + 7) after. Reset on every pass, the counter would stay below 2 and
  // the limit would end the fifth pass.
  for (std::uint32_t n : {0u, 20u}) {
    std::vector<float> file1{0.0f, 7.0f};
    for (std::uint32_t k = 0; k < n; ++k) file1.push_back(static_cast<float>(k));
    const float sum = n == 0 ? 12.0f : 1152.0f;
    out.push_back({n == 0 ? "values computed before the counter's reset" : "spilled values computed before the counter's reset",
                   [n](ProgramWriter& w) { valuesBeforeTheResetLoop(w, n); }, file1, {2.0f, sum + 3.0f}, {sum, 2.0f}});
  }
  // The root reads a value of the body before the loop itself, so it is computed first; the reset still
  // runs once: a = 2, and two passes leave counter 2 and sum 4.
  out.push_back({"body value read before its loop",
                 [](ProgramWriter& w) {
                   const std::uint32_t a = w.op(kKindMultiply, kTypeFloat, {w.input(kTypeFloat, 1), w.constantF(2.0f)});
                   const std::uint32_t init = w.setVariable(1, kTypeFloat, w.constantF(0.0f), kCounter);
                   const std::uint32_t stop =
                       w.op(kKindGreaterEqual, kTypeBool, {w.getVariable(1, kTypeFloat, kCounter), w.constantF(2.0f)});
                   const std::uint32_t sum = w.setVariable(
                       1, kTypeFloat, w.op(kKindAdd, kTypeFloat, {w.getVariable(1, kTypeFloat, kSum), a}), kSum);
                   const std::uint32_t body = w.op(kKindSequence, kTypeFloat, {sum, addOne(w, kCounter)});
                   w.op(kKindConvert13, kTypeFloat2, {a, w.loop(kTypeFloat, init, stop, body, 5)});
                 },
                 {0.0f, 7.0f}, {2.0f, 2.0f}, {4.0f, 2.0f}});
  // The break condition's bound and the reset's value are both computed before the reset: start = in - 1,
  // bound = in + 2; counter 0, 1, 2 pass the test, 3 leaves, and each pass adds the bound 3 to sum.
  out.push_back({"break bound computed before the counter's reset",
                 [](ProgramWriter& w) {
                   const std::uint32_t in = w.input(kTypeFloat, 1);
                   const std::uint32_t bound = w.op(kKindAdd, kTypeFloat, {in, w.constantF(2.0f)});
                   const std::uint32_t start = w.op(kKindSubtract, kTypeFloat, {in, w.constantF(1.0f)});
                   const std::uint32_t init = w.setVariable(1, kTypeFloat, start, kCounter);
                   const std::uint32_t stop =
                       w.op(kKindGreaterEqual, kTypeBool, {w.getVariable(1, kTypeFloat, kCounter), bound});
                   const std::uint32_t sum = w.setVariable(
                       1, kTypeFloat, w.op(kKindAdd, kTypeFloat, {w.getVariable(1, kTypeFloat, kSum), bound}), kSum);
                   const std::uint32_t body = w.op(kKindSequence, kTypeFloat, {sum, addOne(w, kCounter)});
                   valueAndVariable(w, w.loop(kTypeFloat, init, stop, body, 9), kSum);
                 },
                 {0.0f, 7.0f}, {3.0f, 9.0f}, {9.0f, 3.0f}});
  // A loop without limit on the side of a select that is not taken: no pass runs, nothing is written
  // (not even the counter's reset), and the select gives 7. Taken, it runs its three passes.
  for (bool taken : {false, true}) {
    out.push_back({"loop under a select",
                   [taken](ProgramWriter& w) {
                     const std::uint32_t cond = w.op(taken ? kKindGreater : kKindLess, kTypeBool,
                                                     {w.input(kTypeFloat, 1), w.constantF(0.0f)});
                     const std::uint32_t loop = counterLoop(w, 3.0f);
                     w.op(kKindSelect, kTypeFloat, {cond, loop, w.constantF(7.0f)});
                   },
                   {5.0f, 9.0f}, {taken ? 3.0f : 7.0f}, taken ? std::vector<float>{8.0f, 3.0f} : std::vector<float>{5.0f, 9.0f}});
  }
  // A result of a type without lanes needs nothing, so its loop runs no pass and writes nothing (not even
  // the counter's reset).
  out.push_back({"loop without lanes as the result", [](ProgramWriter& w) { counterLoop(w, 3.0f, 0, 0); },
                 {5.0f, 9.0f}, {}, {5.0f, 9.0f}});
  // A loop without lanes that nothing reads, whose range holds the variable the root reads: opened for that
  // read, it still ends at its limit of three passes. The root is v + 1 = 3 and v stays 2.
  out.push_back({"loop without lanes around a value the root reads",
                 [](ProgramWriter& w) {
                   const std::uint32_t v = w.getVariable(1, kTypeFloat, kSum);
                   w.loop(0, kNo, kNo, v, 3);
                   w.op(kKindAdd, kTypeFloat, {v, w.constantF(1.0f)});
                 },
                 {2.0f}, {3.0f}, {2.0f}});
  // No instruction has a lane: a loop whose break condition is a min without operands.
  out.push_back({"program without any lane",
                 [](ProgramWriter& w) { w.loop(0, kNo, w.op(kKindMin, 0, {}), kNo, 0); }, {5.0f}, {}, {5.0f}});
  return out;
}

ProgramWriter behindFirstValues(const Case& c) {
  ProgramWriter w;
  std::uint32_t first = kNo;
  for (std::uint32_t k = 0; k < c.file1.size(); ++k) {
    const std::uint32_t set = w.setVariable(1, kTypeFloat, w.constantF(c.file1[k]), k);
    first = first == kNo ? set : w.op(kKindSequence, kTypeFloat, {first, set});
  }
  c.build(w);
  const std::uint32_t lanes = static_cast<std::uint32_t>(c.lanes.size());
  const std::uint32_t type = lanes == 1 ? std::uint32_t{kTypeFloat} : lanes == 2 ? std::uint32_t{kTypeFloat2} : 0u;
  if (first != kNo) w.op(kKindSequence, type, {first, w.size() - 1});
  return w;
}

}  // namespace talvex::testing::loop_table
