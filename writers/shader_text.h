// The statement printer of the shader text writers (GLSL, Metal): register declarations and one statement
// per IR record, written straight into the view. What differs between the languages (type names, where
// names live, the form of each opcode, the sample call) comes from a dialect table.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "codegen/ir.h"

namespace talvex {

struct BufferView;
struct SlotEntry;

// Base types of the text: unknown, float, uint, bool. Names and literals of an unknown base are those of
// float, so every text declares and reads real types.
enum ShaderBase : std::uint32_t {
  kShaderBaseUnknown = 0,
  kShaderBaseFloat = 1,
  kShaderBaseUint = 2,
  kShaderBaseBool = 3,
};

enum class ShaderWriteStatus : std::uint32_t {
  Ok = 0,
  FormatLimit = 1,    // more registers, uniforms or textures than four-digit names can tell apart
  InternalFault = 2,  // a record the writer has no sound text for; the shader must not be used
};

// Where a statement form writes.
enum ShaderDestination : std::uint8_t {
  kDestAbsent = 0,  // no form: the opcode never reaches a text writer
  kDestRecord,      // a register of the record's own base
  kDestFloat,
  kDestUint,
  kDestBool,
  kDestNone,   // no destination and no ";\n" of its own (loop control)
  kDestStore,  // the store form
};

// A form is one pattern per (lane count, base): scalar and vector bool, uint, float. A pattern is text
// with these escapes:
//   $ x b l   operand x (a, b, c) with base b (f, u, b, t = the destination base) and lanes l (n = the
//             record's, h = 2 when the record has more than 2 else 1, 2 = two)
//   % N !     type name N (T destination base, F float, U uint, I signed integer) at the record's lanes;
//   % N ?     the same only when the record has more than one lane
//   % N w     type name N at four lanes when the record has more than two, else at the record's lanes
//   %k        the immediate as the bits of a word;  %z  ".xzyw" cut to the lanes when they are more than 2
//   %L        the load form of the record itself;   %S  the dialect's sample form
struct ShaderForm {
  std::uint8_t destination = kDestAbsent;
  std::string_view patterns[6];
};

constexpr ShaderForm sameForm(std::uint8_t destination, std::string_view p) {
  return {destination, {p, p, p, p, p, p}};
}
constexpr ShaderForm scalarOrVectorForm(std::uint8_t destination, std::string_view scalar, std::string_view vector) {
  return {destination, {scalar, vector, scalar, vector, scalar, vector}};
}
// Bool scalars, bool vectors, and every other base.
constexpr ShaderForm boolForm(std::string_view scalar, std::string_view vector, std::string_view other) {
  return {kDestRecord, {scalar, vector, other, other, other, other}};
}

// The forms both text languages write alike: arithmetic, the functions of the same name, the integer
// operations, loads, stores and loop control. A dialect starts from these and adds its own.
constexpr std::array<ShaderForm, kIrOpcodeCount> sharedShaderForms() {
  std::array<ShaderForm, kIrOpcodeCount> f{};
  // trunc, not a conversion through uint, which is undefined below zero.
  constexpr std::pair<std::uint32_t, std::string_view> kFloatForms[] = {
      {kIrFadd, "$afn+$bfn"}, {kIrFsub, "$afn-$bfn"},   {kIrFmul, "$afn*$bfn"},   {kIrFdiv, "$afn/$bfn"},
      {kIrLn, "log($afn)"},   {kIrLog2, "log2($afn)"},  {kIrExp2, "exp2($afn)"},  {kIrSin, "sin($afn)"},
      {kIrCos, "cos($afn)"},  {kIrAbs, "abs($afn)"},    {kIrNegate, "-($afn)"},   {kIrCeil, "ceil($afn)"},
      {kIrFloor, "floor($afn)"}, {kIrTrunc, "trunc($afn)"}, {kIrSqrt, "sqrt($afn)"}, {kIrSampleTexture, "%S"}};
  for (const auto& [op, p] : kFloatForms) f[op] = sameForm(kDestFloat, p);
  f[kIrIadd] = sameForm(kDestUint, "$aun+$bun");
  f[kIrIsub] = sameForm(kDestUint, "$aun-$bun");
  f[kIrImul] = sameForm(kDestUint, "$aun*$bun");
  f[kIrShiftLeft] = sameForm(kDestUint, "$aun<<%U?(%k)");
  f[kIrShiftRightLogical] = sameForm(kDestUint, "$aun>>%U?(%k)");
  // Both conversions are signed, as the opcodes mean.
  f[kIrIntToFloat] = sameForm(kDestFloat, "%F!(%I!($aun))");
  f[kIrFloatToInt] = sameForm(kDestUint, "%U!(%I!($afn))");
  f[kIrLoad] = sameForm(kDestRecord, "%L");
  f[kIrStore] = sameForm(kDestStore, "");
  f[kIrLoop] = sameForm(kDestNone, "while(true) {\n");
  f[kIrEndLoop] = sameForm(kDestNone, "}\n");
  f[kIrBreakIf] = sameForm(kDestNone, "if($abn) break;\n");
  return f;
}

// The four logical forms of an opcode: scalar and vector bool, uint, and float (worked on its bits).
constexpr ShaderForm logicForm(std::string_view scalarBool, std::string_view vectorBool, std::string_view uint,
                               std::string_view floatBits) {
  return {kDestRecord, {scalarBool, vectorBool, uint, uint, floatBits, floatBits}};
}

struct ShaderTextWriter;

struct ShaderDialect {
  std::string_view typeNames[20];   // base x 5 + lanes; base 0 and lanes 0 read "error"
  std::string_view signedNames[5];  // the signed integer type by lanes
  std::string_view outputName;      // the output colour
  std::string_view uniformPrefix;   // before a uniform's name
  std::string_view seedLoad;        // the seed as a load prints it, parenthesised
  std::string_view bitsToFloat;     // opens a float literal given by its bits
  std::string_view coordinate;      // the quantised texture coordinate
  const ShaderForm* forms;          // kIrOpcodeCount entries
  void (*printSample)(ShaderTextWriter& writer, const IrInstruction& record);
  // A one-lane float literal carries its type name: where a bare decimal is a double, a bit cast of
  // it has the wrong size and a call taking it finds no overload.
  bool typedScalarFloats;
};

// Uniform numbering: the bases of slot file 0, the keyed slots, slot files 1 and 2, then the count.
enum ShaderUniformBase : std::uint32_t {
  kUniformFile0 = 0,
  kUniformKeyed = 1,
  kUniformFile1 = 2,
  kUniformFile2 = 3,
  kUniformCount = 4,
};

struct ShaderTextWriter {
  BufferView* view = nullptr;
  IrModule* module = nullptr;
  const ShaderDialect* dialect = nullptr;
  std::uint32_t registersUsed = 0;      // ordinary registers; variable registers follow
  std::uint32_t variableRegisters = 0;  // slot file 3 and the written slots of files 1 and 2
  std::uint32_t textureCount = 0;
  bool usesSeed = false;  // the seed uniform is declared
  std::uint32_t uniformBase[5] = {0, 0, 0, 0, 0};
  std::uint32_t outputMask = 0;  // components of the output colour written so far, bit 0 = x
  // The sampler number of each sampling mode, for a text that declares one sampler per mode.
  const std::uint32_t* modeSamplers = nullptr;
  ShaderWriteStatus status = ShaderWriteStatus::Ok;
};

// Feature flag bits 12 to 15: the sampling modes used (repeat nearest, repeat linear, clamp nearest, clamp
// linear); a sample record's mode is its flag bits 20 (linear) and 21 (clamp) read as a number.
inline constexpr std::uint32_t kFeatureSamplerModeShift = 12;
inline constexpr std::uint32_t kSampleModeShift = 20;

// Register names are four hexadecimal digits.
inline constexpr std::uint32_t kShaderNameLimit = 0x10000;

// Finalizes the slot tables, counts the variable registers and numbers the uniforms. FormatLimit when
// registers, uniforms or textures would not all get names of their own (nothing else is done then).
ShaderWriteStatus beginShaderText(ShaderTextWriter& writer, BufferView& view, IrModule& module,
                                  const ShaderDialect& dialect, const GeneratorSummary& summary);
// Sizes and zeroes the register type masks (a scratch vector of the module) and declares every register
// variable the records write, one per base type.
void declareShaderRegisters(ShaderTextWriter& writer);
// One statement; refused records write nothing and set the status.
void emitShaderRecord(ShaderTextWriter& writer, const IrInstruction& record);
// The output line that copies x when only x was written; then clears the type masks.
void endShaderText(ShaderTextWriter& writer);

// The base a record's flags name (bits 16 to 18), unknown read as float.
std::uint32_t recordBase(std::uint32_t flags);
// The base of the register a record writes: fixed by its form, else the record's own.
std::uint32_t destinationBase(const ShaderDialect& dialect, const IrInstruction& record);
// The slot a variable store or load names (load and store kinds 7, 8 and 9), or null when there is none
// or it is not a shader variable.
const SlotEntry* variableSlot(const IrModule& module, std::uint32_t kind, std::uint32_t immediate);

// Printers. Every one appends at the view's position, growing the view as it needs.
void printShaderText(ShaderTextWriter& writer, std::string_view text);
void printShaderHexUint(ShaderTextWriter& writer, std::uint32_t word);
void printShaderHexDigits(ShaderTextWriter& writer, std::uint32_t number);  // four digits of the low 16 bits
void printShaderTypeName(ShaderTextWriter& writer, std::uint32_t base, std::uint32_t lanes);
void printShaderSwizzle(ShaderTextWriter& writer, std::uint32_t swizzle, std::uint32_t lanes);
void printShaderRegisterName(ShaderTextWriter& writer, std::uint32_t base, std::uint32_t reg);
void printShaderZeroConstant(ShaderTextWriter& writer, std::uint32_t base, std::uint32_t lanes);
void printShaderVectorLiteral(ShaderTextWriter& writer, std::uint32_t base, std::uint32_t lanes,
                              const std::uint32_t* words);
// Operand k of record, lanes 0 meaning the record's.
void printShaderOperand(ShaderTextWriter& writer, const IrInstruction& record, std::uint32_t k, std::uint32_t base,
                        std::uint32_t lanes, std::uint32_t swizzle);
void printShaderLoad(ShaderTextWriter& writer, const IrInstruction& load, std::uint32_t base, std::uint32_t lanes,
                     std::uint32_t swizzle);
void printShaderStore(ShaderTextWriter& writer, const IrInstruction& record);
void printShaderDestination(ShaderTextWriter& writer, const IrInstruction& record, std::uint32_t base);

// The composition that reads s through t: field j of the result is field (s field j) of t.
constexpr std::uint32_t composeSwizzle(std::uint32_t t, std::uint32_t s) {
  std::uint32_t r = 0;
  for (std::uint32_t j = 0; j < 4; ++j) r |= ((t >> (2 * ((s >> (2 * j)) & 3))) & 3) << (2 * j);
  return r;
}
// The swizzle that starts at component first and repeats the last.
constexpr std::uint32_t defaultSwizzle(std::uint32_t first) { return (0xFFE4u >> (2 * (first & 3))) & 0xFF; }
inline constexpr std::uint32_t kIdentitySwizzle = 0xE4;

}  // namespace talvex
