/*
 * Turns register-allocated IR records into AArch64 instruction words in a BufferView.
 * writeA64Function settles the feature flags, initA64Emitter lays out the frame and writes the
 * prologue, the replay sends the records through emitA64Record, and finishA64Function adds the
 * epilogue. The first failure is kept in the emitter's status; later records are then ignored and
 * finishing takes back everything written since the start. Two pieces of state run through the
 * records: the image that the sampler pointer stands on, and the open loops, whose breaks are
 * patched once the loop's end is known.
 */
#include "writers/arm64/emitter.h"

#include <bit>

#include "output/checks.h"

namespace talvex {
namespace {

constexpr std::uint32_t kBsl = 0x6E601C00;
constexpr std::uint32_t kBit = 0x6EA01C00;
constexpr std::uint32_t kBif = 0x6EE01C00;
constexpr std::uint32_t kNot = 0x6E205800;
constexpr std::uint32_t kLoadTexels = kA64LdrX | a64Fields(kA64Texels, kA64Sampler, 0);

// Which register a field of a swizzle step names.
enum class Src : std::uint8_t { None, N, D };
// One instruction of a swizzle. It writes the destination; n and m say whether a source field
// takes the original source or the destination as the step before left it.
struct SwizzleStep {
  std::uint32_t base = 0;
  Src n = Src::None;
  Src m = Src::None;
};
// The instructions for one pattern k, which holds two bits per lane, lane 0 lowest, naming the
// source lane to take.
struct SwizzleForm {
  std::uint32_t k = 0;
  std::uint32_t steps = 0;
  SwizzleStep step[2];
  bool readsSourceAfterWrite = false;  // the destination must differ from the source
};
constexpr SwizzleStep kDup0{kA64DupS, Src::N, Src::None};
// EXT of a register with itself by 4 bytes rotates the lanes: {0, 1, 2, 3} becomes {1, 2, 3, 0}.
constexpr SwizzleStep kExt4{0x6E002000, Src::D, Src::D};
// 0x28, for example, asks for lanes 0, 2, 2, 0: TRN1 gives {0, 0, 2, 2} and the rotation by one
// lane turns that into {0, 2, 2, 0}.
constexpr std::array<SwizzleForm, 12> kSwizzles = {{
    {0x00, 1, {kDup0, {}}, false},
    {0x01, 2, {kDup0, {0x6E042400, Src::N, Src::None}}, true},  // INS Vd.S[0], Vn.S[1]
    {0x02, 2, {kDup0, {0x6E044400, Src::N, Src::None}}, true},
    {0x03, 2, {kDup0, {0x6E046400, Src::N, Src::None}}, true},
    {0x28, 2, {{0x4E802800, Src::N, Src::N}, kExt4}, false},     // TRN1, EXT #4
    {0x39, 1, {{0x6E002000, Src::N, Src::N}, {}}, false},        // EXT #4
    {0x40, 2, {kDup0, {0x6E1C2400, Src::N, Src::None}}, true},  // INS Vd.S[3], Vn.S[1]
    {0x50, 1, {{0x4E803800, Src::N, Src::N}, {}}, false},        // ZIP1
    {0x55, 1, {{0x4E0C0400, Src::N, Src::None}, {}}, false},     // DUP Vd.4S, Vn.S[1]
    {0xC6, 2, {{0x4EA00800, Src::N, Src::None}, {0x6E006000, Src::D, Src::D}}, false},  // REV64, EXT #12
    {0xF5, 2, {{0x4E805800, Src::N, Src::N}, {0x4E803800, Src::D, Src::D}}, false},     // UZP2, ZIP1
    {0xFA, 1, {{0x4E807800, Src::N, Src::N}, {}}, false},        // ZIP2
}};
// 0xE4 is 11 10 01 00 in binary, so each lane takes itself.
constexpr std::uint32_t kIdentitySwizzle = 0xE4;

// Texel loads by element size: [X12, W13, UXTW] for bytes, [X12, X13, LSL #log2 size] otherwise.
constexpr std::array<std::uint32_t, 5> kFetchLoads = {0x3C6D4980, 0x7C6D7980, 0xBC6D7980, 0xFC6D7980, 0x3CED7980};
constexpr std::uint32_t fetchLoad(std::uint32_t size) {
  // Sizes 1, 2, 4 and 8 map to entries 0 to 3, so 4 gives entry 2. Other sizes, 0 included, take
  // the 16-byte load in entry 4.
  return kFetchLoads[std::has_single_bit(size) && size <= 8 ? std::countr_zero(size) : 4];
}

// Frame bits a load or store kind needs set up.
constexpr std::array<std::uint32_t, kA64AccessKinds> kKindFeatures = {
    0, 0, 0, 0, kA64FeatureConstantBuffer, kA64FeatureSlots, kA64FeatureSlots, kA64FeatureSlots,
    kA64FeatureSlots, kA64FeatureSlots, 0, 0, kA64FeatureSamplers, 0, 0, 0};

// Says whether the frame was laid out with what an access needs; without it the base register
// would not have been set up. For samplers, one bit of the mask is enough.
bool featuresReady(std::uint32_t needed, std::uint32_t flags) {
  if ((needed & kA64FeatureConstantBuffer) && !(flags & kA64FeatureConstantBuffer)) return false;
  if ((needed & kA64FeatureSlots) && !usesA64SlotData(flags)) return false;
  if ((needed & kA64FeatureSamplers) && !(flags & kA64FeatureSamplers)) return false;
  return true;
}

std::uint32_t reg(std::uint32_t r) { return r & 31; }

// Keeps the first failure, so a later one cannot hide the cause, and returns false for callers to
// pass on.
bool fail(A64Emitter& e, A64WriteStatus status) {
  if (e.status == A64WriteStatus::Written) e.status = status;
  return false;
}

void putMove(A64Code& code, std::uint32_t d, std::uint32_t n) {
  putA64Word(code, kA64Mov16B | a64Fields(d, n, n));
}

// Puts the lanes of n that k selects into d. Returns false when d and n are the same register and
// no table entry can work in place, so such patterns need distinct registers.
bool writeSwizzle(A64Code& code, std::uint32_t k, std::uint32_t d, std::uint32_t n) {
  if (k == kIdentitySwizzle) {
    if (d != n) putMove(code, d, n);
    return true;
  }
  for (const SwizzleForm& form : kSwizzles) {
    // A form whose second step reads the source again cannot work in place, since its first step
    // has already overwritten it.
    if (form.k != k || (form.readsSourceAfterWrite && d == n)) continue;
    for (std::uint32_t s = 0; s < form.steps; ++s) {
      const SwizzleStep& step = form.step[s];
      const std::uint32_t sn = step.n == Src::D ? d : n;
      const std::uint32_t sm = step.m == Src::None ? 0 : step.m == Src::D ? d : n;
      putA64Word(code, step.base | a64Fields(d, sn, sm));
    }
    return true;
  }
  // Any other pattern, lane by lane from a source the writes do not touch.
  if (d == n) return false;
  for (std::uint32_t j = 0; j < 4; ++j) {
    // j is the lane written and the two bits of k the lane read: 0x1B reverses the register,
    // taking lanes 3, 2, 1, 0 in turn.
    putA64Word(code, kA64InsS | j << 19 | ((k >> (2 * j)) & 3) << 13 | a64Fields(d, n, 0));
  }
  return true;
}

// Operand 0 where operand 1 (d) is set, operand 2 (a) where clear. BSL needs the mask in d; when d
// already holds one of the values, BIT or BIF insert the other one.
void writeSelect(A64Code& code, std::uint32_t d, std::uint32_t mask, std::uint32_t set, std::uint32_t clear) {
  // With equal values the mask does not matter and a copy is enough.
  if (set == clear) {
    if (d != set) putMove(code, d, set);
  } else if (d == set) {
    // d already holds the value for set bits, so BIF brings in the other one where the mask is
    // clear.
    putA64Word(code, kBif | a64Fields(d, clear, mask));
  } else if (d == clear) {
    putA64Word(code, kBit | a64Fields(d, set, mask));
  } else {
    // Overwriting d with the mask loses nothing, because by now neither value lives in d.
    if (d != mask) putMove(code, d, mask);
    putA64Word(code, kBsl | a64Fields(d, set, clear));
  }
}

// Each lane of n shifted left by lane 0 of m, leaving m as it was.
bool writeShiftByLane0(A64Code& code, std::uint32_t base, std::uint32_t d, std::uint32_t n, std::uint32_t m) {
  if (d != n) {
    // d is free to hold the count: it receives lane 0 of m in all lanes and is then overwritten by
    // the result.
    putA64Word(code, kA64DupS | a64Fields(d, m, 0));
    putA64Word(code, base | a64Fields(d, n, d));
    return true;
  }
  // With all three the same register, restoring the counts would destroy the result.
  if (m == n) return false;
  // The counts go through m itself, whose lanes wait in X2 and X13.
  putA64Word(code, kA64UmovD | a64Fields(kA64Offset, m, 0));
  putA64Word(code, kA64UmovD | 1u << 20 | a64Fields(kA64Scratch, m, 0));
  // Both 64-bit halves of m are saved by now, so m can carry the broadcast count through the shift
  // and get its lanes back afterwards. X2 and X13 are lost.
  putA64Word(code, kA64DupS | a64Fields(m, m, 0));
  putA64Word(code, base | a64Fields(d, n, m));
  putA64Word(code, kA64InsD | a64Fields(m, kA64Offset, 0));
  putA64Word(code, kA64InsD | 1u << 20 | a64Fields(m, kA64Scratch, 0));
  return true;
}

bool writeShiftImm(A64Code& code, const A64RecordEncoding& enc, std::uint32_t k, std::uint32_t d, std::uint32_t n) {
  // The .4S forms take 0..31 left and 1..32 right; a shift by 0 is a copy, and one of 32 or more leaves
  // nothing (left, logical right) or the sign (arithmetic right, as by 32).
  if (k == 0) {
    if (d != n) putMove(code, d, n);
  } else if (enc.form == A64RecordForm::ShiftLeft) {
    putA64Word(code, k >= 32 ? kA64MoviZero | reg(d) : enc.base | k << 16 | a64Fields(d, n, 0));
  } else {
    const std::uint32_t s = k > 32 ? 32 : k;
    // A right shift is encoded as 64 minus the count: 24 becomes 40, and 40 is first cut to 32,
    // which also encodes as 32.
    putA64Word(code, enc.base | (64 - s) << 16 | a64Fields(d, n, 0));
  }
  return true;
}

// Writes a load or store after checking the access, the register and the frame. A store takes its
// value from operand 0, a load fills the destination.
bool writeTransfer(A64Code& code, A64Emitter& e, const IrInstruction& r, bool store) {
  const std::uint32_t kind = r.flags & kIrFlagKindMask;
  const A64Access access = resolveA64Access(kind, r.immediate, r.lanes, r.flags);
  const std::uint32_t vt = store ? r.operandRegisters[0] : r.destination;
  if (!access.valid || vt >= kA64RegisterCount || !featuresReady(kKindFeatures[kind], e.frame.featureFlags)) {
    return fail(e, A64WriteStatus::Damaged);
  }
  // A slot past the frame would reach the caller's stack.
  if (kind == kAccessSpill && access.offset + 16 > e.frame.spillBytes) return fail(e, A64WriteStatus::Damaged);
  // These accesses have a value that is filled in later through a fixup, so the encoder receives
  // the fixup instead of an offset.
  if (access.fixupKind != 0) {
    encodeA64PatchedTransfer(code, store, access.bytes, vt, access.base, access.fixupKind, access.fixupValue,
                             access.field);
    return true;
  }
  if (!encodeA64SimdTransfer(code, store, access.bytes, vt, access.base, access.offset)) {
    return fail(e, A64WriteStatus::Damaged);
  }
  return true;
}

// Moves the sampler pointer to entry k and loads that image's texel pointer. The move is relative
// to the current entry, so records must be written in the order in which they run.
bool selectImage(A64Code& code, A64Emitter& e, std::uint32_t k) {
  if (!featuresReady(kA64FeatureSamplers, e.frame.featureFlags)) return fail(e, A64WriteStatus::Damaged);
  // Both pointers already stand on this image, so no code is needed.
  if (e.currentSampler >= 0 && static_cast<std::uint32_t>(e.currentSampler) == k) return true;
  // -1 means that the pointer stands on entry 0 but no texel pointer is loaded, so selecting image
  // 0 still writes the load. The 64-bit type keeps the distance times 64 from wrapping.
  const std::uint64_t from = e.currentSampler < 0 ? 0 : static_cast<std::uint32_t>(e.currentSampler);
  // Entries are 64 bytes apart: going from 1 to 3 adds 128, going from 3 to 0 subtracts 192.
  const bool moved = from < k ? encodeA64AddImm(code, kA64Sampler, 64 * (k - from))
                              : encodeA64SubImm(code, kA64Sampler, 64 * (from - k));
  if (!moved || k > INT32_MAX) return fail(e, A64WriteStatus::FormatLimit);
  putA64Word(code, kLoadTexels);
  e.currentSampler = static_cast<std::int32_t>(k);
  return true;
}

// Overwrites a word already in the buffer, low byte first, and leaves the write position alone.
void patchWord(BufferView& view, std::uint64_t at, std::uint32_t word) {
  for (unsigned i = 0; i < 4; ++i) view.data[at + i] = static_cast<std::uint8_t>(word >> (8 * i));
}

std::uint64_t appendA64Code(BufferView& view, const A64Code& code) {
  ensureViewCapacity(view, 4ull * code.size);
  const std::uint64_t start = view.pos;
  std::uint32_t f = 0;
  for (std::uint32_t w = 0; w < code.size; ++w) {
    // addFixup gets no offset, so it is called just before the word it belongs to is appended. The
    // fixups must be sorted by word, or the scan stops at the first one out of order.
    for (; f < code.fixupCount && code.fixups[f].at == w; ++f) addFixup(view, code.fixups[f].kind, code.fixups[f].value);
    appendU32(view, code.words[w]);
  }
  return start;
}

// Puts the sampler pointer back to its starting entry and forgets the texel pointer, both in the
// emitted code and in the emitter's record of it.
void reloadSampler(A64Code& code, A64Emitter& e) {
  reloadA64SamplerPointer(code, e.frame);
  e.currentSampler = -1;
}

// The records and the replayed moves, as finishCode hands them over.
class RecordSink final : public IrRecordSink {
 public:
  explicit RecordSink(A64Emitter& emitter) : emitter_(emitter) {}
  void writeRecord(const IrInstruction& record, std::uint32_t) override { emitA64Record(emitter_, record); }

 private:
  A64Emitter& emitter_;
};

bool isOpen(const A64Emitter& e, std::uint32_t loop) { return e.loopStarts.find(loop) != e.loopStarts.end(); }

void openLoop(A64Emitter& e, const IrInstruction& r) {
  if (isOpen(e, r.immediate)) {
    fail(e, A64WriteStatus::Damaged);
    return;
  }
  // Taken before the reload is appended, so the branch back runs the reload on every pass. The
  // first pass and later ones may arrive with different images selected, and the emitter can track
  // only one state.
  e.loopStarts[r.immediate] = e.code->pos;
  e.openLoops.push_back(r.immediate);
  A64Code code;
  reloadSampler(code, e);
  appendA64Code(*e.code, code);
}

// Lane 0 of the condition into W13, then two words that endLoop fills in once the end is known.
void writeBreak(A64Emitter& e, const IrInstruction& r) {
  const std::uint32_t n = r.operandRegisters[0];
  // The loop has to be open but need not be the innermost one, so a break may leave several loops
  // at once.
  if (!isOpen(e, r.immediate) || n >= kA64RegisterCount) {
    fail(e, A64WriteStatus::Damaged);
    return;
  }
  A64Vector<std::uint64_t>& pending = e.pendingBreaks[r.immediate];
  A64Code code;
  putA64Word(code, kA64UmovS | a64Fields(kA64Scratch, n, 0));
  putA64Word(code, kA64Cbnz | kA64Scratch);
  // Keeps room for a second branch, so that a distant target can be patched in without moving any
  // code.
  putA64Word(code, kA64Nop);
  // Stores the offset of the CBNZ, one word after the start of the sequence.
  pending.push_back(appendA64Code(*e.code, code) + 4);
}

// Breaks go to E + 4, past the branch back to the start; CBNZ when it reaches, else CBZ over a B.
void closeLoop(A64Emitter& e, const IrInstruction& r) {
  // Loops must close in the reverse of the order in which they opened.
  if (e.openLoops.empty() || e.openLoops.back() != r.immediate) {
    fail(e, A64WriteStatus::Damaged);
    return;
  }
  BufferView& view = *e.code;
  const std::uint64_t end = view.pos;
  auto pending = e.pendingBreaks.find(r.immediate);
  if (pending != e.pendingBreaks.end()) {
    for (std::uint64_t at : pending->second) {
      // Measured from the CBNZ itself: with the end at 100 and the branch at 60 the offset is 44,
      // which lands just behind the branch back at 100.
      const auto offset = static_cast<std::int64_t>(end + 4 - at);
      if (a64CompareBranchReaches(offset)) {
        patchWord(view, at, encodeA64CompareBranch(kA64Cbnz, kA64Scratch, offset));
        patchWord(view, at + 4, kA64Nop);
        continue;
      }
      if (!a64BranchReaches(offset - 4)) {
        fail(e, A64WriteStatus::FormatLimit);
        return;
      }
      // The CBZ skips the B when the condition is zero. The B sits one word later, so its offset
      // is 4 smaller.
      patchWord(view, at, encodeA64CompareBranch(kA64Cbz, kA64Scratch, 8));
      patchWord(view, at + 4, encodeA64B(offset - 4));
    }
    e.pendingBreaks.erase(pending);
  }
  auto start = e.loopStarts.find(r.immediate);
  // Zero or negative, as the start never lies behind the end.
  const std::int64_t back = static_cast<std::int64_t>(start->second) - static_cast<std::int64_t>(end);
  if (!a64BranchReaches(back)) {
    fail(e, A64WriteStatus::FormatLimit);
    return;
  }
  // Dropping the entry lets a later loop use the same number again.
  e.loopStarts.erase(start);
  e.openLoops.pop_back();
  A64Code code;
  putA64Word(code, encodeA64B(back));
  // The breaks land on this reload, as does nothing from the branch back, so code after the loop
  // starts from one known sampler state whichever break was taken.
  reloadSampler(code, e);
  appendA64Code(view, code);
}

}  // namespace

// Appends the words of one record to code, or returns false with the reason in the emitter's
// status. Loop records are refused, because they need buffer positions that only emitA64Record's
// helpers handle.
bool encodeA64Record(A64Code& code, A64Emitter& e, const IrInstruction& r) noexcept {
  const A64RecordEncoding& enc = kA64RecordEncodings[r.opcode < kIrOpcodeCount ? r.opcode : kIrSampleTexture];
  const std::uint32_t d = r.destination;
  const std::uint32_t n = r.operandRegisters[0], m = r.operandRegisters[1], a = r.operandRegisters[2];
  // Every register the form reads or writes must be a SIMD register.
  const bool registers[4] = {d < kA64RegisterCount, n < kA64RegisterCount, m < kA64RegisterCount,
                             a < kA64RegisterCount};
  // Checks just the registers that a form uses; the remaining operand fields may hold anything.
  auto have = [&](bool wantD, bool wantN, bool wantM, bool wantA) {
    return (!wantD || registers[0]) && (!wantN || registers[1]) && (!wantM || registers[2]) && (!wantA || registers[3]);
  };
  using F = A64RecordForm;
  bool ok = true;
  switch (enc.form) {
    case F::Nothing:
      return true;
    case F::Destination:
      if ((ok = have(true, false, false, false))) putA64Word(code, enc.base | reg(d));
      break;
    case F::Unary:
      if ((ok = have(true, true, false, false))) putA64Word(code, enc.base | a64Fields(d, n, 0));
      break;
    case F::Copy:
      if ((ok = have(true, true, false, false))) putMove(code, d, n);
      break;
    case F::Binary:
      if ((ok = have(true, true, true, false))) putA64Word(code, enc.base | a64Fields(d, n, m));
      break;
    case F::Exchanged:
      // The sources trade places: operand 1 goes into the first field and operand 0 into the
      // second.
      if ((ok = have(true, true, true, false))) putA64Word(code, enc.base | a64Fields(d, m, n));
      break;
    case F::ShiftLeft:
    case F::ShiftRight:
      ok = have(true, true, false, false) && writeShiftImm(code, enc, r.immediate, d, n);
      break;
    case F::NotEqual:
      if ((ok = have(true, true, true, false))) {
        // Built from the opposite comparison, inverted in the destination, so no extra register is
        // needed.
        putA64Word(code, enc.base | a64Fields(d, n, m));
        putA64Word(code, kNot | a64Fields(d, d, 0));
      }
      break;
    case F::Select:
      // Operand 0 is the mask, operand 1 the value where it is set and operand 2 the value where
      // it is clear.
      if ((ok = have(true, true, true, true))) writeSelect(code, d, n, m, a);
      break;
    case F::ShiftLeftByLane0:
      ok = have(true, true, true, false) && writeShiftByLane0(code, enc.base, d, n, m);
      break;
    case F::Swizzle:
      ok = have(true, true, false, false) && writeSwizzle(code, r.immediate, d, n);
      break;
    case F::Load:
    case F::Store:
      return writeTransfer(code, e, r, enc.form == F::Store);
    case F::SelectImage:
      return selectImage(code, e, r.immediate);
    case F::FetchImage:
      if (!featuresReady(kA64FeatureSamplers, e.frame.featureFlags)) return fail(e, A64WriteStatus::Damaged);
      if ((ok = have(true, true, false, false))) {
        // Bits 8 and 9 of the immediate pick the lane holding the texel index, the low byte is the
        // element size: 0x204 means lane 2 and 4 bytes. The address uses the pointer that
        // selectImage loaded, so a select must come first.
        putA64Word(code, kA64UmovS | ((r.immediate >> 8) & 3) << 19 | a64Fields(kA64Scratch, n, 0));
        putA64Word(code, fetchLoad(r.immediate & 0xFF) | reg(d));
      }
      break;
    case F::None:
    case F::Loop:
    case F::EndLoop:
    case F::BreakIf:
      ok = false;
      break;
  }
  return ok || fail(e, A64WriteStatus::Damaged);
}

// Resets the emitter and writes the prologue. The summary must already name all features the
// records use, because the frame is fixed here.
void initA64Emitter(A64Emitter& emitter, BufferView& code, const GeneratorSummary& summary, std::uint32_t) {
  emitter.code = &code;
  emitter.summary = summary;
  emitter.registerCount = kA64RegisterCount;
  emitter.frame = layoutA64Frame(summary.registersUsed, summary.featureFlags);
  emitter.currentSampler = -1;
  emitter.loopStarts.clear();
  emitter.pendingBreaks.clear();
  emitter.openLoops.clear();
  emitter.status = A64WriteStatus::Written;
  // These three marks are what finishA64Function returns to if the function cannot be written.
  emitter.start = code.pos;
  emitter.furthestAtStart = code.furthest;
  emitter.fixupsAtStart = code.block->fixups.size();
  emitter.finished = false;
  if (!a64FrameFits(emitter.frame)) {
    emitter.status = A64WriteStatus::FormatLimit;
    return;
  }
  A64Code prologue;
  writeA64Prologue(prologue, emitter.frame);
  appendA64Code(code, prologue);
}

void emitA64Record(A64Emitter& e, const IrInstruction& r) {
  if (e.status != A64WriteStatus::Written || e.finished) return;
  switch (kA64RecordEncodings[r.opcode < kIrOpcodeCount ? r.opcode : kIrSampleTexture].form) {
    case A64RecordForm::Loop:
      openLoop(e, r);
      return;
    case A64RecordForm::BreakIf:
      writeBreak(e, r);
      return;
    case A64RecordForm::EndLoop:
      closeLoop(e, r);
      return;
    default: {
      A64Code code;
      // A refused record leaves its words in the local code, so the buffer gets complete records
      // only.
      if (encodeA64Record(code, e, r)) appendA64Code(*e.code, code);
      return;
    }
  }
}

A64WriteStatus finishA64Function(A64Emitter& e) {
  // A second call returns the same status and writes no second epilogue.
  if (e.finished) return e.status;
  e.finished = true;
  // An open loop still has no branch back and its breaks have no target.
  if (e.status == A64WriteStatus::Written && !e.openLoops.empty()) e.status = A64WriteStatus::Damaged;
  if (e.status == A64WriteStatus::Written) {
    A64Code epilogue;
    writeA64Epilogue(epilogue, e.frame);
    appendA64Code(*e.code, epilogue);
    return e.status;
  }
  BufferView& view = *e.code;
  // Position, high-water mark and fixups go back together; a fixup left behind would refer to code
  // that is no longer there.
  view.pos = e.start;
  view.furthest = e.furthestAtStart;
  if (view.block->fixups.size() > e.fixupsAtStart) view.block->fixups.resize(e.fixupsAtStart);
  return e.status;
}

void destroyA64Emitter(A64Emitter& emitter) {
  // Closes the function if the caller has not done so; after an earlier finish this does nothing.
  finishA64Function(emitter);
  emitter.loopStarts.clear();
  emitter.pendingBreaks.clear();
  emitter.openLoops.clear();
}

// Collects the features the records need, whatever the summary says. Sampler use is reported as
// the single bit 0x1000, not as the whole sampler mask.
std::uint32_t recordFeatureFlagsA64(const IrModule& module) noexcept {
  std::uint32_t flags = 0;
  for (const IrInstruction& r : module.instructions) {
    switch (r.opcode) {
      case kIrLoad:
      case kIrStore:
        flags |= kKindFeatures[r.flags & kIrFlagKindMask] & ~kA64FeatureSamplers;
        if (kKindFeatures[r.flags & kIrFlagKindMask] & kA64FeatureSamplers) flags |= 0x1000;
        break;
      case kIrSelectImage:
      case kIrFetchImage:
        flags |= 0x1000;
        break;
      case kIrLoop:
      case kIrBreakIf:
      case kIrEndLoop:
        flags |= kA64FeatureLoop;
        break;
      default:
        break;
    }
  }
  return flags;
}

A64WriteStatus writeA64Function(BufferView& code, const IrModule& module, const GeneratorSummary& summary,
                                std::uint32_t valueWidth) {
  const std::uint32_t needed = recordFeatureFlagsA64(module);
  std::uint32_t flags = summary.featureFlags | (needed & ~kA64FeatureSamplers);
  // A sampler bit already present in the summary is kept as it is; 0x1000 is added only when there
  // is none, since the frame needs one to set up the pointer.
  if ((needed & kA64FeatureSamplers) && (flags & kA64FeatureSamplers) == 0) flags |= 0x1000;
  A64Emitter emitter;
  initA64Emitter(emitter, code, GeneratorSummary{summary.registersUsed, flags, summary.textureCount}, valueWidth);
  RecordSink writer(emitter);
  replayInstructions(module, emitter.registerCount, writer);
  const A64WriteStatus status = finishA64Function(emitter);
  destroyA64Emitter(emitter);
  return status;
}

}  // namespace talvex
