/*
 * Turns IR records into the text of a shader, appending every piece to a buffer view through
 * printShaderText. A run starts with beginShaderText, which fills the writer and numbers the
 * uniforms; declareShaderRegisters then records in the type masks which register exists in which
 * base, emitShaderRecord prints one statement per record, and endShaderText closes the text and
 * clears the masks. The order matters, because operands, variable loads and destinations look
 * their registers up in those masks. Statements come from the dialect's patterns, whose escapes
 * lead back into the operand, load and type name printers. Trouble is reported through the
 * writer's status while printing goes on, so the status has to be read after the last call.
 */
#include "writers/shader_text.h"

#include <algorithm>
#include <bit>

#include "output/buffer_view.h"

namespace talvex {

namespace {

// One reservation covers any statement; a longer one grows the view again.
constexpr std::uint64_t kStatementReserve = 1024;
// About what a record and a declared register print: reserving it for the whole function at the start lets
// a large shader's text grow in place instead of doubling (and copying) its buffer up to it.
constexpr std::uint64_t kTextPerRecord = 128;
constexpr std::uint64_t kTextPerRegister = 32;

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr char kComponents[] = "xyzw";

// Bases by flag bits 16 to 18; a mixture is unknown.
constexpr std::uint32_t kFlagBase[8] = {0, kShaderBaseFloat, kShaderBaseUint, 0, kShaderBaseBool, 0, 0, 0};
constexpr std::uint32_t kDestinationBase[7] = {0, 0, kShaderBaseFloat, kShaderBaseUint, kShaderBaseBool, 0, 0};
constexpr std::string_view kZeroLane[4] = {"0.0", "0.0", "0u", "false"};
constexpr std::string_view kRegisterLetter[4] = {"f", "f", "i", "b"};
// Floats that print as decimals; every other float prints its bits.
constexpr std::uint32_t kPlainFloats[4] = {0x00000000u, 0x3F000000u, 0x3F800000u, 0x40000000u};
constexpr std::string_view kPlainFloatText[4] = {"0.0", "0.5", "1.0", "2.0"};

// Result is 1 to 3, so it can index the base tables directly; 0 and anything above 3 become float.
std::uint32_t knownBase(std::uint32_t base) { return base == 0 || base > 3 ? kShaderBaseFloat : base; }
std::uint32_t clampLanes(std::uint32_t lanes) { return std::clamp<std::uint32_t>(lanes, 1, 4); }

// Vectors, and plain float scalars in a dialect that types them, open with their type name.
bool typedLiteral(const ShaderTextWriter& w, std::uint32_t base, std::uint32_t lanes, std::uint32_t word) {
  return lanes > 1 || (base == kShaderBaseFloat && w.dialect->typedScalarFloats &&
                       std::find(std::begin(kPlainFloats), std::end(kPlainFloats), word) != std::end(kPlainFloats));
}

// Only beginShaderText sets the status back to Ok, so one fault anywhere marks the whole text.
void fault(ShaderTextWriter& w) { w.status = ShaderWriteStatus::InternalFault; }

// Capacity only: grows the buffer at once to the estimate when doubling would take more than one step.
void reserveTextRoom(BufferView& view, std::uint64_t n) {
  ByteWriter& writer = *view.block->writer;
  // Does nothing unless the view's block is the writer's last region, or when the sum would be
  // absurdly large.
  if (writer.lastRegion != view.block || n > UINT64_MAX / 4 - writer.size) return;
  const std::uint64_t capacity = writer.buffer->size;
  // With a capacity of 4096 and 1000 bytes used, n = 5000 gives 6000, below 8192, and is left to
  // ordinary growth; n = 13440 gives 14440 and is reserved in one go.
  if (writer.size + n > 2 * capacity) reserveWriterExactly(writer, writer.size + n);
}

void reserve(ShaderTextWriter& w, std::uint64_t n) {
  BufferView& v = *w.view;
  // The first test keeps the subtraction from wrapping, and comparing this way avoids an overflow
  // in pos + n.
  if (n > v.reservedEnd || v.pos > v.reservedEnd - n) ensureViewCapacity(v, std::max(n, kStatementReserve));
}

// One word per register, bit b set when the register is declared in base b. The storage is the
// module's stack vector, so nothing else may use that vector between declareShaderRegisters and
// endShaderText.
CodegenVector<std::uint32_t>& typeMasks(ShaderTextWriter& w) { return w.module->stack; }

// Meaningful only after declareShaderRegisters. A register past the end of the masks counts as
// undeclared, so callers may pass an unchecked number.
bool hasVariable(ShaderTextWriter& w, std::uint32_t reg, std::uint32_t base) {
  const auto& masks = typeMasks(w);
  return reg < masks.size() && (masks[reg] >> knownBase(base) & 1) != 0;
}

void printComponents(ShaderTextWriter& w, std::uint32_t first, std::uint32_t lanes) {
  printShaderText(w, ".");
  printShaderText(w, std::string_view(kComponents + first, lanes));
}

// A variable register named by a slot: its variable of base, or the zero vector when nothing declared one.
void printVariable(ShaderTextWriter& w, const SlotEntry& slot, std::uint32_t base, std::uint32_t lanes,
                   std::uint32_t swizzle) {
  // Variable registers are numbered after the ordinary ones: with 10 ordinary registers, dense
  // index 2 is register 12.
  const std::uint32_t reg = w.registersUsed + slot.denseIndex;
  if (hasVariable(w, reg, base)) {
    printShaderRegisterName(w, base, reg);
  } else {
    // Four lanes whatever was asked for, because the swizzle printed next may name any of the four
    // components.
    printShaderZeroConstant(w, base, 4);
  }
  printShaderSwizzle(w, swizzle, lanes);
}

void printUniformName(ShaderTextWriter& w, std::uint32_t number) {
  printShaderText(w, w.dialect->uniformPrefix);
  printShaderText(w, "u");
  printShaderHexDigits(w, number);
}

// Null for a slot number past the table as well as for an entry that carries none of the three use
// flags.
const SlotEntry* usedSlot(const IrModule& module, std::uint32_t file, std::uint32_t slot) {
  const SlotTable& table = module.bindings.files[file];
  if (slot >= table.entries.size()) return nullptr;
  const SlotEntry& e = table.entries[slot];
  return (e.flags & (kSlotRead | kSlotWritten | kSlotDirect)) != 0 ? &e : nullptr;
}

// A uniform of slot file file (0, 1, 2) read as lanes lanes.
void printSlotUniform(ShaderTextWriter& w, const SlotEntry& slot, std::uint32_t uniformBase, std::uint32_t lanes,
                      std::uint32_t swizzle) {
  printUniformName(w, w.uniformBase[uniformBase] + slot.denseIndex);
  // A one-lane uniform is a scalar in the text and has no components to select, so its bare name
  // is printed.
  if (slot.lanes > 1) printShaderSwizzle(w, swizzle, lanes);
}

// Slot file by access kind; 4 means the kind names no slot file.
constexpr std::uint32_t kFileOfKind[16] = {4, 4, 4, 4, 4, 0, 4, 1, 2, 3, 4, 4, 4, 4, 4, 4};

// Pattern index: scalar and vector of bool, uint, float.
std::uint32_t patternIndex(std::uint32_t base, std::uint32_t lanes) {
  // Bool starts at 0, uint at 2, float and unknown at 4, and vectors take the odd entry: a
  // three-lane uint record uses pattern 2 + 1 = 3.
  constexpr std::uint32_t kBaseRow[4] = {4, 4, 2, 0};
  return kBaseRow[base & 3] + (lanes > 1 ? 1 : 0);
}

// Any other letter, 't' among them, takes the destination's base.
std::uint32_t baseOfLetter(char c, std::uint32_t destination) {
  switch (c) {
    case 'f': return kShaderBaseFloat;
    case 'u': return kShaderBaseUint;
    case 'b': return kShaderBaseBool;
    default: return destination;
  }
}

void printTypeOfLetter(ShaderTextWriter& w, char c, std::uint32_t destination, std::uint32_t lanes) {
  // Signed integers have no ShaderBase of their own, so they come from a separate table. It is
  // indexed without clamping, which relies on emitShaderRecord refusing lane counts outside 1 to
  // 4.
  if (c == 'I') {
    printShaderText(w, w.dialect->signedNames[lanes]);
    return;
  }
  printShaderTypeName(w, c == 'F' ? kShaderBaseFloat : c == 'U' ? kShaderBaseUint : destination, lanes);
}

// Expands one pattern for record, whose destination base is base and lane count lanes.
void printPattern(ShaderTextWriter& w, std::string_view p, const IrInstruction& record, std::uint32_t base,
                  std::uint32_t lanes) {
  // Length of the plain text not yet printed; it goes out in one piece before an escape and at the
  // end. For "$aun<<%U?(%k)" with immediate 3, a one-lane record prints its operand and
  // "<<(0x00000003u)", while a four-lane one has the uint vector's type name before the
  // parenthesis.
  std::size_t run = 0;
  for (std::size_t i = 0; i < p.size();) {
    const char c = p[i];
    if (c != '$' && c != '%') {
      ++i;
      ++run;
      continue;
    }
    printShaderText(w, p.substr(i - run, run));
    run = 0;
    if (c == '$' && i + 3 < p.size()) {
      // A letter outside a to c gives a number above 2, which printShaderOperand turns into a
      // fault.
      const std::uint32_t k = static_cast<std::uint32_t>(p[i + 1] - 'a');
      const char l = p[i + 3];
      const std::uint32_t operandLanes = l == '2' ? 2 : l == 'h' ? (lanes > 2 ? 2 : 1) : lanes;
      printShaderOperand(w, record, k, baseOfLetter(p[i + 2], base), operandLanes, kIdentitySwizzle);
      i += 4;
      continue;
    }
    const char e = i + 1 < p.size() ? p[i + 1] : '\0';
    if (e == 'k') {
      printShaderHexUint(w, record.immediate);
    } else if (e == 'z') {
      // 0xD8 holds the fields 0, 2, 1, 3 from the low end, which read .xzyw.
      if (lanes > 2) printShaderSwizzle(w, 0xD8, lanes);
    } else if (e == 'L') {
      printShaderLoad(w, record, base, lanes, kIdentitySwizzle);
    } else if (e == 'S') {
      w.dialect->printSample(w, record);
    } else if (i + 2 < p.size()) {
      const char m = p[i + 2];
      if (m == 'w') {
        // Three lanes are widened to four here; one and two stay as they are.
        printTypeOfLetter(w, e, base, lanes > 2 ? 4 : lanes);
      } else if (m == '!' || lanes > 1) {
        printTypeOfLetter(w, e, base, lanes);
      }
      ++i;
    }
    i += 2;
  }
  printShaderText(w, p.substr(p.size() - run, run));
}

}  // namespace

// Only a single set bit names a base: 0x20000 gives index 2, uint, while 0x30000 gives index 3,
// which falls back to float.
std::uint32_t recordBase(std::uint32_t flags) { return knownBase(kFlagBase[(flags >> 16) & 7]); }

std::uint32_t destinationBase(const ShaderDialect& dialect, const IrInstruction& record) {
  if (record.opcode >= kIrOpcodeCount) return kShaderBaseFloat;
  // Zero for forms without a fixed base, which then take the one in the record's flags.
  const std::uint32_t fixed = kDestinationBase[dialect.forms[record.opcode].destination];
  return fixed != 0 ? fixed : recordBase(record.flags);
}

const SlotEntry* variableSlot(const IrModule& module, std::uint32_t kind, std::uint32_t immediate) {
  const std::uint32_t file = kFileOfKind[kind & 15];
  if (file == 0 || file > 3) return nullptr;
  // The immediate packs slot and component: 14 is slot 3, component 2 (z).
  const SlotEntry* e = usedSlot(module, file, immediate >> 2);
  if (e == nullptr) return nullptr;
  // Files 1 and 2 hold variables only where finalizing made them direct; file 3 holds nothing else.
  if (file != 3 && e->flags != kSlotDirect) return nullptr;
  return e;
}

void printShaderText(ShaderTextWriter& w, std::string_view text) {
  if (text.empty()) return;
  // Room is checked for each piece, so a statement longer than the usual reserve still fits.
  reserve(w, text.size());
  appendBytes(*w.view, std::bit_cast<const std::uint8_t*>(text.data()), text.size());
}

// Always four digits, so 0x1A prints as 001A. Higher bits are dropped; the limits tested in
// beginShaderText keep two numbers from sharing a name.
void printShaderHexDigits(ShaderTextWriter& w, std::uint32_t number) {
  const char digits[4] = {kHexDigits[(number >> 12) & 15], kHexDigits[(number >> 8) & 15],
                          kHexDigits[(number >> 4) & 15], kHexDigits[number & 15]};
  printShaderText(w, std::string_view(digits, 4));
}

void printShaderHexUint(ShaderTextWriter& w, std::uint32_t word) {
  char text[11];
  text[0] = '0';
  text[1] = 'x';
  for (int k = 0; k < 8; ++k) text[2 + k] = kHexDigits[(word >> (28 - 4 * k)) & 15];
  text[10] = 'u';
  printShaderText(w, std::string_view(text, 11));
}

void printShaderTypeName(ShaderTextWriter& w, std::uint32_t base, std::uint32_t lanes) {
  // Five entries per base: a four-lane uint is entry 2 * 5 + 4 = 14.
  printShaderText(w, w.dialect->typeNames[knownBase(base) * 5 + clampLanes(lanes)]);
}

// Two bits per lane, lowest lane first: 0xE4 at three lanes prints .xyz. The clamp also keeps the
// text within its five characters.
void printShaderSwizzle(ShaderTextWriter& w, std::uint32_t swizzle, std::uint32_t lanes) {
  char text[5] = {'.'};
  lanes = clampLanes(lanes);
  for (std::uint32_t j = 0; j < lanes; ++j) text[1 + j] = kComponents[(swizzle >> (2 * j)) & 3];
  printShaderText(w, std::string_view(text, 1 + lanes));
}

// The letter keeps bases apart, so register 3 can exist as both f0003 and i0003.
void printShaderRegisterName(ShaderTextWriter& w, std::uint32_t base, std::uint32_t reg) {
  printShaderText(w, kRegisterLetter[knownBase(base)]);
  printShaderHexDigits(w, reg);
}

void printShaderZeroConstant(ShaderTextWriter& w, std::uint32_t base, std::uint32_t lanes) {
  base = knownBase(base);
  // A single value in the parentheses fills every lane of a vector constructor.
  if (typedLiteral(w, base, lanes, 0)) printShaderTypeName(w, base, lanes);
  printShaderText(w, "(");
  printShaderText(w, kZeroLane[base]);
  printShaderText(w, ")");
}

void printShaderVectorLiteral(ShaderTextWriter& w, std::uint32_t base, std::uint32_t lanes,
                              const std::uint32_t* words) {
  base = knownBase(base);
  lanes = clampLanes(lanes);
  // The first word matters only for a one-lane float; a vector gets its type name whatever it
  // holds.
  if (typedLiteral(w, base, lanes, words[0])) printShaderTypeName(w, base, lanes);
  printShaderText(w, "(");
  for (std::uint32_t j = 0; j < lanes; ++j) {
    if (j) printShaderText(w, ",");
    const std::uint32_t word = words[j];
    if (base == kShaderBaseBool) {
      printShaderText(w, word != 0 ? "true" : "false");
    } else if (base == kShaderBaseUint) {
      printShaderHexUint(w, word);
    } else {
      // Equal in bits: -0.0 keeps its sign (1 / -0.0 is -inf), so it prints as bits too.
      std::uint32_t plain = 0;
      while (plain < 4 && word != kPlainFloats[plain]) ++plain;
      if (plain < 4) {
        printShaderText(w, kPlainFloatText[plain]);
      } else {
        printShaderText(w, w.dialect->bitsToFloat);
        printShaderHexUint(w, word);
        printShaderText(w, ")");
      }
    }
  }
  printShaderText(w, ")");
}

void printShaderOperand(ShaderTextWriter& w, const IrInstruction& record, std::uint32_t k, std::uint32_t base,
                        std::uint32_t lanes, std::uint32_t swizzle) {
  // Each turn of the loop below prints the operand and returns, steps through one swizzle record,
  // or leaves for the fault at the end.
  lanes = clampLanes(lanes == 0 ? record.lanes : lanes);
  const auto& records = w.module->instructions;
  const IrInstruction* r = &record;
  for (;;) {
    if (k > 2) break;
    // A clear bit means the operand is held in a register; a set bit means it is the index of a
    // record to be printed in place.
    if ((r->flags & (0x1000u << k)) == 0) {
      const std::uint32_t reg = r->operandRegisters[k];
      if (!hasVariable(w, reg, base)) break;
      printShaderRegisterName(w, base, reg);
      printShaderSwizzle(w, swizzle, lanes);
      return;
    }
    const std::uint32_t index = r->operands[k];
    if (index >= records.size()) break;
    const IrInstruction& q = records[index];
    if (q.opcode == kIrZero) {
      printShaderZeroConstant(w, base, lanes);
      return;
    }
    if (q.opcode == kIrAllOnes) {
      // All bits set, in the operand's own base: a uint lane prints its bits, a bool lane true.
      const std::uint32_t ones[4] = {~0u, ~0u, ~0u, ~0u};
      printShaderVectorLiteral(w, base, lanes, ones);
      return;
    }
    if (q.opcode == kIrLoad) {
      printShaderLoad(w, q, base, lanes, swizzle);
      return;
    }
    if (q.opcode != kIrSwizzle || &q == r) break;
    // Swizzle records print no text of their own here; their selections are folded together. If q
    // selects .wzyx (0x1B) and the reader wants .yyyy (0x55), each lane takes field 1 of q, giving
    // .zzzz (0xAA).
    swizzle = composeSwizzle(q.immediate, swizzle);
    r = &q;
    // A swizzle's source is its first operand, which may again be a register or a record.
    k = 0;
  }
  fault(w);
  printShaderZeroConstant(w, base, lanes);
}

void printShaderLoad(ShaderTextWriter& w, const IrInstruction& load, std::uint32_t base, std::uint32_t lanes,
                     std::uint32_t swizzle) {
  const IrModule& module = *w.module;
  const std::uint32_t kind = load.flags & kIrFlagKindMask;
  const std::uint32_t k = load.immediate;
  lanes = clampLanes(lanes);
  // For kinds whose immediate packs slot and component. With k = 14 the default is z, w, w, w, so
  // two identity lanes read .zw.
  const std::uint32_t picked = composeSwizzle(defaultSwizzle(k & 3), swizzle);
  switch (kind) {
    case kAccessSimdTable:
    case kAccessPool: {
      const std::uint32_t* row = nullptr;
      if (kind == kAccessSimdTable && k < kSimdConstantRows) row = kSimdConstantTable[k].lanes;
      if (kind == kAccessPool && k < module.pool.size()) row = module.pool[k].lanes;
      if (row == nullptr) break;
      std::uint32_t words[4];
      // Here k is a row number with no component in its low bits, so the caller's swizzle is used
      // and not picked.
      for (std::uint32_t j = 0; j < 4; ++j) words[j] = row[(swizzle >> (2 * j)) & 3];
      printShaderVectorLiteral(w, base, lanes, words);
      return;
    }
    case kAccessSlotFile0: {
      if ((k >> 2) == 8) {
        // The coordinate has two lanes; the slot's other two read 0.
        bool past = false;
        // Only the lanes asked for count. With k = 33 (slot 8, component y), one lane prints the
        // coordinate with .y, but two lanes need y and z, so the coordinate is first widened to
        // four components.
        for (std::uint32_t j = 0; j < lanes; ++j) past = past || ((picked >> (2 * j)) & 3) >= 2;
        if (past) {
          printShaderTypeName(w, kShaderBaseFloat, 4);
          printShaderText(w, "(");
        }
        printShaderText(w, w.dialect->coordinate);
        if (past) {
          printShaderText(w, ",");
          printShaderZeroConstant(w, kShaderBaseFloat, 2);
          printShaderText(w, ")");
        }
        printShaderSwizzle(w, picked, lanes);
        return;
      }
      const SlotEntry* e = usedSlot(module, 0, k >> 2);
      // Direct slots of this file have no uniform to read and end in the fault below.
      if (e == nullptr || e->flags == kSlotDirect) break;
      printSlotUniform(w, *e, kUniformFile0, lanes, picked);
      return;
    }
    case kAccessKeyed: {
      FoundSlot found = findSlot(module.bindings, k);
      if (found.entry == nullptr) break;
      printUniformName(w, w.uniformBase[kUniformKeyed] + found.position);
      if (found.entry->lanes > 1) {
        // The immediate is the whole key, so the first component comes from bits 8 and 9 of the
        // flags.
        printShaderSwizzle(w, composeSwizzle(defaultSwizzle((load.flags >> 8) & 3), swizzle), lanes);
      }
      return;
    }
    case kAccessSlotFile1:
    case kAccessSlotFile2:
    case kAccessSlotFile3: {
      // Variables are tried first: a direct slot of file 1 or 2 would otherwise pass usedSlot and
      // be printed as a uniform.
      if (const SlotEntry* v = variableSlot(module, kind, k)) {
        printVariable(w, *v, base, lanes, picked);
        return;
      }
      const std::uint32_t file = kFileOfKind[kind];
      // File 3 has no uniforms, so a slot that is not a variable there is a fault.
      const SlotEntry* e = file == 3 ? nullptr : usedSlot(module, file, k >> 2);
      if (e == nullptr) break;
      printSlotUniform(w, *e, file == 1 ? kUniformFile1 : kUniformFile2, lanes, picked);
      return;
    }
    case kAccessSeed:
      if (!w.usesSeed) break;  // undeclared
      // With one lane the parenthesised seed stands alone; with more, the type name turns it into
      // a constructor that repeats it in every lane.
      if (lanes > 1) printShaderTypeName(w, kShaderBaseUint, lanes);
      printShaderText(w, w.dialect->seedLoad);
      return;
    case kAccessRandomTable:
      if (k >= kRandomConstantWords) break;
      if (lanes > 1) printShaderTypeName(w, kShaderBaseUint, lanes);
      printShaderText(w, "(");
      printShaderHexUint(w, kRandomConstantTable[k]);
      printShaderText(w, ")");
      return;
    default: break;
  }
  // Every break above lands here. A zero keeps the expression complete while the status marks the
  // text as unusable.
  fault(w);
  printShaderZeroConstant(w, base, lanes);
}

void printShaderDestination(ShaderTextWriter& w, const IrInstruction& record, std::uint32_t base) {
  printShaderRegisterName(w, base, record.destination);
  // Only the record's lanes are written: destination 2 in float with two lanes opens the statement
  // as f0002.xy=.
  printShaderSwizzle(w, kIdentitySwizzle, record.lanes);
  printShaderText(w, "=");
}

void printShaderStore(ShaderTextWriter& w, const IrInstruction& record) {
  const std::uint32_t kind = record.flags & kIrFlagKindMask;
  const std::uint32_t first = record.immediate & 3;
  const std::uint32_t lanes = record.lanes;
  // The components written must exist: a store past w would name a fifth one.
  if (lanes < 1 || first + lanes > 4) return fault(w);
  if (kind == kAccessOutput) {
    printShaderText(w, w.dialect->outputName);
    printComponents(w, first, lanes);
    printShaderText(w, "=");
    printShaderOperand(w, record, 0, kShaderBaseFloat, lanes, kIdentitySwizzle);
    printShaderText(w, ";\n");
    // Two lanes starting at y add (4 - 1) << 1 = 6, the bits of y and z. endShaderText reads the
    // total.
    w.outputMask |= ((1u << lanes) - 1) << first;
    return;
  }
  const SlotEntry* slot = variableSlot(*w.module, kind, record.immediate);
  if (slot == nullptr) return fault(w);
  // Must choose the same base as declareShaderRegisters does for stores, or the statement would
  // name a register that was never declared.
  const std::uint32_t base = slot->baseCode != 0 ? knownBase(slot->baseCode) : recordBase(record.flags);
  printShaderRegisterName(w, base, w.registersUsed + slot->denseIndex);
  printComponents(w, first, lanes);
  printShaderText(w, "=");
  printShaderOperand(w, record, 0, base, lanes, kIdentitySwizzle);
  printShaderText(w, ";\n");
}

ShaderWriteStatus beginShaderText(ShaderTextWriter& w, BufferView& view, IrModule& module,
                                  const ShaderDialect& dialect, const GeneratorSummary& summary) {
  w.view = &view;
  w.module = &module;
  w.dialect = &dialect;
  w.registersUsed = summary.registersUsed;
  w.textureCount = summary.textureCount;
  w.usesSeed = (summary.featureFlags & kFeatureSeed) != 0;
  w.outputMask = 0;
  w.status = ShaderWriteStatus::Ok;
  BindingTables& tables = module.bindings;
  // Starts from the slots of file 3. finalizeSlotTable has to run before any call of variableSlot,
  // which reads the flags that finalizing leaves.
  std::uint32_t variables = tables.files[3].used;
  finalizeSlotTable(tables, variables);
  w.variableRegisters = variables;
  // Each group starts where the one before it ends. With 3, 2, 4 and 1 uniforms the bases are 0,
  // 3, 5 and 9 and the count is 10.
  w.uniformBase[kUniformFile0] = 0;
  w.uniformBase[kUniformKeyed] = tables.files[0].used;
  w.uniformBase[kUniformFile1] = w.uniformBase[kUniformKeyed] + static_cast<std::uint32_t>(tables.keyed.size());
  w.uniformBase[kUniformFile2] = w.uniformBase[kUniformFile1] + tables.files[1].used;
  w.uniformBase[kUniformCount] = w.uniformBase[kUniformFile2] + tables.files[2].used;
  // Added in 64 bits so that two large counts cannot wrap and pass the limit.
  const std::uint64_t registers = std::uint64_t{summary.registersUsed} + variables;
  // The limit itself is allowed, since the last number is then 0xFFFF. The keyed size is also
  // tested alone because it was cut to 32 bits for the sum.
  const bool fits = registers <= kShaderNameLimit && w.uniformBase[kUniformCount] <= kShaderNameLimit &&
                    tables.keyed.size() <= kShaderNameLimit && summary.textureCount <= kShaderNameLimit;
  if (!fits) {
    w.status = ShaderWriteStatus::FormatLimit;
    return w.status;
  }
  reserveTextRoom(view, kTextPerRecord * module.instructions.size() + kTextPerRegister * registers);
  return w.status;
}

void declareShaderRegisters(ShaderTextWriter& w) {
  auto& masks = typeMasks(w);
  // Covers ordinary and variable registers alike and wipes whatever the vector held before.
  masks.assign(static_cast<std::size_t>(w.registersUsed) + w.variableRegisters, 0);
  for (const IrInstruction& r : w.module->instructions) {
    // Dead records declare nothing, so a register that only they write has no variable.
    if (r.flags & kIrFlagDead) continue;
    std::uint32_t reg = 0;
    std::uint32_t base = 0;
    if (r.opcode == kIrStore) {
      const SlotEntry* slot = variableSlot(*w.module, r.flags & kIrFlagKindMask, r.immediate);
      // Stores to the output land here too, as the output is no register.
      if (slot == nullptr) continue;
      reg = w.registersUsed + slot->denseIndex;
      base = slot->baseCode != 0 ? knownBase(slot->baseCode) : recordBase(r.flags);
    } else if (r.opcode < kIrOpcodeCount && w.dialect->forms[r.opcode].destination >= kDestRecord &&
               w.dialect->forms[r.opcode].destination <= kDestBool) {
      reg = r.destination;
      base = destinationBase(*w.dialect, r);
    } else {
      continue;
    }
    if (reg >= masks.size()) {
      fault(w);
      continue;
    }
    // One declaration per register and base, however many records write it; a second base for the
    // same register gets its own bit and its own variable.
    if (masks[reg] >> base & 1) continue;
    masks[reg] |= 1u << base;
    // Always four lanes, whatever the record has, because other records may write or read
    // different components of the register.
    printShaderTypeName(w, base, 4);
    printShaderText(w, " ");
    printShaderRegisterName(w, base, reg);
    printShaderText(w, ";\n");
  }
}

void emitShaderRecord(ShaderTextWriter& w, const IrInstruction& record) {
  const ShaderForm* form = record.opcode < kIrOpcodeCount ? &w.dialect->forms[record.opcode] : nullptr;
  // The opcode is tested before it indexes the forms, and the lane count before it reaches the
  // pattern and type name tables.
  if (form == nullptr || form->destination == kDestAbsent || record.lanes < 1 || record.lanes > 4) {
    return fault(w);
  }
  reserve(w, kStatementReserve);
  if (form->destination == kDestStore) return printShaderStore(w, record);
  const std::uint32_t base = destinationBase(*w.dialect, record);
  const std::string_view pattern = form->patterns[patternIndex(base, record.lanes)];
  // Loop control brings its own line ends, so neither a destination nor a closing semicolon is
  // added.
  if (form->destination == kDestNone) return printPattern(w, pattern, record, base, record.lanes);
  // Tested before anything is printed, so a record whose register was not declared leaves no half
  // statement behind.
  if (!hasVariable(w, record.destination, base)) return fault(w);
  printShaderDestination(w, record, base);
  printPattern(w, pattern, record, base, record.lanes);
  printShaderText(w, ";\n");
}

void endShaderText(ShaderTextWriter& w) {
  // Exactly x and nothing else; once any other component has been written the output stays as it
  // is. The mask is complete only after the last record.
  if (w.outputMask == 1) {
    printShaderText(w, w.dialect->outputName);
    printShaderText(w, ".yzw=");
    printShaderText(w, w.dialect->outputName);
    printShaderText(w, ".xxx;");
  }
  typeMasks(w).clear();
}

}  // namespace talvex
