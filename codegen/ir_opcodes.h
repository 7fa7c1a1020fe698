// The one list of IR opcodes. Each row gives an opcode's enumerator, its name, the operands it takes and
// its capability word on each target; the opcode enum, the names, the operand counts and the capability
// table all come from it. A new target adds a column here (and to CodegenTarget).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace talvex {

enum class CodegenTarget : std::uint32_t { X86, Arm64, Dxbc, Glsl, Metal, Spirv };
inline constexpr std::uint32_t kCodegenTargetCount = 6;

// Capability bits.
inline constexpr std::uint32_t kCapReadsA = 0x2;
inline constexpr std::uint32_t kCapReadsB = 0x4;
inline constexpr std::uint32_t kCapReadsC = 0x8;
inline constexpr std::uint32_t kCapValue = 0x10;
inline constexpr std::uint32_t kCapTwoAddress = 0x20;
inline constexpr std::uint32_t kCapMemoryA = 0x40;
inline constexpr std::uint32_t kCapMemoryB = 0x80;
inline constexpr std::uint32_t kCapCommutative = 0x100;
inline constexpr std::uint32_t kCapScalarForm = 0x200;
inline constexpr std::uint32_t kCapUnsupported = 0x400;
inline constexpr std::uint32_t kCapFolded = 0x800;
inline constexpr std::uint32_t kCapSideEffect = 0x1000;
inline constexpr std::uint32_t kCapSse41 = 0x10000;

// The words the rows are written in, each made of the bits above.
namespace capword {
inline constexpr std::uint32_t No = kCapUnsupported;
inline constexpr std::uint32_t Value = kCapValue;
inline constexpr std::uint32_t Unary = kCapReadsA | kCapValue;
inline constexpr std::uint32_t Binary = Unary | kCapReadsB;
inline constexpr std::uint32_t Commuting = Binary | kCapCommutative;
inline constexpr std::uint32_t Ternary = Binary | kCapReadsC;
inline constexpr std::uint32_t Folded = Value | kCapFolded;  // no statement and no register of its own
inline constexpr std::uint32_t FoldedUnary = Unary | kCapFolded;
inline constexpr std::uint32_t Effect = kCapSideEffect;
inline constexpr std::uint32_t EffectA = kCapReadsA | kCapSideEffect;
inline constexpr std::uint32_t Sse41 = kCapSse41;
// x86 forms: op d, a with a possibly in memory; op d, imm on a in d; op d, b on a in d, b possibly in memory.
inline constexpr std::uint32_t X86Unary = Unary | kCapMemoryA;
inline constexpr std::uint32_t X86Scalar = X86Unary | kCapScalarForm;
inline constexpr std::uint32_t X86Shift = Unary | kCapTwoAddress;
inline constexpr std::uint32_t X86Binary = Binary | kCapTwoAddress | kCapMemoryB;
inline constexpr std::uint32_t X86Commuting = X86Binary | kCapCommutative;
inline constexpr std::uint32_t X86BinaryScalar = X86Binary | kCapScalarForm;
inline constexpr std::uint32_t X86CommutingScalar = X86Commuting | kCapScalarForm;
}  // namespace capword

// X(enumerator, name, operands, x86, arm64, glsl, metal, spirv, dxbc), in opcode order. x86 imin and imax
// have no one-lane form (a one-lane constant operand would be read 16 bytes wide), so they lack
// kCapScalarForm.
// clang-format off
#define TALVEX_IR_OPCODES(X) \
  X(Zero,                        "zero",                        0, Value,              Value,  Folded,      Folded,      Folded,      Folded)      \
  X(AllOnes,                     "allOnes",                     0, Value,              Value,  Folded,      Folded,      Folded,      Folded)      \
  X(Load,                        "load",                        0, Value,              Value,  Value,       Value,       Value,       Value)       \
  X(Store,                       "store",                       1, EffectA,            EffectA, EffectA,    EffectA,     EffectA,     EffectA)     \
  X(Copy,                        "copy",                        1, Unary,              Unary,  No,          No,          No,          Unary)       \
  X(CopyLane0,                   "copyLane0",                   1, Unary,              Unary,  No,          No,          No,          No)          \
  X(InterleaveLow64,             "interleaveLow64",             2, X86Binary,          Binary, No,          No,          No,          No)          \
  X(InterleaveHigh64,            "interleaveHigh64",            2, X86Binary,          Binary, No,          No,          No,          No)          \
  X(InterleaveLow32,             "interleaveLow32",             2, X86Binary,          Binary, Binary,      Binary,      Binary,      Binary)      \
  X(InterleaveHigh32,            "interleaveHigh32",            2, X86Binary,          Binary, No,          No,          No,          Binary)      \
  X(InterleaveLow16,             "interleaveLow16",             2, X86Binary,          Binary, No,          No,          No,          No)          \
  X(InterleaveHigh16,            "interleaveHigh16",            2, X86Binary,          Binary, No,          No,          No,          No)          \
  X(InterleaveLow8,              "interleaveLow8",              2, X86Binary,          Binary, No,          No,          No,          No)          \
  X(InterleaveHigh8,             "interleaveHigh8",             2, X86Binary,          Binary, No,          No,          No,          No)          \
  X(Swizzle,                     "swizzle",                     1, X86Unary,           Unary,  FoldedUnary, FoldedUnary, FoldedUnary, FoldedUnary) \
  X(DeinterleaveEven,            "deinterleaveEven",            2, X86Binary,          Binary, No,          No,          No,          Binary)      \
  X(DeinterleaveOdd,             "deinterleaveOdd",             2, X86Binary,          Binary, No,          No,          No,          Binary)      \
  X(ShiftLeft,                   "shiftLeft",                   1, X86Shift,           Unary,  Unary,       Unary,       Unary,       Unary)       \
  X(ShiftRightArithmetic,        "shiftRightArithmetic",        1, X86Shift,           Unary,  No,          No,          No,          Unary)       \
  X(ShiftRightLogical,           "shiftRightLogical",           1, X86Shift,           Unary,  Unary,       Unary,       Unary,       Unary)       \
  X(ShiftLeftByLane0,            "shiftLeftByLane0",            2, X86Binary,          Binary, No,          No,          No,          No)          \
  X(ShiftRightArithmeticByLane0, "shiftRightArithmeticByLane0", 2, X86Binary,          No,     No,          No,          No,          No)          \
  X(ShiftRightLogicalByLane0,    "shiftRightLogicalByLane0",    2, X86Binary,          No,     No,          No,          No,          No)          \
  X(And,                         "and",                         2, X86Commuting,       Binary, Commuting,   Commuting,   Commuting,   Commuting)   \
  X(AndNot,                      "andNot",                      2, X86Binary,          Binary, Binary,      Binary,      Binary,      No)          \
  X(Or,                          "or",                          2, X86Commuting,       Binary, Commuting,   Commuting,   Commuting,   Commuting)   \
  X(Xor,                         "xor",                         2, X86Commuting,       Binary, Commuting,   Commuting,   Commuting,   Commuting)   \
  X(Not,                         "not",                         1, No,                 Unary,  Unary,       Unary,       Unary,       Unary)       \
  X(Select,                      "select",                      3, No,                 Ternary, Ternary,    Ternary,     Ternary,     Ternary)     \
  X(IntToFloat,                  "intToFloat",                  1, X86Unary,           Unary,  Unary,       Unary,       Unary,       Unary)       \
  X(FloatToInt,                  "floatToInt",                  1, X86Unary,           Unary,  Unary,       Unary,       Unary,       Unary)       \
  X(FloatBitsToUint,             "floatBitsToUint",             1, No,                 No,     Unary,       Unary,       Unary,       No)          \
  X(UintBitsToFloat,             "uintBitsToFloat",             1, No,                 No,     Unary,       Unary,       Unary,       No)          \
  X(Fadd,                        "fadd",                        2, X86CommutingScalar, Binary, Commuting,   Commuting,   Commuting,   Commuting)   \
  X(Fsub,                        "fsub",                        2, X86BinaryScalar,    Binary, Binary,      Binary,      Binary,      Binary)      \
  X(Fmul,                        "fmul",                        2, X86CommutingScalar, Binary, Commuting,   Commuting,   Commuting,   Commuting)   \
  X(Fdiv,                        "fdiv",                        2, X86BinaryScalar,    Binary, Binary,      Binary,      Binary,      Binary)      \
  X(ReciprocalEstimate,          "reciprocalEstimate",          1, X86Scalar,          Unary,  No,          No,          No,          No)          \
  X(Ln,                          "ln",                          1, No,                 No,     Unary,       Unary,       Unary,       No)          \
  X(Log2,                        "log2",                        1, No,                 No,     Unary,       Unary,       Unary,       Unary)       \
  X(Exp2,                        "exp2",                        1, No,                 No,     Unary,       Unary,       Unary,       Unary)       \
  X(Sin,                         "sin",                         1, No,                 No,     Unary,       Unary,       Unary,       Unary)       \
  X(Cos,                         "cos",                         1, No,                 No,     Unary,       Unary,       Unary,       Unary)       \
  X(Atan2,                       "atan2",                       2, No,                 No,     No,          No,          No,          No)          \
  X(Abs,                         "abs",                         1, No,                 Unary,  Unary,       Unary,       Unary,       FoldedUnary) \
  X(Negate,                      "negate",                      1, No,                 Unary,  Unary,       Unary,       Unary,       FoldedUnary) \
  X(Iadd,                        "iadd",                        2, X86Commuting,       Binary, Commuting,   Commuting,   Commuting,   Commuting)   \
  X(Isub,                        "isub",                        2, X86Binary,          Binary, Binary,      Binary,      Binary,      No)          \
  X(UmulWide,                    "umulWide",                    2, X86Commuting,       Binary, No,          No,          No,          No)          \
  X(Imul,                        "imul",                        2, X86Commuting|Sse41, Binary, Commuting,   Commuting,   Commuting,   Commuting)   \
  X(Feq,                         "feq",                         2, X86CommutingScalar, Binary, Commuting,   Commuting,   Commuting,   Commuting)   \
  X(Fne,                         "fne",                         2, X86CommutingScalar, Binary, Commuting,   Commuting,   Commuting,   Commuting)   \
  X(Flt,                         "flt",                         2, X86BinaryScalar,    Binary, Binary,      Binary,      Binary,      Binary)      \
  X(Fle,                         "fle",                         2, X86BinaryScalar,    Binary, Binary,      Binary,      Binary,      Binary)      \
  X(Fge,                         "fge",                         2, X86BinaryScalar,    Binary, Binary,      Binary,      Binary,      Binary)      \
  X(Fgt,                         "fgt",                         2, X86BinaryScalar,    Binary, Binary,      Binary,      Binary,      Binary)      \
  X(Ieq,                         "ieq",                         2, X86Commuting,       Binary, Commuting,   Commuting,   Commuting,   Commuting)   \
  X(Ceil,                        "ceil",                        1, X86Scalar|Sse41,    Unary,  Unary,       Unary,       Unary,       Unary)       \
  X(Floor,                       "floor",                       1, X86Scalar|Sse41,    Unary,  Unary,       Unary,       Unary,       Unary)       \
  X(Round,                       "round",                       1, X86Scalar|Sse41,    Unary,  Unary,       Unary,       Unary,       Unary)       \
  X(Trunc,                       "trunc",                       1, X86Scalar|Sse41,    Unary,  Unary,       Unary,       Unary,       Unary)       \
  X(Rsqrt,                       "rsqrt",                       1, X86Scalar,          Unary,  Unary,       Unary,       Unary,       Unary)       \
  X(Min,                         "min",                         2, X86CommutingScalar, Binary, Commuting,   Commuting,   Commuting,   Commuting)   \
  X(Max,                         "max",                         2, X86CommutingScalar, Binary, Commuting,   Commuting,   Commuting,   Commuting)   \
  X(Imin,                        "imin",                        2, X86Commuting|Sse41, Binary, No,          No,          No,          No)          \
  X(Imax,                        "imax",                        2, X86Commuting|Sse41, Binary, No,          No,          No,          No)          \
  X(SelectImage,                 "selectImage",                 0, Effect,             Effect, No,          No,          No,          No)          \
  X(FetchImage,                  "fetchImage",                  1, Unary,              Unary,  No,          No,          No,          No)          \
  X(SampleTexture,               "sampleTexture",               1, No,                 No,     Unary,       Unary,       Unary,       Unary)       \
  X(Sqrt,                        "sqrt",                        1, X86Scalar,          Unary,  Unary,       Unary,       Unary,       Unary)       \
  X(Loop,                        "loop",                        0, Effect,             Effect, Effect,      Effect,      Effect,      Effect)      \
  X(EndLoop,                     "endLoop",                     0, Effect,             Effect, Effect,      Effect,      Effect,      Effect)      \
  X(BreakIf,                     "breakIf",                     1, EffectA,            EffectA, EffectA,    EffectA,     EffectA,     EffectA)
// clang-format on

enum IrOpcode : std::uint32_t {
#define TALVEX_IR_ENUMERATOR(id, name, operands, ...) kIr##id,
  TALVEX_IR_OPCODES(TALVEX_IR_ENUMERATOR)
#undef TALVEX_IR_ENUMERATOR
};
#define TALVEX_IR_ONE(...) +1
inline constexpr std::uint32_t kIrOpcodeCount = 0 TALVEX_IR_OPCODES(TALVEX_IR_ONE);
#undef TALVEX_IR_ONE

struct IrOpcodeDefinition {
  std::string_view name;
  std::uint32_t operands = 0;                                  // a, b, c in that order
  std::array<std::uint32_t, kCodegenTargetCount> capability{};  // indexed by CodegenTarget
};

namespace irdetail {
constexpr IrOpcodeDefinition define(std::string_view name, std::uint32_t operands, std::uint32_t x86,
                                    std::uint32_t arm64, std::uint32_t glsl, std::uint32_t metal, std::uint32_t spirv,
                                    std::uint32_t dxbc) {
  IrOpcodeDefinition d{name, operands, {}};
  d.capability[static_cast<std::uint32_t>(CodegenTarget::X86)] = x86;
  d.capability[static_cast<std::uint32_t>(CodegenTarget::Arm64)] = arm64;
  d.capability[static_cast<std::uint32_t>(CodegenTarget::Glsl)] = glsl;
  d.capability[static_cast<std::uint32_t>(CodegenTarget::Metal)] = metal;
  d.capability[static_cast<std::uint32_t>(CodegenTarget::Spirv)] = spirv;
  d.capability[static_cast<std::uint32_t>(CodegenTarget::Dxbc)] = dxbc;
  return d;
}
}  // namespace irdetail

inline constexpr std::array<IrOpcodeDefinition, kIrOpcodeCount> kIrOpcodeDefinitions = [] {
  using namespace capword;
  return std::array<IrOpcodeDefinition, kIrOpcodeCount>{{
#define TALVEX_IR_DEFINITION(id, ...) irdetail::define(__VA_ARGS__),
      TALVEX_IR_OPCODES(TALVEX_IR_DEFINITION)
#undef TALVEX_IR_DEFINITION
  }};
}();

inline constexpr std::array<std::string_view, kIrOpcodeCount> kIrOpcodeNames = [] {
  std::array<std::string_view, kIrOpcodeCount> names{};
  for (std::uint32_t op = 0; op < kIrOpcodeCount; ++op) names[op] = kIrOpcodeDefinitions[op].name;
  return names;
}();

// On every target that has an opcode, its word reads exactly the operands the opcode takes.
static_assert([] {
  for (const IrOpcodeDefinition& d : kIrOpcodeDefinitions) {
    const std::uint32_t reads = ((1u << d.operands) - 1) << 1;  // kCapReadsA and up
    for (std::uint32_t word : d.capability) {
      if ((word & kCapUnsupported) == 0 && (word & (kCapReadsA | kCapReadsB | kCapReadsC)) != reads) return false;
    }
  }
  return true;
}());

// "" for an opcode outside the table.
constexpr std::string_view irOpcodeName(std::uint32_t op) { return op < kIrOpcodeCount ? kIrOpcodeNames[op] : ""; }
// The operands an opcode takes (0 outside the table).
constexpr std::uint32_t irOpcodeOperands(std::uint32_t op) {
  return op < kIrOpcodeCount ? kIrOpcodeDefinitions[op].operands : 0;
}

}  // namespace talvex
