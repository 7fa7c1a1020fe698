// What each lane of an instruction kind reads of its operands: one table for the frame layout of the code
// generators and for the function bytecode compiler's record graph.
#pragma once

#include <array>
#include <cstdint>

#include "codegen/program.h"

namespace talvex {

enum class LaneRead : std::uint8_t {
  Nothing,        // constants, inputs, variable reads, the none kinds and the reserved kinds
  SameLane,       // lane j of each operand
  Broadcast,      // lane j of each operand, a narrower operand repeating its lanes
  Shuffle,        // of operand 0, the lane that the two bits of word 0 at 2 j name
  Concatenate,    // lane j of the operands' lanes laid end to end
  Dot,            // lane 0 only: lane k of operands 0 and 1 for every lane k of operand 0
  Coordinate,     // lanes 0 and 1 of operand 0
  Polar,          // lane 0 of operands 0 (radius) and 1 (angle)
  Lerp,           // lane j of operands 0 and 1, lane 0 of operand 2
  Sequence,       // every lane of the leading operands, then lane j of the last (the result)
  Loop,           // as a sequence: the body, the break condition and the result
  VariableWrite,  // every lane of operand 0, the value written
};

// Only lane 0 reads: the kind's value is one number.
inline constexpr std::uint8_t kLanesScalar = 0x1;
// The whole node is one computation, which the bytecode runs on lane 0 for every lane.
inline constexpr std::uint8_t kLanesFromLaneZero = 0x2;

struct KindLanes {
  LaneRead read = LaneRead::Nothing;
  std::uint8_t arity = 0;  // operands a same-lane kind takes: missing ones read as absent
  std::uint8_t flags = 0;
};

inline constexpr std::array<KindLanes, 64> kKindLanes = [] {
  std::array<KindLanes, 64> t{};
  for (std::uint32_t k = kKindSelect; k < kKindFirstReserved; ++k) t[k] = {LaneRead::SameLane, 2, 0};
  for (std::uint32_t k : {kKindToInteger, kKindNegate, kKindNot, kKindAbs, kKindFloor, kKindCeil, kKindCos, kKindSin,
                          kKindSqrt, kKindLog, kKindExp, kKindExp2, kKindTan, kKindRandom, kKindLog2})
    t[k].arity = 1;
  t[kKindSelect].arity = 3;
  t[kKindNone10] = t[kKindNone25] = {};
  for (std::uint32_t k : {kKindSetVariable1, kKindSetVariable2, kKindSetVariable3}) t[k] = {LaneRead::VariableWrite, 1, 0};
  t[kKindLoop] = {LaneRead::Loop, 3, kLanesFromLaneZero};
  t[kKindSequence] = {LaneRead::Sequence, 4, 0};
  for (std::uint32_t k : {kKindConvert13, kKindConvert14, kKindConvert15}) t[k] = {LaneRead::Concatenate, 4, 0};
  t[kKindShuffle] = {LaneRead::Shuffle, 1, 0};
  t[kKindMultiply] = {LaneRead::Broadcast, 2, 0};
  t[kKindDot] = {LaneRead::Dot, 2, kLanesScalar};
  t[kKindAtan2] = {LaneRead::Coordinate, 1, kLanesScalar};
  t[kKindSampleImage] = {LaneRead::Coordinate, 1, 0};
  t[kKindSampleImageAt] = {LaneRead::Coordinate, 1, kLanesFromLaneZero};
  t[kKindFromPolar] = {LaneRead::Polar, 2, kLanesFromLaneZero};
  t[kKindLerp] = {LaneRead::Lerp, 3, 0};
  return t;
}();

constexpr const KindLanes& kindLanes(std::uint32_t kind) { return kKindLanes[kind & 63]; }

}  // namespace talvex
