// Instruction selection: one IR record into instructions of "main", with the register cache and loops.
#include "writers/spirv/emitter.h"
#include "writers/spirv/opcodes.h"

namespace talvex {

namespace {

// Turns one IR record at a time into SPIR-V instructions of the shader's main function.
// emitSpirvRecord picks a form by opcode, resolves the operands to value ids, emits the
// instruction and hands the result to defineRegister, which caches it per register instead of
// storing it at once. flushSpirvRegisters moves changed cache entries into variables before loop
// control flow, so values survive from one block to the next. Constants, uniform members, loop
// labels and variables must already be in the emitter; a record that does not fit them fails, and
// the records after it are skipped.
constexpr std::uint32_t kIdentity = 0xE4;

// Lets helpers stop early after a failure: they return the value they were given or a zero, so
// callers need not test every step.
bool writing(const SpirvEmitter& e) { return e.status == SpirvStatus::Ok; }

// Selectors hold two bits per lane, lane 0 lowest: 0xE4 reads as 0, 1, 2, 3 and 0x1B as 3, 2, 1,
// 0.
std::uint32_t field(std::uint32_t selector, std::uint32_t j) { return (selector >> (2 * j)) & 3; }

std::uint32_t typeOf(std::uint32_t base, std::uint32_t lanes) { return spirvTypeId(base, lanes, kSpirvValueType); }

SpirvValue zeroOf(const SpirvEmitter& e, std::uint32_t base) {
  return base == kSpirvFloat ? e.floatZero : base == kSpirvUint ? e.uintZero : e.boolFalse;
}

// An instruction with a result: [op, type, new id, operands].
SpirvValue emitValue(SpirvEmitter& e, std::uint32_t op, std::uint32_t base, std::uint32_t lanes,
                     std::initializer_list<std::uint32_t> operands) {
  SpirvValue v{base, lanes, takeSpirvId(e)};
  SpirvOperandList list;
  list.push(typeOf(base, lanes));
  list.push(v.id);
  for (std::uint32_t w : operands) list.push(w);
  writeSpirvInstruction(e, op, list);
  return v;
}

// The scalar constant of a bit pattern at a base; the pre-scan declared every one the function reads.
SpirvValue constantOf(SpirvEmitter& e, std::uint32_t base, std::uint32_t bits) {
  // At the bool base any non-zero pattern is true. The maps are keyed by raw bits, so float 1.0 is
  // found under 0x3F800000.
  if (base == kSpirvBool) return bits != 0 ? e.boolTrue : e.boolFalse;
  const auto& map = base == kSpirvFloat ? e.floatConstants : e.uintConstants;
  auto it = map.find(bits);
  if (it != map.end()) return it->second;
  // SPIR-V takes constants only ahead of the functions, so one that is missing can no longer be
  // declared at this point.
  failSpirvRecords(e);
  return zeroOf(e, base);
}

SpirvRegisterRecord* registerAt(SpirvEmitter& e, std::uint32_t reg) {
  // A register number outside the table fails the records and gives null, so callers test the
  // pointer before using it.
  if (reg >= e.registers.size()) {
    failSpirvRecords(e);
    return nullptr;
  }
  return &e.registers[reg];
}

// dirty: the value differs from what the register's variable holds, so a flush stores it.
void setCache(SpirvEmitter& e, std::uint32_t reg, SpirvValue v, bool dirty = true) {
  SpirvRegisterRecord* r = registerAt(e, reg);
  if (!r) return;
  // Replacing a dirty value drops it without a store. Reads within the block use the cached id, so
  // just the last value before a flush has to reach the variable.
  r->cached = v;
  r->dirty = dirty ? 1 : 0;
  r->heldBase = static_cast<std::uint8_t>(v.base);
  // A register is listed once between flushes, however often it is redefined, because valid is set
  // exactly while it is in the list.
  if (!r->valid) {
    r->valid = 1;
    e.validRegisters.push_back(reg);
  }
}

// The destination takes the value at the base the pre-scan gave its variable.
void defineRegister(SpirvEmitter& e, const IrInstruction& record, SpirvValue v) {
  // Without a destination the result is dropped, though its instructions are already written.
  if (record.destination == kNone || !writing(e)) return;
  // A flush stores into the variable of the cached value's base, so a value left at another base
  // might find no variable there. The uint result of a bit operation in a float record is cast
  // back here.
  setCache(e, record.destination, convertSpirvValue(e, v, spirvRecordBase(record)));
}

bool operandIsEarlier(const SpirvEmitter& e, std::uint32_t operand, std::uint32_t before) {
  // Operands must lie strictly before the record that reads them, which also makes a chain of
  // folded swizzles end. With before at kNone, any record of the module may be named.
  const std::uint32_t limit = before == kNone ? static_cast<std::uint32_t>(e.instructions->size()) : before;
  return operand < limit && operand < e.instructions->size();
}

std::uint32_t slotMember(SpirvEmitter& e, const SlotTable& table, std::uint32_t slot, std::uint32_t base) {
  // The slot must exist, be in use and have a dense index below the used count; otherwise the
  // member number could point into another table's range.
  if (slot >= table.entries.size() || !slotInUse(table.entries[slot]) || table.entries[slot].denseIndex >= table.used) {
    failSpirvRecords(e);
    return kNone;
  }
  // Members of a table follow its base in dense order: base 5 and dense index 2 give member 7.
  return base + table.entries[slot].denseIndex;
}

// Lane j of the result, for each lane of the record, written over lane c + j of the output colour.
void storeOutput(SpirvEmitter& e, const IrInstruction& record) {
  const std::uint32_t c = record.immediate & 3;
  // Lanes past the fourth are cut off: c = 2 with 3 lanes writes lanes 2 and 3, and the mask
  // becomes (7 << 2) & 0xF = 0xC.
  const std::uint32_t lanes = record.lanes < 4 - c ? record.lanes : 4 - c;
  const SpirvValue a = resolveSpirvOperand(e, record, 0, kSpirvFloat, lanes, kIdentity);
  // Starting from the current colour keeps the lanes this record does not write. Before the first
  // store that may be the scalar zero, which the swizzle spreads to four lanes.
  SpirvValue out = swizzleSpirvValue(e, loadSpirvRegister(e, kSpirvFloat, e.outputRegister), 4, kIdentity);
  for (std::uint32_t j = 0; j < lanes; ++j) {
    // A selector of j has j in its lowest field, so it extracts lane j.
    const SpirvValue lane = swizzleSpirvValue(e, a, 1, j);
    out = emitValue(e, spv::CompositeInsert, kSpirvFloat, 4, {lane.id, out.id, c + j});
  }
  setCache(e, e.outputRegister, out);
  e.outputWriteMask |= (((1u << record.lanes) - 1) << c) & 0xF;
}

void storeVariable(SpirvEmitter& e, const IrInstruction& record) {
  std::uint32_t reg = 0, lanes = 0, baseCode = 0;
  if (!findSpirvVariableSlot(e, record.flags & kIrFlagKindMask, record.immediate, reg, lanes, baseCode)) {
    failSpirvRecords(e);
    return;
  }
  // The slot's own base code wins over the record's flags, so stores with different flags still
  // meet at one base.
  const std::uint32_t base = baseCode >= 1 && baseCode <= 3 ? baseCode : spirvFlagsBase(record.flags);
  const SpirvValue a = resolveSpirvOperand(e, record, 0, base, 1, kIdentity);
  storeSpirvRegister(e, reg, a, record.immediate & 3, lanes);
}

SpirvValue folded(SpirvEmitter& e, const IrInstruction& record, std::uint32_t base, std::uint32_t lanes) {
  // Both constants are scalars; selector 0 copies them into each lane asked for.
  if (record.opcode == kIrZero) return swizzleSpirvValue(e, zeroOf(e, base), lanes, 0);
  if (record.opcode == kIrAllOnes) return swizzleSpirvValue(e, convertSpirvValue(e, e.uintOnes, base), lanes, 0);
  return resolveSpirvOperand(e, record, 0, base, lanes, record.immediate);
}

// a ? b : c lane by lane under one scalar condition: before 1.4 a scalar condition takes scalar objects.
SpirvValue selectValue(SpirvEmitter& e, SpirvValue cond, SpirvValue b, SpirvValue c) {
  if (b.lanes == 1) return emitValue(e, spv::Select, b.base, 1, {cond.id, b.id, c.id});
  SpirvOperandList parts;
  parts.push(typeOf(b.base, b.lanes));
  // The id is taken first because it is the second word of the construct, but the construct itself
  // is written after the scalar selects: its operands must be defined before it in the block.
  const std::uint32_t id = takeSpirvId(e);
  parts.push(id);
  for (std::uint32_t j = 0; j < b.lanes; ++j) {
    const SpirvValue bj = swizzleSpirvValue(e, b, 1, j);
    const SpirvValue cj = swizzleSpirvValue(e, c, 1, j);
    parts.push(emitValue(e, spv::Select, b.base, 1, {cond.id, bj.id, cj.id}).id);
  }
  writeSpirvInstruction(e, spv::CompositeConstruct, parts);
  return {b.base, b.lanes, id};
}

const SpirvLoopLabels* loopLabels(SpirvEmitter& e, std::uint32_t key) {
  auto it = e.loops.find(key);
  if (it == e.loops.end()) {
    failSpirvRecords(e);
    return nullptr;
  }
  return &it->second;
}

// breakIf and endLoop name the innermost open loop.
const SpirvLoopLabels* innermostLoop(SpirvEmitter& e, std::uint32_t key) {
  // Only the top of the stack matches, which enforces nesting: with loop 1 open around loop 2,
  // ending 1 first fails the records.
  if (e.openLoops.empty() || e.openLoops.back() != key) {
    failSpirvRecords(e);
    return nullptr;
  }
  return loopLabels(e, key);
}

void emitLoopForm(SpirvEmitter& e, const IrInstruction& record, SpirvFormKind kind) {
  const std::uint32_t key = record.immediate;
  if (kind == SpirvFormKind::Loop) {
    const SpirvLoopLabels* l = loopLabels(e, key);
    if (!l) return;
    // The header is entered both from before the loop and from its end, so an id cached earlier
    // would be stale on the second pass. The flush stores the values and empties the cache, and
    // the body loads them again.
    flushSpirvRegisters(e);
    const std::uint32_t body = takeSpirvId(e);
    writeSpirvInstruction(e, spv::Branch, {l->header});
    writeSpirvInstruction(e, spv::Label, {l->header});
    // LoopMerge must come directly before the branch that ends the header. The header holds
    // nothing else; the loop's records go into the separate body block.
    writeSpirvInstruction(e, spv::LoopMerge, {l->merge, l->continueTarget, 0});
    writeSpirvInstruction(e, spv::Branch, {body});
    writeSpirvInstruction(e, spv::Label, {body});
    e.openLoops.push_back(key);
    return;
  }
  const SpirvLoopLabels* l = innermostLoop(e, key);
  if (!l) return;
  const SpirvLoopLabels labels = *l;
  if (kind == SpirvFormKind::BreakIf) {
    // The condition is resolved before the flush, while cached values can still be used. Resolving
    // may itself cache a register, and the flush then clears that entry too.
    const SpirvValue cond = resolveSpirvOperand(e, record, 0, kSpirvBool, 1, kIdentity);
    const std::uint32_t next = takeSpirvId(e);
    // The stores must precede the branch, which ends the block. Both the merge block and the next
    // one then find current values in the variables.
    flushSpirvRegisters(e);
    writeSpirvInstruction(e, spv::BranchConditional, {cond.id, labels.merge, next});
    writeSpirvInstruction(e, spv::Label, {next});
    return;
  }
  // The continue block holds just the jump back to the header. The merge label opens the code
  // after the loop, entered from the breakIf branches, which flushed as well, so that code starts
  // with an empty cache.
  flushSpirvRegisters(e);
  writeSpirvInstruction(e, spv::Branch, {labels.continueTarget});
  writeSpirvInstruction(e, spv::Label, {labels.continueTarget});
  writeSpirvInstruction(e, spv::Branch, {labels.header});
  writeSpirvInstruction(e, spv::Label, {labels.merge});
  e.openLoops.pop_back();
}

}  // namespace

// Lane j of the result is the lane of v named by field j of s; n = 0 keeps v's lane count. When
// the result would equal v, its id is returned and nothing is emitted.
SpirvValue swizzleSpirvValue(SpirvEmitter& e, SpirvValue v, std::uint32_t n, std::uint32_t s) {
  const std::uint32_t lanes = v.lanes;
  if (!writing(e) || lanes == 0) return v;
  if (v.base == kSpirvBool) return v;  // bool values have one lane
  if (n == 0) n = lanes;
  bool identity = n == lanes;
  // Only the first n fields count: for a two-lane value 0x04 is as much the identity as 0xE4.
  for (std::uint32_t j = 0; identity && j < n; ++j) identity = field(s, j) == j;
  if (identity) return v;
  // A scalar is copied into all n lanes, whatever the selector says.
  if (lanes == 1) {
    if (n == 1) return v;
    SpirvOperandList list;
    list.push(typeOf(v.base, n));
    const std::uint32_t id = takeSpirvId(e);
    list.push(id);
    for (std::uint32_t j = 0; j < n; ++j) list.push(v.id);
    writeSpirvInstruction(e, spv::CompositeConstruct, list);
    return {v.base, n, id};
  }
  // A lane past the value's own reads its last lane.
  auto pick = [&](std::uint32_t j) { return field(s, j) < lanes ? field(s, j) : lanes - 1; };
  if (n == 1) return emitValue(e, spv::CompositeExtract, v.base, 1, {v.id, pick(0)});
  SpirvOperandList list;
  list.push(typeOf(v.base, n));
  const std::uint32_t id = takeSpirvId(e);
  list.push(id);
  // VectorShuffle takes two vectors, so the same one is given twice; the picked indices stay
  // within the first.
  list.push(v.id);
  list.push(v.id);
  // Widening a two-lane value with 0xE4 picks 0, 1, 1, 1.
  for (std::uint32_t j = 0; j < n; ++j) list.push(pick(j));
  writeSpirvInstruction(e, spv::VectorShuffle, list);
  return {v.base, n, id};
}

// Conversion reinterprets bits and does no arithmetic: float 1.0 becomes uint 0x3F800000. Between
// float and uint the lane count stays; converting to or from bool gives one lane.
SpirvValue convertSpirvValue(SpirvEmitter& e, SpirvValue v, std::uint32_t base) {
  if (!writing(e) || v.base == base || v.lanes == 0) return v;
  if (base == kSpirvBool) {
    // Non-zero bits are true.
    SpirvValue x = swizzleSpirvValue(e, v, 1, 0);
    // The test is made on uint bits, so -0.0 (0x80000000) counts as true, which a float comparison
    // with zero would not give.
    if (x.base == kSpirvFloat) x = emitValue(e, spv::Bitcast, kSpirvUint, 1, {x.id});
    return emitValue(e, spv::INotEqual, kSpirvBool, 1, {x.id, e.uintZero.id});
  }
  if (v.base == kSpirvBool) {
    // A bool is the mask of all bits or none.
    const SpirvValue mask = emitValue(e, spv::Select, kSpirvUint, 1, {v.id, e.uintOnes.id, e.uintZero.id});
    return base == kSpirvUint ? mask : emitValue(e, spv::Bitcast, kSpirvFloat, 1, {mask.id});
  }
  return emitValue(e, spv::Bitcast, base, v.lanes, {v.id});
}

// The result has as many lanes as the cache or variable holds, and one for a plain zero, so
// callers adjust the count themselves.
SpirvValue loadSpirvRegister(SpirvEmitter& e, std::uint32_t base, std::uint32_t reg) {
  SpirvRegisterRecord* r = registerAt(e, reg);
  if (!r || !writing(e)) return zeroOf(e, base);
  // The converted value is not cached: the register keeps its own base, and a later read at
  // another base casts again.
  if (r->valid) return convertSpirvValue(e, r->cached, base);
  std::uint32_t from = 0;
  auto has = [&](std::uint32_t b) { return b >= 1 && b <= 3 && r->variables[b - 1] != kSpirvNoVariable; };
  // A register can have a variable for more than one base. The one for heldBase was last flushed
  // or loaded, so it comes first; the others may hold an older value.
  if (has(r->heldBase)) {
    from = r->heldBase;
  } else if (has(base)) {
    from = base;
  } else {
    for (std::uint32_t b = 1; b <= 3 && from == 0; ++b) {
      if (has(b)) from = b;
    }
  }
  // Nothing ever wrote the register: it reads the zero of the base.
  if (from == 0) return zeroOf(e, base);
  const std::uint32_t lanes = from == kSpirvBool ? 1 : 4;
  const SpirvValue loaded{from, lanes, takeSpirvId(e)};
  writeSpirvInstruction(e, spv::Load, {typeOf(from, lanes), loaded.id, r->variables[from - 1]});
  // The mark keeps the variable: those nothing read are dropped when the shader is finished.
  r->read[from - 1] = 1;
  // Cached as clean, so the next flush forgets it without storing the same value back.
  setCache(e, reg, loaded, false);
  return convertSpirvValue(e, loaded, base);
}

void storeSpirvRegister(SpirvEmitter& e, std::uint32_t reg, SpirvValue v, std::uint32_t c, std::uint32_t slotLanes) {
  if (!writing(e) || !registerAt(e, reg)) return;
  // A bool has no lanes to insert into, and a one-lane slot has nothing to preserve, so the value
  // replaces the register whole.
  if (v.base == kSpirvBool || slotLanes <= 1) {
    setCache(e, reg, v);
    return;
  }
  // Lane c goes into the register's four lanes: the cached value, else its variable, else zeros.
  const SpirvValue whole = swizzleSpirvValue(e, loadSpirvRegister(e, v.base, reg), 4, kIdentity);
  const SpirvValue lane = swizzleSpirvValue(e, v, 1, 0);
  // With c = 2 and a register of {w0, w1, w2, w3}, storing x caches {w0, w1, x, w3}.
  setCache(e, reg, emitValue(e, spv::CompositeInsert, v.base, 4, {lane.id, whole.id, c & 3}));
}

void flushSpirvRegisters(SpirvEmitter& e) {
  // setCache appends to this list, so nothing called inside the loop may cache a register.
  for (std::uint32_t reg : e.validRegisters) {
    SpirvRegisterRecord& r = e.registers[reg];
    if (!r.valid) continue;
    r.valid = 0;
    if (!r.dirty) continue;  // the variable holds it already
    SpirvValue v = r.cached;
    // Float and uint variables have four lanes, so narrower values are widened first: a scalar x
    // is stored as {x, x, x, x}, a pair {x, y} as {x, y, y, y}.
    if (v.base != kSpirvBool) v = swizzleSpirvValue(e, v, 4, kIdentity);
    const std::uint32_t variable = v.base >= 1 && v.base <= 3 ? r.variables[v.base - 1] : kSpirvNoVariable;
    // A dirty value whose base has no variable cannot outlive the block, so the records fail.
    if (variable == kSpirvNoVariable) {
      failSpirvRecords(e);
      continue;
    }
    writeSpirvInstruction(e, spv::Store, {variable, v.id});
  }
  e.validRegisters.clear();
}

SpirvValue loadSpirvUniformMember(SpirvEmitter& e, std::uint32_t member) {
  if (member >= e.memberCount) {
    failSpirvRecords(e);
    return e.floatZero;
  }
  const SpirvUniformMember& m = e.members[member];
  // SPIR-V gives bool no memory layout, so a bool member lies in the block as uint and is compared
  // with zero after the load.
  const std::uint32_t storage = m.base == kSpirvBool ? kSpirvUint : m.base;
  const std::uint32_t pointer = takeSpirvId(e);
  // The index of a struct member must be a constant instruction, so the member number itself has
  // to be among the declared uint constants.
  writeSpirvInstruction(e, spv::AccessChain, {spirvTypeId(storage, m.lanes, kSpirvUniformPointer), pointer,
                                              e.uniformVariable, constantOf(e, kSpirvUint, member).id});
  const SpirvValue v{storage, m.lanes, takeSpirvId(e)};
  writeSpirvInstruction(e, spv::Load, {typeOf(storage, m.lanes), v.id, pointer});
  if (m.base != kSpirvBool) return v;
  const SpirvValue lane = swizzleSpirvValue(e, v, 1, 0);
  return emitValue(e, spv::INotEqual, kSpirvBool, 1, {lane.id, e.uintZero.id});
}

SpirvValue resolveSpirvLoad(SpirvEmitter& e, const IrInstruction& q, std::uint32_t base, std::uint32_t n) {
  // The meaning of k depends on the kind: a row or word of a table, a key, or slot * 4 + lane for
  // the slot files, where 34 is slot 8, lane 2.
  const std::uint32_t k = q.immediate;
  const std::uint32_t kind = q.flags & kIrFlagKindMask;
  // The selector starts at lane k & 3 and then stays on lane 3: start 1 gives 0xF9, lanes 1, 2, 3,
  // 3, and start 2 gives 0xFE, lanes 2, 3, 3, 3.
  std::uint32_t d = (0xFFE4u >> (2 * (k & 3))) & 0xFF;
  if (base == kSpirvBool) n = 1;
  if (n == 0) n = q.lanes >= 1 && q.lanes <= 4 ? q.lanes : 1;
  const BindingTables& t = *e.bindings;
  auto constant = [&](std::uint32_t bits) { return swizzleSpirvValue(e, constantOf(e, base, bits), n, 0); };
  // A slot value: its lanes from the selector's first lane on, at the asked base.
  auto adapt = [&](SpirvValue v) {
    // The lane is picked before the conversion because convertSpirvValue looks only at lane 0 when
    // it makes a bool.
    if (base == kSpirvBool) return convertSpirvValue(e, swizzleSpirvValue(e, v, 1, d), base);
    // A one-lane value stays at one lane even when n is larger; resolveSpirvOperand or a flush
    // widens it later.
    if (v.lanes > 1) v = swizzleSpirvValue(e, v, n, d);
    return convertSpirvValue(e, v, base);
  };
  switch (kind) {
    case kAccessSimdTable:
      if (k < kSimdConstantRows) return constant(kSimdConstantTable[k].lanes[0]);
      break;
    case kAccessPool:
      if (e.module && k < e.module->pool.size()) return constant(e.module->pool[k].lanes[0]);
      break;
    case kAccessRandomTable:
      if (k < kRandomConstantWords) return constant(kRandomConstantTable[k]);
      break;
    case kAccessSeed:
      if (!e.usesSeed) break;
      // The seed, when used, is member 0 of the uniform block; its first lane fills the lanes
      // asked for.
      return convertSpirvValue(e, swizzleSpirvValue(e, loadSpirvUniformMember(e, 0), n, 0), base);
    case kAccessSlotFile0: {
      // Slot 8 of file 0 is the coordinate value held in the emitter, so it needs no uniform
      // member.
      if ((k >> 2) == 8) return adapt(e.coordinate);
      const std::uint32_t m = slotMember(e, t.files[0], k >> 2, e.file0Base);
      if (m == kNone) break;
      return adapt(loadSpirvUniformMember(e, m));
    }
    case kAccessKeyed: {
      const FoundSlot found = findSlot(t, k);
      if (!found.entry) break;
      // The immediate is the whole key here, so the first lane comes from bits 8 and 9 of the
      // flags instead.
      d = (0xFFE4u >> (2 * ((q.flags >> 8) & 3))) & 0xFF;
      return adapt(loadSpirvUniformMember(e, e.keyedBase + found.position));
    }
    case kAccessSlotFile1:
    case kAccessSlotFile2:
    case kAccessSlotFile3: {
      std::uint32_t reg = 0, lanes = 0, baseCode = 0;
      // A slot with a variable is read through the register cache and so sees earlier stores.
      // Otherwise files 1 and 2 fall back to their uniform members, while file 3 has none and
      // fails.
      if (findSpirvVariableSlot(e, kind, k, reg, lanes, baseCode)) return adapt(loadSpirvRegister(e, base, reg));
      if (kind == kAccessSlotFile3) break;
      const bool file1 = kind == kAccessSlotFile1;
      const std::uint32_t m = slotMember(e, t.files[file1 ? 1 : 2], k >> 2, file1 ? e.file1Base : e.file2Base);
      if (m == kNone) break;
      return adapt(loadSpirvUniformMember(e, m));
    }
    default:
      break;
  }
  // Every case that breaks out of the switch ends here: an index out of range, an unknown key or
  // kind, or a seed that is not in use.
  failSpirvRecords(e);
  return zeroOf(e, base);
}

SpirvValue resolveSpirvOperand(SpirvEmitter& e, const IrInstruction& record, std::uint32_t k, std::uint32_t base,
                               std::uint32_t n, std::uint32_t s) {
  if (base == kSpirvBool) n = 1;
  const std::uint32_t recordLanes = record.lanes >= 1 && record.lanes <= 4 ? record.lanes : 1;
  const std::uint32_t want = n != 0 ? n : recordLanes;
  const IrInstruction* at = &record;
  std::uint32_t before = e.currentRecord;
  SpirvValue v;
  // Folded swizzles are followed back to what they read, composing their selectors.
  for (;;) {
    // Bit 0x1000 << k tells how operand k is given: clear means a register number, set means the
    // index of a folded record that is evaluated here, at its use.
    if ((at->flags & (0x1000u << k)) == 0) {
      v = loadSpirvRegister(e, base, at->operandRegisters[k]);
      v = swizzleSpirvValue(e, v, n != 0 ? n : v.lanes, s);
      break;
    }
    const std::uint32_t index = at->operands[k];
    if (!operandIsEarlier(e, index, before)) {
      failSpirvRecords(e);
      return zeroOf(e, base);
    }
    const IrInstruction& q = (*e.instructions)[index];
    if (q.opcode == kIrZero) {
      v = swizzleSpirvValue(e, zeroOf(e, base), want, 0);
    } else if (q.opcode == kIrAllOnes) {
      v = swizzleSpirvValue(e, convertSpirvValue(e, e.uintOnes, base), want, 0);
    } else if (q.opcode == kIrLoad) {
      v = resolveSpirvLoad(e, q, base, recordLanes);
    } else if (q.opcode == kIrSwizzle) {
      std::uint32_t composed = 0;
      // The outer selector chooses among the inner one's fields: if lane 0 of s is 1 and the inner
      // immediate is 0x1B, the composed lane 0 is 2.
      for (std::uint32_t j = 0; j < 4; ++j) composed |= field(q.immediate, field(s, j)) << (2 * j);
      s = composed;
      // The walk goes on at the swizzle's single operand, which must in turn lie before the
      // swizzle.
      at = &q;
      k = 0;
      before = index;
      continue;
    } else {
      failSpirvRecords(e);
      return zeroOf(e, base);
    }
    break;
  }
  // The first n lanes are kept, or a narrower value is widened by repeating its last lane.
  if (n != 0 && v.lanes != n) v = swizzleSpirvValue(e, v, n, kIdentity);
  return v;
}

void emitSpirvRecord(SpirvEmitter& e, const IrInstruction& record, std::uint32_t index) {
  if (!writing(e) || (record.flags & kIrFlagDead) != 0) return;
  // The opcode indexes kSpirvForms below and the lane count enters type ids, so both are checked
  // before either is used.
  if (record.opcode >= kIrOpcodeCount || record.lanes < 1 || record.lanes > 4) {
    failSpirvRecords(e);
    return;
  }
  // Must be set before any operand is resolved, since resolveSpirvOperand takes it as the limit
  // for folded operands.
  e.currentRecord = index;
  const SpirvForm form = kSpirvForms[record.opcode];
  const std::uint32_t t = spirvFlagsBase(record.flags);
  const std::uint32_t lanes = record.lanes;
  using K = SpirvFormKind;
  switch (form.kind) {
    case K::None:
      failSpirvRecords(e);
      return;
    case K::Folded:
      defineRegister(e, record, folded(e, record, t, t == kSpirvBool ? 1 : lanes));
      return;
    case K::Load:
      defineRegister(e, record, resolveSpirvLoad(e, record, t, lanes));
      return;
    case K::Store: {
      const std::uint32_t kind = record.flags & kIrFlagKindMask;
      // A store gives its destination register nothing; a kind that is neither the output nor a
      // variable slot writes no instruction.
      if (kind == kAccessOutput) storeOutput(e, record);
      if (isSpirvVariableKind(kind)) storeVariable(e, record);
      return;
    }
    case K::Unary:
    case K::Binary:
    case K::Logic:
    case K::LogicNot: {
      std::uint32_t operandBase = form.operandBase, resultBase = form.resultBase, op = form.op;
      if (form.kind == K::Logic || form.kind == K::LogicNot) {
        // Bit operations of a float record work on its bits.
        operandBase = resultBase = t == kSpirvBool ? kSpirvBool : kSpirvUint;
        if (t == kSpirvBool) op = form.boolOp;
      }
      // A bool on either side limits the whole instruction to lane 0, so a four-lane comparison
      // yields one bool.
      const std::uint32_t n = operandBase == kSpirvBool || resultBase == kSpirvBool ? 1 : lanes;
      const SpirvValue a = resolveSpirvOperand(e, record, 0, operandBase, n, kIdentity);
      if (form.kind == K::Unary || form.kind == K::LogicNot) {
        defineRegister(e, record, emitValue(e, op, resultBase, n, {a.id}));
        return;
      }
      const SpirvValue b = resolveSpirvOperand(e, record, 1, operandBase, n, kIdentity);
      defineRegister(e, record, emitValue(e, op, resultBase, n, {a.id, b.id}));
      return;
    }
    case K::ExtInst1:
    case K::ExtInst2: {
      const SpirvValue a = resolveSpirvOperand(e, record, 0, kSpirvFloat, lanes, kIdentity);
      if (form.kind == K::ExtInst1) {
        defineRegister(e, record, emitValue(e, spv::ExtInst, kSpirvFloat, lanes, {e.glslImport, form.op, a.id}));
        return;
      }
      const SpirvValue b = resolveSpirvOperand(e, record, 1, kSpirvFloat, lanes, kIdentity);
      defineRegister(e, record, emitValue(e, spv::ExtInst, kSpirvFloat, lanes, {e.glslImport, form.op, a.id, b.id}));
      return;
    }
    case K::Atan2: {
      const SpirvValue a = resolveSpirvOperand(e, record, 0, kSpirvFloat, 1, kIdentity);
      const SpirvValue b = resolveSpirvOperand(e, record, 1, kSpirvFloat, 1, kIdentity);
      // The operands go in swapped: operand 1 is the first argument and operand 0 the second.
      // Exchanging them would give a different angle.
      defineRegister(e, record, emitValue(e, spv::ExtInst, kSpirvFloat, 1, {e.glslImport, form.op, b.id, a.id}));
      return;
    }
    case K::AndNot: {
      const std::uint32_t base = t == kSpirvBool ? kSpirvBool : kSpirvUint;
      const SpirvValue a = resolveSpirvOperand(e, record, 0, base, 1, kIdentity);
      const SpirvValue b = resolveSpirvOperand(e, record, 1, base, 1, kIdentity);
      // Operand 0 is the one inverted: a = 0xC and b = 0xA give 0x2. One lane is computed whatever
      // the record's count.
      const SpirvValue na = emitValue(e, base == kSpirvBool ? spv::LogicalNot : spv::Not, base, 1, {a.id});
      defineRegister(e, record,
                     emitValue(e, base == kSpirvBool ? spv::LogicalAnd : spv::BitwiseAnd, base, 1, {na.id, b.id}));
      return;
    }
    case K::Select: {
      const std::uint32_t n = t == kSpirvBool ? 1 : lanes;
      // One scalar decides for every lane; a float or uint condition is true when lane 0 has any
      // bit set.
      const SpirvValue cond = resolveSpirvOperand(e, record, 0, kSpirvBool, 1, kIdentity);
      const SpirvValue b = resolveSpirvOperand(e, record, 1, t, n, kIdentity);
      const SpirvValue c = resolveSpirvOperand(e, record, 2, t, n, kIdentity);
      defineRegister(e, record, selectValue(e, cond, b, c));
      return;
    }
    case K::Interleave: {
      if (lanes == 1) {
        defineRegister(e, record, resolveSpirvOperand(e, record, 0, kSpirvFloat, 1, kIdentity));
      } else if (lanes == 2) {
        const SpirvValue a = resolveSpirvOperand(e, record, 0, kSpirvFloat, 1, kIdentity);
        const SpirvValue b = resolveSpirvOperand(e, record, 1, kSpirvFloat, 1, kIdentity);
        defineRegister(e, record, emitValue(e, spv::CompositeConstruct, kSpirvFloat, 2, {a.id, b.id}));
      } else {
        // {a0, b0, a1, b1} from the first two lanes of each.
        const SpirvValue a = resolveSpirvOperand(e, record, 0, kSpirvFloat, 2, kIdentity);
        const SpirvValue b = resolveSpirvOperand(e, record, 1, kSpirvFloat, 2, kIdentity);
        // Shuffle indices run through both pairs in turn: 0 and 1 are a0 and a1, 2 and 3 are b0
        // and b1. Three lanes leave out b1.
        const SpirvValue r = lanes == 4 ? emitValue(e, spv::VectorShuffle, kSpirvFloat, 4, {a.id, b.id, 0, 2, 1, 3})
                                        : emitValue(e, spv::VectorShuffle, kSpirvFloat, 3, {a.id, b.id, 0, 2, 1});
        defineRegister(e, record, r);
      }
      return;
    }
    case K::Shift: {
      const SpirvValue a = resolveSpirvOperand(e, record, 0, kSpirvUint, 1, kIdentity);
      // The shift count is the immediate, not an operand, and must be among the declared uint
      // constants.
      const SpirvValue count = constantOf(e, kSpirvUint, record.immediate);
      defineRegister(e, record, emitValue(e, form.op, kSpirvUint, 1, {a.id, count.id}));
      return;
    }
    case K::Sample: {
      const std::uint32_t texture = record.immediate;
      const std::uint32_t mode = (record.flags >> 20) & 3;
      // Both indices are checked before any load is written: the texture number against the table,
      // and the sampler mode for a declared variable.
      if (texture >= e.textureVariables.size() || e.samplerVariables[mode] == kSpirvNoVariable) {
        failSpirvRecords(e);
        return;
      }
      const SpirvValue a = resolveSpirvOperand(e, record, 0, kSpirvFloat, 2, kIdentity);
      const std::uint32_t image = takeSpirvId(e);
      writeSpirvInstruction(e, spv::Load, {spirvid::kImage, image, e.textureVariables[texture]});
      const std::uint32_t sampler = takeSpirvId(e);
      writeSpirvInstruction(e, spv::Load, {spirvid::kSampler, sampler, e.samplerVariables[mode]});
      const std::uint32_t sampled = takeSpirvId(e);
      // A sampled image may be used only in the block that creates it, so it is built anew for
      // each sample and not cached.
      writeSpirvInstruction(e, spv::SampledImage, {spirvid::kSampledImage, sampled, image, sampler});
      // Sampling yields four float lanes whatever the record's lane count; later reads take the
      // lanes they need.
      defineRegister(e, record, emitValue(e, spv::ImageSampleImplicitLod, kSpirvFloat, 4, {sampled, a.id}));
      return;
    }
    case K::Loop:
    case K::EndLoop:
    case K::BreakIf:
      emitLoopForm(e, record, form.kind);
      return;
  }
}

}  // namespace talvex
