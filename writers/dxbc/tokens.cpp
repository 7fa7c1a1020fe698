#include "writers/dxbc/tokens.h"

#include "output/buffer_view.h"

namespace talvex {
namespace {

std::uint32_t immediateValueCount(const DxbcOperand& operand) {
  return operand.componentCode == kDxbcOneComponent ? 1 : operand.componentCode == kDxbcFourComponents ? 4 : 0;
}

std::uint32_t valueCount(const DxbcOperand& operand) {
  return operand.type == kDxbcImmediate32 ? immediateValueCount(operand) : dxbcIndexDimension(operand.type);
}

}  // namespace

std::uint32_t dxbcOperandTokenCount(const DxbcOperand& operand) noexcept {
  return 1 + (operand.extended ? 1 : 0) + valueCount(operand);
}

std::uint32_t dxbcOperandToken(const DxbcOperand& operand) noexcept {
  const std::uint32_t selectionBits = operand.selectionMode == kDxbcMaskMode ? 0xF : 0xFF;
  std::uint32_t token = (operand.componentCode & 3) | ((operand.selectionMode & 3) << 2) |
                        ((operand.selection & selectionBits) << 4) | ((operand.type & 0xFF) << 12) |
                        (dxbcIndexDimension(operand.type) << 20);
  if (operand.componentCode != kDxbcFourComponents) token &= ~0xFFCu;  // no selection without four lanes
  if (operand.extended) token |= 0x80000000u;
  return token;
}

namespace {

DxbcOperand fourComponents(std::uint32_t type, std::uint32_t index, std::uint32_t mode, std::uint32_t selection) {
  DxbcOperand o;
  o.type = type;
  o.componentCode = kDxbcFourComponents;
  o.selectionMode = mode;
  o.selection = selection;
  o.values[0] = index;
  return o;
}

}  // namespace

DxbcOperand makeDxbcRegisterOperand(std::uint32_t type, std::uint32_t index, std::uint32_t swizzle) {
  return fourComponents(type, index, kDxbcSwizzleMode, swizzle & 0xFF);
}

DxbcOperand makeDxbcMaskOperand(std::uint32_t type, std::uint32_t index, std::uint32_t mask) {
  return fourComponents(type, index, kDxbcMaskMode, mask & 0xF);
}

DxbcOperand makeDxbcConstantBufferOperand(std::uint32_t index, std::uint32_t swizzle) {
  DxbcOperand o = makeDxbcRegisterOperand(kDxbcConstantBuffer, index, swizzle);
  o.values[1] = 0;  // cb0
  return o;
}

DxbcOperand makeDxbcSamplerOperand(std::uint32_t index) {
  DxbcOperand o;
  o.type = kDxbcSampler;
  o.values[0] = index;
  return o;
}

DxbcOperand makeDxbcNullOperand() { return DxbcOperand{}; }

DxbcOperand makeDxbcImmediateOperand(const std::uint32_t words[4], std::uint32_t lanes) {
  DxbcOperand o;
  o.type = kDxbcImmediate32;
  if (lanes <= 1) {
    o.componentCode = kDxbcOneComponent;
    o.values[0] = words[0];
    return o;
  }
  o.componentCode = kDxbcFourComponents;
  o.values[0] = words[0];
  o.values[1] = words[1];
  o.values[2] = words[lanes - 1 < 2 ? lanes - 1 : 2];
  o.values[3] = words[lanes - 1 < 3 ? lanes - 1 : 3];
  return o;
}

DxbcOperand makeDxbcSplatOperand(std::uint32_t value, std::uint32_t lanes) {
  const std::uint32_t words[4] = {value, value, value, value};
  return makeDxbcImmediateOperand(words, lanes);
}

void swizzleDxbcOperand(DxbcOperand& operand, std::uint32_t selector) {
  if (operand.type != kDxbcImmediate32) {
    operand.selection = composeDxbcSelection(operand.selection, selector);
    return;
  }
  if (operand.componentCode == kDxbcOneComponent) {
    operand.componentCode = kDxbcFourComponents;
    for (std::uint32_t j = 1; j < 4; ++j) operand.values[j] = operand.values[0];
  }
  const DxbcOperand old = operand;
  for (std::uint32_t j = 0; j < 4; ++j) operand.values[j] = old.values[dxbcSwizzleField(selector, j)];
}

void negateDxbcOperand(DxbcOperand& operand) {
  if (operand.type == kDxbcImmediate32) {
    for (std::uint32_t& v : operand.values) v ^= kDxbcSignBit;
    return;
  }
  operand.extended = (operand.extended ^ kDxbcNegateBit) | kDxbcModifierToken;
}

void absDxbcOperand(DxbcOperand& operand) {
  if (operand.type == kDxbcImmediate32) {
    for (std::uint32_t& v : operand.values) v &= ~kDxbcSignBit;
    return;
  }
  operand.extended = kDxbcAbsolute;
}

bool sameDxbcRegister(const DxbcOperand& x, const DxbcOperand& y) {
  if (x.type != y.type || x.extended != y.extended) return false;
  for (std::uint32_t i = 0; i < dxbcIndexDimension(x.type); ++i) {
    if (x.values[i] != y.values[i]) return false;
  }
  return true;
}

void writeDxbcOperand(BufferView& view, const DxbcOperand& operand) noexcept {
  appendU32(view, dxbcOperandToken(operand));
  if (operand.extended) appendU32(view, operand.extended);
  const std::uint32_t n = valueCount(operand);
  // Indices are written outermost first: cb0[n] is 0, then n.
  if (operand.type == kDxbcConstantBuffer) {
    appendU32(view, operand.values[1]);
    appendU32(view, operand.values[0]);
    return;
  }
  for (std::uint32_t i = 0; i < n; ++i) appendU32(view, operand.values[i]);
}

void writeDxbcInstruction(BufferView& view, const DxbcInstruction& instruction) {
  std::uint32_t length = 1;
  for (std::uint32_t i = 0; i < instruction.operandCount; ++i) length += dxbcOperandTokenCount(instruction.operands[i]);
  ensureViewCapacity(view, 4ull * length);
  appendU32(view, instruction.opcode | ((instruction.testNonzero & 1) << 18) | (length << 24));
  for (std::uint32_t i = 0; i < instruction.operandCount; ++i) writeDxbcOperand(view, instruction.operands[i]);
}

void writeDxbcInstruction0(BufferView& view, std::uint32_t opcode, std::uint32_t testNonzero) {
  DxbcInstruction in;
  in.opcode = opcode;
  in.testNonzero = testNonzero;
  writeDxbcInstruction(view, in);
}

void writeDxbcInstruction1(BufferView& view, std::uint32_t opcode, std::uint32_t testNonzero, const DxbcOperand& a) {
  DxbcInstruction in;
  in.opcode = opcode;
  in.testNonzero = testNonzero;
  in.operandCount = 1;
  in.operands[0] = a;
  writeDxbcInstruction(view, in);
}

void writeDxbcInstruction2(BufferView& view, std::uint32_t opcode, const DxbcOperand& a, const DxbcOperand& b) {
  DxbcInstruction in;
  in.opcode = opcode;
  in.operandCount = 2;
  in.operands[0] = a;
  in.operands[1] = b;
  writeDxbcInstruction(view, in);
}

void writeDxbcInstruction3(BufferView& view, std::uint32_t opcode, const DxbcOperand& a, const DxbcOperand& b,
                           const DxbcOperand& c) {
  DxbcInstruction in;
  in.opcode = opcode;
  in.operandCount = 3;
  in.operands[0] = a;
  in.operands[1] = b;
  in.operands[2] = c;
  writeDxbcInstruction(view, in);
}

void writeDxbcInstruction4(BufferView& view, std::uint32_t opcode, const DxbcOperand& a, const DxbcOperand& b,
                           const DxbcOperand& c, const DxbcOperand& d) {
  DxbcInstruction in;
  in.opcode = opcode;
  in.operandCount = 4;
  in.operands[0] = a;
  in.operands[1] = b;
  in.operands[2] = c;
  in.operands[3] = d;
  writeDxbcInstruction(view, in);
}

void writeDxbcOpcodeToken(BufferView& view, std::uint32_t opcode) {
  ensureViewCapacity(view, 4);
  appendU32(view, opcode | 0x01000000u);
}

}  // namespace talvex
