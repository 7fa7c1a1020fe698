/*
 * Translates IR records one at a time into shader instructions appended to a buffer.
 * initDxbcEmitter assigns constant and temp registers and writes the declarations, emitDxbcRecord
 * adds what a record needs, finishDxbcShader seals the container and appends the binding tables,
 * and destroyDxbcEmitter comes last to replace a failed shader and trim the constant pool. An
 * operand is a register or a folded record, which is resolved recursively into a single operand
 * with swizzle and modifiers. The steps share the emitter's status: once it leaves Written, later
 * records are ignored.
 */
#include "writers/dxbc/emitter.h"

#include "codegen/random_constant_table.h"
#include "codegen/simd_constant_table.h"
#include "output/buffer_view.h"
#include "writers/dxbc/container.h"

namespace talvex {
namespace {

constexpr std::uint32_t kFoldedOperandFlag = 0x1000;  // << k: operand k is the record itself
constexpr std::uint32_t kLinearFlag = 1u << 20;
constexpr std::uint32_t kClampFlag = 1u << 21;
constexpr std::uint32_t kSamplerModeShift = 12;
constexpr std::uint32_t kCoordinateSlot = 8;
constexpr std::uint32_t kCoordinateSwizzle = 0x54;  // xyyy
// Folded chains (swizzle of negate of abs ...) deeper than this are no record a generator makes.
constexpr std::uint32_t kMaxFoldDepth = 16;

// The selector that starts at component k & 3 and repeats the last one.
constexpr std::uint32_t startSelector(std::uint32_t k) { return (0xFFE4u >> (2 * (k & 3))) & 0xFF; }

bool validLanes(std::uint32_t lanes) { return lanes >= 1 && lanes <= 4; }

// Temps are the IR registers from r0 up, followed by the registers of variable slots; the
// declaration and the range check in variableRegister both use this sum.
std::uint32_t tempCount(const DxbcEmitter& e) { return e.summary.registersUsed + e.variableRegisters; }

// The status stays set, which makes emitDxbcRecord skip the records that follow and
// destroyDxbcEmitter write the fallback.
bool fail(DxbcEmitter& e) {
  e.status = DxbcStatus::InternalError;
  return false;
}

// The slot entry of slot s of a file, when it is in use (or was made a variable).
const SlotEntry* slotEntry(const DxbcEmitter& e, std::uint32_t file, std::uint32_t s) {
  const SlotTable& table = e.bindings->files[file];
  if (s >= table.entries.size()) return nullptr;
  const SlotEntry& entry = table.entries[s];
  // A slot turned into a variable carries kSlotDirect and passes even when slotInUse says no, so
  // callers that want a uniform test slotInUse again.
  if (!slotInUse(entry) && entry.flags != kSlotDirect) return nullptr;
  if (!validLanes(entry.lanes)) return nullptr;
  return &entry;
}

bool constantOperand(const DxbcEmitter& e, std::uint32_t index, std::uint32_t swizzle, DxbcOperand& out) {
  // constantRegisters is the declared size of cb0, so no operand reads past the declaration.
  if (index >= e.constantRegisters) return false;
  out = makeDxbcConstantBufferOperand(index, swizzle);
  return true;
}

// A uniform slot: cb0[base + dense index], the slot's default swizzle composed with the start selector.
bool uniformSlotOperand(const DxbcEmitter& e, std::uint32_t file, std::uint32_t base, std::uint32_t k,
                        DxbcOperand& out) {
  const SlotEntry* entry = slotEntry(e, file, k >> 2);
  if (!entry || !slotInUse(*entry)) return false;
  // The low two bits of k pick the first lane: k = 9 is slot 2 from y on, where startSelector
  // gives 0xF9, that is y, z, w, w.
  return constantOperand(e, e.constantBases[base] + entry->denseIndex,
                         composeDxbcSelection(defaultDxbcSwizzle(entry->lanes), startSelector(k)), out);
}

// The register that stands for a variable slot: r(registersUsed + dense index).
bool variableRegister(const DxbcEmitter& e, const SlotEntry& entry, std::uint32_t& reg) {
  // Summed in 64 bits so that a large dense index cannot wrap round and pass the check.
  const std::uint64_t r = std::uint64_t{e.summary.registersUsed} + entry.denseIndex;
  if (r >= tempCount(e)) return false;
  reg = static_cast<std::uint32_t>(r);
  return true;
}

bool variableSlotOperand(const DxbcEmitter& e, const SlotEntry& entry, std::uint32_t k, DxbcOperand& out) {
  std::uint32_t reg;
  if (!variableRegister(e, entry, reg)) return false;
  out = makeDxbcRegisterOperand(kDxbcTemp, reg,
                                composeDxbcSelection(defaultDxbcSwizzle(entry.lanes), startSelector(k)));
  return true;
}

bool resolveFolded(const DxbcEmitter& e, std::uint32_t index, std::uint32_t depth, DxbcOperand& out);

// limit is the record count for a top-level operand and the folding record's own index further
// down, so the indices strictly fall and no chain can loop back.
bool resolveOperandAt(const DxbcEmitter& e, const IrInstruction& record, std::uint32_t k, std::uint32_t lanes,
                      std::uint32_t depth, std::uint32_t limit, DxbcOperand& out) {
  if (k > 2 || !validLanes(lanes)) return false;
  if ((record.flags & (kFoldedOperandFlag << k)) == 0) {
    const std::uint32_t reg = record.operandRegisters[k];
    if (reg >= e.summary.registersUsed) return false;
    out = makeDxbcRegisterOperand(kDxbcTemp, reg, defaultDxbcSwizzle(lanes));
    return true;
  }
  // A folded operand names an earlier record than the one that folds it.
  const std::uint32_t index = record.operands[k];
  if (index >= limit || depth >= kMaxFoldDepth) return false;
  return resolveFolded(e, index, depth + 1, out);
}

// A folded record is read with its own lane count; the user's only shapes a register read.
bool resolveFolded(const DxbcEmitter& e, std::uint32_t index, std::uint32_t depth, DxbcOperand& out) {
  const IrInstruction& q = (*e.records)[index];
  if (!validLanes(q.lanes)) return false;
  switch (q.opcode) {
    case kIrZero:
      out = makeDxbcSplatOperand(0, 4);
      return true;
    case kIrAllOnes:
      out = makeDxbcSplatOperand(0xFFFFFFFFu, 4);
      return true;
    case kIrLoad:
      return resolveDxbcLoadOperand(e, q, out);
    case kIrSwizzle:
      // Read with four lanes, not q.lanes, because the selector may name a lane beyond the
      // result's width: a one-lane swizzle can take w.
      if (!resolveOperandAt(e, q, 0, 4, depth, index, out)) return false;
      swizzleDxbcOperand(out, q.immediate & 0xFF);
      return true;
    case kIrAbs:
      if (!resolveOperandAt(e, q, 0, q.lanes, depth, index, out)) return false;
      absDxbcOperand(out);
      return true;
    case kIrNegate:
      // The inner operand is resolved first and the modifier goes on top, so a negate of an abs
      // yields -|x| in one operand.
      if (!resolveOperandAt(e, q, 0, q.lanes, depth, index, out)) return false;
      negateDxbcOperand(out);
      return true;
    default:
      return false;
  }
}

bool writeMove(DxbcEmitter& e, const DxbcOperand& destination, const DxbcOperand& source) {
  writeDxbcInstruction2(*e.view, kDxbcMov, destination, source);
  return true;
}

// True when operand o is register r read unchanged in every lane of mask.
bool isIdentityRead(const DxbcOperand& o, std::uint32_t r, std::uint32_t mask) {
  // A nonzero extended token means a modifier, which changes the value even when the lanes match.
  if (o.type != kDxbcTemp || o.values[0] != r || o.extended != 0) return false;
  for (std::uint32_t j = 0; j < 4; ++j) {
    if ((mask >> j & 1) && dxbcSwizzleField(o.selection, j) != j) return false;
  }
  return true;
}

bool reads(const DxbcOperand& o, std::uint32_t r) { return o.type == kDxbcTemp && o.values[0] == r; }

bool destinationRegister(const DxbcEmitter& e, const IrInstruction& record) {
  return record.destination < e.summary.registersUsed;
}

bool emitStore(DxbcEmitter& e, const IrInstruction& record) {
  const std::uint32_t k = record.immediate;
  const std::uint32_t shift = k & 3;
  // With immediate 2 and two lanes the mask moves from xy to zw; lanes pushed past w are dropped.
  const std::uint32_t mask = (dxbcLaneMask(record.lanes) << shift) & 0xF;
  DxbcOperand a;
  if (!resolveDxbcOperand(e, record, 0, 4, a)) return false;
  // The selector moves up by as many lanes as the mask, two bits each, so source lane 0 lands in
  // the first component written.
  swizzleDxbcOperand(a, (defaultDxbcSwizzle(record.lanes) << (2 * shift)) & 0xFF);
  DxbcOperand destination;
  switch (record.flags & kIrFlagKindMask) {
    case kAccessOutput:
      destination = makeDxbcMaskOperand(kDxbcOutput, 0, mask);
      break;
    case kAccessSlotFile1:
    case kAccessSlotFile2:
    case kAccessSlotFile3: {
      const std::uint32_t kind = record.flags & kIrFlagKindMask;
      const std::uint32_t file = kind == kAccessSlotFile1 ? 1 : kind == kAccessSlotFile2 ? 2 : 3;
      const SlotEntry* entry = slotEntry(e, file, k >> 2);
      // Stores to files 1 and 2 only reach slots that became variables.
      if (!entry || (file != 3 && entry->flags != kSlotDirect)) return false;
      std::uint32_t reg;
      if (!variableRegister(e, *entry, reg)) return false;
      destination = makeDxbcMaskOperand(kDxbcTemp, reg, mask);
      break;
    }
    default:
      return false;  // a spill slot, the seed or a uniform file: nothing in a shader stands for it
  }
  if (mask == 0) return true;  // no lane left to write
  return writeMove(e, destination, a);
}

bool emitSample(DxbcEmitter& e, const IrInstruction& record, std::uint32_t opcode) {
  const std::uint32_t texture = record.immediate;
  // Gives 0 to 3, with linear and clamp together as 3. kNone at that index means the feature flags
  // did not announce the mode, so no sampler was declared for it.
  const std::uint32_t mode = ((record.flags & kLinearFlag) ? 1 : 0) + ((record.flags & kClampFlag) ? 2 : 0);
  if (texture >= e.summary.textureCount || e.samplerRegisters[mode] == kNone) return false;
  if (!destinationRegister(e, record)) return false;
  DxbcOperand coordinate;
  if (!resolveDxbcOperand(e, record, 0, 2, coordinate)) return false;
  swizzleDxbcOperand(coordinate, kCoordinateSwizzle);
  writeDxbcInstruction4(*e.view, opcode, makeDxbcDestOperand(record), coordinate,
                        makeDxbcRegisterOperand(kDxbcResource, texture, defaultDxbcSwizzle(record.lanes)),
                        makeDxbcSamplerOperand(e.samplerRegisters[mode]));
  return true;
}

bool emitRecord(DxbcEmitter& e, const IrInstruction& record) {
  if (record.opcode >= kIrOpcodeCount || !validLanes(record.lanes)) return false;
  const DxbcRecordEncoding& enc = kDxbcRecordEncodings[record.opcode];
  BufferView& view = *e.view;
  DxbcOperand a;
  switch (enc.form) {
    case DxbcForm::None:
      return false;
    case DxbcForm::Load:
      if (!destinationRegister(e, record) || !resolveDxbcLoadOperand(e, record, a)) return false;
      return writeMove(e, makeDxbcDestOperand(record), a);
    case DxbcForm::Store:
      return emitStore(e, record);
    case DxbcForm::Unary:
      return emitDxbcUnary(e, record, enc.opcode);
    case DxbcForm::Binary:
    case DxbcForm::Swapped:
    case DxbcForm::NegatedB:
      return emitDxbcBinary(e, record, enc.opcode, enc.form == DxbcForm::Swapped, enc.form == DxbcForm::NegatedB);
    case DxbcForm::Ternary:
      return emitDxbcTernary(e, record, enc.opcode);
    case DxbcForm::ShiftImm:
      return emitDxbcBinaryImm(e, record, enc.opcode);
    case DxbcForm::Shuffle:
      return emitDxbcShuffle(e, record, enc);
    case DxbcForm::Sine:
    case DxbcForm::Cosine: {
      if (!destinationRegister(e, record) || !resolveDxbcOperand(e, record, 0, record.lanes, a)) return false;
      const DxbcOperand d = makeDxbcDestOperand(record);
      // The instruction writes the sine to its first destination and the cosine to its second; the
      // null operand discards the unwanted one.
      const DxbcOperand none = makeDxbcNullOperand();
      if (enc.form == DxbcForm::Sine) {
        writeDxbcInstruction3(view, enc.opcode, d, none, a);
      } else {
        writeDxbcInstruction3(view, enc.opcode, none, d, a);
      }
      return true;
    }
    case DxbcForm::LowProduct: {
      DxbcOperand b;
      if (!destinationRegister(e, record) || !resolveDxbcOperand(e, record, 0, record.lanes, a) ||
          !resolveDxbcOperand(e, record, 1, record.lanes, b))
        return false;
      // The first destination would take the high half of the product; the null operand there
      // keeps only the low half.
      writeDxbcInstruction4(view, enc.opcode, makeDxbcNullOperand(), makeDxbcDestOperand(record), a, b);
      return true;
    }
    case DxbcForm::Sample:
      return emitSample(e, record, enc.opcode);
    case DxbcForm::Loop:
      writeDxbcOpcodeToken(view, enc.opcode);
      // loopDepth pairs loops with their ends: an end or a break outside a loop fails, and
      // finishDxbcShader refuses a depth other than 0.
      ++e.loopDepth;
      return true;
    case DxbcForm::EndLoop:
      if (e.loopDepth == 0) return false;
      writeDxbcOpcodeToken(view, enc.opcode);
      --e.loopDepth;
      return true;
    case DxbcForm::BreakIf:
      if (e.loopDepth == 0 || !resolveDxbcOperand(e, record, 0, record.lanes, a)) return false;
      writeDxbcInstruction1(view, enc.opcode, 1, a);
      return true;
  }
  return false;
}

}  // namespace

DxbcOperand makeDxbcDestOperand(const IrInstruction& record) {
  return makeDxbcMaskOperand(kDxbcTemp, record.destination, dxbcLaneMask(record.lanes));
}

bool resolveDxbcOperand(const DxbcEmitter& emitter, const IrInstruction& record, std::uint32_t k,
                        std::uint32_t lanes, DxbcOperand& out) {
  const auto count = static_cast<std::uint32_t>(emitter.records->size());
  if (!resolveOperandAt(emitter, record, k, lanes, 0, count, out)) return false;
  // Bit k of integerOperands marks operand k as read as an integer. Such an operand is refused if
  // folding has left a modifier on it; immediates are exempt from the test.
  const bool integerRead = record.opcode < kIrOpcodeCount && (kDxbcRecordEncodings[record.opcode].integerOperands >> k & 1);
  return !(integerRead && out.type != kDxbcImmediate32 && (out.extended & ~kDxbcModifierToken) != 0);
}

// Serves both load records and loads folded into an operand, so a constant or uniform can be read
// in place without a mov of its own. The immediate means a row, a key, a word or a slot with its
// lane, depending on the kind.
bool resolveDxbcLoadOperand(const DxbcEmitter& e, const IrInstruction& load, DxbcOperand& out) {
  const std::uint32_t k = load.immediate;
  const std::uint32_t n = load.lanes;
  if (!validLanes(n)) return false;
  switch (load.flags & kIrFlagKindMask) {
    case kAccessSimdTable:
      if (k >= kSimdConstantRows) return false;
      out = makeDxbcImmediateOperand(kSimdConstantTable[k].lanes, n);
      return true;
    case kAccessPool:
      if (k >= e.module->pool.size()) return false;
      out = makeDxbcImmediateOperand(e.module->pool[k].lanes, n);
      return true;
    case kAccessSlotFile0:
      // Slot 8 of file 0 is the coordinate and comes from input v0 instead of cb0, without needing
      // a slot entry: k = 32 starts at x, 33 at y.
      if ((k >> 2) == kCoordinateSlot) {
        out = makeDxbcRegisterOperand(kDxbcInput, 0, composeDxbcSelection(kCoordinateSwizzle, startSelector(k)));
        return true;
      }
      return uniformSlotOperand(e, 0, kDxbcFile0Base, k, out);
    case kAccessKeyed: {
      // k is the whole key here, so the first lane comes from flag bits 8 and 9 instead, and the
      // position findSlot reports gives the constant index.
      const FoundSlot found = findSlot(*e.bindings, k);
      if (!found.entry || !validLanes(found.entry->lanes)) return false;
      return constantOperand(e, e.constantBases[kDxbcKeyedBase] + found.position,
                             composeDxbcSelection(defaultDxbcSwizzle(found.entry->lanes),
                                                  startSelector((load.flags >> 8) & 3)),
                             out);
    }
    case kAccessSlotFile1:
    case kAccessSlotFile2: {
      // A written slot is a variable register, one only read a uniform.
      const bool file1 = (load.flags & kIrFlagKindMask) == kAccessSlotFile1;
      const SlotEntry* entry = slotEntry(e, file1 ? 1 : 2, k >> 2);
      if (!entry) return false;
      // A direct slot's dense index counts from registersUsed, a uniform one's from its file's
      // base in cb0, so the flag has to be tested first.
      if (entry->flags == kSlotDirect) return variableSlotOperand(e, *entry, k, out);
      return uniformSlotOperand(e, file1 ? 1 : 2, file1 ? kDxbcFile1Base : kDxbcFile2Base, k, out);
    }
    case kAccessSlotFile3: {
      const SlotEntry* entry = slotEntry(e, 3, k >> 2);
      if (!entry || !slotInUse(*entry)) return false;
      return variableSlotOperand(e, *entry, k, out);
    }
    case kAccessSeed:
      if ((e.blobFlags & kDxbcSeedFlag) == 0) return false;
      return constantOperand(e, e.seedRegister, defaultDxbcSwizzle(n), out);
    case kAccessRandomTable: {
      if (k >= kRandomConstantWords) return false;
      const std::uint32_t w = kRandomConstantTable[k];
      out = makeDxbcSplatOperand(w, n);
      return true;
    }
    default:
      return false;  // spill slots, the CPU's output vector and texture bytes have no shader form
  }
}

bool emitDxbcUnary(DxbcEmitter& e, const IrInstruction& record, std::uint32_t opcode) {
  DxbcOperand a;
  // Whatever can fail is resolved before the first word is written, so a refused record leaves no
  // partial instruction behind. The other emit functions keep the same order.
  if (!destinationRegister(e, record) || !resolveDxbcOperand(e, record, 0, record.lanes, a)) return false;
  writeDxbcInstruction2(*e.view, opcode, makeDxbcDestOperand(record), a);
  return true;
}

bool emitDxbcBinary(DxbcEmitter& e, const IrInstruction& record, std::uint32_t opcode, bool swapped,
                    bool negateB) {
  DxbcOperand a, b;
  if (!destinationRegister(e, record) || !resolveDxbcOperand(e, record, 0, record.lanes, a) ||
      !resolveDxbcOperand(e, record, 1, record.lanes, b))
    return false;
  // Comes after the operand is resolved, so the integer modifier test in resolveDxbcOperand does
  // not see this negation.
  if (negateB) negateDxbcOperand(b);
  if (swapped) {
    writeDxbcInstruction3(*e.view, opcode, makeDxbcDestOperand(record), b, a);
  } else {
    writeDxbcInstruction3(*e.view, opcode, makeDxbcDestOperand(record), a, b);
  }
  return true;
}

bool emitDxbcTernary(DxbcEmitter& e, const IrInstruction& record, std::uint32_t opcode) {
  DxbcOperand a, b, c;
  if (!destinationRegister(e, record) || !resolveDxbcOperand(e, record, 0, record.lanes, a) ||
      !resolveDxbcOperand(e, record, 1, record.lanes, b) || !resolveDxbcOperand(e, record, 2, record.lanes, c))
    return false;
  writeDxbcInstruction4(*e.view, opcode, makeDxbcDestOperand(record), a, b, c);
  return true;
}

bool emitDxbcBinaryImm(DxbcEmitter& e, const IrInstruction& record, std::uint32_t opcode) {
  DxbcOperand a;
  if (!destinationRegister(e, record) || !resolveDxbcOperand(e, record, 0, record.lanes, a)) return false;
  writeDxbcInstruction3(*e.view, opcode, makeDxbcDestOperand(record), a,
                        makeDxbcSplatOperand(record.immediate, record.lanes));
  return true;
}

// Builds a result whose lanes come partly from a and partly from b, as the encoding's masks say,
// with one instruction where possible and up to two moves otherwise. The order of the cases
// matters: the moves at the end rely on a and b not both reading the destination.
bool emitDxbcShuffle(DxbcEmitter& e, const IrInstruction& record, const DxbcRecordEncoding& encoding) {
  DxbcOperand a, b;
  if (!destinationRegister(e, record) || !resolveDxbcOperand(e, record, 0, 4, a) ||
      !resolveDxbcOperand(e, record, 1, 4, b))
    return false;
  swizzleDxbcOperand(a, encoding.selectorA);
  swizzleDxbcOperand(b, encoding.selectorB);
  const std::uint32_t m = dxbcLaneMask(record.lanes);
  const std::uint32_t maskA = encoding.maskA & m;
  const std::uint32_t maskB = encoding.maskB & m;
  const std::uint32_t r = record.destination;
  auto dest = [&](std::uint32_t mask) { return makeDxbcMaskOperand(kDxbcTemp, r, mask); };

  if (a.type == kDxbcImmediate32 && b.type == kDxbcImmediate32) {
    for (std::uint32_t j = 0; j < 4; ++j) {
      // Merges b's lanes into a's constant, so that a single mov is enough.
      if (maskB >> j & 1) a.values[j] = b.values[j];
    }
    return writeMove(e, dest(m), a);
  }
  // Two reads of one register merge into one swizzle. With a as xyxy (0x44), b as zwzw (0xEE) and
  // maskB 0xC the result is 0xE4, plain xyzw, which needs no instruction at all if that register
  // is also the destination.
  if (sameDxbcRegister(a, b)) {
    for (std::uint32_t j = 0; j < 4; ++j) {
      if (maskB >> j & 1) a.selection = (a.selection & ~(3u << (2 * j))) | (b.selection & (3u << (2 * j)));
    }
    if (isIdentityRead(a, r, m)) return true;
    return writeMove(e, dest(m), a);
  }
  // Either mov could destroy what the other still has to read. One movc reads both before it
  // writes, taking a where the condition word is nonzero and b elsewhere.
  if (reads(a, r) && reads(b, r)) {
    const std::uint32_t words[4] = {maskA & 1, maskA & 2, maskA & 4, maskA & 8};
    writeDxbcInstruction4(*e.view, kDxbcMovc, dest(m), makeDxbcImmediateOperand(words, 4), a, b);
    return true;
  }
  const bool moveA = maskA != 0 && !isIdentityRead(a, r, maskA);
  const bool moveB = maskB != 0 && !isIdentityRead(b, r, maskB);
  // b is read before a overwrites it.
  if (moveB && reads(b, r)) writeMove(e, dest(maskB), b);
  if (moveA) writeMove(e, dest(maskA), a);
  // When b does not read the destination it goes last, since a may still need the old value.
  if (moveB && !reads(b, r)) writeMove(e, dest(maskB), b);
  return true;
}

void initDxbcEmitter(DxbcEmitter& emitter, const void* target, BufferView& view, const GeneratorSummary& summary,
                     IrModule& module) {
  emitter = DxbcEmitter{};
  emitter.target = target;
  emitter.view = &view;
  emitter.records = &module.instructions;
  emitter.bindings = &module.bindings;
  emitter.module = &module;
  // destroyDxbcEmitter cuts the pool back to this length, so constants added from here on last
  // only as long as the emitter.
  emitter.poolSizeAtInit = static_cast<std::uint32_t>(module.pool.size());
  emitter.summary = summary;
  emitter.blobStart = view.pos;

  BindingTables& tables = module.bindings;
  std::uint32_t variables = tables.files[3].used;
  // Runs before the layout below, which takes its used counts and the variable count from the
  // finalized tables.
  finalizeSlotTable(tables, variables);
  emitter.variableRegisters = variables;

  const bool usesSeed = (summary.featureFlags & kFeatureSeed) != 0;
  // Feature bits 12 to 15 become bits 0 to 3 and the seed becomes bit 4: modes 0 and 2 with a seed
  // give 21.
  emitter.blobFlags = (usesSeed ? kDxbcSeedFlag : 0) | ((summary.featureFlags >> kSamplerModeShift) & 15);
  // cb0 holds the seed, file 0, the keyed slots, file 1 and file 2, in this order. With a seed,
  // three slots in file 0, two keyed ones and one in file 1, the bases are 1, 4, 6 and 7. The
  // 64-bit sum lets the limit check see totals that would wrap in 32 bits.
  std::uint64_t base = usesSeed ? 1 : 0;
  emitter.constantBases[kDxbcFile0Base] = static_cast<std::uint32_t>(base);
  base += tables.files[0].used;
  emitter.constantBases[kDxbcKeyedBase] = static_cast<std::uint32_t>(base);
  base += tables.keyed.size();
  emitter.constantBases[kDxbcFile1Base] = static_cast<std::uint32_t>(base);
  base += tables.files[1].used;
  emitter.constantBases[kDxbcFile2Base] = static_cast<std::uint32_t>(base);
  base += tables.files[2].used;

  const std::uint64_t temps = std::uint64_t{summary.registersUsed} + emitter.variableRegisters;
  // Nothing has been written to the view yet, and destroyDxbcEmitter writes no fallback for
  // FormatLimit, so such a shader leaves no bytes.
  if (temps > kDxbcMaxTemps || base > kDxbcMaxConstantRegisters || summary.textureCount > kDxbcMaxTextures) {
    emitter.status = DxbcStatus::FormatLimit;
    return;
  }
  emitter.constantRegisters = static_cast<std::uint32_t>(base);
  beginDxbcShader(emitter);
}

void beginDxbcShader(DxbcEmitter& emitter) {
  if (emitter.status != DxbcStatus::Written) return;
  std::uint32_t next = 0;
  for (std::uint32_t mode = 0; mode < kDxbcSamplerModes; ++mode) {
    // Registers are handed out without gaps: blob flags 5 put mode 0 in s0 and mode 2 in s1. The
    // declarations count the same bits, so the two agree.
    emitter.samplerRegisters[mode] = (emitter.blobFlags >> mode & 1) ? next++ : kNone;
  }
  writeDxbcFixedPart(*emitter.view, DxbcShaderShape{emitter.blobFlags, emitter.constantRegisters,
                                                    tempCount(emitter), emitter.summary.textureCount});
}

void emitDxbcRecord(DxbcEmitter& emitter, const IrInstruction& record) {
  if (emitter.status != DxbcStatus::Written || emitter.finished) return;
  if (!emitRecord(emitter, record)) fail(emitter);
}

DxbcStatus finishDxbcShader(DxbcEmitter& emitter) {
  // A second call returns the stored status and writes nothing, which lets destroyDxbcEmitter call
  // this whether or not the caller did.
  if (emitter.finished) return emitter.status;
  emitter.finished = true;
  if (emitter.status != DxbcStatus::Written) return emitter.status;
  if (emitter.loopDepth != 0) {
    fail(emitter);
    return emitter.status;
  }
  BufferView& view = *emitter.view;
  // Sealing comes first because the sizes and the checksum run up to the current position; the
  // seed entry and the tables then follow outside the container.
  sealDxbcContainer(view, emitter.blobStart);
  if (emitter.blobFlags & kDxbcSeedFlag) {
    ensureViewCapacity(view, 4);
    appendU32(view, kDxbcSeedEntry);
  }
  writeBindingTables(*emitter.bindings, view);
  return emitter.status;
}

DxbcStatus destroyDxbcEmitter(DxbcEmitter& emitter) {
  const DxbcStatus status = finishDxbcShader(emitter);
  // The fallback starts again at blobStart and gets no seed entry or tables behind it. The caller
  // still receives InternalError.
  if (status == DxbcStatus::InternalError) writeDxbcFallbackShader(*emitter.view, emitter.blobStart);
  if (emitter.module && emitter.module->pool.size() > emitter.poolSizeAtInit) {
    emitter.module->pool.resize(emitter.poolSizeAtInit);
    // The index is cleared along with the cut, because it could otherwise still lead to constants
    // that are gone.
    clearConstantIndex(*emitter.module);
  }
  return status;
}

}  // namespace talvex
