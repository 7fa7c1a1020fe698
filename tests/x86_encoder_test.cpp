/*
 * Checks that the x86 encoder writes the intended machine code, by disassembling it and by looking
 * at raw bytes and operand fields. A decode case writes instructions into an X64Code, whose bytes
 * go through the disassembler and are compared with the expected text. The other tests need no
 * disassembler: they read fixups, alignment answers and the REX field straight from the encoder's
 * results. Memory operands come from mem, where row and kind together settle the base register and
 * the displacement.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/x86_disassembler.h"
#include "writers/x86/encoder.h"
#include "writers/x86/operand.h"
#include "writers/x86/registers.h"

namespace talvex {
namespace {

using testing::disassembleX86;

std::vector<std::uint8_t> bytesOf(const X64Code& code) { return {code.bytes, code.bytes + code.size}; }

struct DecodeCase {
  const char* what;
  // Sets only the disassembler's mode; write has to pass a matching row or width flag itself.
  bool is64;
  std::function<void(X64Code&)> write;
  // One string per instruction, in the disassembler's spelling. Displacements are decimal there,
  // so the 0x40000000 placeholder reads as 1073741824.
  std::vector<std::string> expected;
};

void expectDecodes(const DecodeCase& c) {
  SCOPED_TRACE(c.what);
  X64Code code;
  c.write(code);
  testing::X86Disassembly d = disassembleX86(bytesOf(code), c.is64);
  // The assertion returns from this helper alone, so after a failed decode the caller's loop still
  // runs the remaining cases.
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.lines, c.expected);
}

// The unit of index depends on kind. Kind 1 counts words (6 gives 32 + 4 * 6 = 56), kind 3 counts
// 16-byte rows (5 gives 32 + 16 * 5 = 112), kind 12 counts bytes, and kind 5 packs 4 * slot + lane
// (13 is slot 3, lane 1, so word 4 at byte 16).
X64Operand mem(std::uint32_t row, std::uint32_t reg, std::uint32_t kind, std::uint32_t index, std::uint32_t lanes,
               std::uint32_t keyedLane = 0) {
  return makeX64MemOperand(row, reg, X64MemAccess{kind, index, lanes, keyedLane, 4});
}

TEST(X64Encoder, FormsDecodeAsTheirInstructions) {
  if (!testing::haveX86Disassembler()) GTEST_SKIP() << "no llvm-mc";
  const std::vector<DecodeCase> cases = {
      {"pxor high registers", true, [](X64Code& c) { encodeX64Sse66(c, makeX64RegisterOperand(9, 9), 0xEF); },
       {"pxor xmm9, xmm9"}},
      {"pcmpeqd low by high", true, [](X64Code& c) { encodeX64Sse66(c, makeX64RegisterOperand(3, 12), 0x76); },
       {"pcmpeqd xmm3, xmm12"}},
      {"cvttps2dq", true, [](X64Code& c) { encodeX64SseF3(c, makeX64RegisterOperand(8, 1), 0x5B); },
       {"cvttps2dq xmm8, xmm1"}},
      {"cvtdq2ps", true, [](X64Code& c) { encodeX64Sse(c, makeX64RegisterOperand(0, 15), 0x5B); },
       {"cvtdq2ps xmm0, xmm15"}},
      {"addps from a register stays packed", true,
       [](X64Code& c) { encodeX64SseScalar(c, makeX64RegisterOperand(2, 5), 0x58); }, {"addps xmm2, xmm5"}},
      {"one-lane pool constant is addss with the placeholder", true,
       [](X64Code& c) { encodeX64SseScalar(c, mem(1, 4, 4, 7, 1), 0x58); },
       {"addss xmm4, dword ptr [rax + 1073741824]"}},
      {"four-lane pool constant is addps", true, [](X64Code& c) { encodeX64SseScalar(c, mem(1, 4, 4, 7, 4), 0x58); },
       {"addps xmm4, xmmword ptr [rax + 1073741824]"}},
      {"pmulld", true,
       [](X64Code& c) { encodeX64SseForm(c, X64SseEncoding{0x66, kX64Map0F38, 0x40, false, false}, makeX64RegisterOperand(10, 2)); },
       {"pmulld xmm10, xmm2"}},
      {"roundps ceil", true, [](X64Code& c) { encodeX64Round(c, makeX64RegisterOperand(1, 2), 2); },
       {"roundps xmm1, xmm2, 2"}},
      {"roundss on a one-lane slot", true, [](X64Code& c) { encodeX64Round(c, mem(1, 1, 5, 8, 1), 1); },
       {"roundss xmm1, dword ptr [rcx + 8], 1"}},
      {"spill slot 0 is [rsp]", true, [](X64Code& c) { encodeX64Sse66(c, mem(1, 0, 2, 0, 4), 0x6F); },
       {"movdqa xmm0, xmmword ptr [rsp]"}},
      {"spill slot 8 needs disp32", true, [](X64Code& c) { encodeX64Sse66(c, mem(1, 0, 2, 8, 4), 0x7F); },
       {"movdqa xmmword ptr [rsp + 128], xmm0"}},
      {"table row, random word, seed, pixel vector, descriptor byte (System V)", true,
       [](X64Code& c) {
         encodeX64Sse66(c, mem(1, 1, 3, 5, 4), 0x6F);
         encodeX64Sse66(c, mem(1, 2, 11, 3, 4), 0x6F);
         encodeX64Sse66(c, mem(1, 3, 10, 0, 1), 0x6E);
         // 0x7E is the storing direction of movd: the register operand is the source and memory
         // the destination.
         encodeX64Sse66(c, mem(1, 11, 1, 6, 1), 0x7E);
         // The opcode fixes the memory width here: movd reads a dword although the access names
         // two lanes.
         encodeX64Sse66(c, mem(1, 12, 12, 48, 2), 0x6E);
       },
       {"movdqa xmm1, xmmword ptr [rdi + 112]", "movdqa xmm2, xmmword ptr [rdi + 1008]",
        "movd xmm3, dword ptr [rsi + 16]", "movd dword ptr [rsi + 56], xmm11", "movd xmm12, dword ptr [r9 + 48]"}},
      {"slot files and keyed slot on Windows x64", true,
       [](X64Code& c) {
         encodeX64Sse66(c, mem(3, 9, 5, 4 * 3 + 1, 1), 0x6E);
         // The lane is added to the placeholder itself: 0x40000000 + 2 = 1073741826.
         encodeX64Sse66(c, mem(3, 9, 6, 42, 1, 2), 0x6E);
         // Same index as the kind 5 access above, but this address is known only at link time, so
         // the instruction holds the bare placeholder and slot and lane travel in the fixup.
         encodeX64Sse66(c, mem(3, 9, 9, 4 * 3 + 1, 1), 0x6E);
       },
       {"movd xmm9, dword ptr [r8 + 16]", "movd xmm9, dword ptr [r8 + 1073741826]",
        "movd xmm9, dword ptr [r8 + 1073741824]"}},
      {"32-bit columns", false,
       [](X64Code& c) {
         encodeX64Sse66(c, mem(0, 1, 3, 0, 4), 0x6F);
         encodeX64Sse66(c, mem(0, 2, 1, 0, 4), 0x6F);
         encodeX64Sse66(c, mem(2, 3, 4, 1, 1), 0x6E);
         encodeX64Sse66(c, mem(2, 4, 5, 0, 1), 0x6E);
         encodeX64Sse66(c, mem(0, 5, 12, 16, 2), 0x6E);
         encodeX64Sse66(c, mem(0, 7, 2, 1, 4), 0x6F);
       },
       {"movdqa xmm1, xmmword ptr [ecx + 32]", "movdqa xmm2, xmmword ptr [edx + 32]",
        "movd xmm3, dword ptr [eax + 1073741824]", "movd xmm4, dword ptr [ebx]", "movd xmm5, dword ptr [esi + 16]",
        "movdqa xmm7, xmmword ptr [esp + 16]"}},
      {"pointer moves and immediates, 64-bit", true,
       [](X64Code& c) {
         // 128 is one past the largest signed byte and -64 fits in one, so the two adds cover both
         // immediate ranges.
         encodeX64AddImm(c, true, kX64R9, 128);
         encodeX64AddImm(c, true, kX64R9, -64);
         encodeX64LoadReg(c, true, kX64R10, kX64R9, 0);
         encodeX64LoadReg(c, true, kX64R8, kX64Rdx, 8);
         storeX64Reg(c, true, kX64Rbp, 200);
         // An rsp base takes a SIB byte even when there is no displacement.
         loadX64RegFromStack(c, true, kX64Rbp, 0);
       },
       {"add r9, 128", "add r9, -64", "mov r10, qword ptr [r9]", "mov r8, qword ptr [rdx + 8]",
        "mov qword ptr [rsp + 200], rbp", "mov rbp, qword ptr [rsp]"}},
      {"the same on 32-bit code has no REX", false,
       [](X64Code& c) {
         encodeX64AddImm(c, false, kX64Rsi, 128);
         encodeX64LoadReg(c, false, kX64Rdi, kX64Rsi, 0);
         encodeX64MovReg(c, false, kX64Rax, kX64Rsp);
         // -16 clears the low four bits, which rounds esp down to a multiple of 16.
         encodeX64AluImm(c, kX64AluAnd, false, kX64Rsp, -16);
       },
       {"add esi, 128", "mov edi, dword ptr [esi]", "mov eax, esp", "and esp, -16"}},
      {"texel loads", true,
       [](X64Code& c) {
         encodeX64Gp(c, kX64Movzx8, true, makeX64IndexedOperand(kX64Rbp, kX64R10, kX64Rbp, 1));
         encodeX64Gp(c, kX64Movzx16, true, makeX64IndexedOperand(kX64Rbp, kX64R10, kX64Rbp, 2));
         // SIB scales end at 8, so 16-byte texels need the index doubled first: index 3 becomes 6,
         // and 8 * 6 is byte 48.
         encodeX64Gp(c, kX64AddLoad, true, makeX64RegisterOperand(kX64Rbp, kX64Rbp));
         encodeX64SseForm(c, X64SseEncoding{0, kX64Map0F, 0x28, false, false}, makeX64IndexedOperand(13, kX64R10, kX64Rbp, 8));
       },
       {"movzx ebp, byte ptr [r10 + rbp]", "movzx ebp, word ptr [r10 + 2*rbp]", "add rbp, rbp",
        "movaps xmm13, xmmword ptr [r10 + 8*rbp]"}},
      {"break test and jumps", true,
       [](X64Code& c) {
         // The true passed here does not widen the test, which stays on ebp, while the add in the
         // texel case becomes a 64-bit rbp operation.
         encodeX64Gp(c, kX64Test, true, makeX64RegisterOperand(kX64Rbp, kX64Rbp));
         encodeX64JneRel32(c, 0);
         // A rel32 counts from the end of its instruction and this jump is five bytes long, so -5
         // makes it jump to itself.
         encodeX64JmpRel32(c, -5);
         encodeX64Ret(c);
       },
       {"test ebp, ebp", "jne 0", "jmp -5", "ret"}},
  };
  for (const DecodeCase& c : cases) expectDecodes(c);
}

// For kinds 7 to 9 the fixup value is slot plus lane: index 4 * 2 + 1 gives 3. Kind 6 instead
// keeps the index as the value and puts the lane in the displacement field, so 77 with lane 3
// gives value 77 and field 0x40000003.
TEST(X64Encoder, RelocatedDisplacementsCarryTheirFixupAtTheDisp32) {
  struct Case {
    std::uint32_t kind;
    std::uint32_t index;
    std::uint32_t keyedLane;
    std::uint32_t fixupKind;
    std::uint64_t fixupValue;
    std::uint32_t field;
  };
  const Case cases[] = {
      {4, 9, 0, 11, 9, 0x40000000},   {6, 77, 3, 7, 77, 0x40000003}, {7, 4 * 2 + 1, 0, 8, 3, 0x40000000},
      {8, 4 * 5, 0, 9, 5, 0x40000000}, {9, 4 * 1 + 3, 0, 10, 4, 0x40000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    for (std::uint32_t row : {0u, 1u, 3u}) {
      X64Code code;
      encodeX64Sse66(code, mem(row, 2, c.kind, c.index, 4, c.keyedLane), 0x6F);
      ASSERT_EQ(code.fixupCount, 1u);
      EXPECT_EQ(code.fixups[0].kind, c.fixupKind);
      EXPECT_EQ(code.fixups[0].value, c.fixupValue);
      EXPECT_EQ(code.fixups[0].at + 4, code.size);  // the disp32 is the last field
      std::uint32_t field = 0;
      // Rebuilds the displacement from its bytes, which x86 stores lowest first.
      for (int i = 0; i < 4; ++i) field |= std::uint32_t{code.bytes[code.fixups[0].at + i]} << (8 * i);
      EXPECT_EQ(field, c.field);
      // The byte before the disp32 is the ModRM only while the base needs no SIB byte; an esp or
      // r12 base would put the SIB there.
      EXPECT_EQ(code.bytes[code.fixups[0].at - 1] >> 6, 2) << "ModRM mod 10";
    }
  }
}

// Aligned forms such as movdqa and movaps fault on a memory operand that is off a 16-byte
// boundary, so a wrong true here would crash generated code.
TEST(X64Encoder, AlignedFormsOnlyWhereTheAddressStaysAligned) {
  EXPECT_TRUE(isX64Aligned16(mem(1, 0, 4, 3, 4)));        // pool rows are 16-byte rows
  EXPECT_FALSE(isX64Aligned16(mem(1, 0, 7, 8, 4)));       // slot files start at any word
  EXPECT_FALSE(isX64Aligned16(mem(1, 0, 6, 8, 4)));
  EXPECT_TRUE(isX64Aligned16(mem(1, 0, 2, 3, 4)));
  EXPECT_FALSE(isX64Aligned16(mem(1, 0, 1, 2, 4)));       // pixel word 2: byte 40
  EXPECT_TRUE(isX64Aligned16(mem(1, 0, 1, 4, 4)));
  EXPECT_TRUE(isX64Aligned8(mem(1, 0, 12, 16, 2)));
  // Index 1 is slot 0, lane 1, which lies at byte 4.
  EXPECT_FALSE(isX64Aligned8(mem(1, 0, 5, 1, 2)));
}

// In 32-bit mode the bytes 0x40 to 0x4F are INC and DEC, so a stray REX would execute as an extra
// instruction. Registers stop at 7 because that mode has eight XMM registers.
TEST(X64Encoder, ThirtyTwoBitOperandsNeverCarryRex) {
  for (std::uint32_t row : {0u, 2u}) {
    for (std::uint32_t kind = 1; kind <= 12; ++kind) {
      for (std::uint32_t reg = 0; reg < 8; ++reg) {
        EXPECT_EQ(mem(row, reg, kind, 5, 4).rex, 0) << kind;
      }
    }
  }
}

}  // namespace
}  // namespace talvex
