#include "codegen/function_bytecode.h"

#include <bit>

#include "output/buffer_view.h"
#include "output/fixup.h"

namespace talvex {
namespace {

constexpr bool isIntegerType(std::uint32_t type) { return type == 2 || (type >= 8 && type <= 11); }
constexpr bool hasLanes(std::uint32_t type) { return type == 1 || type == 2 || (type >= 4 && type <= 11); }

std::uint32_t halfUnit(std::uint16_t opcode, std::uint16_t operand) {
  return static_cast<std::uint32_t>(opcode) | (static_cast<std::uint32_t>(operand) << 16);
}

}  // namespace

std::uint64_t writeBytecodeUnit(BufferView& view, std::uint16_t opcode) {
  ensureViewCapacity(view, 4);
  return appendU32(view, opcode);
}

std::uint64_t writeBytecodeWordUnit(BufferView& view, std::uint16_t opcode, std::uint32_t word) {
  ensureViewCapacity(view, 8);
  const std::uint64_t at = appendU32(view, opcode);
  appendU32(view, word);
  return at;
}

std::uint64_t writeBytecodeHalfUnit(BufferView& view, std::uint16_t opcode, std::uint16_t operand) {
  ensureViewCapacity(view, 4);
  return appendU32(view, halfUnit(opcode, operand));
}

std::uint64_t writeBytecodeSlotUnit(BufferView& view, std::uint16_t opcode, std::uint32_t fixupKind,
                                    std::uint64_t fixupValue, std::uint16_t operand) {
  ensureViewCapacity(view, 4);
  const std::uint64_t at = appendU16(view, opcode);
  appendFixupU16(view, fixupKind, fixupValue, operand);
  return at;
}

std::uint64_t writeBytecodeJump(BufferView& view, std::uint16_t opcode) {
  ensureViewCapacity(view, 4);
  const std::uint64_t at = view.pos;
  appendU16(view, opcode);
  appendFixupU16(view, fixupkind::kBytecodeLabel, at, 0);
  return at;
}

std::uint32_t bytecodeFloatBits(std::uint32_t type, std::uint32_t bits) {
  if (type == 2) return std::bit_cast<std::uint32_t>(static_cast<float>(bits));
  if (isIntegerType(type)) return std::bit_cast<std::uint32_t>(static_cast<float>(static_cast<std::int32_t>(bits)));
  return bits;
}

bool writeBytecodeConstant(BufferView& view, std::uint32_t type, std::uint32_t bits, bool integerMode) {
  if (!hasLanes(type)) return false;
  if (type == 1) {
    writeBytecodeWordUnit(view, bytecode::kPush, (bits & 0x7FFFFFFFu) == 0 ? 0 : 0xFFFFFFFFu);
    return true;
  }
  if (integerMode && isIntegerType(type)) {
    writeBytecodeWordUnit(view, bytecode::kPush, bits);
    return true;
  }
  const std::uint32_t f = bytecodeFloatBits(type, bits);
  if ((f & 0x7FFFFFFFu) == 0)
    writeBytecodeUnit(view, bytecode::kZero);
  else if (f == 0x3F800000u)
    writeBytecodeUnit(view, bytecode::kOne);
  else
    writeBytecodeWordUnit(view, bytecode::kPush, f);
  return true;
}

}  // namespace talvex
