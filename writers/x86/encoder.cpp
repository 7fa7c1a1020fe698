#include "writers/x86/encoder.h"

#include "output/checks.h"

namespace talvex {
namespace {

constexpr std::uint8_t kRexBase = 0x40;
constexpr std::uint8_t kRexW = 0x08;
constexpr std::uint8_t kRexR = 0x04;
constexpr std::uint8_t kRexX = 0x02;
constexpr std::uint8_t kRexB = 0x01;

constexpr std::uint8_t kScaleBits[9] = {0, 0, 1, 0, 2, 0, 0, 0, 3};

constexpr std::uint8_t rexBits(std::uint32_t reg, std::uint32_t index, std::uint32_t base) {
  return static_cast<std::uint8_t>(((reg & 8) ? kRexR : 0) | ((index & 8) ? kRexX : 0) | ((base & 8) ? kRexB : 0));
}
constexpr std::uint8_t withRexBase(std::uint8_t bits) { return bits ? static_cast<std::uint8_t>(kRexBase | bits) : 0; }
constexpr std::uint8_t modRm(std::uint32_t mod, std::uint32_t reg, std::uint32_t rm) {
  return static_cast<std::uint8_t>(mod << 6 | (reg & 7) << 3 | (rm & 7));
}

void putRex(X64Code& code, std::uint8_t rex, bool wide) noexcept {
  std::uint8_t bits = static_cast<std::uint8_t>((rex & 0x0F) | (wide ? kRexW : 0));
  if (bits) putX64Byte(code, static_cast<std::uint8_t>(kRexBase | bits));
}

void putDisp32(X64Code& code, const MemOperand& operand) noexcept {
  if (operand.fixupKind != 0) {
    TALVEX_CHECK(code.fixupCount < kX64CodeFixups, "too many fixups in one x86 sequence");
    code.fixups[code.fixupCount++] = X64CodeFixup{code.size, operand.fixupKind, operand.fixupValue};
  }
  putX64U32(code, static_cast<std::uint32_t>(operand.displacement));
}

}  // namespace

void putX64Byte(X64Code& code, std::uint8_t byte) noexcept {
  TALVEX_CHECK(code.size < kX64CodeCapacity, "x86 sequence longer than its sink");
  code.bytes[code.size++] = byte;
}

void putX64U32(X64Code& code, std::uint32_t word) noexcept {
  for (int i = 0; i < 4; ++i) putX64Byte(code, static_cast<std::uint8_t>(word >> (8 * i)));
}

X64Operand makeX64RegisterOperand(std::uint32_t reg, std::uint32_t rm) noexcept {
  X64Operand out;
  out.rex = withRexBase(rexBits(reg, 0, rm));
  out.mem.modRm = modRm(3, reg, rm);
  return out;
}

X64Operand makeX64BaseOperand(std::uint32_t reg, std::uint32_t base, std::int32_t displacement,
                              std::uint32_t fixupKind, std::uint64_t fixupValue) noexcept {
  X64Operand out;
  out.rex = withRexBase(rexBits(reg, 0, base));
  std::uint32_t mod = 2;
  // An RBP or R13 base has no mod-00 form (it means disp32 or RIP-relative there).
  if (fixupKind == 0 && displacement == 0 && (base & 7) != 5) {
    mod = 0;
  } else if (fixupKind == 0 && displacement >= -128 && displacement <= 127) {
    mod = 1;
  }
  out.mem.modRm = modRm(mod, reg, base);
  out.mem.sib = (base & 7) == 4 ? 0x24 : 0;
  out.mem.displacement = displacement;
  out.mem.fixupKind = fixupKind;
  out.mem.fixupValue = fixupValue;
  return out;
}

X64Operand makeX64IndexedOperand(std::uint32_t reg, std::uint32_t base, std::uint32_t index,
                                 std::uint32_t scale) noexcept {
  TALVEX_CHECK(scale <= 8 && (scale == 1 || kScaleBits[scale] != 0), "x86 scale not 1, 2, 4 or 8");
  TALVEX_CHECK((index & 15) != 4, "RSP cannot be an index");
  X64Operand out;
  out.rex = withRexBase(rexBits(reg, index, base));
  // mod 00 with a base of RBP or R13 would mean no base, so those take a zero disp8.
  std::uint32_t mod = (base & 7) == 5 ? 1 : 0;
  out.mem.modRm = modRm(mod, reg, 4);
  out.mem.sib = static_cast<std::uint8_t>(kScaleBits[scale & 15] << 6 | (index & 7) << 3 | (base & 7));
  return out;
}

void encodeX64ModRm(X64Code& code, const MemOperand& operand) noexcept {
  putX64Byte(code, operand.modRm);
  const std::uint32_t mod = operand.modRm >> 6;
  const std::uint32_t rm = operand.modRm & 7;
  if (mod == 3) return;
  bool noBase = mod == 0 && rm == 5;
  if (rm == 4) {
    putX64Byte(code, operand.sib);
    noBase = mod == 0 && (operand.sib & 7) == 5;
  }
  if (mod == 1) {
    putX64Byte(code, static_cast<std::uint8_t>(operand.displacement));
  } else if (mod == 2 || noBase) {
    putDisp32(code, operand);
  }
}

void encodeX64SseForm(X64Code& code, const X64SseEncoding& encoding, const X64Operand& operand) noexcept {
  std::uint8_t prefix = encoding.prefix;
  if (encoding.scalarForm && (operand.mem.flags & kX64OneLane)) prefix = 0xF3;
  if (prefix) putX64Byte(code, prefix);
  putRex(code, operand.rex, encoding.wide);
  putX64Byte(code, 0x0F);
  if (encoding.map == kX64Map0F38) putX64Byte(code, 0x38);
  if (encoding.map == kX64Map0F3A) putX64Byte(code, 0x3A);
  putX64Byte(code, encoding.opcode);
  encodeX64ModRm(code, operand.mem);
}

void encodeX64Sse66(X64Code& code, const X64Operand& operand, std::uint8_t opcode) noexcept {
  encodeX64SseForm(code, X64SseEncoding{0x66, kX64Map0F, opcode, false, false}, operand);
}
void encodeX64SseF3(X64Code& code, const X64Operand& operand, std::uint8_t opcode) noexcept {
  encodeX64SseForm(code, X64SseEncoding{0xF3, kX64Map0F, opcode, false, false}, operand);
}
void encodeX64Sse(X64Code& code, const X64Operand& operand, std::uint8_t opcode) noexcept {
  encodeX64SseForm(code, X64SseEncoding{0, kX64Map0F, opcode, false, false}, operand);
}
void encodeX64SseScalar(X64Code& code, const X64Operand& operand, std::uint8_t opcode) noexcept {
  encodeX64SseForm(code, X64SseEncoding{0, kX64Map0F, opcode, false, true}, operand);
}

void encodeX64Round(X64Code& code, const X64Operand& operand, std::uint8_t mode) noexcept {
  const std::uint8_t opcode = (operand.mem.flags & kX64OneLane) ? 0x0A : 0x08;
  encodeX64SseForm(code, X64SseEncoding{0x66, kX64Map0F3A, opcode, false, false}, operand);
  putX64Byte(code, mode);
}

void encodeX64Gp(X64Code& code, const X64GpEncoding& encoding, bool is64, const X64Operand& operand) noexcept {
  TALVEX_CHECK(is64 || operand.rex == 0, "32-bit x86 code with a register above 7");
  putRex(code, operand.rex, is64 && encoding.pointer);
  if (encoding.escape) putX64Byte(code, encoding.escape);
  putX64Byte(code, encoding.opcode);
  encodeX64ModRm(code, operand.mem);
}

void encodeX64AluImm(X64Code& code, X64AluDigit digit, bool is64, std::uint32_t reg, std::int32_t imm) noexcept {
  const bool short8 = imm >= -128 && imm <= 127;
  putRex(code, withRexBase(rexBits(0, 0, reg)), is64);
  putX64Byte(code, short8 ? 0x83 : 0x81);
  putX64Byte(code, modRm(3, digit, reg));
  if (short8) {
    putX64Byte(code, static_cast<std::uint8_t>(imm));
  } else {
    putX64U32(code, static_cast<std::uint32_t>(imm));
  }
}

void encodeX64AddImm(X64Code& code, bool is64, std::uint32_t reg, std::int32_t imm) noexcept {
  encodeX64AluImm(code, kX64AluAdd, is64, reg, imm);
}

void encodeX64LoadReg(X64Code& code, bool is64, std::uint32_t destination, std::uint32_t base,
                      std::int32_t displacement) noexcept {
  encodeX64Gp(code, kX64MovLoad, is64, makeX64BaseOperand(destination, base, displacement));
}

void loadX64RegIndirect(X64Code& code, bool is64, std::uint32_t destination, std::uint32_t base) noexcept {
  encodeX64LoadReg(code, is64, destination, base, 0);
}

void storeX64Reg(X64Code& code, bool is64, std::uint32_t source, std::int32_t displacement) noexcept {
  encodeX64Gp(code, kX64MovStore, is64, makeX64BaseOperand(source, kX64Rsp, displacement));
}

void loadX64RegFromStack(X64Code& code, bool is64, std::uint32_t destination, std::int32_t displacement) noexcept {
  encodeX64Gp(code, kX64MovLoad, is64, makeX64BaseOperand(destination, kX64Rsp, displacement));
}

void encodeX64MovReg(X64Code& code, bool is64, std::uint32_t destination, std::uint32_t source) noexcept {
  encodeX64Gp(code, kX64MovLoad, is64, makeX64RegisterOperand(destination, source));
}

std::uint32_t encodeX64JneRel32(X64Code& code, std::int32_t rel) noexcept {
  putX64Byte(code, 0x0F);
  putX64Byte(code, 0x85);
  const std::uint32_t at = code.size;
  putX64U32(code, static_cast<std::uint32_t>(rel));
  return at;
}

std::uint32_t encodeX64JmpRel32(X64Code& code, std::int32_t rel) noexcept {
  putX64Byte(code, 0xE9);
  const std::uint32_t at = code.size;
  putX64U32(code, static_cast<std::uint32_t>(rel));
  return at;
}

void encodeX64Ret(X64Code& code) noexcept { putX64Byte(code, 0xC3); }

}  // namespace talvex
