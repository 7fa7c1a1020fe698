// Lowering records of one function: a node per program instruction, a component per lane, the uses that
// link them, the schedule and the conditions under which components run.
#pragma once

#include <cstdint>

#include "codegen/codegen_vector.h"
#include "codegen/program.h"

namespace talvex {

// Component flags.
inline constexpr std::uint32_t kComponentMark = 0x1;
inline constexpr std::uint32_t kComponentNeeded = 0x2;
inline constexpr std::uint32_t kComponentRoot = 0x26;
inline constexpr std::uint32_t kComponentOutput = 0x20;
inline constexpr std::uint32_t kComponentSecondBranch = 0x10;
inline constexpr std::uint32_t kComponentTwoWaySelect = 0x100;
inline constexpr std::uint32_t kComponentRandom = 0x400;
inline constexpr std::uint32_t kComponentVariableWrite = 0x806;
inline constexpr std::uint32_t kComponentVariableRead = 0x1000;

// Use kinds.
inline constexpr std::uint32_t kUseData = 6;
inline constexpr std::uint32_t kUseOrdering = 4;

struct FrameUse {
  std::uint32_t user = kNone;
  std::uint32_t source = kNone;  // none: the input is absent and reads as zero
  std::uint32_t kind = kUseData;
  std::uint32_t nextUser = kNone;  // next use of the same source
};

struct FrameComponent {
  std::uint32_t owner = kNone;
  std::uint32_t lane = 0;
  std::uint32_t value = kNone;  // IR value once selected
  std::uint32_t flags = 0;
  std::uint32_t condition = kNone;  // controlling condition, none when unconditional
  std::uint32_t conditionDepth = 0;
  std::uint32_t firstInput = 0;
  std::uint32_t inputCount = 0;
  std::uint32_t firstUser = kNone;        // head of the chain of uses of this component
  std::uint32_t firstDependency = kNone;  // extra ordering dependencies
  std::uint32_t scheduleIndex = kNone;
};

struct FrameNode {
  std::uint32_t firstComponent = 0;
  std::uint32_t lanes = 0;
  std::uint32_t loweringSlot = kNone;  // extra lowering node of a multi-lane variable access
  std::uint32_t result = kNone;        // per-node result word of the lowering (a sample, a mask)
};

// A branch of a two-way select.
struct FrameCondition {
  std::uint32_t select = kNone;  // the select component
  std::uint32_t parent = kNone;
  std::uint32_t depth = 1;
  std::uint32_t secondBranch = 0;
  std::uint32_t jump = kNone;  // an ancestor that skips ahead, so that any ancestor is a logarithmic climb
};

struct FrameDependency {
  std::uint32_t source = kNone;
  std::uint32_t next = kNone;
};

struct FrameRecords {
  CodegenVector<FrameNode> nodes;
  CodegenVector<FrameComponent> components;
  CodegenVector<FrameUse> uses;
  CodegenVector<FrameDependency> dependencies;
  CodegenVector<FrameCondition> conditions;
  CodegenVector<std::uint32_t> schedule;
  CodegenVector<std::uint32_t> loweringSlots;  // owner node of each extra lowering node
  std::uint32_t root = kNone;                  // node of the program's last instruction
};

void clearFrame(FrameRecords& frame);
// One node per instruction, one component per lane, every input linked into its source's user list.
// The root's components get kComponentRoot.
void layoutFrame(FrameRecords& frame, const Program& program);
// Depth-first post-order from the root; scheduled components get mark and kComponentNeeded.
void scheduleNodes(FrameRecords& frame, std::uint32_t mark);
// Gives every scheduled component its controlling condition, in one walk of the schedule.
void assignConditions(FrameRecords& frame);

inline std::uint32_t componentOf(const FrameRecords& frame, std::uint32_t node, std::uint32_t lane) {
  const FrameNode& n = frame.nodes[node];
  return lane < n.lanes ? n.firstComponent + lane : kNone;
}

}  // namespace talvex
