// The AArch64 writer: turns the allocated IR records of one function into NEON machine code in a code
// view. A record it cannot write soundly fails the function: its code and fixups are cut back and the
// status says why.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "codegen/ir.h"
#include "base/allocator.h"
#include "output/buffer_view.h"
#include "writers/arm64/encoder.h"
#include "writers/arm64/frame.h"
#include "writers/arm64/operand.h"
#include "writers/arm64/registers.h"

namespace talvex {

enum class A64WriteStatus : std::uint8_t {
  Written,
  Damaged,      // records no generator produces (a break or loop end without its loop, an open loop at
                // the end, a kind or base the function does not set up): the caller compiles the constant 0
  FormatLimit,  // a frame, sampler move or branch beyond what its instruction reaches: the link fails
};

// How each IR opcode is written; d, n, m, a are the destination and the registers of operands 0, 1, 2.
enum class A64RecordForm : std::uint8_t {
  None,          // never reaches this writer
  Nothing,       // no instruction
  Destination,   // base | d
  Unary,         // base | n << 5 | d
  Binary,        // base | m << 16 | n << 5 | d
  Exchanged,     // base | n << 16 | m << 5 | d
  Copy,          // ORR Vd, Vn, Vn
  ShiftLeft,     // SHL #k
  ShiftRight,    // SSHR or USHR #k
  NotEqual,      // FCMEQ then NOT
  Select,
  ShiftLeftByLane0,
  Swizzle,
  Load,
  Store,
  SelectImage,
  FetchImage,
  Loop,
  EndLoop,
  BreakIf,
};

struct A64RecordEncoding {
  A64RecordForm form = A64RecordForm::None;
  std::uint32_t base = 0;
};

inline constexpr std::array<A64RecordEncoding, kIrOpcodeCount> kA64RecordEncodings = [] {
  using F = A64RecordForm;
  std::array<A64RecordEncoding, kIrOpcodeCount> t{};
  t[kIrZero] = {F::Destination, kA64MoviZero};          // MOVI Vd.2D, #0
  t[kIrAllOnes] = {F::Destination, 0x6F07E7E0};         // MOVI Vd.2D, #-1
  t[kIrLoad] = {F::Load, 0};
  t[kIrStore] = {F::Store, 0};
  t[kIrCopy] = {F::Copy, kA64Mov16B};
  t[kIrCopyLane0] = {F::Unary, kA64InsS};               // INS Vd.S[0], Vn.S[0]
  t[kIrInterleaveLow64] = {F::Binary, 0x4EC03800};      // ZIP1 .2D
  t[kIrInterleaveHigh64] = {F::Binary, 0x4EC07800};     // ZIP2 .2D
  t[kIrInterleaveLow32] = {F::Binary, 0x4E803800};      // ZIP1 .4S
  t[kIrInterleaveHigh32] = {F::Binary, 0x4E807800};     // ZIP2 .4S
  t[kIrInterleaveLow16] = {F::Binary, 0x4E403800};      // ZIP1 .8H
  t[kIrInterleaveHigh16] = {F::Binary, 0x4E407800};     // ZIP2 .8H
  t[kIrInterleaveLow8] = {F::Binary, 0x4E003800};       // ZIP1 .16B
  t[kIrInterleaveHigh8] = {F::Binary, 0x4E007800};      // ZIP2 .16B
  t[kIrSwizzle] = {F::Swizzle, 0};
  t[kIrDeinterleaveEven] = {F::Binary, 0x4E801800};     // UZP1 .4S
  t[kIrDeinterleaveOdd] = {F::Binary, 0x4E805800};      // UZP2 .4S
  t[kIrShiftLeft] = {F::ShiftLeft, 0x4F205400};         // SHL .4S, #k: k << 16
  t[kIrShiftRightArithmetic] = {F::ShiftRight, 0x4F000400};  // SSHR .4S, #k: (64 - k) << 16
  t[kIrShiftRightLogical] = {F::ShiftRight, 0x6F000400};     // USHR
  t[kIrShiftLeftByLane0] = {F::ShiftLeftByLane0, 0x6EA04400};  // USHL .4S
  t[kIrShiftRightArithmeticByLane0] = {F::Nothing, 0};
  t[kIrShiftRightLogicalByLane0] = {F::Nothing, 0};
  t[kIrAnd] = {F::Binary, 0x4E201C00};
  t[kIrAndNot] = {F::Exchanged, 0x4E601C00};            // BIC Vd, Vb, Va: (~a) & b
  t[kIrOr] = {F::Binary, 0x4EA01C00};
  t[kIrXor] = {F::Binary, 0x6E201C00};
  t[kIrNot] = {F::Unary, 0x6E205800};
  t[kIrSelect] = {F::Select, 0x6E601C00};               // BSL; BIT and BIF when d holds b or c
  t[kIrIntToFloat] = {F::Unary, 0x4E21D800};            // SCVTF
  t[kIrFloatToInt] = {F::Unary, 0x4EA1B800};            // FCVTZS
  t[kIrFadd] = {F::Binary, 0x4E20D400};
  t[kIrFsub] = {F::Binary, 0x4EA0D400};
  t[kIrFmul] = {F::Binary, 0x6E20DC00};
  t[kIrFdiv] = {F::Binary, 0x6E20FC00};
  t[kIrReciprocalEstimate] = {F::Unary, 0x4EA1D800};    // FRECPE
  t[kIrAbs] = {F::Unary, 0x4EA0F800};
  t[kIrNegate] = {F::Unary, 0x6EA0F800};
  t[kIrIadd] = {F::Binary, 0x4EA08400};
  t[kIrIsub] = {F::Binary, 0x6EA08400};
  t[kIrUmulWide] = {F::Binary, 0x2EA0C000};             // UMULL .2D, .2S, .2S
  t[kIrImul] = {F::Binary, 0x4EA09C00};
  t[kIrFeq] = {F::Binary, 0x4E20E400};                  // FCMEQ
  t[kIrFne] = {F::NotEqual, 0x4E20E400};
  t[kIrFlt] = {F::Exchanged, 0x6EA0E400};               // FCMGT Vd, Vb, Va
  t[kIrFle] = {F::Exchanged, 0x6E20E400};               // FCMGE Vd, Vb, Va
  t[kIrFge] = {F::Binary, 0x6E20E400};
  t[kIrFgt] = {F::Binary, 0x6EA0E400};
  t[kIrIeq] = {F::Binary, 0x6EA08C00};                  // CMEQ
  t[kIrCeil] = {F::Unary, 0x4EA18800};                  // FRINTP
  t[kIrFloor] = {F::Unary, 0x4E219800};                 // FRINTM
  t[kIrRound] = {F::Unary, 0x4E218800};                 // FRINTN
  t[kIrTrunc] = {F::Unary, 0x4EA19800};                 // FRINTZ
  t[kIrRsqrt] = {F::Unary, 0x6EA1D800};                 // FRSQRTE
  t[kIrMin] = {F::Binary, 0x4EA0C400};                  // FMINNM
  t[kIrMax] = {F::Binary, 0x4E20C400};                  // FMAXNM
  t[kIrImin] = {F::Binary, 0x4EA06C00};                 // SMIN
  t[kIrImax] = {F::Binary, 0x4EA06400};                 // SMAX
  t[kIrSelectImage] = {F::SelectImage, 0};
  t[kIrFetchImage] = {F::FetchImage, 0};
  t[kIrSqrt] = {F::Unary, 0x6EA1F800};                  // FSQRT
  t[kIrLoop] = {F::Loop, 0};
  t[kIrEndLoop] = {F::EndLoop, 0};
  t[kIrBreakIf] = {F::BreakIf, 0};
  return t;
}();
static_assert(kA64RecordEncodings.size() == kIrOpcodeCount, "one AArch64 encoding per IR opcode");
// The writer encodes exactly the opcodes that the arm64 column of the opcode table supports; the two
// by-lane-0 right shifts, which it lacks, write nothing.
static_assert([] {
  for (std::uint32_t op = 0; op < kIrOpcodeCount; ++op) {
    const bool supported = (kIrOpcodeDefinitions[op].capability[static_cast<std::uint32_t>(CodegenTarget::Arm64)] &
                            kCapUnsupported) == 0;
    const A64RecordForm form = kA64RecordEncodings[op].form;
    if (supported != (form != A64RecordForm::None && form != A64RecordForm::Nothing)) return false;
  }
  return true;
}());

template <class T>
using A64Vector = std::vector<T, AlignedAllocator<T>>;
template <class V>
using A64LoopMap = std::map<std::uint32_t, V, std::less<>, AlignedAllocator<std::pair<const std::uint32_t, V>>>;

struct A64Emitter {
  BufferView* code = nullptr;
  GeneratorSummary summary;
  std::uint32_t registerCount = kA64RegisterCount;
  A64Frame frame;                   // spill bytes and frame bytes
  std::int32_t currentSampler = -1;
  A64LoopMap<std::uint64_t> loopStarts;                     // loop id -> position of its first word
  A64LoopMap<A64Vector<std::uint64_t>> pendingBreaks;       // loop id -> positions of its break words
  A64Vector<std::uint32_t> openLoops;                       // innermost last
  A64WriteStatus status = A64WriteStatus::Written;
  std::uint64_t start = 0;          // where the function began, for cutting a failed one back
  std::uint64_t furthestAtStart = 0;
  std::size_t fixupsAtStart = 0;
  bool finished = false;
};

// Fills the emitter and writes the prologue. The frame bits of the summary (0x1, 0x80, 0xF000) say which
// pointers the prologue loads; a frame of 2^24 bytes or more fails the function at once.
void initA64Emitter(A64Emitter& emitter, BufferView& code, const GeneratorSummary& summary,
                    std::uint32_t valueWidth);
// One record, or a move turned into a record; dead records are the caller's to skip. Nothing is written
// once the function has failed.
void emitA64Record(A64Emitter& emitter, const IrInstruction& record);
// The epilogue, once; a loop still open fails the function. On failure the function's code and fixups
// are cut back. Returns the function's status.
A64WriteStatus finishA64Function(A64Emitter& emitter);
// finishA64Function unless done, then the loop maps are freed.
void destroyA64Emitter(A64Emitter& emitter);

// The words of one record other than the loop records (which need code positions); keeps the emitter's
// current sampler. False when the record cannot be written soundly (the status is set).
bool encodeA64Record(A64Code& code, A64Emitter& emitter, const IrInstruction& record) noexcept;

// The frame bits the records need: 0x1 a pool constant, 0x80 slot data, 0x100 a loop, 0x1000 (when the
// summary gives no sampler bit) sampler access.
std::uint32_t recordFeatureFlagsA64(const IrModule& module) noexcept;

// Everything finishCode does after allocation: prologue, the records with their moves, epilogue.
A64WriteStatus writeA64Function(BufferView& code, const IrModule& module, const GeneratorSummary& summary,
                                std::uint32_t valueWidth);

}  // namespace talvex
