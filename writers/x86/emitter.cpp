#include "writers/x86/emitter.h"

#include <bit>

#include "output/checks.h"

namespace talvex {
namespace {

X64Operand registerOperand(std::uint32_t reg, std::uint32_t rm) { return makeX64RegisterOperand(reg, rm); }

// Load and store instructions by lanes and alignment.
X64SseEncoding moveEncoding(bool store, std::uint32_t lanes, bool is64, const X64Operand& operand) {
  if (lanes <= 1) return X64SseEncoding{0x66, kX64Map0F, static_cast<std::uint8_t>(store ? 0x7E : 0x6E), false, false};
  if (lanes == 2) {
    if (is64 && isX64Aligned8(operand)) {
      return X64SseEncoding{0x66, kX64Map0F, static_cast<std::uint8_t>(store ? 0x7E : 0x6E), true, false};
    }
    return X64SseEncoding{0xF2, kX64Map0F, static_cast<std::uint8_t>(store ? 0x11 : 0x10), false, false};
  }
  const bool aligned = isX64Aligned16(operand);
  return X64SseEncoding{static_cast<std::uint8_t>(aligned ? 0x66 : 0xF3), kX64Map0F,
                        static_cast<std::uint8_t>(store ? 0x7F : 0x6F), false, false};
}

X64MemAccess recordAccess(const X64Emitter& e, const X64Record& r) {
  return X64MemAccess{r.flags & 15, r.immediate, r.lanes, (r.flags >> 8) & 3, e.valueBytes};
}

void selectImage(X64Code& code, X64Emitter& e, std::int32_t texture) {
  if (texture == e.currentTexture) return;
  const std::int32_t from = e.currentTexture < 0 ? 0 : e.currentTexture;
  const std::uint8_t descriptor = e.registers[kX64ColTexture];
  if (texture != from) encodeX64AddImm(code, e.is64, descriptor, 64 * (texture - from));
  loadX64RegIndirect(code, e.is64, e.registers[kX64ColTexels], descriptor);
  e.currentTexture = texture;
}

// Texel element sizes: load instruction and index scale.
struct FetchForm {
  bool general;  // MOVZX into the scratch register, then MOVD
  X64GpEncoding gp;
  X64SseEncoding sse;
  std::uint8_t scale;
};
// By log2 of the element size; 16-byte elements (and any other size) take the last row.
constexpr FetchForm kFetchForms[] = {
    {true, kX64Movzx8, {}, 1},
    {true, kX64Movzx16, {}, 2},
    {false, {}, X64SseEncoding{0xF3, kX64Map0F, 0x10, false, false}, 4},  // MOVSS
    {false, {}, X64SseEncoding{0xF3, kX64Map0F, 0x7E, false, false}, 8},  // MOVQ
    {false, {}, X64SseEncoding{0, kX64Map0F, 0x28, false, false}, 8},     // MOVAPS, index doubled
};
constexpr const FetchForm& fetchForm(std::uint32_t size) {
  return kFetchForms[std::has_single_bit(size) && size <= 8 ? std::countr_zero(size) : 4];
}

void fetchImage(X64Code& code, const X64Emitter& e, const X64Record& r) {
  const std::uint32_t g = e.registers[kX64ColScratch];
  const std::uint32_t p = e.registers[kX64ColTexels];
  const std::uint32_t size = r.immediate & 0xFF;
  encodeX64Sse66(code, registerOperand(r.a.location, g), 0x7E);  // MOVD g, a: lane 0 is the element index
  if (size == 16) encodeX64Gp(code, kX64AddLoad, e.is64, registerOperand(g, g));
  const FetchForm& form = fetchForm(size);
  if (form.general) {
    encodeX64Gp(code, form.gp, e.is64, makeX64IndexedOperand(g, p, g, form.scale));
    encodeX64Sse66(code, registerOperand(r.destination, g), 0x6E);  // MOVD d, g
  } else {
    encodeX64SseForm(code, form.sse, makeX64IndexedOperand(r.destination, p, g, form.scale));
  }
}

}  // namespace

std::uint64_t appendX64Code(BufferView& view, const X64Code& code) {
  ensureViewCapacity(view, code.size);
  const std::uint64_t start = view.pos;
  std::uint32_t written = 0;
  for (std::uint32_t f = 0; f < code.fixupCount; ++f) {
    const X64CodeFixup& fixup = code.fixups[f];
    for (; written < fixup.at; ++written) appendU8(view, code.bytes[written]);
    addFixup(view, fixup.kind, fixup.value);
  }
  for (; written < code.size; ++written) appendU8(view, code.bytes[written]);
  return start;
}

X64Operand resolveX64Operand(const X64Emitter& emitter, const X64OperandSource& source, std::uint32_t reg) noexcept {
  if (source.location < emitter.xmmCount) return registerOperand(reg, source.location);
  if (source.location != kX64NoLocation) {
    return makeX64MemOperand(emitter.target.row, reg,
                             X64MemAccess{2, source.location - emitter.xmmCount, 4, 0, emitter.valueBytes});
  }
  X64MemAccess folded = source.folded;
  folded.valueBytes = emitter.valueBytes;
  return makeX64MemOperand(emitter.target.row, reg, folded);
}

void encodeX64Record(X64Code& code, X64Emitter& e, const X64Record& r) noexcept {
  TALVEX_CHECK(r.opcode < kX64OpcodeCount, "IR opcode outside the x86 table");
  const X64RecordEncoding& enc = kX64RecordEncodings[r.opcode < kX64OpcodeCount ? r.opcode : kIrNot];
  const std::uint32_t d = r.destination;
  switch (enc.form) {
    case X64RecordForm::Self:
      encodeX64SseForm(code, enc.sse, registerOperand(d, d));
      break;
    case X64RecordForm::FromA:
      encodeX64SseForm(code, enc.sse, resolveX64Operand(e, r.a, d));
      break;
    case X64RecordForm::FromB:
      encodeX64SseForm(code, enc.sse, resolveX64Operand(e, r.b, d));
      break;
    case X64RecordForm::FromBImm:
      encodeX64SseForm(code, enc.sse, resolveX64Operand(e, r.b, d));
      putX64Byte(code, enc.imm);
      break;
    case X64RecordForm::FromAImm:
      encodeX64SseForm(code, enc.sse, resolveX64Operand(e, r.a, d));
      putX64Byte(code, static_cast<std::uint8_t>(r.immediate));
      break;
    case X64RecordForm::ShiftImm:
      encodeX64SseForm(code, enc.sse, registerOperand(enc.imm, d));
      putX64Byte(code, static_cast<std::uint8_t>(r.immediate));
      break;
    case X64RecordForm::Round:
      encodeX64Round(code, resolveX64Operand(e, r.a, d), enc.imm);
      break;
    case X64RecordForm::Load: {
      const X64Operand m = makeX64MemOperand(e.target.row, d, recordAccess(e, r));
      encodeX64SseForm(code, moveEncoding(false, r.lanes, e.is64, m), m);
      break;
    }
    case X64RecordForm::Store: {
      const X64Operand m = makeX64MemOperand(e.target.row, r.a.location, recordAccess(e, r));
      // A spill slot is read back as a 16-byte operand, which a narrower store cannot forward to: the
      // slot (16 bytes, aligned) is written whole.
      const std::uint32_t lanes = (r.flags & kIrFlagKindMask) == kAccessSpill ? 4 : r.lanes;
      encodeX64SseForm(code, moveEncoding(true, lanes, e.is64, m), m);
      break;
    }
    case X64RecordForm::SelectImage:
      selectImage(code, e, static_cast<std::int32_t>(r.immediate));
      break;
    case X64RecordForm::FetchImage:
      fetchImage(code, e, r);
      break;
    case X64RecordForm::None:
    case X64RecordForm::Loop:
    case X64RecordForm::EndLoop:
    case X64RecordForm::BreakIf:
      TALVEX_CHECK(enc.form != X64RecordForm::None, "IR opcode that the x86 writer does not take");
      break;
  }
}

void initX64Emitter(X64Emitter& emitter, X64Target target, BufferView& code, const X64FunctionSummary& summary,
                    const IrModule* module, std::uint32_t valueWidth) {
  emitter.target = X64Target{target.level & 1, target.row & 3};
  emitter.code = &code;
  emitter.module = module;
  emitter.summary = summary;
  emitter.valueBytes = 4 * valueWidth;
  emitter.xmmCount = xmmCountX64(emitter.target.row);
  emitter.is64 = is64BitX64(emitter.target.row);
  emitter.registers = kAbiRegisterTable[emitter.target.row];
  emitter.currentTexture = -1;
  emitter.loopStarts.clear();
  emitter.pendingBreaks.clear();
  emitter.finished = false;
  beginX64Function(emitter);
}

void beginX64Function(X64Emitter& emitter) {
  emitter.frame = layoutX64Frame(emitter.target.row, emitter.summary.registersUsed, emitter.summary.featureFlags);
  X64Code code;
  writeX64Prologue(code, emitter.frame);
  appendX64Code(*emitter.code, code);
  emitter.currentTexture = -1;
}

void emitX64Record(X64Emitter& e, const X64Record& r) {
  BufferView& view = *e.code;
  X64Code code;
  const X64RecordForm form = kX64RecordEncodings[r.opcode < kX64OpcodeCount ? r.opcode : kIrNot].form;
  if (form == X64RecordForm::Loop) {
    e.loopStarts[r.immediate] = view.pos;
    reloadX64SamplerPointer(code, e.frame);
    e.currentTexture = -1;
  } else if (form == X64RecordForm::BreakIf) {
    // A break outside every open loop leaves nothing.
    if (e.loopStarts.find(r.immediate) == e.loopStarts.end()) return;
    const std::uint32_t g = e.registers[kX64ColScratch];
    encodeX64Sse66(code, registerOperand(r.a.location, g), 0x7E);  // MOVD g, a
    encodeX64Gp(code, kX64Test, e.is64, registerOperand(g, g));
    const std::uint32_t rel = encodeX64JneRel32(code, 0);
    const std::uint64_t at = appendX64Code(view, code) + rel;
    e.pendingBreaks[r.immediate].push_back(at);
    return;
  } else if (form == X64RecordForm::EndLoop) {
    auto start = e.loopStarts.find(r.immediate);
    TALVEX_CHECK(start != e.loopStarts.end(), "x86 loop end without its start");
    if (start == e.loopStarts.end()) return;
    const std::uint64_t end = view.pos;
    auto pending = e.pendingBreaks.find(r.immediate);
    if (pending != e.pendingBreaks.end()) {
      for (std::uint64_t at : pending->second) {
        const std::uint32_t rel = static_cast<std::uint32_t>(end - at + 1);
        for (int i = 0; i < 4; ++i) view.data[at + static_cast<std::uint64_t>(i)] = static_cast<std::uint8_t>(rel >> (8 * i));
      }
      e.pendingBreaks.erase(pending);
    }
    encodeX64JmpRel32(code, static_cast<std::int32_t>(start->second - end - 5));
    e.loopStarts.erase(start);
    reloadX64SamplerPointer(code, e.frame);
    e.currentTexture = -1;
  } else {
    encodeX64Record(code, e, r);
  }
  appendX64Code(view, code);
}

X64Record makeX64Record(const X64Emitter& emitter, const IrInstruction& record) noexcept {
  X64Record out;
  out.opcode = record.opcode;
  out.lanes = record.lanes;
  out.immediate = record.immediate;
  out.flags = record.flags;
  out.destination = record.destination;
  X64OperandSource* sources[2] = {&out.a, &out.b};
  for (std::uint32_t k = 0; k < 2; ++k) {
    sources[k]->location = record.operandRegisters[k];
    const std::uint32_t v = record.operands[k];
    if (record.operandRegisters[k] != kX64NoLocation || v == kNone || !emitter.module ||
        v >= emitter.module->instructions.size()) {
      continue;
    }
    const IrInstruction& load = emitter.module->instructions[v];
    sources[k]->folded =
        X64MemAccess{load.flags & kIrFlagKindMask, load.immediate, load.lanes, (load.flags >> 8) & 3, emitter.valueBytes};
  }
  return out;
}

void emitX64Record(X64Emitter& emitter, const IrInstruction& record) {
  emitX64Record(emitter, makeX64Record(emitter, record));
}

void X64RecordWriter::writeRecord(const IrInstruction& record, std::uint32_t) { emitX64Record(emitter_, record); }

std::uint32_t recordFeatureFlagsX64(const IrModule& module) noexcept {
  // Per load/store kind: the columns its base needs.
  static constexpr std::uint32_t kKindFlags[16] = {0, 0, 0, 0, 0x1, 0x80, 0x80, 0x80, 0x80, 0x80, 0, 0, 0x1080, 0, 0, 0};
  std::uint32_t flags = 0;
  for (const IrInstruction& r : module.instructions) {
    switch (r.opcode) {
      case kIrLoad:
      case kIrStore:
        flags |= kKindFlags[r.flags & kIrFlagKindMask];
        break;
      case kIrSelectImage:
      case kIrFetchImage:
        flags |= 0x1080;
        break;
      case kIrLoop:
      case kIrBreakIf:
      case kIrEndLoop:
        flags |= kX64FeatureLoop;
        break;
      default:
        break;
    }
  }
  return flags;
}

void writeX64Function(X64Target target, BufferView& code, const IrModule& module, const GeneratorSummary& summary,
                      std::uint32_t valueWidth) {
  const std::uint32_t needed = recordFeatureFlagsX64(module);
  std::uint32_t flags = summary.featureFlags | (needed & ~kX64FeatureSamplers);
  if ((needed & kX64FeatureSamplers) && (flags & kX64FeatureSamplers) == 0) flags |= 0x1000;
  X64Emitter emitter;
  initX64Emitter(emitter, target, code, X64FunctionSummary{summary.registersUsed, flags, summary.textureCount},
                 &module, valueWidth);
  X64RecordWriter writer(emitter);
  replayInstructions(module, emitter.xmmCount, writer);
  destroyX64Emitter(emitter);
}

void finishX64Function(X64Emitter& emitter) {
  if (emitter.finished) return;
  X64Code code;
  writeX64Epilogue(code, emitter.frame);
  appendX64Code(*emitter.code, code);
  emitter.finished = true;
}

void destroyX64Emitter(X64Emitter& emitter) {
  finishX64Function(emitter);
  emitter.loopStarts.clear();
  emitter.pendingBreaks.clear();
}

}  // namespace talvex
