/*
 * Builds the IR of one module: the emit helpers append records and return their indices, which
 * later records take as operands. Constants are shared through a row cache and the module's pool,
 * but not across a loop boundary, where both are flushed. prepareGraph lays out and schedules the
 * frame and settles which loop holds which instruction. That must come before takeLoopsToOpen,
 * which names the loops to open ahead of an instruction. width_ sets the lane count of the helpers
 * that take no width of their own.
 */
#include "codegen/code_generator.h"

#include <algorithm>
#include <bit>

namespace talvex {

// Marks loops 0 to count - 1 as pending. Bits past the end must stay clear or next() would return
// loops that do not exist: count 70 takes two words, the second masked to its low 6 bits. A
// multiple of 64 skips the mask, which would otherwise come out as 0 and empty the last word.
void PendingLoopSet::reset(std::uint32_t count) {
  count_ = count;
  pending_ = count;
  words_.assign((static_cast<std::size_t>(count) + 63) / 64, ~0ull);
  if (count & 63) words_.back() = (1ull << (count & 63)) - 1;
}

void PendingLoopSet::clear(std::uint32_t k) {
  // The test keeps pending_ equal to the number of set bits when a loop is cleared twice.
  if (!test(k)) return;
  words_[k >> 6] &= ~(1ull << (k & 63));
  --pending_;
}

std::uint32_t PendingLoopSet::next(std::uint32_t k) const {
  if (k >= count_) return kNone;
  std::size_t w = k >> 6;
  // Drops the bits below k in the first word, so the result is the lowest pending index at or
  // above k: for k = 70 the search starts in word 1 without bits 0 to 5.
  std::uint64_t bits = words_[w] & (~0ull << (k & 63));
  while (bits == 0) {
    if (++w >= words_.size()) return kNone;
    bits = words_[w];
  }
  return static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
}

CodeGenerator::CodeGenerator(IrModule& module, GeneratorContext context, CodegenTarget target,
                             std::uint32_t isaLevel, LoopCounterForm loopCounter)
    : module_(module), context_(context), target_(target), isaLevel_(isaLevel), loopCounter_(loopCounter) {
  resetGenerator();
}

// Puts back the constant caches, the loop depth and the pending loops; width_, failed_ and
// summary_ are not touched here.
void CodeGenerator::resetGenerator() {
  std::fill(std::begin(rowCache_), std::end(rowCache_), kNone);
  resetFunctionState(module_);
  constantSearchStart_ = 0;
  loopDepth_ = 0;
  pendingLoops_.reset(0);
}

// Makes the constants emitted so far unavailable for reuse, so the next request emits a record on
// this side of the boundary. The search start is relative to poolBase: with poolBase 10 and 17
// pool entries it becomes 7, and internConstant then starts at entry 17, behind the old ones.
void CodeGenerator::flushLoopBoundary() {
  std::fill(std::begin(rowCache_), std::end(rowCache_), kNone);
  clearConstantIndex(module_);
  constantSearchStart_ = static_cast<std::uint32_t>(module_.pool.size()) - module_.poolBase;
}

std::uint32_t CodeGenerator::emit(std::uint32_t op, std::uint32_t width, std::uint32_t a, std::uint32_t b,
                                  std::uint32_t c, std::uint32_t immediate, std::uint32_t flags) {
  // The qualified name is needed: a plain emit would find this member and not the free function.
  return talvex::emit(module_, op, width, a, b, c, immediate, flags);
}

// The access kind shares the flags word with extraFlags, so the two must not use the same bits.
std::uint32_t CodeGenerator::emitLoad(std::uint32_t kind, std::uint32_t immediate, std::uint32_t extraFlags) {
  return emit(kIrLoad, width_, kNone, kNone, kNone, immediate, kind | extraFlags);
}

std::uint32_t CodeGenerator::emitStore(std::uint32_t kind, std::uint32_t value, std::uint32_t immediate) {
  return emit(kIrStore, width_, value, kNone, kNone, immediate, kind);
}

std::uint32_t CodeGenerator::emitUnary(std::uint32_t op, std::uint32_t a, std::uint32_t immediate,
                                       std::uint32_t flags) {
  return emit(op, width_, a, kNone, kNone, immediate, flags);
}

std::uint32_t CodeGenerator::emitBinary(std::uint32_t op, std::uint32_t a, std::uint32_t b, std::uint32_t immediate,
                                        std::uint32_t flags) {
  return emit(op, width_, a, b, kNone, immediate, flags);
}

// Four lanes whatever width_ says, unlike emitBinary.
std::uint32_t CodeGenerator::emitBinary4(std::uint32_t op, std::uint32_t a, std::uint32_t b,
                                         std::uint32_t immediate, std::uint32_t flags) {
  return emit(op, 4, a, b, kNone, immediate, flags);
}

namespace {

// Indexed by file number, so callers must turn away files above 3 first.
constexpr std::uint32_t kSlotKinds[4] = {kAccessSlotFile0, kAccessSlotFile1, kAccessSlotFile2, kAccessSlotFile3};

}  // namespace

std::uint32_t CodeGenerator::emitLoadSlot(std::uint32_t file, std::uint32_t slotLane, std::uint32_t extraFlags) {
  if (file > 3) return zeroConstant();
  // The low two bits of slotLane are added to the slot number, so the count must reach slot + lane
  // + 1: slotLane 22 is slot 5, lane 2, and needs 8. The sum is 64-bit so that it cannot wrap.
  std::uint64_t end = static_cast<std::uint64_t>(slotLane >> 2) + (slotLane & 3) + 1;
  SlotCounts scratch;
  SlotCounts& counts = context_.slotCounts ? *context_.slotCounts : scratch;
  if (!raiseSlotCount(counts, file, end)) {
    // A refused count reads as zero in file 0 and generation goes on; in files 1 to 3 it also
    // marks the generation as failed.
    if (file != 0) failed_ = true;
    return zeroConstant();
  }
  return emitLoad(kSlotKinds[file], slotLane, extraFlags);
}

// Returns the value on every path, stored or not, so the caller can go on using it as the result.
// A refused slot emits no store.
std::uint32_t CodeGenerator::emitStoreSlot(std::uint32_t file, std::uint32_t value, std::uint32_t slotLane) {
  if (file > 3) return value;
  std::uint64_t end = static_cast<std::uint64_t>(slotLane >> 2) + (slotLane & 3) + 1;
  SlotCounts scratch;
  SlotCounts& counts = context_.slotCounts ? *context_.slotCounts : scratch;
  if (!raiseSlotCount(counts, file, end)) {
    if (file != 0) failed_ = true;
    return value;
  }
  emitStore(kSlotKinds[file], value, slotLane);
  return value;
}

std::uint32_t CodeGenerator::zeroConstant() {
  std::uint32_t& cached = rowCache_[kRowZero];
  if (cached == kNone) {
    // The cached record may come from tableConstantAtWidth, which uses the same row at a narrower
    // width: a one-lane zero asked for first is widened here in place. Its index stays the same,
    // so earlier users still refer to it.
    cached = emit(kIrZero, 4, kNone, kNone, kNone, 0, kIrFlagConstant);
  } else if (module_.instructions[cached].lanes < 4) {
    module_.instructions[cached].lanes = 4;
  }
  return cached;
}

std::uint32_t CodeGenerator::allOnesConstant() {
  std::uint32_t& cached = rowCache_[kRowAllOnes];
  if (cached == kNone) {
    cached = emit(kIrAllOnes, 4, kNone, kNone, kNone, 0, kIrFlagConstant);
  } else if (module_.instructions[cached].lanes < 4) {
    module_.instructions[cached].lanes = 4;
  }
  return cached;
}

// One record serves all requests for a row between two flushes, and it grows to the widest of them
// but never shrinks. An unknown row gives the four-lane zero.
std::uint32_t CodeGenerator::tableConstantAtWidth(std::uint32_t row, std::uint32_t width) {
  if (row >= kSimdConstantRows) return zeroConstant();
  std::uint32_t& cached = rowCache_[row];
  if (cached == kNone) {
    cached = emit(kIrLoad, width, kNone, kNone, kNone, row, kAccessSimdTable | kIrFlagConstant);
  } else if (module_.instructions[cached].lanes < width) {
    module_.instructions[cached].lanes = width;
  }
  return cached;
}

std::uint32_t CodeGenerator::internConstant(const std::uint32_t lanes[4], std::uint32_t width) {
  width = std::clamp<std::uint32_t>(width, 1, 4);
  bool uniform = true;
  // Lanes from width up are not compared, so callers may leave them different.
  for (std::uint32_t j = 1; j < width; ++j) uniform = uniform && lanes[j] == lanes[0];
  if (uniform) {
    std::uint32_t v = lanes[0];
    if (v == 0) return tableConstantAtWidth(kRowZero, width);
    std::uint32_t exponent = (v >> 23) & 0xFF;
    // Sign and mantissa clear with exponent 125 to 128 means 0.25, 0.5, 1 or 2, held in rows 3 to
    // 6: 1.0f is 0x3F800000, exponent 127, row 5. Minus zero has its sign bit set, so it passes
    // both tests and goes to the pool.
    if ((v & 0x807FFFFFu) == 0 && exponent >= 125 && exponent <= 128) {
      return tableConstantAtWidth(exponent - 122, width);
    }
  }
  std::uint32_t start = module_.poolBase + constantSearchStart_;
  // Inside a loop the pool is not searched, and a constant that is not in the row table gets a new
  // entry and a new load.
  if (loopDepth_ == 0) {
    std::uint32_t hit = findPoolConstant(module_, start, lanes, width);
    if (hit != kNone) {
      IrConstant& c = module_.pool[hit];
      // The old and the new user now share one load, so the entry and the record both take the
      // larger width. An entry whose instruction is no valid record falls through to a new one.
      c.width = std::max(c.width, width);
      c.widestUse = std::max(c.widestUse, width);
      if (c.instruction < module_.instructions.size()) {
        IrInstruction& load = module_.instructions[c.instruction];
        load.lanes = std::max(load.lanes, c.width);
        return c.instruction;
      }
    }
  }
  std::uint32_t index = appendPoolConstant(module_, start, lanes, width);
  std::uint32_t load = emit(kIrLoad, width, kNone, kNone, kNone, index, kAccessPool | kIrFlagConstant);
  // Links the entry to its load; without this a later hit would have no record to return.
  module_.pool[index].instruction = load;
  summary_.featureFlags |= kFeatureConstantBuffer;
  return load;
}

std::uint32_t CodeGenerator::splatConstant(std::uint32_t value, std::uint32_t width) {
  const std::uint32_t lanes[4] = {value, value, value, value};
  return internConstant(lanes, width);
}

std::uint32_t CodeGenerator::scalarConstant(std::uint32_t word, std::uint32_t type) {
  std::uint32_t bits = word;
  // A true bool becomes a mask of ones, whatever nonzero word it came as.
  if (type == kTypeBool) {
    bits = word != 0 ? ~0u : 0u;
  } else if (isIntegerValueTypeCode(type) && !module_.integerMode) {
    // Unsigned for type 2, signed for the others.
    float f = type == kTypeUint ? static_cast<float>(word) : static_cast<float>(static_cast<std::int32_t>(word));
    bits = std::bit_cast<std::uint32_t>(f);
  }
  return splatConstant(bits, width_);
}

// Follows the component's input to its source component and returns the record index stored there,
// so the source must be lowered first. A component or input out of range, or an input without a
// source, reads as zero too.
std::uint32_t CodeGenerator::inputValue(std::uint32_t component, std::uint32_t input) {
  const FrameRecords& frame = module_.frame;
  if (component >= frame.components.size()) return zeroConstant();
  const FrameComponent& comp = frame.components[component];
  if (input >= comp.inputCount) return zeroConstant();
  std::uint32_t source = frame.uses[comp.firstInput + input].source;
  if (source == kNone) return zeroConstant();
  std::uint32_t value = frame.components[source].value;
  // A source without a value of its own (none10, none25, not lowered) reads as zero.
  if (value == kNone) return zeroConstant();
  return value;
}

std::uint32_t CodeGenerator::emitInterleavePair(std::uint32_t a, std::uint32_t b, std::uint32_t width) {
  return emit(kIrInterleaveLow32, width, a, b, kNone, 0, kIrFlagFloat);
}

std::uint32_t CodeGenerator::emitXorUint(std::uint32_t a, std::uint32_t b) {
  return emitBinary(kIrXor, a, b, 0, kIrFlagUint);
}

std::uint32_t CodeGenerator::emitTruncation(std::uint32_t value, std::uint32_t width) {
  if (isOpSupported(target_, kIrTrunc, isaLevel_)) return emit(kIrTrunc, width, value, kNone, kNone, 0, 0);
  // The same for values within the 32-bit integer range.
  std::uint32_t i = emit(kIrFloatToInt, width, value, kNone, kNone, 0, 0);
  return emit(kIrIntToFloat, width, i, kNone, kNone, 0, 0);
}

std::uint32_t CodeGenerator::emitLaneBroadcast(std::uint32_t value) {
  return emit(kIrSwizzle, 1, value, kNone, kNone, 0x55, 0);
}

// The high half times 2^16 is exact, so the sum rounds once.
std::uint32_t CodeGenerator::emitUintToFloat(std::uint32_t v) {
  // Both halves are below 65536, so the integer conversion sees no sign bit in them. For
  // 0x00030005 the halves are 3 and 5, and 3 * 65536 + 5 gives 196613.
  std::uint32_t high = emitUnary(kIrIntToFloat, emitUnary(kIrShiftRightLogical, v, 16, 0), 0, 0);
  // Shifting up and back down clears the upper half without a mask constant.
  std::uint32_t low = emitUnary(kIrIntToFloat, emitUnary(kIrShiftRightLogical, emitUnary(kIrShiftLeft, v, 16, 0), 16, 0),
                                0, 0);
  return emitBinary(kIrFadd, emitBinary(kIrFmul, high, splatConstant(std::bit_cast<std::uint32_t>(65536.0f), width_), 0, 0),
                    low, 0, 0);
}

void CodeGenerator::emitConstantOutputCommon(std::uint32_t bits, bool raw) {
  storeSeed(splatConstant(bits, width_), raw);
}

void CodeGenerator::emitConstantValueCommon(const std::uint32_t lanes[4], std::uint32_t width,
                                            std::uint32_t offset) {
  // Integer mode stays off after this call; width_, in contrast, is restored.
  module_.integerMode = false;
  std::uint32_t value = internConstant(lanes, width);
  std::uint32_t saved = width_;
  // emitStore takes its lane count from width_, so the constant's width is lent to it, clamped
  // just as internConstant clamps its own.
  width_ = std::clamp<std::uint32_t>(width, 1, 4);
  emitStore(kAccessOutput, value, offset);
  width_ = saved;
}

// Unless raw, the value is added to the seed already there: 7 on a seed of 100 stores 107, while
// raw stores 7.
void CodeGenerator::storeSeed(std::uint32_t value, bool raw) {
  if (!raw) {
    std::uint32_t seed = emitLoad(kAccessSeed, 0, kIrFlagConstant);
    value = emitBinary(kIrIadd, value, seed, 0, 0);
  }
  emitStore(kAccessSeed, value, 0);
}

void CodeGenerator::resetGraphState() {
  module_.randomStateSlot = kNone;
  clearFrame(module_.frame);
}

// Returns false when there is nothing to lower. An empty program still writes a zero output,
// except in integer mode.
bool CodeGenerator::prepareGraph(const Program& program, std::uint32_t mark) {
  if (program.instructions.empty()) {
    if (!module_.integerMode) emitStore(kAccessOutput, zeroConstant(), module_.laneOffset);
    return false;
  }
  FrameRecords& frame = module_.frame;
  // layoutFrame fills the frame from the program, so it must run before the two steps that are
  // given the frame alone.
  layoutFrame(frame, program);
  scheduleNodes(frame, mark);
  assignConditions(frame);
  prepareLoops(program);
  return true;
}

void CodeGenerator::prepareLoops(const Program& program) {
  const auto& loops = program.loops;
  const auto n = static_cast<std::uint32_t>(program.instructions.size());
  auto count = static_cast<std::uint32_t>(loops.size());
  // All loops become pending before the early return, so a program without loops also drops the
  // state of the one before it.
  pendingLoops_.reset(count);
  innerLoop_.assign(n, kNone);
  loopParent_.assign(count, kNone);
  if (count == 0) return;
  // Ranges nest (the decoder refuses crossing ones), so taken outermost first, an inner loop claims its
  // instructions after every loop that encloses it. A loop holds only what its break condition and its
  // result reach: its operand a, and all a reaches, runs once before the first pass, however early the
  // range starts.
  CodegenVector<std::uint32_t> byStart(count);
  for (std::uint32_t k = 0; k < count; ++k) byStart[k] = k;
  std::sort(byStart.begin(), byStart.end(), [&](std::uint32_t x, std::uint32_t y) {
    if (loops[x].bodyStart != loops[y].bodyStart) return loops[x].bodyStart < loops[y].bodyStart;
    // Of two ranges with the same start the one ending later encloses the other: 2 to 9 sorts
    // before 2 to 5.
    return loops[x].loopIndex > loops[y].loopIndex;
  });
  // Each walk visits again what the loops inside it hold, so the walks cost at most the ranges summed:
  // range times depth for deep nesting of long ranges. Past the budget the loops are held by the walk
  // that visits each instruction once.
  std::uint64_t ranges = 0;
  for (const LoopPair& pair : loops) {
    if (pair.loopIndex >= pair.bodyStart) ranges += pair.loopIndex - pair.bodyStart + 1;
  }
  if (ranges > loopWorkBudget(n, program.operandTotal, count) / 8) {
    holdLoopsByReach(program, byStart);
    return;
  }
  // Both lists store the loop number and not a flag, so they need no clearing between loops.
  CodegenVector<std::uint32_t> beforeLoop(n, kNone);  // per instruction: the last loop whose a reaches it
  CodegenVector<std::uint32_t> inLoop(n, kNone);      // per instruction: the last loop whose body reaches it
  CodegenVector<std::uint32_t> stack;
  const auto walk = [&](std::uint32_t from, std::uint32_t k, CodegenVector<std::uint32_t>& stamp, bool body) {
    const std::uint32_t s = loops[k].bodyStart;
    if (from >= n || from < s) return;
    stack.assign(1, from);
    while (!stack.empty()) {
      const std::uint32_t i = stack.back();
      stack.pop_back();
      // A body walk stops at what operand a reached. With a = 3 and b = 6, where 6 reads 3,
      // instruction 6 joins the loop and 3 stays with the enclosing one.
      if (stamp[i] == k || (body && beforeLoop[i] == k)) continue;
      stamp[i] = k;
      if (body) innerLoop_[i] = k;
      const Instruction& ins = program.instructions[i];
      for (std::uint32_t o = 0; o < std::min<std::uint32_t>(ins.operandCount, 4); ++o) {
        const std::uint32_t x = ins.operands[o];
        // Operands are followed downwards only, so the walk ends, and not below the loop's start.
        if (x < i && x >= s) stack.push_back(x);
      }
    }
  };
  for (std::uint32_t k : byStart) {
    const std::uint32_t e = loops[k].loopIndex;
    if (e >= n) continue;
    // Read before the loop claims its own instruction below: at this point the entry still names
    // the enclosing loop, or kNone.
    loopParent_[k] = innerLoop_[e];
    const Instruction& loop = program.instructions[e];
    const auto operand = [&](std::uint32_t o) { return o < loop.operandCount ? loop.operands[o] : kNone; };
    // Operand a goes first, because the two body walks rely on its stamps.
    walk(operand(0), k, beforeLoop, false);
    innerLoop_[e] = k;
    inLoop[e] = k;
    walk(operand(1), k, inLoop, true);
    walk(operand(2), k, inLoop, true);
  }
}

// Innermost loops first, an instruction goes to the first loop whose break condition or result reaches it,
// so that a walk stops at what an inner loop holds (all that reaches is held already), except at an inner
// loop's own instruction the first time: its operand a runs in the passes of the loop that reaches it.
// What a loop's a shares with its b and c runs on every pass here.
void CodeGenerator::holdLoopsByReach(const Program& program, const CodegenVector<std::uint32_t>& byStart) {
  const auto& loops = program.loops;
  const auto n = static_cast<std::uint32_t>(program.instructions.size());
  CodegenVector<std::uint32_t> stamp(n, kNone);  // per instruction: the last loop whose walk passed it
  CodegenVector<std::uint32_t> stack;
  for (auto it = byStart.rbegin(); it != byStart.rend(); ++it) {
    const std::uint32_t k = *it;
    const std::uint32_t e = loops[k].loopIndex;
    if (e >= n) continue;
    const std::uint32_t s = loops[k].bodyStart;
    innerLoop_[e] = k;
    stamp[e] = k;
    stack.clear();
    const Instruction& loop = program.instructions[e];
    for (std::uint32_t o = 1; o < std::min<std::uint32_t>(loop.operandCount, 3); ++o) {
      if (loop.operands[o] < e && loop.operands[o] >= s) stack.push_back(loop.operands[o]);
    }
    while (!stack.empty()) {
      const std::uint32_t i = stack.back();
      stack.pop_back();
      if (stamp[i] == k) continue;
      stamp[i] = k;
      const std::uint32_t held = innerLoop_[i];
      if (held == kNone) {
        innerLoop_[i] = k;
      } else if (loops[held].loopIndex == i && loopParent_[held] == kNone) {
        loopParent_[held] = k;
      } else {
        continue;
      }
      const Instruction& ins = program.instructions[i];
      for (std::uint32_t o = 0; o < std::min<std::uint32_t>(ins.operandCount, 4); ++o) {
        const std::uint32_t x = ins.operands[o];
        if (x < i && x >= s) stack.push_back(x);
      }
    }
  }
}

// A loop's own instruction counts as held by that loop, so asking for it returns its own index.
std::uint32_t CodeGenerator::innermostLoopEnd(const Program& program, std::uint32_t i) const {
  if (i >= innerLoop_.size() || innerLoop_[i] == kNone) return kNone;
  return program.loops[innerLoop_[i]].loopIndex;
}

void CodeGenerator::openLoop(std::uint32_t loopIndex) {
  // The flush comes before the loop record, so constants the body needs are emitted inside it.
  flushLoopBoundary();
  emit(kIrLoop, 1, kNone, kNone, kNone, loopIndex, 0);
  ++loopDepth_;
  summary_.featureFlags |= kFeatureLoop;
}

void CodeGenerator::closeLoop(std::uint32_t loopIndex) {
  emit(kIrEndLoop, 1, kNone, kNone, kNone, loopIndex, 0);
  // Flushed after the end record, so code behind the loop does not reuse a constant emitted in its
  // body.
  flushLoopBoundary();
  if (loopDepth_ > 0) --loopDepth_;
}

void CodeGenerator::takeLoopsToOpen(const Program& program, std::uint32_t i, CodegenVector<std::uint32_t>& ends) {
  ends.clear();
  if (pendingLoops_.empty() || i >= innerLoop_.size()) return;
  // An opened range has opened all its enclosing ranges, so the climb stops at the first one.
  for (std::uint32_t k = innerLoop_[i]; k != kNone && pendingLoops_.test(k); k = loopParent_[k]) {
    pendingLoops_.clear(k);
    ends.push_back(program.loops[k].loopIndex);
  }
  // Outermost first: the IR closes the innermost open loop first.
  std::reverse(ends.begin(), ends.end());
}

}  // namespace talvex
