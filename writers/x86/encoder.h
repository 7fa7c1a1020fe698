// Instruction encoders of the x86 writer: pure functions that append to a small byte sink. Opcode bytes,
// prefixes and ModRM forms live in the constexpr tables below; the emitter copies a finished sink into its
// code view and records the sink's fixups there.
#pragma once

#include <cstdint>

#include "writers/x86/registers.h"

namespace talvex {

// The longest sequence written in one go (a Windows x64 prologue with ten XMM saves) stays below this.
inline constexpr std::uint32_t kX64CodeCapacity = 192;
inline constexpr std::uint32_t kX64CodeFixups = 2;

struct X64CodeFixup {
  std::uint32_t at = 0;  // offset of the displacement in the sink
  std::uint32_t kind = 0;
  std::uint64_t value = 0;
};

// Bytes are left uninitialised: only [0, size) is ever read.
struct X64Code {
  std::uint32_t size = 0;
  std::uint32_t fixupCount = 0;
  X64CodeFixup fixups[kX64CodeFixups];
  std::uint8_t bytes[kX64CodeCapacity];
};

void putX64Byte(X64Code& code, std::uint8_t byte) noexcept;
void putX64U32(X64Code& code, std::uint32_t word) noexcept;

// ModRM, SIB and displacement of a register or memory operand.
struct MemOperand {
  std::uint8_t modRm = 0;
  std::uint8_t sib = 0;
  std::int32_t displacement = 0;
  std::uint32_t fixupKind = 0;  // 0: none
  std::uint64_t fixupValue = 0;
  std::uint32_t flags = 0;      // kX64OneLane
};

// An operand with its REX bits (0x40 | R X B, or 0 when none is needed); W comes from the instruction.
struct X64Operand {
  std::uint8_t rex = 0;
  MemOperand mem;
};

// The memory operand reads one lane, so an instruction with a scalar form uses it.
inline constexpr std::uint32_t kX64OneLane = 0x1;
// A relocated displacement is written as this disp32 until the linker patches it.
inline constexpr std::int32_t kX64Placeholder = 0x40000000;

// Register-direct operand: reg field = reg, r/m = rm.
X64Operand makeX64RegisterOperand(std::uint32_t reg, std::uint32_t rm) noexcept;
// [base + displacement] with the reg field = reg: mod 00 for 0 (except on an RBP/R13 base), mod 01 for a
// disp8, mod 10 otherwise and always with a fixup; a base of 4 gets the SIB byte 0x24.
X64Operand makeX64BaseOperand(std::uint32_t reg, std::uint32_t base, std::int32_t displacement,
                              std::uint32_t fixupKind = 0, std::uint64_t fixupValue = 0) noexcept;
// [base + index x scale] without displacement (scale 1, 2, 4 or 8).
X64Operand makeX64IndexedOperand(std::uint32_t reg, std::uint32_t base, std::uint32_t index,
                                 std::uint32_t scale) noexcept;

// ModRM, then SIB when mod is not 11 and r/m is 100, then the displacement of mod 01 / 10 (and of the
// no-base forms of mod 00). A fixup kind makes the sink record {position of the displacement, kind, value}.
void encodeX64ModRm(X64Code& code, const MemOperand& operand) noexcept;

// One SSE instruction: [prefix] [REX] 0F [38 | 3A] opcode /r.
enum X64OpcodeMap : std::uint8_t { kX64Map0F = 0, kX64Map0F38 = 1, kX64Map0F3A = 2 };
struct X64SseEncoding {
  std::uint8_t prefix = 0;   // 0, 0x66, 0xF2 or 0xF3
  std::uint8_t map = kX64Map0F;
  std::uint8_t opcode = 0;
  bool wide = false;         // REX.W (only the 8-byte MOVQ forms)
  bool scalarForm = false;   // F3 when the operand carries kX64OneLane
};

void encodeX64SseForm(X64Code& code, const X64SseEncoding& encoding, const X64Operand& operand) noexcept;
// The named forms: 66 [REX] 0F op, F3 [REX] 0F op, [REX] 0F op, and [F3 when one lane] [REX] 0F op.
void encodeX64Sse66(X64Code& code, const X64Operand& operand, std::uint8_t opcode) noexcept;
void encodeX64SseF3(X64Code& code, const X64Operand& operand, std::uint8_t opcode) noexcept;
void encodeX64Sse(X64Code& code, const X64Operand& operand, std::uint8_t opcode) noexcept;
void encodeX64SseScalar(X64Code& code, const X64Operand& operand, std::uint8_t opcode) noexcept;
// ROUNDPS (08) or, for a one-lane memory operand, ROUNDSS (0A), then the mode byte.
void encodeX64Round(X64Code& code, const X64Operand& operand, std::uint8_t mode) noexcept;

// General-register instructions; REX.W on 64-bit code when the form is a pointer-sized one.
struct X64GpEncoding {
  std::uint8_t escape = 0;  // 0 or 0x0F
  std::uint8_t opcode = 0;
  bool pointer = false;     // REX.W in 64-bit code
};
inline constexpr X64GpEncoding kX64MovLoad{0, 0x8B, true};    // MOV r, r/m
inline constexpr X64GpEncoding kX64MovStore{0, 0x89, true};   // MOV r/m, r
inline constexpr X64GpEncoding kX64AddLoad{0, 0x03, true};    // ADD r, r/m
inline constexpr X64GpEncoding kX64Test{0, 0x85, false};      // TEST r/m, r (32-bit)
inline constexpr X64GpEncoding kX64Movzx8{0x0F, 0xB6, false};
inline constexpr X64GpEncoding kX64Movzx16{0x0F, 0xB7, false};

void encodeX64Gp(X64Code& code, const X64GpEncoding& encoding, bool is64, const X64Operand& operand) noexcept;

// Group-1 immediates on a register: 83 /digit ib for -128..127, else 81 /digit id.
enum X64AluDigit : std::uint8_t { kX64AluAdd = 0, kX64AluAnd = 4 };
void encodeX64AluImm(X64Code& code, X64AluDigit digit, bool is64, std::uint32_t reg, std::int32_t imm) noexcept;
void encodeX64AddImm(X64Code& code, bool is64, std::uint32_t reg, std::int32_t imm) noexcept;

// MOV destination, [base + disp] (mod 00 for 0, else disp8 when it fits).
void encodeX64LoadReg(X64Code& code, bool is64, std::uint32_t destination, std::uint32_t base,
                      std::int32_t displacement) noexcept;
void loadX64RegIndirect(X64Code& code, bool is64, std::uint32_t destination, std::uint32_t base) noexcept;
// MOV [RSP + disp], source and MOV destination, [RSP + disp].
void storeX64Reg(X64Code& code, bool is64, std::uint32_t source, std::int32_t displacement) noexcept;
void loadX64RegFromStack(X64Code& code, bool is64, std::uint32_t destination, std::int32_t displacement) noexcept;
// MOV destination, source between general registers (8B /r).
void encodeX64MovReg(X64Code& code, bool is64, std::uint32_t destination, std::uint32_t source) noexcept;

// Jumps with a rel32 the caller fills; they return the sink offset of the rel32 field.
std::uint32_t encodeX64JneRel32(X64Code& code, std::int32_t rel) noexcept;
std::uint32_t encodeX64JmpRel32(X64Code& code, std::int32_t rel) noexcept;
void encodeX64Ret(X64Code& code) noexcept;

}  // namespace talvex
