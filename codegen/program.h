// Decoded function programs: the checked form of the program bytecode embedded in assemblies.
#pragma once

#include <cstdint>

#include "codegen/codegen_vector.h"

namespace talvex {

struct TargetSettings;

inline constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// Value type codes of the head word's bits 6..9.
enum ValueType : std::uint32_t {
  kTypeBool = 1,
  kTypeUint = 2,
  kTypeFloat = 4,
  kTypeFloat2 = 5,
  kTypeFloat3 = 6,
  kTypeFloat4 = 7,
  kTypeInt = 8,
  kTypeInt2 = 9,
  kTypeInt3 = 10,
  kTypeInt4 = 11,
};

enum InstructionKind : std::uint32_t {
  kKindConstant = 0,
  kKindInput = 1,
  kKindInputByUid = 2,
  kKindGetVariable1 = 3,
  kKindGetVariable2 = 4,
  kKindGetVariable3 = 5,
  kKindSetVariable1 = 6,
  kKindSetVariable2 = 7,
  kKindSetVariable3 = 8,
  kKindSelect = 9,
  kKindNone10 = 10,
  kKindLoop = 11,
  kKindSequence = 12,
  kKindConvert13 = 13,
  kKindConvert14 = 14,
  kKindConvert15 = 15,
  kKindShuffle = 16,
  kKindToInteger = 17,
  kKindAdd = 18,
  kKindSubtract = 19,
  kKindMultiply = 20,
  kKindDivide = 21,
  kKindModulo = 22,
  kKindNegate = 23,
  kKindDot = 24,
  kKindNone25 = 25,
  kKindAnd = 26,
  kKindOr = 27,
  kKindNot = 28,
  kKindEqual = 29,
  kKindNotEqual = 30,
  kKindGreater = 31,
  kKindGreaterEqual = 32,
  kKindLess = 33,
  kKindLessEqual = 34,
  kKindAbs = 35,
  kKindFloor = 36,
  kKindCeil = 37,
  kKindCos = 38,
  kKindSin = 39,
  kKindSqrt = 40,
  kKindLog = 41,
  kKindExp = 42,
  kKindExp2 = 43,
  kKindTan = 44,
  kKindAtan2 = 45,
  kKindFromPolar = 46,
  kKindLerp = 47,
  kKindMin = 48,
  kKindMax = 49,
  kKindRandom = 50,
  kKindSampleImage = 51,
  kKindSampleImageAt = 52,
  kKindLog2 = 53,
  kKindPow = 54,
  kKindFirstReserved = 55,  // 55..63 decode generically and compile as the constant 0
};

// Instruction flags set by the decoder.
inline constexpr std::uint32_t kInstructionLoopStart = 0x1;
inline constexpr std::uint32_t kInstructionBreakCondition = 0x2;

// Twelve words, in this order.
struct Instruction {
  std::uint32_t kind = 0;
  std::uint32_t flags = 0;
  std::uint32_t type = 0;
  std::uint32_t words[4] = {0, 0, 0, 0};  // lane values or parameters
  std::uint32_t operands[4] = {0, 0, 0, 0};
  std::uint32_t operandCount = 0;
};
static_assert(sizeof(Instruction) == 48);

struct LoopPair {
  std::uint32_t bodyStart = 0;
  std::uint32_t loopIndex = 0;
};

struct Program {
  const TargetSettings* settings = nullptr;
  CodegenVector<Instruction> instructions;
  // coneStarts[i]: the smallest index reachable from i through operands, i included.
  CodegenVector<std::uint32_t> coneStarts;
  std::uint32_t operandTotal = 0;
  std::uint8_t samplesImage = 0;
  CodegenVector<LoopPair> loops;  // sorted by loop index
};

// Bytes of one program. offset is the position of ptr from the image start: the image sits at an address
// that is a multiple of 4, so 4-byte alignment inside the program counts from there.
struct ProgramReader {
  const std::uint8_t* ptr = nullptr;
  std::uint64_t remaining = 0;
  std::uint64_t offset = 0;
};

Program initProgram(const TargetSettings* settings);
// Never fails outward: any fault (and an empty stream) leaves the single float constant 0.0.
// Advances the reader past the instructions read.
void decodeProgram(Program& program, ProgramReader& reader);
void appendFloatConstant(Program& program, float value);
// ~0 when index is outside the program.
std::uint32_t findConeStart(const Program& program, std::uint32_t index);
// Fills coneStarts from the operands in one forward pass; operands must precede their user.
void computeConeStarts(Program& program);

constexpr std::uint32_t valueTypeComponentCount(std::uint32_t type) {
  constexpr std::uint8_t kLanes[16] = {0, 1, 1, 0, 1, 2, 3, 4, 1, 2, 3, 4, 0, 0, 0, 0};
  return type < 16 ? kLanes[type] : 0;
}
constexpr bool isIntegerValueTypeCode(std::uint32_t type) {
  return type == kTypeUint || (type >= kTypeInt && type <= kTypeInt4);
}
inline bool isIntegerValueType(const Instruction& instruction) { return isIntegerValueTypeCode(instruction.type); }

}  // namespace talvex
