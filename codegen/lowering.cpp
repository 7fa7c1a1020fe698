// The lowering every target shares: the program walk, loops and their passes, inputs, the random state,
// condition masks and the kinds' IR; the target's hooks supply what it does its own way.
#include <algorithm>
#include <bit>
#include <utility>

#include "codegen/code_generator.h"
#include "output/checks.h"

namespace talvex {
namespace {

constexpr std::uint8_t kLoopPending = 0;
constexpr std::uint8_t kLoopOpen = 1;
constexpr std::uint8_t kLoopClosed = 2;
// The leave slot's value when no break is leaving loops.
constexpr std::uint32_t kNoLeave = 1u << 24;

constexpr std::uint32_t kSelectorRounded = 8;

constexpr std::uint32_t valueTypeBaseFlags(std::uint32_t type) {
  if (type == kTypeBool) return kIrFlagBool;
  if (isIntegerValueTypeCode(type)) return kIrFlagUint;
  if (type >= kTypeFloat && type <= kTypeFloat4) return kIrFlagFloat;
  return 0;
}

constexpr std::uint32_t baseCodeOf(std::uint32_t flags) {
  return flags == kIrFlagFloat ? 1 : flags == kIrFlagUint ? 2 : flags == kIrFlagBool ? 3 : 0;
}

// The input of a sequence or loop lane that holds its result, lane j of the last operand: that operand's
// lanes are the last inputs, in lane order, and an absent input follows them when it has no lane j. kNone
// when the lane has no input.
std::uint32_t resultInput(const Program& program, const FrameComponent& comp) {
  if (comp.inputCount == 0) return kNone;
  const Instruction& ins = program.instructions[comp.owner];
  const std::uint32_t count = std::min<std::uint32_t>(ins.operandCount, 4);
  const std::uint32_t last = count ? ins.operands[count - 1] : kNone;
  const std::uint32_t n =
      last < program.instructions.size() ? valueTypeComponentCount(program.instructions[last].type) : 0;
  return comp.lane < n && n <= comp.inputCount ? comp.inputCount - n + comp.lane : comp.inputCount - 1;
}

}  // namespace

// ---- slots 0 to 3 ----

void CodeGenerator::emitConstantOutput(std::uint32_t bits, bool raw) { emitConstantOutputCommon(bits, raw); }

void CodeGenerator::compileOutput(const Program& program, bool raw) {
  resetGraphState();
  module_.laneOffset = 0;
  module_.selector = 0;
  module_.integerMode = true;
  lowerGraph(program);
  const auto& schedule = module_.frame.schedule;
  std::uint32_t value = schedule.empty() ? kNone : module_.frame.components[schedule.back()].value;
  storeSeed(value == kNone ? zeroConstant() : value, raw);
}

void CodeGenerator::compileGraph(const Program& program, std::uint32_t selector, std::uint32_t laneOffset) {
  resetGraphState();
  module_.laneOffset = laneOffset;
  module_.selector = selector;
  module_.integerMode = false;
  lowerGraph(program);
}

void CodeGenerator::emitConstantValue(const std::uint32_t lanes[4], std::uint32_t width, std::uint32_t offset) {
  module_.laneOffset = offset;
  // All width lanes are stored, not only the generator's current one.
  emitConstantValueCommon(lanes, width, offset);
}

void CodeGenerator::restartLowering() { resourceCounter_ = 0; }

bool CodeGenerator::hasCondition(std::uint32_t component) const {
  return component < module_.frame.components.size() && module_.frame.components[component].condition != kNone;
}

std::uint32_t CodeGenerator::emitUnary4(std::uint32_t op, std::uint32_t a, std::uint32_t immediate,
                                        std::uint32_t flags) {
  return emit(op, 4, a, kNone, kNone, immediate, flags);
}

// ---- lowering a program ----

void CodeGenerator::lowerGraph(const Program& program) {
  FrameRecords& frame = module_.frame;
  if (!prepareGraph(program, kComponentMark)) return;
  includeLoopsOfNeededInstructions(program);
  gatherLoopBodies(program);
  const auto n = program.instructions.size();
  loopCounters_.assign(n, kNone);
  loopState_.assign(n, kLoopPending);
  openLoops_.clear();
  openLeaves_.clear();
  leaveSlot_ = kNone;
  // Only loop instructions and their break conditions read these, and a program without loops has none.
  const std::size_t withLoops = program.loops.empty() ? 0 : n;
  loopValues_.assign(withLoops, kNone);
  loopLaneValues_.assign(program.loops.empty() ? 0 : frame.components.size(), kNone);
  // Loops by their break condition, so that the condition's test leaves the loop it belongs to.
  firstBreakLoop_.assign(withLoops, kNone);
  nextBreakLoop_.assign(withLoops, kNone);
  openDepth_.assign(withLoops, kNone);
  for (const LoopPair& pair : program.loops) {
    const std::uint32_t e = pair.loopIndex;
    if (e >= n || program.instructions[e].operandCount < 2) continue;
    const std::uint32_t b = program.instructions[e].operands[1];
    if (b >= n) continue;
    nextBreakLoop_[e] = firstBreakLoop_[b];
    firstBreakLoop_[b] = e;
  }
  selectMasks_.assign(2 * frame.components.size(), kNone);
  conditionUp_.resize(frame.conditions.size());
  for (std::size_t c = 0; c < frame.conditions.size(); ++c)
    conditionUp_[c] = frame.components[frame.conditions[c].select].condition;
  prepareResources(program);
  for (std::size_t s = 0; s < frame.schedule.size(); ++s) {
    const std::uint32_t c = frame.schedule[s];
    if (frame.components[c].flags & kComponentNeeded) lowerComponent(c, program);
    if (frame.components[c].flags & kComponentOutput) storeOutput(frame.components[c]);
  }
  // Every opened loop is needed and so closed by its own instruction; this only guards the structure.
  while (!openLoops_.empty()) closeLoopPass(program, openLoops_.back());
}

// A needed instruction of a loop's body runs in that loop, so the loop itself must be lowered (and
// closed) too: every lane of such a loop becomes needed. The lanes are scheduled right before a lane of
// the loop that is already needed, so that they keep their place among the variable accesses around it;
// when no lane is needed, before the root's own inputs.
void CodeGenerator::includeLoopsOfNeededInstructions(const Program& program) {
  FrameRecords& frame = module_.frame;
  if (program.loops.empty()) return;
  // A root without lanes needs nothing, so no loop can be needed either.
  if (frame.root >= frame.nodes.size() || frame.nodes[frame.root].firstComponent >= frame.components.size()) return;
  CodegenVector<std::uint8_t> seen(program.loops.size(), 0);
  CodegenVector<std::uint32_t> added;
  // Each round schedules the whole frame again; a chain of loops each found through the one before would
  // take a round per loop, so past the budget one walk finds the rest.
  const std::uint64_t roundCost = frame.components.size() + frame.uses.size() + program.loops.size() + 1;
  std::uint64_t budget = loopWorkBudget(frame.components.size(), frame.uses.size(), program.loops.size());
  for (std::size_t round = 0; round <= program.loops.size(); ++round) {
    std::fill(seen.begin(), seen.end(), 0);
    added.clear();
    for (std::size_t s = 0; s < frame.schedule.size(); ++s) {
      const std::uint32_t i = frame.components[frame.schedule[s]].owner;
      for (std::uint32_t k = i < innerLoop_.size() ? innerLoop_[i] : kNone; k != kNone && !seen[k]; k = loopParent_[k]) {
        seen[k] = 1;
        includeLoopLanes(program, k, added);
      }
    }
    if (added.empty()) return;
    const bool last = budget < roundCost;
    if (last) {
      includeRemainingLoops(program, seen, added);
    } else {
      budget -= roundCost;
    }
    // Scheduling only grows: what was scheduled is scheduled again.
    for (std::uint32_t c : frame.schedule) {
      frame.components[c].flags &= ~kComponentMark;
      frame.components[c].scheduleIndex = kNone;
    }
    for (std::uint32_t c : added) frame.components[c].flags &= ~kComponentNeeded;
    scheduleNodes(frame, kComponentMark);
    assignConditions(frame);
    if (last) return;
  }
}

// Every lane of loop k that is not needed yet becomes needed, scheduled right before a lane of the loop
// that the last schedule holds, or before the root's own inputs.
void CodeGenerator::includeLoopLanes(const Program& program, std::uint32_t k, CodegenVector<std::uint32_t>& added) {
  FrameRecords& frame = module_.frame;
  const FrameNode& loop = frame.nodes[program.loops[k].loopIndex];
  std::uint32_t anchor = frame.nodes[frame.root].firstComponent;
  for (std::uint32_t j = 0; j < loop.lanes; ++j) {
    if (frame.components[loop.firstComponent + j].scheduleIndex != kNone) anchor = loop.firstComponent + j;
  }
  for (std::uint32_t j = 0; j < loop.lanes; ++j) {
    const std::uint32_t lc = loop.firstComponent + j;
    if (frame.components[lc].flags & kComponentNeeded) continue;
    FrameComponent& a = frame.components[anchor];
    frame.dependencies.push_back({lc, a.firstDependency});
    a.firstDependency = static_cast<std::uint32_t>(frame.dependencies.size() - 1);
    frame.components[lc].flags |= kComponentNeeded;  // until the next schedule, which clears it
    added.push_back(lc);
  }
}

// What the remaining rounds would add, in one walk: all that the lanes added so far reach through inputs
// and dependencies is needed, and with it every loop of its instructions. seen holds the loops already
// taken, with the loops around them.
void CodeGenerator::includeRemainingLoops(const Program& program, CodegenVector<std::uint8_t>& seen,
                                          CodegenVector<std::uint32_t>& added) {
  FrameRecords& frame = module_.frame;
  CodegenVector<std::uint8_t> reached(frame.components.size(), 0);
  for (std::size_t c = 0; c < frame.components.size(); ++c)
    reached[c] = (frame.components[c].flags & kComponentNeeded) != 0;
  CodegenVector<std::uint32_t> stack(added.begin(), added.end());
  const auto reach = [&](std::uint32_t c) {
    if (c == kNone || c >= reached.size() || reached[c]) return;
    reached[c] = 1;
    stack.push_back(c);
  };
  while (!stack.empty()) {
    const std::uint32_t c = stack.back();
    stack.pop_back();
    const FrameComponent& comp = frame.components[c];
    for (std::uint32_t u = 0; u < comp.inputCount; ++u) reach(frame.uses[comp.firstInput + u].source);
    for (std::uint32_t d = comp.firstDependency; d != kNone; d = frame.dependencies[d].next)
      reach(frame.dependencies[d].source);
    const std::uint32_t i = comp.owner;
    for (std::uint32_t k = i < innerLoop_.size() ? innerLoop_[i] : kNone; k != kNone && !seen[k]; k = loopParent_[k]) {
      seen[k] = 1;
      const std::size_t from = added.size();
      includeLoopLanes(program, k, added);
      for (std::size_t a = from; a < added.size(); ++a) {
        reached[added[a]] = 1;
        stack.push_back(added[a]);
      }
    }
  }
}

// A loop opens at the first component of its body and runs every pass all that is lowered until its end, so
// what the schedule puts there without belonging to the loop (its operand a, when a value of the body was
// scheduled before it) moves before the loop unless it reads the body. Innermost loops first; each is a
// stable partition of its stretch of the schedule.
void CodeGenerator::gatherLoopBodies(const Program& program) {
  FrameRecords& frame = module_.frame;
  const auto count = static_cast<std::uint32_t>(program.loops.size());
  if (count == 0 || frame.schedule.empty()) return;
  // Loop k's passes run loop j when enter[k] <= enter[j] < leave[k]; order lists the loops children first.
  CodegenVector<std::uint32_t> childHead(count, kNone), sibling(count, kNone), enter(count), leave(count), order;
  for (std::uint32_t k = count; k-- > 0;) {
    if (loopParent_[k] == kNone) continue;
    sibling[k] = childHead[loopParent_[k]];
    childHead[loopParent_[k]] = k;
  }
  std::uint32_t clock = 0;
  CodegenVector<std::pair<std::uint32_t, std::uint32_t>> walk;  // loop, next child to visit
  for (std::uint32_t r = 0; r < count; ++r) {
    if (loopParent_[r] != kNone) continue;
    enter[r] = clock++;
    walk.push_back({r, childHead[r]});
    while (!walk.empty()) {
      auto& [loop, child] = walk.back();
      if (child == kNone) {
        leave[loop] = clock;
        order.push_back(loop);
        walk.pop_back();
        continue;
      }
      const std::uint32_t c = child;
      child = sibling[c];
      enter[c] = clock++;
      walk.push_back({c, childHead[c]});
    }
  }
  CodegenVector<std::uint32_t>& schedule = frame.schedule;
  const auto positions = static_cast<std::uint32_t>(schedule.size());
  // The earliest position of a component each loop runs; a bound that stays low enough as the schedule moves.
  CodegenVector<std::uint32_t> firstAt(count, kNone);
  for (std::uint32_t s = 0; s < positions; ++s) {
    frame.components[schedule[s]].scheduleIndex = s;
    const std::uint32_t owner = frame.components[schedule[s]].owner;
    const std::uint32_t j = owner < innerLoop_.size() ? innerLoop_[owner] : kNone;
    if (j != kNone && firstAt[j] == kNone) firstAt[j] = s;
  }
  CodegenVector<std::uint8_t> readsBody(frame.components.size(), 0);
  CodegenVector<std::uint32_t> before, body;
  // Nested loops, or loops whose stretches overlap, scan the same positions again; past the budget a
  // stretch too long for what is left stays as the schedule put it.
  std::uint64_t budget = loopWorkBudget(positions, frame.uses.size() + frame.dependencies.size(), count);
  for (std::uint32_t k : order) {
    const std::uint32_t parent = loopParent_[k];
    if (parent != kNone) firstAt[parent] = std::min(firstAt[parent], firstAt[k]);
    if (program.loops[k].loopIndex >= frame.nodes.size()) continue;
    const FrameNode& loop = frame.nodes[program.loops[k].loopIndex];
    std::uint32_t end = kNone;
    for (std::uint32_t j = 0; j < loop.lanes; ++j) {
      const std::uint32_t at = frame.components[loop.firstComponent + j].scheduleIndex;
      if (at != kNone && (end == kNone || at > end)) end = at;
    }
    if (end == kNone || firstAt[k] == kNone || firstAt[k] > end || end - firstAt[k] >= budget) continue;
    before.clear();
    body.clear();
    for (std::uint32_t s = firstAt[k]; s <= end; ++s) {
      const std::uint32_t c = schedule[s];
      const FrameComponent& comp = frame.components[c];
      budget -= std::min<std::uint64_t>(budget, 1 + comp.inputCount);
      const std::uint32_t j = comp.owner < innerLoop_.size() ? innerLoop_[comp.owner] : kNone;
      bool stays = j != kNone && enter[k] <= enter[j] && enter[j] < leave[k];
      for (std::uint32_t u = 0; u < comp.inputCount && !stays; ++u) {
        const std::uint32_t source = frame.uses[comp.firstInput + u].source;
        stays = source != kNone && readsBody[source];
      }
      for (std::uint32_t d = comp.firstDependency; d != kNone && !stays; d = frame.dependencies[d].next) {
        stays = readsBody[frame.dependencies[d].source] != 0;
        budget -= std::min<std::uint64_t>(budget, 1);
      }
      // What reads the body stays where it is, inside the passes: moved behind the loop, an enclosing loop's
      // break condition would be tested after the rest of its pass.
      readsBody[c] = stays ? 1 : 0;
      (stays ? body : before).push_back(c);
    }
    std::uint32_t s = firstAt[k];
    for (const auto* part : {&before, &body}) {
      for (std::uint32_t c : *part) {
        readsBody[c] = 0;
        schedule[s] = c;
        frame.components[c].scheduleIndex = s++;
      }
    }
  }
}

void CodeGenerator::prepareResources(const Program& program) {
  const FrameRecords& frame = module_.frame;
  for (std::size_t s = 0; s < frame.schedule.size(); ++s) {
    const FrameComponent& comp = frame.components[frame.schedule[s]];
    if (!(comp.flags & kComponentNeeded)) continue;
    const Instruction& ins = program.instructions[comp.owner];
    if (ins.kind == kKindRandom && module_.randomStateSlot == kNone) {
      const std::uint32_t r = resourceCounter_++;
      module_.randomStateSlot = r;
      markSlot(3, r, 1, 2, 2);
      markSlot(3, r, 1, 2, 1);
      declareRandomState(r);
    } else if (ins.kind == kKindLoop && !loopValues_.empty()) {
      reserveLoopCounter(program, comp.owner);
      // A loop that can leave at its test keeps the result of its last full pass in slots, 0 before one.
      if (ins.operandCount > 1 && ins.operands[1] != kNone && loopValues_[comp.owner] == kNone) {
        loopValues_[comp.owner] = resourceCounter_;
        const std::uint32_t base = baseCodeOf(valueTypeBaseFlags(ins.type));
        for (std::uint32_t j = 0; j < frame.nodes[comp.owner].lanes; ++j) {
          markSlot(3, resourceCounter_ + j, 1, base, 2);
          markSlot(3, resourceCounter_ + j, 1, base, 1);
        }
        resourceCounter_ += frame.nodes[comp.owner].lanes;
      }
    }
  }
  // Where a break leaves only the innermost loop, the break of an outer loop needs the leave slot.
  if (!breakLeavesInnermost_ || program.loops.size() < 2) return;
  for (const LoopPair& pair : program.loops) {
    if (pair.loopIndex >= program.instructions.size()) continue;
    const Instruction& loop = program.instructions[pair.loopIndex];
    if (loop.operandCount < 2 || loop.operands[1] == kNone) continue;
    leaveSlot_ = resourceCounter_++;
    markSlot(3, leaveSlot_, 1, 1, 2);
    markSlot(3, leaveSlot_, 1, 1, 1);
    return;
  }
}

void CodeGenerator::storeOutput(const FrameComponent& component) {
  if (module_.integerMode) return;
  std::uint32_t v = component.value == kNone ? zeroConstant() : component.value;
  if (module_.selector == kSelectorRounded) {
    v = emitUnary(kIrFloatToInt, emitBinary(kIrFadd, v, tableConstant(kRowHalf), 0, 0), 0, 0);
  }
  emitStore(kAccessOutput, v, module_.laneOffset + component.lane);
}

void CodeGenerator::lowerComponent(std::uint32_t component, const Program& program) {
  const std::uint32_t i = module_.frame.components[component].owner;
  CodegenVector<std::uint32_t> ends;
  takeLoopsToOpen(program, i, ends);  // outermost first: an inner counter is set inside its outer loop
  for (std::uint32_t e : ends) openLoopPass(program, e);
  const std::uint32_t value = lowerKind(program, component);
  module_.frame.components[component].value = value;
  // A break condition is tested as soon as it is computed, before the rest of the pass, and leaves the
  // loop whose condition it is (outermost first when it serves several: later loops enclose earlier ones).
  const Instruction& ins = program.instructions[i];
  if ((ins.flags & kInstructionBreakCondition) && module_.frame.components[component].lane == 0) {
    for (std::uint32_t e = firstBreakLoop_[i]; e != kNone; e = nextBreakLoop_[e]) {
      if (loopState_[e] == kLoopOpen) emitLoopBreak(e, value == kNone ? zeroConstant() : value);
    }
  }
}

// Open depths are small integers, exact as floats; kNoLeave lies above every one.
std::uint32_t CodeGenerator::leaveDepthConstant(std::uint32_t depth) {
  const std::uint32_t word[4] = {std::bit_cast<std::uint32_t>(static_cast<float>(std::min(depth, kNoLeave))), 0, 0, 0};
  return internConstant(word, 1);
}

void CodeGenerator::emitLoopBreak(std::uint32_t e, std::uint32_t condition) {
  const auto top = static_cast<std::uint32_t>(openLoops_.size() - 1);
  const std::uint32_t depth = openDepth_[e];
  std::uint32_t key = e;
  if (breakLeavesInnermost_ && depth < top) {
    TALVEX_CHECK(leaveSlot_ != kNone, "a break of an outer loop without the leave slot");
    if (leaveSlot_ != kNone) {
      const std::uint32_t leave = lowerSelect(condition, leaveDepthConstant(depth), leaveDepthConstant(kNoLeave), kTypeFloat);
      emitStoreSlot(3, leave, leaveSlot_ * 4);
      openLeaves_[top] = std::min(openLeaves_[top], depth);
    }
    key = openLoops_.back();
  }
  emit(kIrBreakIf, 1, condition, kNone, kNone, key, 0);
  flushLoopBoundary();
}

// The slot is kNoLeave again once the leave has reached its loop, so that a later test there reads no
// leave that is over; past the outermost loop the next outermost opening sets it.
void CodeGenerator::continueLeave(std::uint32_t depth) {
  const std::uint32_t lowest = openLeaves_[depth];
  if (lowest == kNone || depth == 0) return;
  const std::uint32_t around = depth - 1;
  const std::uint32_t slot = leaveSlot_ * 4;
  if (lowest <= around) {
    openLeaves_[around] = std::min(openLeaves_[around], lowest);
    const std::uint32_t leave = emitLoadSlot(3, slot, kIrFlagFloat);
    emit(kIrBreakIf, 1, emitBinary(kIrFle, leave, leaveDepthConstant(around), 0, 0), kNone, kNone, openLoops_[around], 0);
    flushLoopBoundary();
  }
  emitStoreSlot(3, leaveDepthConstant(kNoLeave), slot);
}

// The mask under which every needed lane of loop e runs, or none when one of them runs unconditionally
// or its condition is not computed yet.
std::uint32_t CodeGenerator::loopConditionMask(std::uint32_t e) {
  const FrameRecords& frame = module_.frame;
  const FrameNode& node = frame.nodes[e];
  std::uint32_t mask = kNone;
  std::uint32_t seen = kNone;
  for (std::uint32_t j = 0; j < node.lanes; ++j) {
    const FrameComponent& lc = frame.components[node.firstComponent + j];
    if (!(lc.flags & kComponentNeeded)) continue;
    if (lc.condition == kNone) return kNone;
    if (lc.condition == seen) continue;
    if (firstUncomputedCondition(lc.condition) != kNone) return kNone;
    const std::uint32_t m = conditionMask(node.firstComponent + j);
    mask = mask == kNone ? m : emitBinary(kIrOr, mask, m, 0, kIrFlagBool);
    seen = lc.condition;
  }
  return mask;
}

// The first condition from c up whose select's condition has no value yet, ~0 when every one has. A value
// once computed stays, so what a climb passed is skipped by every later one: loops under a deep chain of
// selects do not climb it again each.
std::uint32_t CodeGenerator::firstUncomputedCondition(std::uint32_t c) {
  const FrameRecords& frame = module_.frame;
  const auto computed = [&](std::uint32_t x) {
    const FrameComponent& sel = frame.components[frame.conditions[x].select];
    const std::uint32_t source = sel.inputCount ? frame.uses[sel.firstInput].source : kNone;
    return source != kNone && frame.components[source].value != kNone;
  };
  std::uint32_t x = c;
  while (x != kNone && computed(x)) x = conditionUp_[x];
  for (std::uint32_t y = c; y != x;) {
    const std::uint32_t up = conditionUp_[y];
    conditionUp_[y] = x;
    y = up;
  }
  return x;
}

void CodeGenerator::reserveLoopCounter(const Program& program, std::uint32_t e) {
  if (program.instructions[e].words[0] == 0 || loopCounters_[e] != kNone) return;
  loopCounters_[e] = resourceCounter_++;
  const std::uint32_t base = loopCounter_ == LoopCounterForm::Float ? 1 : 2;
  markSlot(3, loopCounters_[e], 1, base, 2);
  markSlot(3, loopCounters_[e], 1, base, 1);
}

void CodeGenerator::openLoopPass(const Program& program, std::uint32_t e) {
  // A loop opened for an instruction of its body whose own result nothing needs still stops at its limit.
  reserveLoopCounter(program, e);
  const std::uint32_t slot = loopCounters_[e];
  if (slot != kNone) {
    const std::uint32_t m = program.instructions[e].words[0];
    const std::uint32_t count[4] = {
        loopCounter_ == LoopCounterForm::Float ? std::bit_cast<std::uint32_t>(static_cast<float>(m)) : m, 0, 0, 0};
    emitStoreSlot(3, internConstant(count, 1), slot * 4);
  }
  if (loopValues_[e] != kNone) {
    for (std::uint32_t j = 0; j < module_.frame.nodes[e].lanes; ++j)
      emitStoreSlot(3, zeroConstant(), (loopValues_[e] + j) * 4);
  }
  if (leaveSlot_ != kNone && openLoops_.empty()) emitStoreSlot(3, leaveDepthConstant(kNoLeave), leaveSlot_ * 4);
  // A loop on a side of a select that is not taken runs no pass: its stores are masked, so a counter
  // it waits for would never move.
  const std::uint32_t mask = loopConditionMask(e);
  const std::uint32_t skip = mask == kNone ? kNone : lowerNot(mask);
  openLoop(e);
  loopState_[e] = kLoopOpen;
  openDepth_[e] = static_cast<std::uint32_t>(openLoops_.size());
  openLoops_.push_back(e);
  openLeaves_.push_back(kNone);
  if (skip != kNone) {
    emit(kIrBreakIf, 1, skip, kNone, kNone, e, 0);
    flushLoopBoundary();
  }
}

// The end of a pass that reached the result: the result kept, then the counter, which counts down from the
// loop's limit.
void CodeGenerator::closeLoopPass(const Program& program, std::uint32_t loopIndex) {
  TALVEX_CHECK(loopState_[loopIndex] == kLoopOpen, "loop end without its loop");
  if (loopState_[loopIndex] != kLoopOpen) return;
  FrameRecords& frame = module_.frame;
  // Loops opened inside this one end first, so that the loop records stay nested.
  while (!openLoops_.empty()) {
    const std::uint32_t e = openLoops_.back();
    const Instruction& ins = program.instructions[e];
    const FrameNode& node = frame.nodes[e];
    const std::uint32_t kept = loopValues_[e];
    if (kept != kNone) {
      for (std::uint32_t j = 0; j < node.lanes; ++j) {
        const std::uint32_t lc = node.firstComponent + j;
        const FrameComponent& comp = frame.components[lc];
        const std::uint32_t k = resultInput(program, comp);
        emitStoreSlot(3, k == kNone ? zeroConstant() : inputValue(lc, k), (kept + j) * 4);
      }
    }
    if (ins.words[0] != 0) {
      const std::uint32_t slot = loopCounters_[e];
      TALVEX_CHECK(slot != kNone, "loop with a limit but no counter");
      if (slot != kNone) {
        const bool integer = loopCounter_ == LoopCounterForm::Integer;
        std::uint32_t x = emitLoadSlot(3, slot * 4, integer ? kIrFlagUint : kIrFlagFloat);
        x = integer ? emitBinary(kIrIadd, x, allOnesConstant(), 0, 0) : emitBinary(kIrFsub, x, tableConstant(kRowOne), 0, 0);
        emitStoreSlot(3, x, slot * 4);
        emit(kIrBreakIf, 1, emitBinary(integer ? kIrIeq : kIrFeq, x, zeroConstant(), 0, 0), kNone, kNone, e, 0);
        flushLoopBoundary();
      }
    }
    closeLoop(e);
    loopState_[e] = kLoopClosed;
    openLoops_.pop_back();
    if (leaveSlot_ != kNone) continueLeave(static_cast<std::uint32_t>(openLoops_.size()));
    openLeaves_.pop_back();
    if (kept != kNone) {
      const std::uint32_t flags = valueTypeBaseFlags(ins.type);
      for (std::uint32_t j = 0; j < node.lanes; ++j)
        loopLaneValues_[node.firstComponent + j] = emitLoadSlot(3, (kept + j) * 4, flags);
    }
    if (e == loopIndex) return;
  }
}

std::uint32_t CodeGenerator::lowerLoopComponent(const Program& program, std::uint32_t component) {
  const FrameComponent& comp = module_.frame.components[component];
  const std::uint32_t k = resultInput(program, comp);
  const std::uint32_t value = k == kNone ? zeroConstant() : inputValue(component, k);
  // Every lane's inputs are the whole body, so the first lane lowered closes the loop.
  if (loopState_[comp.owner] == kLoopOpen) closeLoopPass(program, comp.owner);
  const std::uint32_t kept = component < loopLaneValues_.size() ? loopLaneValues_[component] : kNone;
  return kept != kNone ? kept : value;
}

// ---- inputs ----

std::uint32_t CodeGenerator::lowerInputNode(const Instruction& ins, std::uint32_t lane) {
  std::uint32_t uid = ins.kind == kKindInput ? 0x80000000u : ins.words[0];
  if (const std::uint32_t* value = resolveInput(uid)) return scalarConstant(value[lane & 3], ins.type);
  const std::uint32_t typeFlags = valueTypeBaseFlags(ins.type);
  noteKeyedSlot(uid, valueTypeComponentCount(ins.type), baseCodeOf(typeFlags));
  const std::uint32_t v = emitLoad(kAccessKeyed, uid, ((lane & 3) << 8) | typeFlags | kIrFlagConstant);
  return convertInput(v, ins.type);
}

// ---- conditions ----

// The mask of the branch (select component, second branch) under which a component runs. The chain of
// enclosing selects is walked iteratively and each branch's mask cached.
std::uint32_t CodeGenerator::conditionMask(std::uint32_t component) {
  const FrameRecords& frame = module_.frame;
  const FrameComponent& comp = frame.components[component];
  TALVEX_CHECK(comp.condition != kNone, "condition mask of an unconditional component");
  if (comp.condition == kNone) return allOnesConstant();
  const FrameCondition& cond = frame.conditions[comp.condition];
  return maskOfSelect(cond.select, cond.secondBranch);
}

std::uint32_t CodeGenerator::maskOfSelect(std::uint32_t selectComponent, std::uint32_t secondBranch) {
  const FrameRecords& frame = module_.frame;
  // Climb to the first select whose branch mask is known or that runs unconditionally.
  CodegenVector<std::uint32_t> chain;  // select component, branch
  std::uint32_t s = selectComponent, b = secondBranch & 1;
  while (selectMasks_[2 * s + b] == kNone) {
    chain.push_back(s);
    chain.push_back(b);
    const FrameComponent& sc = frame.components[s];
    if (sc.condition == kNone) break;
    const FrameCondition& up = frame.conditions[sc.condition];
    s = up.select;
    b = up.secondBranch & 1;
  }
  for (std::size_t k = chain.size(); k >= 2; k -= 2) {
    const std::uint32_t sel = chain[k - 2], branch = chain[k - 1];
    const std::uint32_t c = inputValue(sel, 0);
    const FrameComponent& sc = frame.components[sel];
    std::uint32_t mask;
    if (sc.condition == kNone) {
      mask = branch ? lowerNot(c) : c;
    } else {
      const FrameCondition& up = frame.conditions[sc.condition];
      const std::uint32_t outer = selectMasks_[2 * up.select + (up.secondBranch & 1)];
      if (!branch) {
        mask = emitBinary(kIrAnd, c, outer, 0, kIrFlagBool);
      } else if (isOpSupported(target_, kIrAndNot, isaLevel_)) {
        mask = emitBinary(kIrAndNot, c, outer, 0, kIrFlagBool);
      } else {
        // The outer mask where c is false, for targets without andNot.
        mask = emit(kIrSelect, width_, c, zeroConstant(), outer, 0, 0);
      }
    }
    selectMasks_[2 * sel + branch] = mask;
  }
  return selectMasks_[2 * selectComponent + (secondBranch & 1)];
}

// ---- random state ----

void CodeGenerator::declareRandomState(std::uint32_t slot) {
  summary_.featureFlags |= kFeatureSeed | kFeatureSlots;
  std::uint32_t h = emitLoad(kAccessSeed, 0, kIrFlagConstant | kIrFlagUint);
  if (module_.selector == 1) {
    auto mixStep = [&](std::uint32_t v) {
      v = emitBinary(kIrIadd, v, emitUnary(kIrShiftLeft, v, 10, 0), 0, 0);
      return emitXorUint(v, emitUnary(kIrShiftRightLogical, v, 6, 0));
    };
    // The coordinate's bits; targets with typed registers cast them.
    auto coordinateBits = [&](std::uint32_t slotLane) {
      const std::uint32_t x = emitLoadSlot(0, slotLane, kIrFlagConstant);
      return isOpSupported(target_, kIrFloatBitsToUint, isaLevel_) ? emitUnary(kIrFloatBitsToUint, x, 0, kIrFlagUint)
                                                                   : x;
    };
    h = mixStep(h);
    h = mixStep(emitBinary(kIrIadd, h, coordinateBits(32), 0, 0));
    h = mixStep(emitBinary(kIrIadd, h, coordinateBits(33), 0, 0));
    h = emitBinary(kIrIadd, h, emitUnary(kIrShiftLeft, h, 3, 0), 0, 0);
    h = emitXorUint(h, emitUnary(kIrShiftRightLogical, h, 11, 0));
    h = emitBinary(kIrIadd, h, emitUnary(kIrShiftLeft, h, 15, 0), 0, 0);
  }
  emitStoreSlot(3, h, slot * 4);
}

// ---- image sampling ----

// The first component lowered samples for the whole node; every lane names the coordinate, so the lanes
// read need not include lane 0.
void CodeGenerator::lowerImageSample(const Program& program, std::uint32_t component) {
  FrameRecords& frame = module_.frame;
  const std::uint32_t node = frame.components[component].owner;
  if (frame.nodes[node].result != kNone) return;
  const Instruction& ins = program.instructions[node];
  const FrameNode n = frame.nodes[node];
  const std::uint32_t c0 = n.firstComponent;
  if (n.lanes == 0 || frame.components[component].inputCount < 2) {
    frame.nodes[node].result = zeroConstant();
    return;
  }
  const std::uint32_t reference = ins.words[0];
  const std::uint32_t header = imageHeaderOf(reference);
  const bool colour = (header & 1) != 0;
  // Four channels for a sample at a point and for a four-lane sample; one value (the mean of the colour
  // channels) otherwise.
  const bool channels = ins.kind == kKindSampleImageAt || n.lanes == 4;
  auto needed = [&](std::uint32_t j) { return j < n.lanes && (frame.components[c0 + j].flags & kComponentNeeded) != 0; };
  if (channels && !colour && !needed(0) && !needed(1) && !needed(2)) {
    frame.nodes[node].result = tableConstant4(kRowOne);
    return;
  }
  const std::uint32_t coordinate = emitInterleavePair(inputValue(component, 0), inputValue(component, 1), 2);
  const bool linear = (ins.words[1] & 1) != 0;
  const bool clamp = (ins.words[1] & 2) != 0;
  const std::uint32_t texture = textureNumberOf(reference);
  if (texture == kNone) {
    // No image of the node: there is no descriptor to read, no sampler is used, and the sample is 0 on
    // every lane.
    frame.nodes[node].result = zeroConstant();
    return;
  }
  summary_.featureFlags |= 0x1000u << ((linear ? 1 : 0) | (clamp ? 2 : 0));
  const std::uint32_t s = sampleTexture(coordinate, texture, header, linear, clamp);
  std::uint32_t v = s;
  if (colour && !channels) {
    std::uint32_t sum = emitBinary4(kIrFadd, emitUnary4(kIrSwizzle, s, 2, 0), emitUnary4(kIrSwizzle, s, 1, 0), 0, 0);
    v = emitBinary4(kIrFmul, emitBinary4(kIrFadd, s, sum, 0, 0), tableConstant4(kRowThird), 0, 0);
  } else if (!colour && channels) {
    if (needed(3)) v = emit(kIrInterleaveLow32, 4, v, tableConstant4(kRowOne), kNone, 0, kIrFlagFloat);
    if (needed(1) || needed(2)) v = emitUnary4(kIrSwizzle, v, 0x40, 0);
  }
  frame.nodes[node].result = v;
}

// ---- one component ----

std::uint32_t CodeGenerator::lowerKind(const Program& program, std::uint32_t component) {
  const FrameComponent comp = module_.frame.components[component];
  const Instruction& ins = program.instructions[comp.owner];
  const std::uint32_t lane = comp.lane;
  auto in = [&](std::uint32_t k) { return inputValue(component, k); };
  auto bin = [&](std::uint32_t op, std::uint32_t flags = 0) { return emitBinary(op, in(0), in(1), 0, flags); };
  const bool integer = isIntegerValueType(ins);
  switch (ins.kind) {
    case kKindConstant:
      return scalarConstant(ins.words[lane & 3], ins.type);
    case kKindInput:
      if (ins.words[0] != 0) {
        // Slot file 0 has 16 slots: a read past them is zero. Lane j of slot p is slot p + j; slot 8 has
        // the coordinate's two lanes, which shaders receive apart, so a wider read goes on at slot 10.
        std::uint32_t slot = ins.words[0], at = lane;
        if (slot == 8 && lane >= 2) slot += std::exchange(at, 0);
        markSlot(0, slot, slot == ins.words[0] ? valueTypeComponentCount(ins.type) : 1, 1, 1);
        return emitLoadSlot(0, slot * 4 + at, kIrFlagFloat);
      }
      return lowerInputNode(ins, lane);
    case kKindInputByUid:
      return lowerInputNode(ins, lane);
    case kKindGetVariable1:
    case kKindGetVariable2:
    case kKindGetVariable3:
      return lowerVariableGet(ins, component, ins.kind - kKindGetVariable1 + 1);
    case kKindSetVariable1:
    case kKindSetVariable2:
    case kKindSetVariable3:
      return lowerVariableSet(ins, component, ins.kind - kKindSetVariable1 + 1);
    case kKindSelect:
      return lowerSelect(in(0), in(1), in(2), ins.type);
    case kKindNone10:
    case kKindNone25:
      return kNone;
    case kKindLoop:
      return lowerLoopComponent(program, component);
    case kKindSequence: {
      const std::uint32_t k = resultInput(program, comp);
      return k == kNone ? zeroConstant() : in(k);
    }
    case kKindConvert13:
    case kKindConvert14:
    case kKindConvert15:
    case kKindShuffle:
      return in(0);
    case kKindToInteger:
      return integer ? lowerFloor(in(0)) : in(0);
    case kKindAdd:
      return bin(module_.integerMode ? kIrIadd : kIrFadd);
    case kKindSubtract:
      return bin(kIrFsub);
    case kKindMultiply:
      return bin(kIrFmul);
    case kKindDivide: {
      const std::uint32_t q = bin(kIrFdiv);
      return integer ? lowerTrunc(q) : q;
    }
    case kKindModulo:
      return lowerModulo(in(0), in(1), integer);
    case kKindNegate:
      return lowerNegate(in(0));
    case kKindDot: {
      if (comp.inputCount < 2) return zeroConstant();
      std::uint32_t acc = emitBinary(kIrFmul, in(0), in(1), 0, 0);
      for (std::uint32_t j = 2; j + 1 < comp.inputCount; j += 2) {
        acc = emitBinary(kIrFadd, acc, emitBinary(kIrFmul, in(j), in(j + 1), 0, 0), 0, 0);
      }
      return acc;
    }
    case kKindAnd:
      return bin(kIrAnd, kIrFlagBool);
    case kKindOr:
      return bin(kIrOr, kIrFlagBool);
    case kKindNot:
      return lowerNot(in(0));
    case kKindEqual: return bin(kIrFeq);
    case kKindNotEqual: return bin(kIrFne);
    case kKindGreater: return bin(kIrFgt);
    case kKindGreaterEqual: return bin(kIrFge);
    case kKindLess: return bin(kIrFlt);
    case kKindLessEqual: return bin(kIrFle);
    case kKindAbs:
      return lowerAbs(in(0));
    case kKindFloor:
      return lowerFloor(in(0));
    case kKindCeil:
      return lowerCeil(in(0));
    case kKindCos:
      return lowerSinCos(0, in(0));
    case kKindSin:
      return lowerSinCos(1, in(0));
    case kKindSqrt:
      return emitUnary(kIrSqrt, emitBinary(kIrMax, in(0), zeroConstant(), 0, 0), 0, 0);
    case kKindLog:
      return lowerLog(in(0));
    case kKindExp:
      return lowerExp(in(0), ins.type);
    case kKindExp2:
      return lowerExp2(in(0));
    case kKindTan:
      return lowerTan(in(0));
    case kKindAtan2:
      return lowerAtan2(in(0), in(1));
    case kKindFromPolar:
      return lowerFromPolar(component);
    case kKindLerp: {
      const std::uint32_t a = in(0);
      return emitBinary(kIrFadd, emitBinary(kIrFmul, emitBinary(kIrFsub, in(1), a, 0, 0), in(2), 0, 0), a, 0, 0);
    }
    case kKindMin: return bin(kIrMin);
    case kKindMax: return bin(kIrMax);
    case kKindRandom:
      return lowerRandom(component, in(0));
    case kKindSampleImage:
    case kKindSampleImageAt: {
      lowerImageSample(program, component);
      const FrameNode& node = module_.frame.nodes[comp.owner];
      const bool channels = ins.kind == kKindSampleImageAt || node.lanes == 4;
      return lane != 0 && channels ? emitUnary(kIrSwizzle, node.result, lane, 0) : node.result;
    }
    case kKindLog2:
      return lowerLog2(in(0));
    case kKindPow:
      return lowerPow(in(0), in(1), ins.type);
    default:  // the reserved kinds
      return zeroConstant();
  }
}

}  // namespace talvex
