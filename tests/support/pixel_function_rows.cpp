#include "support/pixel_function_rows.h"

#include <array>

namespace talvex::fixture {

using testing::kNo;
using testing::ProgramWriter;

namespace {

constexpr float kPi = 3.14159265f;

std::uint32_t keyed(ProgramWriter& w, std::uint32_t uid) { return keyedFloat(w, uid); }

}  // namespace

void valueAndSum(ProgramWriter& w, std::uint32_t start, std::uint32_t loop) {
  w.op(kKindConvert13, kTypeFloat2, {w.op(kKindSequence, kTypeFloat, {start, loop}), w.getVariable(1, kTypeFloat, kSum)});
}

std::uint32_t counterLoop(ProgramWriter& w, float n, std::uint32_t limit) {
  const std::uint32_t init = setTo(w, kCounter, 0.0f);
  const std::uint32_t stop = w.op(kKindGreaterEqual, kTypeBool, {w.getVariable(1, kTypeFloat, kCounter), w.constantF(n)});
  const std::uint32_t sum = addOne(w, kSum);
  const std::uint32_t counter = addOne(w, kCounter);
  return w.loop(kTypeFloat, init, stop, w.op(kKindSequence, kTypeFloat, {sum, counter}), limit);
}

std::vector<PixelRow> powRows() {
  // 0 for a zero base and for a negative base with a fraction; the sign of an odd exponent.
  const std::array<std::array<float, 3>, 6> powers = {{
      {0.0f, 0.0f, 0.0f}, {-2.0f, 3.0f, -8.0f}, {-2.0f, -3.0f, -0.125f}, {-2.0f, 0.5f, 0.0f}, {3.0f, 0.0f, 1.0f},
      {2.0f, 0.5f, 1.41421356f}}};
  std::vector<PixelRow> out;
  for (const auto& [a, b, r] : powers) {
    out.push_back({"pow", [](ProgramWriter& w) { w.op(kKindPow, kTypeFloat, {keyed(w, 60), keyed(w, 62)}); }, {r},
                   {floatInput(60, a), floatInput(62, b)}, 4e-6f, true});
  }
  return out;
}

std::vector<PixelRow> atan2Rows() {
  const std::array<std::array<float, 3>, 7> angles = {{{1.0f, 0.0f, 0.0f},
                                                       {0.0f, 1.0f, kPi / 2},
                                                       {-1.0f, 0.0f, kPi},
                                                       {0.0f, -1.0f, -kPi / 2},
                                                       {0.0f, 0.0f, 0.0f},
                                                       {-1.0f, -1.0f, -3 * kPi / 4},
                                                       {1.0f, 1.0f, kPi / 4}}};
  std::vector<PixelRow> out;
  for (const auto& [a, b, r] : angles) {
    out.push_back({"atan2",
                   [](ProgramWriter& w) {
                     w.op(kKindAtan2, kTypeFloat, {w.op(kKindConvert13, kTypeFloat2, {keyed(w, 60), keyed(w, 62)})});
                   },
                   {r}, {floatInput(60, a), floatInput(62, b)}, 3e-4f});
  }
  return out;
}

std::vector<PixelRow> loopRows() {
  std::vector<PixelRow> out;
  out.push_back({"count 5",
                 [](ProgramWriter& w) {
                   const std::uint32_t start = setTo(w, kSum, 0.0f);
                   valueAndSum(w, start, w.loop(kTypeFloat, kNo, kNo, addOne(w, kSum), 5));
                 },
                 {5.0f, 5.0f}});
  out.push_back({"count 0 with a break at 3",
                 [](ProgramWriter& w) {
                   const std::uint32_t start = setTo(w, kSum, 0.0f);
                   valueAndSum(w, start, counterLoop(w, 3.0f));
                 },
                 {3.0f, 3.0f}});
  out.push_back({"a break at 2 of 5, the value used after",
                 [](ProgramWriter& w) {
                   const std::uint32_t start = setTo(w, kSum, 0.0f);
                   valueAndSum(w, start, counterLoop(w, 5.0f, 2));
                 },
                 {2.0f, 2.0f}});
  out.push_back({"a loop that leaves at its first test is 0",
                 [](ProgramWriter& w) {
                   const std::uint32_t start = setTo(w, kSum, 4.0f);
                   valueAndSum(w, start, counterLoop(w, 0.0f));
                 },
                 {0.0f, 4.0f}});
  // Inner 2 and outer 3 share their start, the first instruction of the inner body: six inner passes.
  out.push_back({"nested loops sharing a start",
                 [](ProgramWriter& w) {
                   const std::uint32_t start = setTo(w, kSum, 0.0f);
                   const std::uint32_t inner = w.loop(kTypeFloat, kNo, kNo, addOne(w, kSum), 2);
                   valueAndSum(w, start, w.loop(kTypeFloat, kNo, kNo, inner, 3));
                 },
                 {6.0f, 6.0f}});
  // Outer 2 passes of sum += 1 and an inner loop of 3: 2 x (1 + 3).
  out.push_back({"nested 2 and 3",
                 [](ProgramWriter& w) {
                   const std::uint32_t start = setTo(w, kSum, 0.0f);
                   const std::uint32_t step = addOne(w, kSum);
                   const std::uint32_t inner = w.loop(kTypeFloat, kNo, kNo, addOne(w, kSum), 3);
                   valueAndSum(w, start, w.loop(kTypeFloat, kNo, kNo, w.op(kKindSequence, kTypeFloat, {step, inner}), 2));
                 },
                 {8.0f, 8.0f}});
  // The untaken side of a select runs no pass and writes nothing; taken, its four passes run.
  for (bool taken : {false, true}) {
    out.push_back({"a loop on a side of a select",
                   [taken](ProgramWriter& w) {
                     const std::uint32_t start = setTo(w, kSum, 5.0f);
                     const std::uint32_t cond =
                         w.op(taken ? kKindGreater : kKindLess, kTypeBool, {keyed(w, 60), w.constantF(0.0f)});
                     const std::uint32_t loop = w.loop(kTypeFloat, kNo, kNo, addOne(w, kSum), 4);
                     valueAndSum(w, start, w.op(kKindSelect, kTypeFloat, {cond, loop, w.constantF(7.0f)}));
                   },
                   {taken ? 9.0f : 7.0f, taken ? 9.0f : 5.0f}, {floatInput(60, 1.0f)}});
  }
  // A value computed before the loop and last read inside it must survive every pass.
  out.push_back({"a value from before a loop, last used in it",
                 [](ProgramWriter& w) {
                   const std::uint32_t start = setTo(w, kSum, 0.0f);
                   const std::uint32_t step = w.op(kKindMultiply, kTypeFloat, {keyed(w, 60), w.constantF(2.0f)});
                   const std::uint32_t get = w.getVariable(1, kTypeFloat, kSum);
                   const std::uint32_t body = w.setVariable(1, kTypeFloat, w.op(kKindAdd, kTypeFloat, {get, step}), kSum);
                   valueAndSum(w, w.op(kKindSequence, kTypeFloat, {start, step}), w.loop(kTypeFloat, kNo, kNo, body, 5));
                 },
                 {15.0f, 15.0f}, {floatInput(60, 1.5f)}});
  // A write before the loop and the loop's own writes lie under one condition: the mask computed for
  // the first is read again in every pass.
  for (bool taken : {false, true}) {
    out.push_back({"a condition's mask from before a loop",
                   [taken](ProgramWriter& w) {
                     const std::uint32_t start = w.op(kKindSequence, kTypeFloat, {setTo(w, kSum, 5.0f), setTo(w, kCounter, 6.0f)});
                     const std::uint32_t cond =
                         w.op(taken ? kKindGreater : kKindLess, kTypeBool, {keyed(w, 60), w.constantF(0.0f)});
                     const std::uint32_t before = setTo(w, kSum, 0.0f);
                     const std::uint32_t loop = w.loop(kTypeFloat, kNo, kNo, addOne(w, kSum), 3);
                     const std::uint32_t side = w.op(kKindSequence, kTypeFloat, {before, loop});
                     valueAndSum(w, start, w.op(kKindSelect, kTypeFloat, {cond, side, w.constantF(7.0f)}));
                   },
                   {taken ? 3.0f : 7.0f, taken ? 3.0f : 5.0f}, {floatInput(60, 1.0f)}});
  }
  // Only lane 3 of a four-lane loop is read, yet the loop runs as a whole: its first lane counts.
  out.push_back({"the last lane of a four-lane loop",
                 [](ProgramWriter& w) {
                   const std::uint32_t start = setTo(w, kSum, 0.0f);
                   const std::uint32_t body = w.op(kKindConvert13, kTypeFloat4,
                                                   {addOne(w, kSum), w.constantF(2.0f), w.constantF(3.0f), w.constantF(4.0f)});
                   valueAndSum(w, start, w.shuffle(kTypeFloat, w.loop(kTypeFloat4, kNo, kNo, body, 3), 0xFF));
                 },
                 {4.0f, 3.0f}});
  // The root reads a value that lies in the range of a loop nothing reads, outside what the loop's body
  // reaches: the value is computed, and the shader's loops stay balanced.
  out.push_back({"a read value in the range of a loop nothing reads",
                 [](ProgramWriter& w) {
                   const std::uint32_t body = setTo(w, kCounter, 7.0f);
                   const std::uint32_t x = w.op(kKindMultiply, kTypeFloat, {keyed(w, 60), w.constantF(2.0f)});
                   w.loop(kTypeFloat, kNo, kNo, body, 3);
                   w.op(kKindAdd, kTypeFloat, {x, w.constantF(1.0f)});
                 },
                 {6.0f}, {floatInput(60, 2.5f)}});
  // As many loop ranges as a 64-bit mask of pending loops held, and more.
  for (int count : {63, 70}) {
    PixelRow chained{count == 63 ? "63 chained loops" : "seventy chained loops",
                     [count](ProgramWriter& w) {
                       std::uint32_t chain = setTo(w, kSum, 0.0f);
                       for (int k = 0; k < count; ++k) chain = w.op(kKindSequence, kTypeFloat, {chain, counterLoop(w, 2.0f)});
                       w.op(kKindSequence, kTypeFloat, {chain, w.getVariable(1, kTypeFloat, kSum)});
                     },
                     {2.0f * static_cast<float>(count)}};
    chained.manyLoops = true;
    out.push_back(chained);
  }
  return out;
}

}  // namespace talvex::fixture
