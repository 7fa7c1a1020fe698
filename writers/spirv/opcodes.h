// SPIR-V opcode numbers the writer uses, GLSL.std.450 instruction numbers, and the form of every IR opcode.
#pragma once

#include <array>
#include <cstdint>

#include "codegen/ir.h"

namespace talvex {

namespace spv {
// Holds the numbers that make up a SPIR-V word stream and two compile-time tables telling the
// writer how to translate an IR opcode. kSpirvForms gives the shape of the instruction, its
// operand and result bases and the SPIR-V opcode or GLSL.std.450 number. kSpirvResultBases gives
// the base of the result alone, which the pre-scan uses to choose register variables. Both are
// indexed by IR opcode and use 0 for "the record's own base", so a change to one usually concerns
// the other.
inline constexpr std::uint32_t kMagic = 0x07230203u;
// Major version in bits 16 to 23 and minor in bits 8 to 15, so this reads as 1.2.
inline constexpr std::uint32_t kVersion12 = 0x00010200u;
inline constexpr std::uint32_t kGenerator = 0x00C0FFEEu;

// The values are part of the binary format and go into the low 16 bits of the head word. The enum
// is unscoped so that they pass as plain uint32_t arguments.
enum Op : std::uint32_t {
  Name = 5,
  Extension = 10,
  ExtInstImport = 11,
  ExtInst = 12,
  MemoryModel = 14,
  EntryPoint = 15,
  ExecutionMode = 16,
  Capability = 17,
  TypeVoid = 19,
  TypeBool = 20,
  TypeInt = 21,
  TypeFloat = 22,
  TypeVector = 23,
  TypeImage = 25,
  TypeSampler = 26,
  TypeSampledImage = 27,
  TypeStruct = 30,
  TypePointer = 32,
  TypeFunction = 33,
  ConstantTrue = 41,
  ConstantFalse = 42,
  Constant = 43,
  ConstantComposite = 44,
  Function = 54,
  FunctionEnd = 56,
  Variable = 59,
  Load = 61,
  Store = 62,
  AccessChain = 65,
  Decorate = 71,
  MemberDecorate = 72,
  VectorShuffle = 79,
  CompositeConstruct = 80,
  CompositeExtract = 81,
  CompositeInsert = 82,
  SampledImage = 86,
  ImageSampleImplicitLod = 87,
  ConvertFToS = 110,
  ConvertSToF = 111,
  Bitcast = 124,
  FNegate = 127,
  IAdd = 128,
  FAdd = 129,
  ISub = 130,
  FSub = 131,
  IMul = 132,
  FMul = 133,
  FDiv = 136,
  LogicalNotEqual = 165,
  LogicalOr = 166,
  LogicalAnd = 167,
  LogicalNot = 168,
  Select = 169,
  IEqual = 170,
  INotEqual = 171,
  FOrdEqual = 180,
  FUnordNotEqual = 183,
  FOrdLessThan = 184,
  FOrdGreaterThan = 186,
  FOrdLessThanEqual = 188,
  FOrdGreaterThanEqual = 190,
  ShiftRightLogical = 194,
  ShiftLeftLogical = 196,
  BitwiseOr = 197,
  BitwiseXor = 198,
  BitwiseAnd = 199,
  Not = 200,
  LoopMerge = 246,
  Label = 248,
  Branch = 249,
  BranchConditional = 250,
  Return = 253,
};

// Operand words.
inline constexpr std::uint32_t kCapabilityShader = 1;
inline constexpr std::uint32_t kCapabilitySignedZeroInfNanPreserve = 4466;
inline constexpr std::uint32_t kAddressingLogical = 0;
inline constexpr std::uint32_t kMemoryGlsl450 = 1;
inline constexpr std::uint32_t kExecutionFragment = 4;
inline constexpr std::uint32_t kModeOriginUpperLeft = 7;
// Takes a float width as an extra operand; the entry point passes 32.
inline constexpr std::uint32_t kModeSignedZeroInfNanPreserve = 4461;
inline constexpr std::uint32_t kDecorationBlock = 2;
inline constexpr std::uint32_t kDecorationLocation = 30;
inline constexpr std::uint32_t kDecorationBinding = 33;
inline constexpr std::uint32_t kDecorationDescriptorSet = 34;
inline constexpr std::uint32_t kDecorationOffset = 35;
inline constexpr std::uint32_t kStorageUniformConstant = 0;
inline constexpr std::uint32_t kStorageInput = 1;
inline constexpr std::uint32_t kStorageUniform = 2;
inline constexpr std::uint32_t kStorageOutput = 3;
inline constexpr std::uint32_t kStorageFunction = 7;
inline constexpr std::uint32_t kDim2D = 1;
}  // namespace spv

// GLSL.std.450 instruction numbers.
namespace glsl450 {
// These number instructions inside the imported GLSL.std.450 set, not SPIR-V opcodes, and overlap
// with them: 31 is Sqrt here. They are meaningful only as the instruction operand of an ExtInst.
inline constexpr std::uint32_t kRound = 1, kTrunc = 3, kFAbs = 4, kFloor = 8, kCeil = 9, kSin = 13, kCos = 14,
                               kAtan2 = 25, kLog = 28, kExp2 = 29, kLog2 = 30, kSqrt = 31, kInverseSqrt = 32,
                               kFMin = 37, kFMax = 40;
}

// None comes first so that a zeroed table entry means "cannot be written".
enum class SpirvFormKind : std::uint8_t {
  None,        // no form: the records cannot be written
  Folded,      // zero, allOnes, swizzle: printed into their users; a live one just defines its register
  Load,
  Store,
  Unary,       // [op, type(result, L), id, a]
  Binary,      // [op, type(result, L), id, a, b]
  ExtInst1,
  ExtInst2,
  Logic,       // Binary of the record's base: boolOp for bool, op otherwise
  LogicNot,    // Unary of the record's base, likewise
  AndNot,
  Select,
  Interleave,
  Shift,
  Atan2,
  Sample,
  Loop,
  EndLoop,
  BreakIf,
};

// The two bases are separate because they can differ: a float comparison takes base 1 and yields
// base 3. boolOp matters to the Logic and LogicNot kinds, which choose between it and op.
struct SpirvForm {
  SpirvFormKind kind = SpirvFormKind::None;
  std::uint8_t operandBase = 0;  // 0: the record's base
  std::uint8_t resultBase = 0;   // 0: the record's base
  std::uint16_t op = 0;          // SPIR-V opcode, or GLSL.std.450 number for the extended forms
  std::uint16_t boolOp = 0;
};

namespace spirvform {
using K = SpirvFormKind;
// The casts narrow without a check, so bases must fit 8 bits and opcodes 16, the width SPIR-V
// itself gives an opcode.
constexpr SpirvForm of(K kind, std::uint32_t a = 0, std::uint32_t r = 0, std::uint32_t op = 0, std::uint32_t boolOp = 0) {
  return {kind, static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(r), static_cast<std::uint16_t>(op),
          static_cast<std::uint16_t>(boolOp)};
}
constexpr SpirvForm unary(std::uint32_t a, std::uint32_t r, std::uint32_t op) { return of(K::Unary, a, r, op); }
constexpr SpirvForm binary(std::uint32_t a, std::uint32_t r, std::uint32_t op) { return of(K::Binary, a, r, op); }
// The extended forms fix both bases to float, so the record's flags have no say in them.
constexpr SpirvForm ext1(std::uint32_t n) { return of(K::ExtInst1, 1, 1, n); }
constexpr SpirvForm ext2(std::uint32_t n) { return of(K::ExtInst2, 1, 1, n); }
}  // namespace spirvform

// Indexed by IR opcode. Integer conversions are signed: intToFloat and floatToInt convert signed values.
// Not-equal is unordered, so NaN != x holds as on every other target.
inline constexpr std::array<SpirvForm, kIrOpcodeCount> kSpirvForms = [] {
  using namespace spirvform;
  // The same base codes as in kSpirvResultBases below.
  constexpr std::uint32_t F = 1, U = 2, B = 3;
  // Zeroed, so an IR opcode that gets no line below keeps the form None.
  std::array<SpirvForm, kIrOpcodeCount> t{};
  t[kIrZero] = of(K::Folded);
  t[kIrAllOnes] = of(K::Folded);
  t[kIrLoad] = of(K::Load);
  t[kIrStore] = of(K::Store);
  t[kIrInterleaveLow32] = of(K::Interleave, F, F);
  t[kIrSwizzle] = of(K::Folded);
  t[kIrShiftLeft] = of(K::Shift, U, U, spv::ShiftLeftLogical);
  t[kIrShiftRightLogical] = of(K::Shift, U, U, spv::ShiftRightLogical);
  // Two opcodes are needed because SPIR-V's bitwise instructions do not accept bool operands. Base
  // 0 leaves the choice to the record.
  t[kIrAnd] = of(K::Logic, 0, 0, spv::BitwiseAnd, spv::LogicalAnd);
  t[kIrAndNot] = of(K::AndNot);
  t[kIrOr] = of(K::Logic, 0, 0, spv::BitwiseOr, spv::LogicalOr);
  // SPIR-V has no logical xor; on bools "not equal" gives the same result, with true and true
  // yielding false.
  t[kIrXor] = of(K::Logic, 0, 0, spv::BitwiseXor, spv::LogicalNotEqual);
  t[kIrNot] = of(K::LogicNot, 0, 0, spv::Not, spv::LogicalNot);
  t[kIrSelect] = of(K::Select);
  // The operand is typed uint, but the instruction reads its bits as signed: 0xFFFFFFFF becomes
  // -1.0, not 4294967295.0.
  t[kIrIntToFloat] = unary(U, F, spv::ConvertSToF);
  t[kIrFloatToInt] = unary(F, U, spv::ConvertFToS);
  // Keeps the bits and changes only the type: 1.0 becomes 0x3F800000, where a conversion would
  // give 1.
  t[kIrFloatBitsToUint] = unary(F, U, spv::Bitcast);
  t[kIrUintBitsToFloat] = unary(U, F, spv::Bitcast);
  t[kIrFadd] = binary(F, F, spv::FAdd);
  t[kIrFsub] = binary(F, F, spv::FSub);
  t[kIrFmul] = binary(F, F, spv::FMul);
  t[kIrFdiv] = binary(F, F, spv::FDiv);
  t[kIrLn] = ext1(glsl450::kLog);
  t[kIrLog2] = ext1(glsl450::kLog2);
  t[kIrExp2] = ext1(glsl450::kExp2);
  t[kIrSin] = ext1(glsl450::kSin);
  t[kIrCos] = ext1(glsl450::kCos);
  t[kIrAtan2] = of(K::Atan2, F, F, glsl450::kAtan2);
  t[kIrAbs] = ext1(glsl450::kFAbs);
  t[kIrNegate] = unary(F, F, spv::FNegate);
  // One form serves signed and unsigned values, since the low 32 bits of a sum, difference or
  // product are the same for both. Overflow wraps: 0xFFFFFFFF + 1 is 0.
  t[kIrIadd] = binary(U, U, spv::IAdd);
  t[kIrIsub] = binary(U, U, spv::ISub);
  t[kIrImul] = binary(U, U, spv::IMul);
  // Ordered comparisons are false when either side is NaN, so NaN == NaN does not hold.
  t[kIrFeq] = binary(F, B, spv::FOrdEqual);
  t[kIrFne] = binary(F, B, spv::FUnordNotEqual);
  t[kIrFlt] = binary(F, B, spv::FOrdLessThan);
  t[kIrFle] = binary(F, B, spv::FOrdLessThanEqual);
  t[kIrFge] = binary(F, B, spv::FOrdGreaterThanEqual);
  t[kIrFgt] = binary(F, B, spv::FOrdGreaterThan);
  t[kIrIeq] = binary(U, B, spv::IEqual);
  t[kIrCeil] = ext1(glsl450::kCeil);
  t[kIrFloor] = ext1(glsl450::kFloor);
  t[kIrRound] = ext1(glsl450::kRound);
  t[kIrTrunc] = ext1(glsl450::kTrunc);
  t[kIrRsqrt] = ext1(glsl450::kInverseSqrt);
  t[kIrMin] = ext2(glsl450::kFMin);
  t[kIrMax] = ext2(glsl450::kFMax);
  t[kIrSampleTexture] = of(K::Sample, F, F);
  t[kIrSqrt] = ext1(glsl450::kSqrt);
  t[kIrLoop] = of(K::Loop);
  t[kIrEndLoop] = of(K::EndLoop);
  t[kIrBreakIf] = of(K::BreakIf);
  return t;
}();
// Stops the build when the number of IR opcodes changes, as a new one would otherwise slip through
// with the form None.
static_assert(kSpirvForms.size() == 73, "one form per IR opcode");

// The base of the value each opcode yields, 0 for the record's own base.
inline constexpr std::array<std::uint8_t, kIrOpcodeCount> kSpirvResultBases = [] {
  std::array<std::uint8_t, kIrOpcodeCount> t{};
  // Opcodes are given by number here but by name in kSpirvForms. Renumbering the IR opcodes moves
  // that table along and leaves this one behind, and the size check does not notice.
  for (std::uint32_t op : {17u, 19u, 30u, 31u, 46u, 47u, 49u}) t[op] = 2;
  for (std::uint32_t op : {29u, 32u, 33u, 34u, 35u, 36u, 38u, 39u, 40u, 41u, 42u, 43u, 44u, 45u, 57u, 58u, 59u, 60u,
                           61u, 62u, 63u, 68u, 69u})
    t[op] = 1;
  // The end is inclusive: seven opcodes yield bool, as many as kSpirvForms has forms with result
  // B.
  for (std::uint32_t op = 50; op <= 56; ++op) t[op] = 3;
  return t;
}();
static_assert(kSpirvResultBases.size() == 73, "one base per IR opcode");

}  // namespace talvex
