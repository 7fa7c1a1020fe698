// Function bytecode: the little-endian stack code that engines without run-time code interpret. A unit is
// a u32 opcode (its operands, if any, follow as further u32 units) or a u16 opcode with a u16 operand in the
// same unit. Slot operands are written as 0 (inputs: the lane) with a fixup beside them; jump offsets are
// resolved when the function is finished.
#pragma once

#include <array>
#include <cstdint>

namespace talvex {

struct BufferView;

namespace bytecode {
enum Opcode : std::uint16_t {
  kEnd = 0,            // end of a value function
  kPush = 1,           // u32 value follows
  kPop = 2,
  kDup = 3,
  kOver = 4,           // a b -> a b a
  kLoad = 5,           // u16 slot
  kStore = 6,          // u16 slot; the value stays on the stack
  kAdd = 7,
  kSubtract = 8,
  kMultiply = 9,
  kDivide = 10,
  kNegate = 11,
  kModulo = 12,
  kMin = 13,
  kMax = 14,
  kLess = 15,
  kGreater = 16,
  kEqual = 17,
  kNotEqual = 18,
  kAnd = 19,
  kOr = 20,
  kNot = 21,
  kJump = 22,          // u16 offset
  kJumpIf = 23,        // u16 offset; pops the condition
  kRandom = 24,
  kAbs = 25,
  kFloor = 26,
  kCeil = 27,
  kCos = 28,
  kSin = 29,
  kSqrt = 30,
  kTan = 31,
  kLog = 32,
  kExp = 33,
  kExp2 = 34,
  kAtan2 = 35,
  kFromPolar = 36,
  kRandomSetup = 37,   // first unit of a value function that uses random values
  kOutputEndFlagged = 38,
  kOutputEnd = 39,
  kLoadIntegerInput = 40,  // u16 lane; converted to float
  kLoadBoolInput = 41,     // u16 lane
  kZero = 42,
  kOne = 43,
  kSampleOne = 44,     // u16 image; bit 8 of the opcode: linear filtering
  kSampleFour = 45,
  kLog2 = 46,
  kLoopBegin = 47,     // u32 limit follows
  kLoopBack = 48,      // u16 offset
  kLoopEnd = 49,
  kPow = 50,
};
inline constexpr std::uint16_t kLinearSampleBit = 0x100;
}  // namespace bytecode

enum class UnitForm : std::uint8_t {
  Word,      // u32 opcode
  WithWord,  // u32 opcode, then one u32 operand unit
  Half,      // u16 opcode | u16 operand << 16
};

struct BytecodeOpcodeInfo {
  UnitForm form = UnitForm::Word;
  bool jump = false;  // its operand is a unit offset
};

inline constexpr std::uint32_t kBytecodeOpcodeCount = 51;

inline constexpr std::array<BytecodeOpcodeInfo, kBytecodeOpcodeCount> kBytecodeOpcodes = [] {
  std::array<BytecodeOpcodeInfo, kBytecodeOpcodeCount> t{};
  using namespace bytecode;
  for (std::uint16_t op : {kLoad, kStore, kLoadIntegerInput, kLoadBoolInput, kSampleOne, kSampleFour})
    t[op].form = UnitForm::Half;
  for (std::uint16_t op : {kJump, kJumpIf, kLoopBack}) t[op] = {UnitForm::Half, true};
  t[kPush].form = UnitForm::WithWord;
  t[kLoopBegin].form = UnitForm::WithWord;
  return t;
}();

// The row of an opcode without its sampling bit; opcodes outside the table read as a plain word.
constexpr BytecodeOpcodeInfo bytecodeOpcodeInfo(std::uint32_t opcode) {
  const std::uint32_t base = opcode & ~std::uint32_t{bytecode::kLinearSampleBit};
  if (base == bytecode::kSampleOne || base == bytecode::kSampleFour) return kBytecodeOpcodes[base];
  return opcode < kBytecodeOpcodeCount ? kBytecodeOpcodes[opcode] : BytecodeOpcodeInfo{};
}

// The u16 operand of a jump from the unit at jumpPosition to target (byte positions): the units skipped
// after the jump's own unit, two's complement when backwards.
constexpr std::uint16_t bytecodeJumpOffset(std::uint64_t jumpPosition, std::uint64_t target) {
  const auto delta = static_cast<std::int64_t>(target - jumpPosition) / 4 - 1;
  return static_cast<std::uint16_t>(static_cast<std::uint64_t>(delta) & 0xFFFF);
}
// Whether that offset fits the signed 16-bit field.
constexpr bool bytecodeJumpFits(std::uint64_t jumpPosition, std::uint64_t target) {
  const auto delta = static_cast<std::int64_t>(target - jumpPosition) / 4 - 1;
  return delta >= -32768 && delta <= 32767;
}

// Each writer grows the view as needed and returns the position of the unit written.
std::uint64_t writeBytecodeUnit(BufferView& view, std::uint16_t opcode);
std::uint64_t writeBytecodeWordUnit(BufferView& view, std::uint16_t opcode, std::uint32_t word);
std::uint64_t writeBytecodeHalfUnit(BufferView& view, std::uint16_t opcode, std::uint16_t operand);
// A half unit whose operand a fixup of the kind completes (recorded at the operand's position).
std::uint64_t writeBytecodeSlotUnit(BufferView& view, std::uint16_t opcode, std::uint32_t fixupKind,
                                    std::uint64_t fixupValue, std::uint16_t operand = 0);
// A jump with operand 0 and a kind-17 fixup that names the jump's own position.
std::uint64_t writeBytecodeJump(BufferView& view, std::uint16_t opcode);

// One constant lane of value type `type` with bit pattern `bits`. Bools become 0 or 0xFFFFFFFF; integer
// types are raw in integer mode and otherwise converted to float (type 2 unsigned, 8-11 signed); floats
// equal to 0.0 or 1.0 (compared by their bits, so the FPU's denormal modes do not matter) become 42 or 43.
// Types without lanes write nothing; returns whether a unit was written.
bool writeBytecodeConstant(BufferView& view, std::uint32_t type, std::uint32_t bits, bool integerMode);
// The float a lane of an integer or float type stands for in float mode.
std::uint32_t bytecodeFloatBits(std::uint32_t type, std::uint32_t bits);

}  // namespace talvex
