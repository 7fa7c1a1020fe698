// Shader Model 4 operands and instructions before encoding, and their 32-bit token form.
#pragma once

#include <cstdint>

namespace talvex {

struct BufferView;

enum DxbcOperandType : std::uint32_t {
  kDxbcTemp = 0,
  kDxbcInput = 1,
  kDxbcOutput = 2,
  kDxbcImmediate32 = 4,
  kDxbcSampler = 6,
  kDxbcResource = 7,
  kDxbcConstantBuffer = 8,
  kDxbcNull = 13,
};

// Component-count codes and selection modes.
inline constexpr std::uint32_t kDxbcNoComponents = 0;
inline constexpr std::uint32_t kDxbcOneComponent = 1;
inline constexpr std::uint32_t kDxbcFourComponents = 2;
inline constexpr std::uint32_t kDxbcMaskMode = 0;
inline constexpr std::uint32_t kDxbcSwizzleMode = 1;

// Extended operand tokens: a modifier token, with negate and absolute value in bits 6 and 7.
inline constexpr std::uint32_t kDxbcModifierToken = 0x01;
inline constexpr std::uint32_t kDxbcNegateBit = 0x40;
inline constexpr std::uint32_t kDxbcNegate = 0x41;
inline constexpr std::uint32_t kDxbcAbsolute = 0x81;

inline constexpr std::uint32_t kDxbcIdentitySwizzle = 0xE4;
inline constexpr std::uint32_t kDxbcSignBit = 0x80000000u;

struct DxbcOperand {
  std::uint32_t type = kDxbcNull;
  std::uint32_t componentCode = kDxbcNoComponents;
  std::uint32_t selectionMode = kDxbcMaskMode;
  std::uint32_t selection = 0;  // a 4-bit write mask, or a swizzle byte (field j names the source of lane j)
  std::uint32_t extended = 0;   // 0 = none
  std::uint32_t values[4] = {0, 0, 0, 0};  // immediate lanes, or indices (values[1] the buffer of cb#[])
};

struct DxbcInstruction {
  std::uint32_t opcode = 0;
  std::uint32_t testNonzero = 0;
  std::uint32_t operandCount = 0;
  DxbcOperand operands[4];
};

// The swizzle byte of L lanes (xxxx, xyyy, xyzz, xyzw) and the write mask of L lanes; L is 1 to 4.
constexpr std::uint32_t defaultDxbcSwizzle(std::uint32_t lanes) {
  return lanes <= 4 ? static_cast<std::uint32_t>((0xE4A4540000ull >> (8 * lanes)) & 0xFF) : 0;
}
constexpr std::uint32_t dxbcLaneMask(std::uint32_t lanes) { return lanes <= 4 ? (1u << lanes) - 1 : 0; }
constexpr std::uint32_t dxbcSwizzleField(std::uint32_t selection, std::uint32_t lane) {
  return (selection >> (2 * lane)) & 3;
}
// Lane j of the result reads lane (selector field j) of s.
constexpr std::uint32_t composeDxbcSelection(std::uint32_t s, std::uint32_t selector) {
  std::uint32_t out = 0;
  for (std::uint32_t j = 0; j < 4; ++j) out |= dxbcSwizzleField(s, dxbcSwizzleField(selector, j)) << (2 * j);
  return out;
}

// 1 for temp, input, output, sampler and resource; 2 for a constant buffer; 0 otherwise.
constexpr std::uint32_t dxbcIndexDimension(std::uint32_t type) { return type < 16 ? (0x25015u >> (2 * type)) & 3 : 0; }
std::uint32_t dxbcOperandTokenCount(const DxbcOperand& operand) noexcept;
std::uint32_t dxbcOperandToken(const DxbcOperand& operand) noexcept;

// Operand builders.
DxbcOperand makeDxbcRegisterOperand(std::uint32_t type, std::uint32_t index, std::uint32_t swizzle);
DxbcOperand makeDxbcMaskOperand(std::uint32_t type, std::uint32_t index, std::uint32_t mask);
DxbcOperand makeDxbcConstantBufferOperand(std::uint32_t index, std::uint32_t swizzle);
DxbcOperand makeDxbcSamplerOperand(std::uint32_t index);
DxbcOperand makeDxbcNullOperand();
// n lanes of words w: one value for n = 1, else w0, w1, w[min(n-1, 2)], w[min(n-1, 3)].
DxbcOperand makeDxbcImmediateOperand(const std::uint32_t words[4], std::uint32_t lanes);
// An immediate of four equal values.
DxbcOperand makeDxbcSplatOperand(std::uint32_t value, std::uint32_t lanes);

// Applies a selector: an immediate's values are reordered (one value is widened to four first), any
// other operand has its swizzle composed with it.
void swizzleDxbcOperand(DxbcOperand& operand, std::uint32_t selector);
// An immediate gets its sign bits flipped; any other operand its negate toggled (negate of negate is the
// bare modifier token, negate of abs is both).
void negateDxbcOperand(DxbcOperand& operand);
// An immediate gets its sign bits cleared; any other operand the absolute value alone.
void absDxbcOperand(DxbcOperand& operand);
// Same type, modifier and indices.
bool sameDxbcRegister(const DxbcOperand& x, const DxbcOperand& y);

// Writers. Each instruction's tokens are reserved at once, then written.
void writeDxbcOperand(BufferView& view, const DxbcOperand& operand) noexcept;
void writeDxbcInstruction(BufferView& view, const DxbcInstruction& instruction);
void writeDxbcInstruction0(BufferView& view, std::uint32_t opcode, std::uint32_t testNonzero);
void writeDxbcInstruction1(BufferView& view, std::uint32_t opcode, std::uint32_t testNonzero, const DxbcOperand& a);
void writeDxbcInstruction2(BufferView& view, std::uint32_t opcode, const DxbcOperand& a, const DxbcOperand& b);
void writeDxbcInstruction3(BufferView& view, std::uint32_t opcode, const DxbcOperand& a, const DxbcOperand& b,
                           const DxbcOperand& c);
void writeDxbcInstruction4(BufferView& view, std::uint32_t opcode, const DxbcOperand& a, const DxbcOperand& b,
                           const DxbcOperand& c, const DxbcOperand& d);
// An instruction of one token.
void writeDxbcOpcodeToken(BufferView& view, std::uint32_t opcode);

}  // namespace talvex
