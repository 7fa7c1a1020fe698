#include "codegen/frame.h"

#include <algorithm>
#include <utility>

#include "codegen/lane_reads.h"
#include "output/checks.h"

namespace talvex {
namespace {

std::uint32_t lanesOf(const Program& program, std::uint32_t index) {
  if (index == kNone || index >= program.instructions.size()) return 0;
  return valueTypeComponentCount(program.instructions[index].type);
}

// Calls add(sourceNode, sourceLane) for every input of lane j of instruction i, in input order; an absent
// input is passed as (kNone, 0).
template <class Add>
void forEachDataInput(const Program& program, std::uint32_t i, std::uint32_t j, Add&& add) {
  const Instruction& ins = program.instructions[i];
  std::uint32_t count = std::min<std::uint32_t>(ins.operandCount, 4);
  // An operand is an earlier instruction; an operand word the decoder left at its default can name the
  // instruction itself (a kind read with fewer operands than it takes), which is no input.
  auto laneOf = [&](std::uint32_t op, std::uint32_t lane) {
    if (op != kNone && op < i && lane < lanesOf(program, op)) {
      add(op, lane);
    } else {
      add(kNone, 0);
    }
  };
  const KindLanes& reads = kindLanes(ins.kind);
  // Every operand the instruction has is read, whatever the kind's arity: an extra operand still runs.
  switch (reads.read) {
    case LaneRead::Nothing:
      return;
    case LaneRead::Broadcast:
      for (std::uint32_t k = 0; k < count; ++k) {
        std::uint32_t n = lanesOf(program, ins.operands[k]);
        laneOf(ins.operands[k], n == 0 ? 0 : std::min(j, n - 1));
      }
      return;
    case LaneRead::Shuffle:
      laneOf(ins.operands[0], (ins.words[0] >> (2 * j)) & 3);
      return;
    case LaneRead::Concatenate: {
      std::uint32_t base = 0;
      for (std::uint32_t k = 0; k < count; ++k) {
        std::uint32_t n = lanesOf(program, ins.operands[k]);
        if (j < base + n) {
          add(ins.operands[k], j - base);
          return;
        }
        base += n;
      }
      add(kNone, 0);
      return;
    }
    case LaneRead::Dot: {
      // Lane 0 sums a[k] * b[k] over a's lanes; operands past the second take no part.
      if (j != 0 || count < 2) return;
      std::uint32_t n = lanesOf(program, ins.operands[0]);
      for (std::uint32_t k = 0; k < n; ++k) {
        laneOf(ins.operands[0], k);
        laneOf(ins.operands[1], k);
      }
      return;
    }
    case LaneRead::Coordinate:
      // Every lane of a sample names the coordinate: whichever channel is read first samples the image.
      if ((reads.flags & kLanesScalar) && j != 0) return;
      laneOf(ins.operands[0], 0);
      laneOf(ins.operands[0], 1);
      return;
    case LaneRead::Polar:
      laneOf(ins.operands[0], 0);
      laneOf(ins.operands[1], 0);
      return;
    case LaneRead::Lerp:
      laneOf(ins.operands[0], j);
      laneOf(ins.operands[1], j);
      laneOf(ins.operands[2], 0);
      return;
    case LaneRead::Loop:
    case LaneRead::Sequence: {
      // Every lane of every operand in order, the last operand's too: its lanes run in lane order whichever
      // is the result (lane j, or an absent input last when it has no lane j).
      if (count == 0) return;
      for (std::uint32_t k = 0; k + 1 < count; ++k) {
        std::uint32_t n = lanesOf(program, ins.operands[k]);
        for (std::uint32_t l = 0; l < n; ++l) add(ins.operands[k], l);
      }
      std::uint32_t last = ins.operands[count - 1];
      std::uint32_t n = lanesOf(program, last);
      for (std::uint32_t l = 0; l < n; ++l) add(last, l);
      if (j >= n) add(kNone, 0);
      return;
    }
    case LaneRead::SameLane:
    case LaneRead::VariableWrite:
      // A variable write reads its value's other lanes as ordering only (below).
      for (std::uint32_t k = 0; k < count; ++k) laneOf(ins.operands[k], j);
      return;
  }
}

// The data inputs, then add(sourceNode, sourceLane, kUseOrdering) for what lane j must only follow: a
// variable write of several lanes stores no lane before every lane of its value is computed, so that a
// value read from the variable itself (a shuffle of it) sees none of the new lanes.
template <class Add>
void forEachInput(const Program& program, std::uint32_t i, std::uint32_t j, Add&& add) {
  forEachDataInput(program, i, j, [&](std::uint32_t node, std::uint32_t lane) { add(node, lane, kUseData); });
  const Instruction& ins = program.instructions[i];
  if (ins.kind < kKindSetVariable1 || ins.kind > kKindSetVariable3 || ins.operandCount == 0) return;
  const std::uint32_t value = ins.operands[0];
  const std::uint32_t lanes = std::min(lanesOf(program, i), lanesOf(program, value));
  for (std::uint32_t k = 0; k < lanes; ++k) {
    if (k != j) add(value, k, kUseOrdering);
  }
}

}  // namespace

void clearFrame(FrameRecords& frame) {
  frame.nodes.clear();
  frame.components.clear();
  frame.uses.clear();
  frame.dependencies.clear();
  frame.conditions.clear();
  frame.schedule.clear();
  frame.loweringSlots.clear();
  frame.root = kNone;
}

void layoutFrame(FrameRecords& frame, const Program& program) {
  clearFrame(frame);
  auto count = static_cast<std::uint32_t>(program.instructions.size());
  if (count == 0) return;

  // Count exactly before carving, so that no kind can overrun its share.
  std::size_t componentTotal = 0;
  std::size_t useTotal = 0;
  std::size_t slotTotal = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t lanes = lanesOf(program, i);
    componentTotal += lanes;
    for (std::uint32_t j = 0; j < lanes; ++j) {
      forEachInput(program, i, j, [&](std::uint32_t, std::uint32_t, std::uint32_t) { ++useTotal; });
    }
    std::uint32_t kind = program.instructions[i].kind;
    if (kind >= kKindGetVariable1 && kind <= kKindSetVariable3 && lanes > 1) ++slotTotal;
  }
  frame.nodes.resize(count);
  frame.components.resize(componentTotal);
  frame.uses.resize(useTotal);
  frame.loweringSlots.reserve(slotTotal);

  std::uint32_t c = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    FrameNode& node = frame.nodes[i];
    node.firstComponent = c;
    node.lanes = lanesOf(program, i);
    c += node.lanes;
  }
  std::uint32_t u = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const Instruction& ins = program.instructions[i];
    FrameNode& node = frame.nodes[i];
    bool variableRead = ins.kind >= kKindGetVariable1 && ins.kind <= kKindGetVariable3;
    bool variableWrite = ins.kind >= kKindSetVariable1 && ins.kind <= kKindSetVariable3;
    if ((variableRead || variableWrite) && node.lanes > 1) {
      node.loweringSlot = static_cast<std::uint32_t>(frame.loweringSlots.size());
      frame.loweringSlots.push_back(i);
    }
    for (std::uint32_t j = 0; j < node.lanes; ++j) {
      std::uint32_t self = node.firstComponent + j;
      FrameComponent& comp = frame.components[self];
      comp.owner = i;
      comp.lane = j;
      comp.firstInput = u;
      if (ins.kind == kKindSelect) comp.flags |= kComponentTwoWaySelect;
      if (ins.kind == kKindRandom) comp.flags |= kComponentRandom;
      if (variableRead) comp.flags |= kComponentVariableRead;
      if (variableWrite) comp.flags |= kComponentVariableWrite;
      forEachInput(program, i, j, [&](std::uint32_t srcNode, std::uint32_t srcLane, std::uint32_t kind) {
        FrameUse& use = frame.uses[u];
        use.user = self;
        use.kind = kind;
        if (srcNode != kNone) {
          std::uint32_t source = frame.nodes[srcNode].firstComponent + srcLane;
          use.source = source;
          use.nextUser = frame.components[source].firstUser;
          frame.components[source].firstUser = u;
        }
        ++u;
      });
      comp.inputCount = u - comp.firstInput;
    }
  }
  TALVEX_CHECK(u == useTotal, "frame inputs differ from their count");
  frame.root = count - 1;
  const FrameNode& root = frame.nodes[frame.root];
  for (std::uint32_t j = 0; j < root.lanes; ++j) frame.components[root.firstComponent + j].flags |= kComponentRoot;
}

void scheduleNodes(FrameRecords& frame, std::uint32_t mark) {
  frame.schedule.clear();
  if (frame.root == kNone) return;
  // Each stack entry is a component and its cursor: dependencies first, then inputs.
  struct Entry {
    std::uint32_t component;
    std::uint32_t dependency;
    std::uint32_t input;
  };
  CodegenVector<Entry> stack;
  auto push = [&](std::uint32_t component) {
    FrameComponent& comp = frame.components[component];
    comp.flags |= mark;
    stack.push_back({component, comp.firstDependency, 0});
  };
  const FrameNode& root = frame.nodes[frame.root];
  for (std::uint32_t j = root.lanes; j-- > 0;) {
    std::uint32_t component = root.firstComponent + j;
    if ((frame.components[component].flags & mark) == 0) push(component);
  }
  while (!stack.empty()) {
    Entry& top = stack.back();
    FrameComponent& comp = frame.components[top.component];
    std::uint32_t next = kNone;
    while (top.dependency != kNone && next == kNone) {
      std::uint32_t source = frame.dependencies[top.dependency].source;
      top.dependency = frame.dependencies[top.dependency].next;
      if ((frame.components[source].flags & mark) == 0) next = source;
    }
    while (next == kNone && top.input < comp.inputCount) {
      std::uint32_t source = frame.uses[comp.firstInput + top.input].source;
      ++top.input;
      if (source != kNone && (frame.components[source].flags & mark) == 0) next = source;
    }
    if (next != kNone) {
      push(next);  // may reallocate: top and comp are not used after this
      continue;
    }
    comp.scheduleIndex = static_cast<std::uint32_t>(frame.schedule.size());
    comp.flags |= kComponentNeeded;
    frame.schedule.push_back(top.component);
    stack.pop_back();
  }
}

namespace {

// None stands for the root of every condition, at depth 0.
std::uint32_t depthOf(const FrameRecords& frame, std::uint32_t x) {
  return x == kNone ? 0 : frame.conditions[x].depth;
}
std::uint32_t parentOf(const FrameRecords& frame, std::uint32_t x) { return frame.conditions[x].parent; }
std::uint32_t jumpOf(const FrameRecords& frame, std::uint32_t x) {
  return x == kNone ? kNone : frame.conditions[x].jump;
}

// A branch under parent. Its jump goes to the parent, or past the parent's two equal jumps when they are
// equal in length: jumps of lengths 1, 1, 3, 1, 1, 3, 7, ... reach any ancestor in a logarithmic number of
// steps, and conditions of one depth jump to one depth.
std::uint32_t pushCondition(FrameRecords& frame, std::uint32_t select, std::uint32_t parent,
                            std::uint32_t secondBranch) {
  FrameCondition branch;
  branch.select = select;
  branch.parent = parent;
  branch.depth = depthOf(frame, parent) + 1;
  branch.secondBranch = secondBranch;
  const std::uint32_t j = jumpOf(frame, parent);
  const std::uint32_t jj = jumpOf(frame, j);
  const bool equal = depthOf(frame, parent) - depthOf(frame, j) == depthOf(frame, j) - depthOf(frame, jj);
  branch.jump = equal ? jj : parent;
  frame.conditions.push_back(branch);
  return static_cast<std::uint32_t>(frame.conditions.size() - 1);
}

// The deepest condition over both x and y, none when they share none: the deeper climbs to the other's
// depth, then both climb together, by jumps while their jumps differ.
std::uint32_t commonCondition(const FrameRecords& frame, std::uint32_t x, std::uint32_t y) {
  if (depthOf(frame, x) < depthOf(frame, y)) std::swap(x, y);
  const std::uint32_t d = depthOf(frame, y);
  while (depthOf(frame, x) > d) {
    const std::uint32_t j = jumpOf(frame, x);
    x = depthOf(frame, j) >= d ? j : parentOf(frame, x);
  }
  while (x != y) {
    const std::uint32_t jx = jumpOf(frame, x);
    const std::uint32_t jy = jumpOf(frame, y);
    if (jx != jy) {
      x = jx;
      y = jy;
    } else {
      x = parentOf(frame, x);
      y = parentOf(frame, y);
    }
  }
  return x;
}

}  // namespace

// Every edge the schedule follows leads to an earlier instruction (inputs, ordering uses, the loop passes'
// dependencies of the root), or from a needed lane of a loop to one of its lanes not needed yet, so the
// post-order is a topological order: walked from the end, every user comes before what it reads. A component's
// condition is then final when it is read, and the select of that condition reaches the component through
// its branch, so is scheduled after it: the walk never has to reorder the schedule.
void assignConditions(FrameRecords& frame) {
  frame.conditions.clear();
  for (std::uint32_t s = static_cast<std::uint32_t>(frame.schedule.size()); s-- > 0;) {
    std::uint32_t index = frame.schedule[s];
    FrameComponent& comp = frame.components[index];
    bool first = true;
    std::uint32_t condition = kNone;
    for (std::uint32_t u = comp.firstUser; u != kNone; u = frame.uses[u].nextUser) {
      const FrameUse& use = frame.uses[u];
      const FrameComponent& user = frame.components[use.user];
      if (user.scheduleIndex == kNone || use.kind != kUseData) continue;
      TALVEX_CHECK(user.scheduleIndex > comp.scheduleIndex, "a user scheduled before what it reads");
      std::uint32_t position = u - user.firstInput;
      // Were the order ever broken, the user's condition would be an earlier walk's: such a use is taken
      // as unconditional rather than read through a stale index.
      const std::uint32_t userCondition = user.scheduleIndex > comp.scheduleIndex ? user.condition : kNone;
      std::uint32_t useCondition = userCondition;
      if ((user.flags & kComponentTwoWaySelect) && (position == 1 || position == 2))
        useCondition = pushCondition(frame, use.user, userCondition, position == 2 ? 1 : 0);
      condition = first ? useCondition : commonCondition(frame, condition, useCondition);
      first = false;
    }
    comp.condition = condition;
    comp.conditionDepth = depthOf(frame, condition);
    comp.flags &= ~kComponentSecondBranch;
    if (condition != kNone) {
      const FrameCondition& c = frame.conditions[condition];
      if (c.secondBranch) comp.flags |= kComponentSecondBranch;
      TALVEX_CHECK(frame.components[c.select].scheduleIndex > comp.scheduleIndex,
                   "a select scheduled before a component of its branch");
    }
  }
}

}  // namespace talvex
