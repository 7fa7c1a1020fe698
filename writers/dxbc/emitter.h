// The DXBC writer: turns the register-assigned IR records of one pixel function into a Shader Model 4.0
// pixel shader in a DXBC blob, followed by the function's binding tables.
#pragma once

#include <array>
#include <cstdint>

#include "codegen/ir.h"
#include "writers/dxbc/tokens.h"

namespace talvex {

struct BufferView;

// Shader Model 4 limits checked before anything is written.
inline constexpr std::uint32_t kDxbcMaxTemps = 4096;
inline constexpr std::uint32_t kDxbcMaxConstantRegisters = 4096;
inline constexpr std::uint32_t kDxbcMaxTextures = 128;

enum class DxbcStatus : std::uint32_t {
  Written,
  FormatLimit,    // past a limit: nothing is written, the function fails
  InternalError,  // a record the writer cannot express: the blob becomes the fallback shader
};

// How each IR opcode is written.
enum class DxbcForm : std::uint8_t {
  None,
  Load,
  Store,
  Unary,         // op D, a
  Binary,        // op D, a, b
  Swapped,       // op D, b, a
  NegatedB,      // op D, a, -b
  Ternary,       // op D, a, b, c
  ShiftImm,      // op D, a, immediate
  Shuffle,
  Sine,          // op D, null, a
  Cosine,        // op null, D, a
  LowProduct,    // op null, D, a, b
  Sample,
  Loop,
  EndLoop,
  BreakIf,       // op a, testing non-zero
};

struct DxbcRecordEncoding {
  DxbcForm form = DxbcForm::None;
  std::uint8_t opcode = 0;  // Shader Model 4 opcode
  // Shuffles: the lanes taken from a and b, and the selector given to each.
  std::uint8_t maskA = 0, selectorA = 0, maskB = 0, selectorB = 0;
  // Bit k: operand k is read as integer bits, so a float sign modifier on a register there would change
  // its meaning (folded immediates have the sign applied to their bits instead).
  std::uint8_t integerOperands = 0;
};

namespace dxbcdetail {
constexpr DxbcRecordEncoding form(DxbcForm f, std::uint8_t opcode) { return {f, opcode, 0, 0, 0, 0, 0}; }
constexpr DxbcRecordEncoding integer(DxbcForm f, std::uint8_t opcode, std::uint8_t operands) {
  return {f, opcode, 0, 0, 0, 0, operands};
}
constexpr DxbcRecordEncoding shuffle(std::uint8_t a, std::uint8_t sa, std::uint8_t b, std::uint8_t sb) {
  return {DxbcForm::Shuffle, 0, a, sa, b, sb, 0};
}
}  // namespace dxbcdetail

inline constexpr std::uint32_t kDxbcMov = 54;
inline constexpr std::uint32_t kDxbcMovc = 55;

inline constexpr std::array<DxbcRecordEncoding, kIrOpcodeCount> kDxbcRecordEncodings = [] {
  using namespace dxbcdetail;
  using F = DxbcForm;
  std::array<DxbcRecordEncoding, kIrOpcodeCount> t{};
  t[kIrLoad] = form(F::Load, kDxbcMov);
  t[kIrStore] = form(F::Store, kDxbcMov);
  t[kIrCopy] = form(F::Unary, kDxbcMov);
  t[kIrInterleaveLow32] = shuffle(0x5, 0x50, 0xA, 0x50);   // {a0, b0, a1, b1}
  t[kIrInterleaveHigh32] = shuffle(0x5, 0xFA, 0xA, 0xFA);  // {a2, b2, a3, b3}
  t[kIrDeinterleaveEven] = shuffle(0x3, 0x08, 0xC, 0x80);  // {a0, a2, b0, b2}
  t[kIrDeinterleaveOdd] = shuffle(0x3, 0x5D, 0xC, 0xD5);   // {a1, a3, b1, b3}
  t[kIrShiftLeft] = integer(F::ShiftImm, 41, 0x1);                  // ishl
  t[kIrShiftRightArithmetic] = integer(F::ShiftImm, 42, 0x1);       // ishr
  t[kIrShiftRightLogical] = integer(F::ShiftImm, 85, 0x1);          // ushr
  t[kIrAnd] = integer(F::Binary, 1, 0x3);
  t[kIrOr] = integer(F::Binary, 60, 0x3);
  t[kIrXor] = integer(F::Binary, 87, 0x3);
  t[kIrNot] = integer(F::Unary, 59, 0x1);
  t[kIrSelect] = integer(F::Ternary, kDxbcMovc, 0x1);  // the condition
  t[kIrIntToFloat] = integer(F::Unary, 43, 0x1);                  // itof
  t[kIrFloatToInt] = form(F::Unary, 27);                    // ftoi
  t[kIrFadd] = form(F::Binary, 0);                          // add
  t[kIrFsub] = form(F::NegatedB, 0);                        // add a, -b
  t[kIrFmul] = form(F::Binary, 56);                         // mul
  t[kIrFdiv] = form(F::Binary, 14);                         // div
  t[kIrLog2] = form(F::Unary, 47);                          // log
  t[kIrExp2] = form(F::Unary, 25);                          // exp
  t[kIrSin] = form(F::Sine, 77);                            // sincos
  t[kIrCos] = form(F::Cosine, 77);
  t[kIrIadd] = integer(F::Binary, 30, 0x3);
  // imul, not umul: the low halves agree, and the translators in use drop umul.
  t[kIrImul] = integer(F::LowProduct, 38, 0x3);
  t[kIrFeq] = form(F::Binary, 24);                          // eq
  t[kIrFne] = form(F::Binary, 57);                          // ne
  t[kIrFlt] = form(F::Binary, 49);                          // lt
  t[kIrFle] = form(F::Swapped, 29);                         // ge b, a
  t[kIrFge] = form(F::Binary, 29);                          // ge
  t[kIrFgt] = form(F::Swapped, 49);                         // lt b, a
  t[kIrIeq] = integer(F::Binary, 32, 0x3);
  t[kIrCeil] = form(F::Unary, 66);                          // round_pi
  t[kIrFloor] = form(F::Unary, 65);                         // round_ni
  t[kIrRound] = form(F::Unary, 64);                         // round_ne
  t[kIrTrunc] = form(F::Unary, 67);                         // round_z
  t[kIrRsqrt] = form(F::Unary, 68);                         // rsq
  t[kIrMin] = form(F::Binary, 51);
  t[kIrMax] = form(F::Binary, 52);
  t[kIrSampleTexture] = form(F::Sample, 69);
  t[kIrSqrt] = form(F::Unary, 75);
  t[kIrLoop] = form(F::Loop, 48);
  t[kIrEndLoop] = form(F::EndLoop, 22);
  t[kIrBreakIf] = integer(F::BreakIf, 3, 0x1);                    // breakc_nz
  return t;
}();
static_assert(kDxbcRecordEncodings.size() == kIrOpcodeCount, "one encoding per IR opcode");

// Constant-register bases, in binding-table order.
enum DxbcConstantFile : std::uint32_t { kDxbcFile0Base, kDxbcKeyedBase, kDxbcFile1Base, kDxbcFile2Base };

struct DxbcEmitter {
  const void* target = nullptr;  // the generator's target descriptor; not read
  BufferView* view = nullptr;
  const CodegenVector<IrInstruction>* records = nullptr;
  BindingTables* bindings = nullptr;
  IrModule* module = nullptr;
  std::uint32_t poolSizeAtInit = 0;
  std::uint32_t variableRegisters = 0;
  GeneratorSummary summary;
  std::uint32_t blobFlags = 0;
  std::uint32_t seedRegister = 0;
  std::uint32_t constantBases[4] = {0, 0, 0, 0};
  std::uint32_t constantRegisters = 0;
  std::uint32_t samplerRegisters[4] = {kNone, kNone, kNone, kNone};
  // Beyond the shader's own state: where the blob starts, the open loops and what went wrong.
  std::uint64_t blobStart = 0;
  std::uint32_t loopDepth = 0;
  DxbcStatus status = DxbcStatus::Written;
  bool finished = false;
};

// Fills the fields, numbers the slots (finalizeSlotTable, once per function), derives the constant-register
// bases and blob flags, checks the limits and begins the shader.
void initDxbcEmitter(DxbcEmitter& emitter, const void* target, BufferView& view, const GeneratorSummary& summary,
                     IrModule& module);
void beginDxbcShader(DxbcEmitter& emitter);
// One live record, after the moves replayed before it. Nothing is written once the writer has failed.
void emitDxbcRecord(DxbcEmitter& emitter, const IrInstruction& record);
// ret, sizes, checksum, the seed entry and the binding tables; reports what became of the shader.
DxbcStatus finishDxbcShader(DxbcEmitter& emitter);
// Finishes; after an internal error the blob is the fallback shader (o0.x = 0). Cuts the module's constant
// pool back to its size at init, since the shader carries its constants itself.
DxbcStatus destroyDxbcEmitter(DxbcEmitter& emitter);

// Hands replayed records to the writer (the records of finishCode's replay).
class DxbcRecordSink final : public IrRecordSink {
 public:
  explicit DxbcRecordSink(DxbcEmitter& emitter) : emitter_(emitter) {}
  void writeRecord(const IrInstruction& record, std::uint32_t) override { emitDxbcRecord(emitter_, record); }

 private:
  DxbcEmitter& emitter_;
};

// Encoding family. The resolvers return false for a record the writer cannot express.
DxbcOperand makeDxbcDestOperand(const IrInstruction& record);
bool resolveDxbcOperand(const DxbcEmitter& emitter, const IrInstruction& record, std::uint32_t k,
                        std::uint32_t lanes, DxbcOperand& out);
bool resolveDxbcLoadOperand(const DxbcEmitter& emitter, const IrInstruction& load, DxbcOperand& out);
bool emitDxbcUnary(DxbcEmitter& emitter, const IrInstruction& record, std::uint32_t opcode);
bool emitDxbcBinary(DxbcEmitter& emitter, const IrInstruction& record, std::uint32_t opcode, bool swapped,
                    bool negateB);
bool emitDxbcTernary(DxbcEmitter& emitter, const IrInstruction& record, std::uint32_t opcode);
bool emitDxbcBinaryImm(DxbcEmitter& emitter, const IrInstruction& record, std::uint32_t opcode);
bool emitDxbcShuffle(DxbcEmitter& emitter, const IrInstruction& record, const DxbcRecordEncoding& encoding);

}  // namespace talvex
