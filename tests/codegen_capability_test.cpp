/*
 * Checks the per-target capability words, the opcode table and the register counts against values
 * written out by hand. One table of rows covers opcodes 0 to 72 with a single column for the three
 * shader languages; a second picks a few opcodes and gives each target its own column. Loops pass
 * each row's opcode to the lookup functions, which take a plain number and so must also answer for
 * numbers that are no opcode. The support queries are tested on opcodes whose words appear in the
 * first table. The tests share no mutable state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "codegen/capabilities.h"
#include "codegen/ir.h"
#include "writers/x86/emitter.h"

namespace talvex {
namespace {

// One opcode's expected words. The shader column stands for GLSL, Metal and SPIR-V at once, so a
// word that differs among those three cannot be expressed in this form.
struct DocumentedRow {
  std::uint32_t op;
  const char* name;
  std::uint32_t x86, arm64, dxbc, shader;
};

// The documented words, as published for each opcode.
constexpr DocumentedRow kDocumented[] = {
      {0, "zero", 0x10, 0x10, 0x810, 0x810},
      {1, "allOnes", 0x10, 0x10, 0x810, 0x810},
      {2, "load", 0x10, 0x10, 0x10, 0x10},
      {3, "store", 0x1002, 0x1002, 0x1002, 0x1002},
      {4, "copy", 0x12, 0x12, 0x12, 0x400},
      {5, "copyLane0", 0x12, 0x12, 0x400, 0x400},
      {6, "interleaveLow64", 0xb6, 0x16, 0x400, 0x400},
      {7, "interleaveHigh64", 0xb6, 0x16, 0x400, 0x400},
      {8, "interleaveLow32", 0xb6, 0x16, 0x16, 0x16},
      {9, "interleaveHigh32", 0xb6, 0x16, 0x16, 0x400},
      {10, "interleaveLow16", 0xb6, 0x16, 0x400, 0x400},
      {11, "interleaveHigh16", 0xb6, 0x16, 0x400, 0x400},
      {12, "interleaveLow8", 0xb6, 0x16, 0x400, 0x400},
      {13, "interleaveHigh8", 0xb6, 0x16, 0x400, 0x400},
      {14, "swizzle", 0x52, 0x12, 0x812, 0x812},
      {15, "deinterleaveEven", 0xb6, 0x16, 0x16, 0x400},
      {16, "deinterleaveOdd", 0xb6, 0x16, 0x16, 0x400},
      {17, "shiftLeft", 0x32, 0x12, 0x12, 0x12},
      {18, "shiftRightArithmetic", 0x32, 0x12, 0x12, 0x400},
      {19, "shiftRightLogical", 0x32, 0x12, 0x12, 0x12},
      {20, "shiftLeftByLane0", 0xb6, 0x16, 0x400, 0x400},
      {21, "shiftRightArithmeticByLane0", 0xb6, 0x400, 0x400, 0x400},
      {22, "shiftRightLogicalByLane0", 0xb6, 0x400, 0x400, 0x400},
      {23, "and", 0x1b6, 0x16, 0x116, 0x116},
      {24, "andNot", 0xb6, 0x16, 0x400, 0x16},
      {25, "or", 0x1b6, 0x16, 0x116, 0x116},
      {26, "xor", 0x1b6, 0x16, 0x116, 0x116},
      {27, "not", 0x400, 0x12, 0x12, 0x12},
      {28, "select", 0x400, 0x1e, 0x1e, 0x1e},
      {29, "intToFloat", 0x52, 0x12, 0x12, 0x12},
      {30, "floatToInt", 0x52, 0x12, 0x12, 0x12},
      {31, "floatBitsToUint", 0x400, 0x400, 0x400, 0x12},
      {32, "uintBitsToFloat", 0x400, 0x400, 0x400, 0x12},
      {33, "fadd", 0x3b6, 0x16, 0x116, 0x116},
      {34, "fsub", 0x2b6, 0x16, 0x16, 0x16},
      {35, "fmul", 0x3b6, 0x16, 0x116, 0x116},
      {36, "fdiv", 0x2b6, 0x16, 0x16, 0x16},
      {37, "reciprocalEstimate", 0x252, 0x12, 0x400, 0x400},
      {38, "ln", 0x400, 0x400, 0x400, 0x12},
      {39, "log2", 0x400, 0x400, 0x12, 0x12},
      {40, "exp2", 0x400, 0x400, 0x12, 0x12},
      {41, "sin", 0x400, 0x400, 0x12, 0x12},
      {42, "cos", 0x400, 0x400, 0x12, 0x12},
      {43, "atan2", 0x400, 0x400, 0x400, 0x400},
      {44, "abs", 0x400, 0x12, 0x812, 0x12},
      {45, "negate", 0x400, 0x12, 0x812, 0x12},
      {46, "iadd", 0x1b6, 0x16, 0x116, 0x116},
      {47, "isub", 0xb6, 0x16, 0x400, 0x16},
      {48, "umulWide", 0x1b6, 0x16, 0x400, 0x400},
      {49, "imul", 0x101b6, 0x16, 0x116, 0x116},
      {50, "feq", 0x3b6, 0x16, 0x116, 0x116},
      {51, "fne", 0x3b6, 0x16, 0x116, 0x116},
      {52, "flt", 0x2b6, 0x16, 0x16, 0x16},
      {53, "fle", 0x2b6, 0x16, 0x16, 0x16},
      {54, "fge", 0x2b6, 0x16, 0x16, 0x16},
      {55, "fgt", 0x2b6, 0x16, 0x16, 0x16},
      {56, "ieq", 0x1b6, 0x16, 0x116, 0x116},
      {57, "ceil", 0x10252, 0x12, 0x12, 0x12},
      {58, "floor", 0x10252, 0x12, 0x12, 0x12},
      {59, "round", 0x10252, 0x12, 0x12, 0x12},
      {60, "trunc", 0x10252, 0x12, 0x12, 0x12},
      {61, "rsqrt", 0x252, 0x12, 0x12, 0x12},
      {62, "min", 0x3b6, 0x16, 0x116, 0x116},
      {63, "max", 0x3b6, 0x16, 0x116, 0x116},
      {64, "imin", 0x103b6, 0x16, 0x400, 0x400},
      {65, "imax", 0x103b6, 0x16, 0x400, 0x400},
      {66, "selectImage", 0x1000, 0x1000, 0x400, 0x400},
      {67, "fetchImage", 0x12, 0x12, 0x400, 0x400},
      {68, "sampleTexture", 0x400, 0x400, 0x12, 0x12},
      {69, "sqrt", 0x252, 0x12, 0x12, 0x12},
      {70, "loop", 0x1000, 0x1000, 0x1000, 0x1000},
      {71, "endLoop", 0x1000, 0x1000, 0x1000, 0x1000},
      {72, "breakIf", 0x1002, 0x1002, 0x1002, 0x1002},
};

TEST(Capabilities, WordsMatchTheDocumentedTable) {
  // Stops the build when an opcode is added without a row, or a row without an opcode. It compares
  // counts only, so the numbering inside the rows has to be kept right by hand.
  static_assert(std::size(kDocumented) == kIrOpcodeCount);
  for (const DocumentedRow& row : kDocumented) {
    // All 73 rows fail at the same source lines, so this trace is what tells which opcode was
    // wrong.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(irOpcodeName(row.op), row.name);
    // x86 imin and imax lack a one-lane form; their documented 0x200 would let a narrow constant be read
    // 16 bytes wide.
    std::uint32_t x86 = (row.op == kIrImin || row.op == kIrImax) ? 0x101b6u : row.x86;
    EXPECT_EQ(capabilityX86(row.op), x86);
    EXPECT_EQ(capabilityArm64(row.op), row.arm64);
    EXPECT_EQ(capabilityDxbc(row.op), row.dxbc);
    EXPECT_EQ(capabilityGlsl(row.op), row.shader);
    EXPECT_EQ(capabilityMetal(row.op), row.shader);
    EXPECT_EQ(capabilitySpirv(row.op), row.shader);
  }
  // Guards the exception made above: 0x101b6 has no 0x200 bit, while the documented 0x103b6 would
  // leave 0x200 here.
  EXPECT_EQ(capabilityX86(kIrImin) & kCapScalarForm, 0u);
  // Numbers 73 to 75 name no opcode but still lie within the 76 words of the table. They read as
  // zero on all six targets, while numbers from 76 on give kCapUnsupported instead.
  for (std::uint32_t op = 73; op < 76; ++op) {
    for (auto t : {CodegenTarget::X86, CodegenTarget::Arm64, CodegenTarget::Dxbc, CodegenTarget::Glsl,
                   CodegenTarget::Metal, CodegenTarget::Spirv}) {
      EXPECT_EQ(capability(t, op), 0u);
    }
  }
  // 76 is the first number past the table and 1000 is far beyond it. Both need an answer that does
  // not come from indexing the table.
  EXPECT_EQ(capabilityX86(76), kCapUnsupported);
  EXPECT_EQ(capabilityGlsl(1000), kCapUnsupported);
  EXPECT_FALSE(isOpSupportedDxbc(76));
}

TEST(Capabilities, SupportFollowsTheInstructionSetWord) {
  // Bit 8 of the x86 word allows SSE4.1.
  for (std::uint32_t op : {kIrImul, kIrRound}) {
    // The x86 words of both opcodes, 0x101b6 and 0x10252, contain 0x10000, and both opcodes depend
    // on bit 8 of the second argument. 0x103 and 0x101 have that bit; 0x3 has only the two lowest.
    EXPECT_TRUE(isOpSupportedX86(op, 0x103));
    EXPECT_TRUE(isOpSupportedX86(op, 0x101));
    EXPECT_FALSE(isOpSupportedX86(op, 0x3));
    EXPECT_FALSE(isOpSupportedX86(op, 0x11));  // a level of 1 in the low byte is not the SSE4.1 bit
  }
  // The word for fadd, 0x3b6, lacks 0x10000, so it is supported even when no instruction set bit
  // is given.
  EXPECT_TRUE(isOpSupportedX86(kIrFadd, 0));
  // An x86 word of 0x400 cannot be made up for by the instruction set: bit 8 is set here and the
  // answer is still no.
  EXPECT_FALSE(isOpSupportedX86(kIrSelect, 0x103));
  // Support has to be asked for per target. ln is 0x400 for DXBC and 0x12 for the other shader
  // targets, while copy is the reverse.
  EXPECT_FALSE(isOpSupportedDxbc(kIrLn));
  EXPECT_TRUE(isOpSupportedGlsl(kIrLn));
  EXPECT_TRUE(isOpSupportedMetal(kIrLn));
  EXPECT_TRUE(isOpSupportedSpirv(kIrLn));
  EXPECT_TRUE(isOpSupportedDxbc(kIrCopy));
  EXPECT_FALSE(isOpSupportedArm64(kIrShiftRightLogicalByLane0));
  EXPECT_FALSE(isOpSupportedGlsl(kIrAtan2));
}

TEST(Capabilities, RegisterCounts) {
  // Only x86 takes an instruction set word here. The two words share bit 1 and differ in bits 0
  // and 8, so these checks alone do not show which of those bits gives 16 registers.
  EXPECT_EQ(registerCountX86(0x2), 8u);
  EXPECT_EQ(registerCountX86(0x103), 16u);
  EXPECT_EQ(registerCountArm64(), 32u);
  EXPECT_EQ(registerCountDxbc(), 4096u);
  // 65536 is one more than a 16-bit unsigned integer can hold, so the count needs a wider type.
  EXPECT_EQ(registerCountGlsl(), 65536u);
  EXPECT_EQ(registerCountMetal(), 65536u);
  EXPECT_EQ(registerCountSpirv(), 65536u);
}

}  // namespace
}  // namespace talvex

namespace talvex {
namespace {

// A few rows of the opcode table as its columns should come out, one word per target.
struct OpcodeRow {
  std::uint32_t op;
  const char* name;
  std::uint32_t operands;
  // DXBC comes last here but before the shader column in DocumentedRow, so a row copied between
  // the tables must be reordered. For copy, the last four words here are 0x400, 0x400, 0x400,
  // 0x12.
  std::uint32_t x86, arm64, glsl, metal, spirv, dxbc;
};
// Where the documented word and the returned word differ, these rows hold the returned one: imax
// is 0x101b6 here and 0x103b6 in kDocumented.
constexpr OpcodeRow kOpcodeRows[] = {
    {kIrZero, "zero", 0, 0x10, 0x10, 0x810, 0x810, 0x810, 0x810},
    {kIrStore, "store", 1, 0x1002, 0x1002, 0x1002, 0x1002, 0x1002, 0x1002},
    {kIrCopy, "copy", 1, 0x12, 0x12, 0x400, 0x400, 0x400, 0x12},
    {kIrSelect, "select", 3, 0x400, 0x1e, 0x1e, 0x1e, 0x1e, 0x1e},
    {kIrLn, "ln", 1, 0x400, 0x400, 0x12, 0x12, 0x12, 0x400},
    {kIrAbs, "abs", 1, 0x400, 0x12, 0x12, 0x12, 0x12, 0x812},
    {kIrImul, "imul", 2, 0x101b6, 0x16, 0x116, 0x116, 0x116, 0x116},
    {kIrImax, "imax", 2, 0x101b6, 0x16, 0x400, 0x400, 0x400, 0x400},
    {kIrFloor, "floor", 1, 0x10252, 0x12, 0x12, 0x12, 0x12, 0x12},
    {kIrSelectImage, "selectImage", 0, 0x1000, 0x1000, 0x400, 0x400, 0x400, 0x400},
    {kIrBreakIf, "breakIf", 1, 0x1002, 0x1002, 0x1002, 0x1002, 0x1002, 0x1002},
};

TEST(OpcodeTable, NamesCountsAndColumnsComeFromOneList) {
  EXPECT_EQ(kIrOpcodeCount, 73u);
  EXPECT_EQ(kCapabilityWords, 76u);
  // The x64 encodings are a separate array, so its length is tied to the opcode count here.
  EXPECT_EQ(kX64RecordEncodings.size(), kIrOpcodeCount);
  // Opcodes count from zero, so the last of 73 is 72. An opcode added after breakIf breaks this
  // check.
  EXPECT_EQ(static_cast<std::uint32_t>(kIrBreakIf), kIrOpcodeCount - 1);
  for (const OpcodeRow& row : kOpcodeRows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(irOpcodeName(row.op), row.name);
    EXPECT_EQ(irOpcodeOperands(row.op), row.operands);
    EXPECT_EQ(capabilityX86(row.op), row.x86);
    EXPECT_EQ(capabilityArm64(row.op), row.arm64);
    EXPECT_EQ(capabilityGlsl(row.op), row.glsl);
    EXPECT_EQ(capabilityMetal(row.op), row.metal);
    EXPECT_EQ(capabilitySpirv(row.op), row.spirv);
    EXPECT_EQ(capabilityDxbc(row.op), row.dxbc);
  }
  // The count itself is the first number that is no opcode, and it reports zero operands.
  EXPECT_EQ(irOpcodeOperands(kIrOpcodeCount), 0u);
}

}  // namespace
}  // namespace talvex
