// The x86 writer: turns the allocated IR records of one function into SSE machine code in a code view.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "base/allocator.h"
#include "codegen/ir.h"
#include "output/buffer_view.h"
#include "writers/x86/encoder.h"
#include "writers/x86/frame.h"
#include "writers/x86/operand.h"
#include "writers/x86/registers.h"

namespace talvex {

inline constexpr std::uint32_t kX64NoLocation = 0xFFFFFFFFu;

// Reserves the sink's exact size in the view, appends its bytes and records its fixups at the positions of
// their displacements. Returns the view position of the sink's first byte. Throws std::bad_alloc (nothing
// written when the growth fails).
std::uint64_t appendX64Code(BufferView& view, const X64Code& code);

// Where an operand of a record is read from: a register, a spill location, or (location ~0) the memory
// of the `load` that the allocator folded into this record.
struct X64OperandSource {
  std::uint32_t location = kX64NoLocation;
  X64MemAccess folded;
};

// The words of an IR record that the writer reads.
struct X64Record {
  std::uint32_t opcode = 0;
  std::uint32_t lanes = 1;
  std::uint32_t immediate = 0;
  std::uint32_t flags = 0;
  std::uint32_t destination = kX64NoLocation;
  X64OperandSource a;
  X64OperandSource b;
};

// How each IR opcode is written.
enum class X64RecordForm : std::uint8_t {
  None,         // never reaches this writer
  Self,         // op d, d
  FromA,        // op d, a
  FromB,        // op d, b (two-address: the allocator put a in d)
  FromBImm,     // op d, b, fixed imm8
  FromAImm,     // op d, a, low byte of the immediate
  ShiftImm,     // 66 0F 72 /digit d, low byte of the immediate
  Round,        // ROUNDPS/ROUNDSS d, a, fixed mode
  Load,
  Store,
  SelectImage,
  FetchImage,
  Loop,
  EndLoop,
  BreakIf,
};

struct X64RecordEncoding {
  X64RecordForm form = X64RecordForm::None;
  X64SseEncoding sse;
  std::uint8_t imm = 0;  // fixed imm8, ModRM digit of a shift, or rounding mode
};

inline constexpr std::uint32_t kX64OpcodeCount = kIrOpcodeCount;

namespace x64detail {
constexpr X64RecordEncoding sse66(X64RecordForm form, std::uint8_t op, std::uint8_t imm = 0) {
  return {form, X64SseEncoding{0x66, kX64Map0F, op, false, false}, imm};
}
constexpr X64RecordEncoding sse4(std::uint8_t op) {
  return {X64RecordForm::FromB, X64SseEncoding{0x66, kX64Map0F38, op, false, false}, 0};
}
constexpr X64RecordEncoding ps(X64RecordForm form, std::uint8_t op, std::uint8_t imm = 0) {
  return {form, X64SseEncoding{0, kX64Map0F, op, false, true}, imm};
}
constexpr X64RecordEncoding plain(X64RecordForm form, std::uint8_t prefix, std::uint8_t op, std::uint8_t imm = 0) {
  return {form, X64SseEncoding{prefix, kX64Map0F, op, false, false}, imm};
}
constexpr X64RecordEncoding special(X64RecordForm form, std::uint8_t imm = 0) { return {form, {}, imm}; }
}  // namespace x64detail

inline constexpr std::array<X64RecordEncoding, kX64OpcodeCount> kX64RecordEncodings = [] {
  using namespace x64detail;
  using F = X64RecordForm;
  std::array<X64RecordEncoding, kX64OpcodeCount> t{};
  t[kIrZero] = sse66(F::Self, 0xEF);                            // PXOR d, d
  t[kIrAllOnes] = sse66(F::Self, 0x76);                         // PCMPEQD d, d
  t[kIrLoad] = special(F::Load);
  t[kIrStore] = special(F::Store);
  t[kIrCopy] = sse66(F::FromA, 0x6F);                           // MOVDQA
  t[kIrCopyLane0] = plain(F::FromA, 0xF3, 0x10);                // MOVSS d, a (register form keeps the other lanes)
  t[kIrInterleaveLow64] = sse66(F::FromB, 0x6C);                // PUNPCKLQDQ
  t[kIrInterleaveHigh64] = sse66(F::FromB, 0x6D);               // PUNPCKHQDQ
  t[kIrInterleaveLow32] = sse66(F::FromB, 0x62);                // PUNPCKLDQ
  t[kIrInterleaveHigh32] = sse66(F::FromB, 0x6A);               // PUNPCKHDQ
  t[kIrInterleaveLow16] = sse66(F::FromB, 0x61);                // PUNPCKLWD
  t[kIrInterleaveHigh16] = sse66(F::FromB, 0x69);               // PUNPCKHWD
  t[kIrInterleaveLow8] = sse66(F::FromB, 0x60);                 // PUNPCKLBW
  t[kIrInterleaveHigh8] = sse66(F::FromB, 0x68);                // PUNPCKHBW
  t[kIrSwizzle] = sse66(F::FromAImm, 0x70);                     // PSHUFD
  t[kIrDeinterleaveEven] = plain(F::FromBImm, 0, 0xC6, 0x88);   // SHUFPS 0x88
  t[kIrDeinterleaveOdd] = plain(F::FromBImm, 0, 0xC6, 0xDD);    // SHUFPS 0xDD
  t[kIrShiftLeft] = sse66(F::ShiftImm, 0x72, 6);                // PSLLD imm
  t[kIrShiftRightArithmetic] = sse66(F::ShiftImm, 0x72, 4);     // PSRAD imm
  t[kIrShiftRightLogical] = sse66(F::ShiftImm, 0x72, 2);        // PSRLD imm
  t[kIrShiftLeftByLane0] = sse66(F::FromB, 0xF2);               // PSLLD by the low 64 bits of b
  t[kIrShiftRightArithmeticByLane0] = sse66(F::FromB, 0xE2);    // PSRAD
  t[kIrShiftRightLogicalByLane0] = sse66(F::FromB, 0xD2);       // PSRLD
  t[kIrAnd] = sse66(F::FromB, 0xDB);                            // PAND
  t[kIrAndNot] = sse66(F::FromB, 0xDF);                         // PANDN: ~d & b
  t[kIrOr] = sse66(F::FromB, 0xEB);                             // POR
  t[kIrXor] = sse66(F::FromB, 0xEF);                            // PXOR
  t[kIrIntToFloat] = plain(F::FromA, 0, 0x5B);                  // CVTDQ2PS
  t[kIrFloatToInt] = plain(F::FromA, 0xF3, 0x5B);               // CVTTPS2DQ
  t[kIrFadd] = ps(F::FromB, 0x58);                              // ADDPS / ADDSS
  t[kIrFsub] = ps(F::FromB, 0x5C);                              // SUB
  t[kIrFmul] = ps(F::FromB, 0x59);                              // MUL
  t[kIrFdiv] = ps(F::FromB, 0x5E);                              // DIV
  t[kIrReciprocalEstimate] = ps(F::FromA, 0x53);                // RCP
  t[kIrIadd] = sse66(F::FromB, 0xFE);                           // PADDD
  t[kIrIsub] = sse66(F::FromB, 0xFA);                           // PSUBD
  t[kIrUmulWide] = sse66(F::FromB, 0xF4);                       // PMULUDQ
  t[kIrImul] = sse4(0x40);                                      // PMULLD
  t[kIrFeq] = ps(F::FromBImm, 0xC2, 0);                         // CMP eq
  t[kIrFne] = ps(F::FromBImm, 0xC2, 4);                         // neq
  t[kIrFlt] = ps(F::FromBImm, 0xC2, 1);                         // lt
  t[kIrFle] = ps(F::FromBImm, 0xC2, 2);                         // le
  t[kIrFge] = ps(F::FromBImm, 0xC2, 5);                         // not lt
  t[kIrFgt] = ps(F::FromBImm, 0xC2, 6);                         // not le
  t[kIrIeq] = sse66(F::FromB, 0x76);                            // PCMPEQD
  t[kIrCeil] = special(F::Round, 2);                            // ROUNDPS/ROUNDSS up
  t[kIrFloor] = special(F::Round, 1);                           // down
  t[kIrRound] = special(F::Round, 0);                           // nearest even
  t[kIrTrunc] = special(F::Round, 3);                           // toward zero
  t[kIrRsqrt] = ps(F::FromA, 0x52);                             // RSQRT
  t[kIrMin] = ps(F::FromB, 0x5D);                               // MIN
  t[kIrMax] = ps(F::FromB, 0x5F);                               // MAX
  t[kIrImin] = sse4(0x39);                                      // PMINSD
  t[kIrImax] = sse4(0x3D);                                      // PMAXSD
  t[kIrSelectImage] = special(F::SelectImage);
  t[kIrFetchImage] = special(F::FetchImage);
  t[kIrSqrt] = ps(F::FromA, 0x51);                              // SQRT
  t[kIrLoop] = special(F::Loop);
  t[kIrEndLoop] = special(F::EndLoop);
  t[kIrBreakIf] = special(F::BreakIf);
  return t;
}();

// The writer takes exactly the opcodes that the x86 column of the opcode table supports.
static_assert(kX64RecordEncodings.size() == kIrOpcodeCount);
static_assert([] {
  for (std::uint32_t op = 0; op < kIrOpcodeCount; ++op) {
    const bool supported = (kIrOpcodeDefinitions[op].capability[static_cast<std::uint32_t>(CodegenTarget::X86)] &
                            kCapUnsupported) == 0;
    if (supported != (kX64RecordEncodings[op].form != X64RecordForm::None)) return false;
  }
  return true;
}());

// What the generator hands the writer besides the records.
struct X64FunctionSummary {
  std::uint32_t registersUsed = 0;  // registers plus spill slots
  std::uint32_t featureFlags = 0;
  std::uint32_t textureCount = 0;
};

struct X64Emitter {
  X64Target target;
  BufferView* code = nullptr;
  const IrModule* module = nullptr;  // for the loads folded into records
  X64FunctionSummary summary;
  std::uint32_t valueBytes = 4;
  std::uint32_t xmmCount = 16;
  bool is64 = true;
  AbiRegisterRow registers{};
  X64Frame frame;
  std::int32_t currentTexture = -1;
  std::map<std::uint32_t, std::uint64_t, std::less<>, AlignedAllocator<std::pair<const std::uint32_t, std::uint64_t>>>
      loopStarts;
  std::map<std::uint32_t, std::vector<std::uint64_t, AlignedAllocator<std::uint64_t>>, std::less<>,
           AlignedAllocator<std::pair<const std::uint32_t, std::vector<std::uint64_t, AlignedAllocator<std::uint64_t>>>>>
      pendingBreaks;
  bool finished = false;
};

// Fills the emitter and writes the prologue (beginX64Function). The module may be null when records come
// as X64Record only.
void initX64Emitter(X64Emitter& emitter, X64Target target, BufferView& code, const X64FunctionSummary& summary,
                    const IrModule* module, std::uint32_t valueWidth);
void beginX64Function(X64Emitter& emitter);
// One record (or a move turned into a record); dead records are the caller's to skip.
void emitX64Record(X64Emitter& emitter, const X64Record& record);
// An allocated IR record: operand registers from words 13 and 14, a folded operand's memory from its load.
void emitX64Record(X64Emitter& emitter, const IrInstruction& record);
X64Record makeX64Record(const X64Emitter& emitter, const IrInstruction& record) noexcept;
// The epilogue, once.
void finishX64Function(X64Emitter& emitter);
// finishX64Function unless done, then the loop maps are freed.
void destroyX64Emitter(X64Emitter& emitter);

// The operand an SSE form reads for source s, with the reg field = reg.
X64Operand resolveX64Operand(const X64Emitter& emitter, const X64OperandSource& source, std::uint32_t reg) noexcept;

// The bytes of one record other than the loop records (which need code positions); keeps the emitter's
// current texture.
void encodeX64Record(X64Code& code, X64Emitter& emitter, const X64Record& record) noexcept;

// The writer as finishCode drives it: the records and the replayed moves go through writeRecord.
class X64RecordWriter final : public IrRecordSink {
 public:
  explicit X64RecordWriter(X64Emitter& emitter) : emitter_(emitter) {}
  void writeRecord(const IrInstruction& record, std::uint32_t index) override;

 private:
  X64Emitter& emitter_;
};

// The feature bits the records need from the frame: 0x1 a pool constant is read, 0x80 slot data, 0x100 a
// loop, 0x1000 (when no sampler bit is given) texture access. The frame trusts these over the summary.
std::uint32_t recordFeatureFlagsX64(const IrModule& module) noexcept;

// Everything finishCode does after allocation: prologue, the records with their moves, epilogue.
void writeX64Function(X64Target target, BufferView& code, const IrModule& module, const GeneratorSummary& summary,
                      std::uint32_t valueWidth);

}  // namespace talvex
