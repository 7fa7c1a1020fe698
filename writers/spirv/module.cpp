// The module around the function: header, global declarations, the pre-scan, and the finish.
#include <cstring>

#include "writers/spirv/emitter.h"
#include "writers/spirv/opcodes.h"
#include "writers/shader_blob.h"

namespace talvex {

namespace {

// Builds the parts of a SPIR-V fragment module that surround the translated records.
// initSpirvEmitter sizes the state and runs beginSpirvShader, which writes the global sections and
// opens the function; destroySpirvEmitter closes the function and completes the blob. The steps
// share one SpirvEmitter: nextId numbers the results, and status turns instruction writes into
// no-ops after the first failure. Constants and register variables have to stand ahead of the code
// using them, so a pre-scan of the records collects them first. Sizes and the id bound are patched
// in at the end, and a failed module is replaced by a shader that yields constant 0.
constexpr std::uint32_t kSubHeaderTag = 0x44594E53u;  // "SNYD"
constexpr std::uint32_t kModuleSizePlaceholder = 0xBADF00DFu;
// An instruction's head word keeps its length in the upper 16 bits, so head and operands together
// cannot exceed 65535 words.
constexpr std::uint32_t kMaxWordCount = 0xFFFF;
constexpr std::uint32_t kSpirvRegisterLimit = 65536;  // the GPU generators' register count

// Overwrites four bytes already in the buffer, low byte first, and leaves the write position
// alone. The position must come from an earlier append; 0x01020304 is stored as 04 03 02 01.
void patchWord(BufferView& view, std::uint64_t at, std::uint32_t word) {
  for (unsigned i = 0; i < 4; ++i) view.data[at + i] = static_cast<std::uint8_t>(word >> (8 * i));
}

std::uint32_t readWord(const BufferView& view, std::uint64_t at) {
  std::uint32_t w = 0;
  for (unsigned i = 0; i < 4; ++i) w |= static_cast<std::uint32_t>(view.data[at + i]) << (8 * i);
  return w;
}

// The gate for instruction writes. Callers need not test the status after each step: once it
// leaves Ok, later instructions are skipped and the first error survives to the end.
bool writing(const SpirvEmitter& e) { return e.status == SpirvStatus::Ok; }

void writeHeadAndWords(SpirvEmitter& e, std::uint32_t opcode, const std::uint32_t* words, std::uint64_t count) {
  if (!writing(e)) return;
  // The head word counts itself, hence the extra one. Without this check a longer count would
  // spill out of its 16-bit field and the reader would lose its place in the stream.
  if (count + 1 > kMaxWordCount) {
    e.status = SpirvStatus::FormatLimit;
    return;
  }
  BufferView& v = *e.view;
  ensureViewCapacity(v, 4 * (count + 1));
  // Length in the high half, opcode in the low half: a Decorate (71) with three operands has four
  // words and gets the head 0x00040047.
  appendU32(v, static_cast<std::uint32_t>((count + 1) << 16) | opcode);
  for (std::uint64_t i = 0; i < count; ++i) appendU32(v, words[i]);
}

// The used slots of one table in dense-index order.
void layoutSlotTable(SpirvEmitter& e, const SlotTable& table, std::uint32_t& size) {
  const std::uint32_t first = static_cast<std::uint32_t>(e.members.size());
  // Makes room for the whole table first, because entries are met in slot order but are placed by
  // denseIndex. With 5 members present and 3 slots used, the table fills indices 5 to 7.
  e.members.resize(first + table.used);
  std::uint32_t placed = 0;
  for (const SlotEntry& entry : table.entries) {
    if (!slotInUse(entry)) continue;
    if (entry.denseIndex >= table.used) {
      failSpirvRecords(e);
      continue;
    }
    SpirvUniformMember& m = e.members[first + entry.denseIndex];
    m.base = entry.baseCode >= 1 && entry.baseCode <= 3 ? entry.baseCode : kSpirvFloat;
    m.lanes = entry.lanes;
    ++placed;
  }
  // Catches a table whose used count disagrees with its entries, which would leave members that no
  // slot described.
  if (placed != table.used) failSpirvRecords(e);
  // Offsets need a second pass: each depends on the size of the members before it in dense order,
  // which the slot-order pass above does not follow. Lane counts outside 1 to 4 fail the shader
  // but are set to 1, so the layout arithmetic stays in range.
  for (std::uint32_t i = first; i < e.members.size(); ++i) {
    SpirvUniformMember& m = e.members[i];
    if (m.lanes < 1 || m.lanes > 4) {
      failSpirvRecords(e);
      m.lanes = 1;
    }
    if (m.base == 0) m.base = kSpirvFloat;
    m.offset = layoutStd140Member(size, m.lanes);
  }
}

void writeName(SpirvEmitter& e, std::uint32_t id, std::string_view text) {
  SpirvOperandList list;
  list.push(id);
  packSpirvString(list, text);
  writeSpirvInstruction(e, spv::Name, list);
}

void writeSpirvHeader(SpirvEmitter& e) {
  BufferView& v = *e.view;
  // Room for the twelve words below: seven of the sub-header, then the five-word SPIR-V header
  // that begins at the magic number.
  ensureViewCapacity(v, 4 * 12);
  appendU32(v, kSubHeaderTag);
  // The positions kept here and below are the ones finishSpirvShader patches. The uniform size is
  // already known from the layout, while the module size and the id bound are not.
  e.sizeWordPos = appendU32(v, e.uniformBytes);
  appendU32(v, e.summary.textureCount);
  appendU32(v, 0x4444);
  appendU32(v, 1);
  appendU32(v, 0);
  e.moduleSizePos = appendU32(v, kModuleSizePlaceholder);
  // The module size is measured from this word, so the seven words in front of it are not counted.
  e.headerPos = appendU32(v, spv::kMagic);
  appendU32(v, spv::kVersion12);
  appendU32(v, spv::kGenerator);
  e.boundPos = appendU32(v, 0);
  appendU32(v, 0);
}

void writeSpirvCapabilities(SpirvEmitter& e) {
  writeSpirvInstruction(e, spv::Capability, {spv::kCapabilitySignedZeroInfNanPreserve});
  writeSpirvInstruction(e, spv::Capability, {spv::kCapabilityShader});
  // The extension has to be declared because the module states version 1.2, where the
  // float-controls capability and execution mode are not yet part of the core language.
  SpirvOperandList ext;
  packSpirvString(ext, "SPV_KHR_float_controls");
  writeSpirvInstruction(e, spv::Extension, ext);
  SpirvOperandList import;
  import.push(e.glslImport);
  packSpirvString(import, "GLSL.std.450");
  writeSpirvInstruction(e, spv::ExtInstImport, import);
  writeSpirvInstruction(e, spv::MemoryModel, {spv::kAddressingLogical, spv::kMemoryGlsl450});
}

void writeSpirvEntryPoint(SpirvEmitter& e) {
  SpirvOperandList entry;
  entry.push(spv::kExecutionFragment);
  entry.push(spirvid::kMain);
  packSpirvString(entry, "main");
  // The interface list names the input and output variables but not the uniform block, textures or
  // samplers; before SPIR-V 1.4 just those two storage classes belong in it.
  entry.push(e.outputVariable);
  entry.push(e.inputVariable);
  writeSpirvInstruction(e, spv::EntryPoint, entry);
  writeSpirvInstruction(e, spv::ExecutionMode, {spirvid::kMain, spv::kModeOriginUpperLeft});
  writeSpirvInstruction(e, spv::ExecutionMode, {spirvid::kMain, spv::kModeSignedZeroInfNanPreserve, 32});
}

void writeSpirvDebugNames(SpirvEmitter& e) {
  writeName(e, spirvid::kMain, "main");
  writeName(e, e.outputVariable, "ocolor0");
  if (e.memberCount != 0) writeName(e, spirvid::kUniformStruct, "pfx_sl_ubo");
}

void decorateBinding(SpirvEmitter& e, std::uint32_t id, std::uint32_t set, std::uint32_t binding) {
  writeSpirvInstruction(e, spv::Decorate, {id, spv::kDecorationDescriptorSet, set});
  writeSpirvInstruction(e, spv::Decorate, {id, spv::kDecorationBinding, binding});
}

void writeSpirvDecorations(SpirvEmitter& e) {
  writeSpirvInstruction(e, spv::Decorate, {e.outputVariable, spv::kDecorationLocation, 0});
  writeSpirvInstruction(e, spv::Decorate, {e.inputVariable, spv::kDecorationLocation, 1});
  // Ids are taken here, although the variables are declared later, because decorations come before
  // types and variables in a module and refer to them ahead. Texture t gets binding t in set 0.
  for (std::uint32_t t = 0; t < e.summary.textureCount; ++t) {
    e.textureVariables[t] = takeSpirvId(e);
    decorateBinding(e, e.textureVariables[t], 0, t);
  }
  // Bits 12 to 15 of featureFlags select the samplers. Bindings follow the textures and keep gaps:
  // with 2 textures and the bits for k = 0 and k = 2 set, the samplers get bindings 2 and 4.
  for (std::uint32_t k = 0; k < 4; ++k) {
    if ((e.summary.featureFlags & (0x1000u << k)) == 0) continue;
    e.samplerVariables[k] = takeSpirvId(e);
    decorateBinding(e, e.samplerVariables[k], 0, e.summary.textureCount + k);
  }
  if (e.memberCount == 0) return;
  writeSpirvInstruction(e, spv::Decorate, {spirvid::kUniformStruct, spv::kDecorationBlock});
  for (std::uint32_t m = 0; m < e.memberCount; ++m) {
    // Index m must mean the same member here, in e.members and in the struct type, since offsets
    // and types are matched by position alone.
    writeSpirvInstruction(e, spv::MemberDecorate, {spirvid::kUniformStruct, m, spv::kDecorationOffset, e.members[m].offset});
  }
  decorateBinding(e, e.uniformVariable, 1, 0);
}

// One declaration of the fixed type table: the order the module lists them in.
struct FixedType {
  std::uint8_t id;
  std::uint8_t op;
  std::uint8_t operandCount;
  std::uint32_t operands[8];
};

// Ids are fixed numbers, but rows are ordered by dependency: a type has to be declared before
// another row names it, so vector 5 precedes its pointers 6 and 7. Moving a row above its
// operand's row makes the module invalid. There is no uniform pointer to bool, as bool members are
// stored as uint.
constexpr FixedType kFixedTypes[] = {
    {1, spv::TypeVoid, 0, {}},
    {2, spv::TypeFloat, 1, {32}},
    {5, spv::TypeVector, 2, {2, 2}},
    {8, spv::TypeVector, 2, {2, 3}},
    {11, spv::TypeVector, 2, {2, 4}},
    {3, spv::TypePointer, 2, {spv::kStorageFunction, 2}},
    {6, spv::TypePointer, 2, {spv::kStorageFunction, 5}},
    {9, spv::TypePointer, 2, {spv::kStorageFunction, 8}},
    {12, spv::TypePointer, 2, {spv::kStorageFunction, 11}},
    {4, spv::TypePointer, 2, {spv::kStorageUniform, 2}},
    {7, spv::TypePointer, 2, {spv::kStorageUniform, 5}},
    {10, spv::TypePointer, 2, {spv::kStorageUniform, 8}},
    {13, spv::TypePointer, 2, {spv::kStorageUniform, 11}},
    {37, spv::TypePointer, 2, {spv::kStorageInput, 5}},
    {38, spv::TypePointer, 2, {spv::kStorageOutput, 11}},
    {14, spv::TypeInt, 2, {32, 0}},
    {17, spv::TypeVector, 2, {14, 2}},
    {20, spv::TypeVector, 2, {14, 3}},
    {23, spv::TypeVector, 2, {14, 4}},
    {15, spv::TypePointer, 2, {spv::kStorageFunction, 14}},
    {18, spv::TypePointer, 2, {spv::kStorageFunction, 17}},
    {21, spv::TypePointer, 2, {spv::kStorageFunction, 20}},
    {24, spv::TypePointer, 2, {spv::kStorageFunction, 23}},
    {16, spv::TypePointer, 2, {spv::kStorageUniform, 14}},
    {19, spv::TypePointer, 2, {spv::kStorageUniform, 17}},
    {22, spv::TypePointer, 2, {spv::kStorageUniform, 20}},
    {25, spv::TypePointer, 2, {spv::kStorageUniform, 23}},
    {26, spv::TypeBool, 0, {}},
    {27, spv::TypePointer, 2, {spv::kStorageFunction, 26}},
    {29, spv::TypeFunction, 1, {1}},
    {30, spv::TypeImage, 7, {2, spv::kDim2D, 0, 0, 0, 1, 0}},
    {31, spv::TypePointer, 2, {spv::kStorageUniformConstant, 30}},
    {34, spv::TypeSampledImage, 1, {30}},
    {32, spv::TypeSampler, 0, {}},
    {33, spv::TypePointer, 2, {spv::kStorageUniformConstant, 32}},
};
static_assert(sizeof(kFixedTypes) / sizeof(kFixedTypes[0]) == 35, "every fixed type below the struct");

void writeSpirvTypes(SpirvEmitter& e) {
  for (const FixedType& t : kFixedTypes) {
    SpirvOperandList list;
    list.push(t.id);
    for (std::uint32_t i = 0; i < t.operandCount; ++i) list.push(t.operands[i]);
    writeSpirvInstruction(e, t.op, list);
  }
}

SpirvValue writeSpirvScalarConstant(SpirvEmitter& e, std::uint32_t base, std::uint32_t bits) {
  SpirvValue v{base, 1, takeSpirvId(e)};
  writeSpirvInstruction(e, spv::Constant, {spirvTypeId(base, 1, kSpirvValueType), v.id, bits});
  (base == kSpirvFloat ? e.floatConstants : e.uintConstants)[bits] = v;
  return v;
}

void writeSpirvVariables(SpirvEmitter& e) {
  if (e.memberCount != 0) {
    // A struct member is addressed through a constant index, so each index gets a uint constant
    // before the function opens. Three members declare 0, 1 and 2, and the later request for uint
    // zero finds the first of them.
    for (std::uint32_t m = 0; m < e.memberCount; ++m) declareSpirvScalarConstant(e, kSpirvUint, m);
    CodegenVector<std::uint32_t> types;
    types.reserve(e.memberCount);
    for (const SpirvUniformMember& m : e.members) {
      // SPIR-V bool has no defined bit layout and cannot sit in a uniform block, so such a member
      // is declared as uint.
      const std::uint32_t storage = m.base == kSpirvBool ? kSpirvUint : m.base;
      types.push_back(spirvTypeId(storage, m.lanes, kSpirvValueType));
    }
    writeSpirvTypeStruct(e, types);
    writeSpirvInstruction(e, spv::TypePointer, {spirvid::kUniformStructPointer, spv::kStorageUniform, spirvid::kUniformStruct});
    writeSpirvInstruction(e, spv::Variable, {spirvid::kUniformStructPointer, e.uniformVariable, spv::kStorageUniform});
  }
  writeSpirvInstruction(e, spv::Variable, {spirvid::kOutputPointer, e.outputVariable, spv::kStorageOutput});
  writeSpirvInstruction(e, spv::Variable, {spirvid::kInputPointer, e.inputVariable, spv::kStorageInput});
  for (std::uint32_t id : e.textureVariables) {
    writeSpirvInstruction(e, spv::Variable, {spirvid::kImagePointer, id, spv::kStorageUniformConstant});
  }
  for (std::uint32_t id : e.samplerVariables) {
    // A sampler whose feature bit was clear never got an id and has no decorations, so it is left
    // undeclared.
    if (id != kSpirvNoVariable) writeSpirvInstruction(e, spv::Variable, {spirvid::kSamplerPointer, id, spv::kStorageUniformConstant});
  }
}

void writeSpirvConstants(SpirvEmitter& e) {
  // The zeros and bools come before the pre-scan because the composites below use their ids, and
  // declareSpirvScalarConstant answers bool requests from boolTrue and boolFalse.
  e.floatZero = declareSpirvScalarConstant(e, kSpirvFloat, 0);
  e.uintZero = declareSpirvScalarConstant(e, kSpirvUint, 0);
  e.uintOnes = declareSpirvScalarConstant(e, kSpirvUint, 0xFFFFFFFFu);
  e.boolFalse = {kSpirvBool, 1, takeSpirvId(e)};
  writeSpirvInstruction(e, spv::ConstantFalse, {spirvTypeId(kSpirvBool, 1, 0), e.boolFalse.id});
  e.boolTrue = {kSpirvBool, 1, takeSpirvId(e)};
  writeSpirvInstruction(e, spv::ConstantTrue, {spirvTypeId(kSpirvBool, 1, 0), e.boolTrue.id});
  // Register variables start at zero, so a variable read before anything wrote it reads 0.
  e.floatZeroVector = takeSpirvId(e);
  writeSpirvInstruction(e, spv::ConstantComposite, {spirvTypeId(kSpirvFloat, 4, 0), e.floatZeroVector, e.floatZero.id,
                                                    e.floatZero.id, e.floatZero.id, e.floatZero.id});
  e.uintZeroVector = takeSpirvId(e);
  writeSpirvInstruction(e, spv::ConstantComposite, {spirvTypeId(kSpirvUint, 4, 0), e.uintZeroVector, e.uintZero.id,
                                                    e.uintZero.id, e.uintZero.id, e.uintZero.id});
  // Has to run while the module is still in its global section: it writes the remaining constants
  // and marks which register variables beginSpirvFunction will declare.
  prescanSpirvRecords(e);
}

void beginSpirvFunction(SpirvEmitter& e) {
  writeSpirvInstruction(e, spv::Function, {spirvid::kVoid, spirvid::kMain, 0, spirvid::kFunctionType});
  writeSpirvInstruction(e, spv::Label, {spirvid::kEntryLabel});
  // SPIR-V wants function variables at the top of the entry block, so they are declared before the
  // load below. A register written at two bases gets two variables: needs 0b011 declares one for
  // base 1 and one for base 2.
  for (SpirvRegisterRecord& r : e.registers) {
    for (std::uint32_t b = 1; b <= 3; ++b) {
      if ((r.needs & (1u << (b - 1))) == 0) continue;
      const std::uint32_t id = takeSpirvId(e);
      r.variables[b - 1] = id;
      const std::uint32_t init = b == kSpirvFloat ? e.floatZeroVector : b == kSpirvUint ? e.uintZeroVector : e.boolFalse.id;
      // Float and uint registers are held as four lanes whatever the record's width, while a bool
      // is one lane. The initialiser has to match, hence the scalar boolFalse beside two zero
      // vectors.
      const std::uint32_t lanes = b == kSpirvBool ? 1 : 4;
      writeSpirvInstruction(e, spv::Variable, {spirvTypeId(b, lanes, kSpirvFunctionPointer), id, spv::kStorageFunction, init});
    }
  }
  writeSpirvInstruction(e, spv::Load, {spirvTypeId(kSpirvFloat, 2, 0), e.coordinate.id, e.inputVariable});
  const SpirvValue zeros = swizzleSpirvValue(e, e.floatZero, 4, 0);
  storeSpirvRegister(e, e.outputRegister, zeros, 0, 1);
}

// Marks that a register needs a variable of this base. The base must be 1 to 3, as base - 1 is the
// shift; a register number past the table fails the shader instead of being written.
void enterVariable(SpirvEmitter& e, std::uint32_t base, std::uint32_t reg) {
  if (reg >= e.registers.size()) {
    failSpirvRecords(e);
    return;
  }
  e.registers[reg].needs = static_cast<std::uint8_t>(e.registers[reg].needs | (1u << (base - 1)));
}

}  // namespace

bool findSpirvVariableSlot(const SpirvEmitter& e, std::uint32_t kind, std::uint32_t immediate, std::uint32_t& reg,
                           std::uint32_t& lanes, std::uint32_t& baseCode) {
  if (!isSpirvVariableKind(kind)) return false;
  const SlotTable& table = e.bindings->files[kind - kAccessSlotFile1 + 1];
  // The immediate counts in fours, so 12 means slot 3.
  const std::uint32_t slot = immediate >> 2;
  if (slot >= table.entries.size()) return false;
  const SlotEntry& entry = table.entries[slot];
  // Written slots of files 1 and 2 became variables; file 3 holds nothing else.
  const bool variable = kind != kAccessSlotFile3 ? (entry.flags & kSlotDirect) != 0 : slotInUse(entry);
  if (!variable || entry.denseIndex >= e.variableRegisters) return false;
  // Slot variables are numbered after the generator's registers: with 10 registers used,
  // denseIndex 2 becomes register 12. The out parameters are written only on success.
  reg = e.summary.registersUsed + entry.denseIndex;
  lanes = entry.lanes;
  baseCode = entry.baseCode;
  return true;
}

// Float wins when several flags are set, and a record with none of them counts as float, so
// callers never get base 0.
std::uint32_t spirvFlagsBase(std::uint32_t flags) {
  if (flags & kIrFlagFloat) return kSpirvFloat;
  if (flags & kIrFlagUint) return kSpirvUint;
  if (flags & kIrFlagBool) return kSpirvBool;
  return kSpirvFloat;
}

// The opcode's fixed result base overrides the flags. A comparison carrying the float flag still
// yields bool, and its destination therefore gets a bool variable.
std::uint32_t spirvRecordBase(const IrInstruction& record) {
  const std::uint32_t fixed = record.opcode < kIrOpcodeCount ? kSpirvResultBases[record.opcode] : 0;
  return fixed != 0 ? fixed : spirvFlagsBase(record.flags);
}

std::uint32_t takeSpirvId(SpirvEmitter& e) { return e.nextId++; }

// Keeps the first failure: a FormatLimit set earlier is not overwritten by Malformed.
void failSpirvRecords(SpirvEmitter& e) {
  if (e.status == SpirvStatus::Ok) e.status = SpirvStatus::Malformed;
}

void packSpirvString(SpirvOperandList& list, std::string_view text) {
  // UTF-8 bytes, a terminating zero, zero-padded to a whole word.
  const std::size_t words = text.size() / 4 + 1;
  for (std::size_t w = 0; w < words; ++w) {
    std::uint32_t word = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const std::size_t at = 4 * w + i;
      // The cast through an unsigned byte stops sign extension, which would set the upper bits of
      // the word for a non-ASCII character. "main" fills one word exactly and so takes a second,
      // all-zero word as its terminator.
      if (at < text.size()) word |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(text[at])) << (8 * i);
    }
    list.push(word);
  }
}

void writeSpirvInstruction(SpirvEmitter& e, std::uint32_t opcode, const SpirvOperandList& operands) {
  // An overlong list is refused whole, since a shortened instruction would still parse but mean
  // something else.
  if (operands.count > kSpirvMaxOperands) {
    if (writing(e)) e.status = SpirvStatus::FormatLimit;
    return;
  }
  writeHeadAndWords(e, opcode, operands.words, operands.count);
}

void writeSpirvInstruction(SpirvEmitter& e, std::uint32_t opcode, std::initializer_list<std::uint32_t> operands) {
  SpirvOperandList list;
  for (std::uint32_t w : operands) list.push(w);
  writeSpirvInstruction(e, opcode, list);
}

void writeSpirvTypeStruct(SpirvEmitter& e, const CodegenVector<std::uint32_t>& memberTypes) {
  // Its own writer: a block may have more members than an operand list holds.
  CodegenVector<std::uint32_t> words;
  words.reserve(memberTypes.size() + 1);
  words.push_back(spirvid::kUniformStruct);
  words.insert(words.end(), memberTypes.begin(), memberTypes.end());
  writeHeadAndWords(e, spv::TypeStruct, words.data(), words.size());
}

// Rounds size up to the member's alignment and advances it past the member. From size 4, three
// lanes align to 16, giving offset 16 and size 28; one lane after that lands at 28, filling the
// gap behind the vector. The mask works because the alignments are powers of two.
std::uint32_t layoutStd140Member(std::uint32_t& size, std::uint32_t lanes) {
  const std::uint32_t align = lanes == 1 ? 4 : lanes == 2 ? 8 : 16;
  const std::uint32_t offset = (size + align - 1) & ~(align - 1);
  size = offset + 4 * lanes;
  return offset;
}

// Member order is seed, file 0, keyed slots, file 1, file 2. sizeSpirvState computes its base
// indices from the same order, so a change here must be made there too. File 3 is absent because
// its slots become variables.
void layoutSpirvUniformBlock(SpirvEmitter& e) {
  e.members.clear();
  std::uint32_t size = 0;
  if (e.usesSeed) {
    e.members.push_back({0, kSpirvUint, 1});
    size = 4;
  }
  const BindingTables& t = *e.bindings;
  layoutSlotTable(e, t.files[0], size);
  for (const KeyedSlot& k : t.keyed) {
    SpirvUniformMember m;
    m.base = k.baseCode >= 1 && k.baseCode <= 3 ? k.baseCode : kSpirvFloat;
    m.lanes = k.lanes;
    if (m.lanes < 1 || m.lanes > 4) {
      failSpirvRecords(e);
      m.lanes = 1;
    }
    m.offset = layoutStd140Member(size, m.lanes);
    e.members.push_back(m);
  }
  layoutSlotTable(e, t.files[1], size);
  layoutSlotTable(e, t.files[2], size);
  e.uniformBytes = size;
}

// Returns the existing constant or writes a new one at the current position. Constants may not
// appear inside a function, so whatever the body asks for has to be in the map already. Base 0
// declares the bits both ways and returns the float one.
SpirvValue declareSpirvScalarConstant(SpirvEmitter& e, std::uint32_t base, std::uint32_t bits) {
  if (base == kSpirvBool) return bits != 0 ? e.boolTrue : e.boolFalse;
  if (base == 0) {
    declareSpirvScalarConstant(e, kSpirvUint, bits);
    return declareSpirvScalarConstant(e, kSpirvFloat, bits);
  }
  auto& map = base == kSpirvFloat ? e.floatConstants : e.uintConstants;
  auto it = map.find(bits);
  if (it != map.end()) return it->second;
  return writeSpirvScalarConstant(e, base, bits);
}

void prescanSpirvRecords(SpirvEmitter& e) {
  bool loops = false;
  for (const IrInstruction& r : *e.instructions) {
    const bool dead = (r.flags & kIrFlagDead) != 0;
    // Constants are collected before the dead test below, so a dead record still gets its shift
    // amount or loaded value declared.
    if (r.opcode == kIrShiftLeft || r.opcode == kIrShiftRightLogical) declareSpirvScalarConstant(e, kSpirvUint, r.immediate);
    if (r.opcode == kIrLoad) {
      const std::uint32_t kind = r.flags & kIrFlagKindMask;
      // Both bases: a user may read the constant at either.
      std::uint32_t bits = 0;
      bool constant = true;
      if (kind == kAccessSimdTable && r.immediate < kSimdConstantRows) {
        bits = kSimdConstantTable[r.immediate].lanes[0];
      } else if (kind == kAccessPool && e.module && r.immediate < e.module->pool.size()) {
        bits = e.module->pool[r.immediate].lanes[0];
      } else if (kind == kAccessRandomTable && r.immediate < kRandomConstantWords) {
        bits = kRandomConstantTable[r.immediate];
      } else {
        constant = false;
      }
      if (constant) declareSpirvScalarConstant(e, 0, bits);
    }
    if (dead) continue;
    if (r.opcode == kIrLoop) {
      loops = true;
      // Loops are keyed by their immediate. A second live loop with the same key would replace the
      // labels of the first, so it fails the shader instead.
      if (e.loops.count(r.immediate) != 0) {
        failSpirvRecords(e);
        continue;
      }
      SpirvLoopLabels labels;
      labels.header = takeSpirvId(e);
      labels.merge = takeSpirvId(e);
      labels.continueTarget = takeSpirvId(e);
      e.loops[r.immediate] = labels;
    }
    if (r.opcode == kIrStore) {
      const std::uint32_t kind = r.flags & kIrFlagKindMask;
      if (!isSpirvVariableKind(kind)) continue;
      std::uint32_t reg = 0, lanes = 0, baseCode = 0;
      if (!findSpirvVariableSlot(e, kind, r.immediate, reg, lanes, baseCode)) {
        failSpirvRecords(e);
        continue;
      }
      // The slot's own base is preferred, so stores with differing flags still share one variable;
      // the flags decide when baseCode is outside 1 to 3.
      enterVariable(e, baseCode >= 1 && baseCode <= 3 ? baseCode : spirvFlagsBase(r.flags), reg);
    } else if (r.opcode < kIrOpcodeCount &&
               (kIrOpcodeDefinitions[r.opcode].capability[static_cast<std::uint32_t>(CodegenTarget::Spirv)] & kCapValue) != 0 && r.destination != kNone) {
      enterVariable(e, spirvRecordBase(r), r.destination);
    }
  }
  // The output colour crosses loop boundaries like a register.
  if (loops) enterVariable(e, kSpirvFloat, e.outputRegister);
}

// Writes everything up to the start of the body. The section order is fixed by SPIR-V:
// capabilities, entry point, names, decorations, types and constants, then functions. The state
// must already be sized and nextId must stand at kFirstFree.
void beginSpirvShader(SpirvEmitter& e) {
  const std::uint32_t inputPointer = takeSpirvId(e);
  const std::uint32_t outputPointer = takeSpirvId(e);
  const std::uint32_t main = takeSpirvId(e);
  const std::uint32_t label = takeSpirvId(e);
  static_assert(spirvid::kFirstFree == spirvid::kInputPointer);
  // The type table and the function refer to these four by fixed number, so the counter has to
  // have handed out exactly those numbers.
  if (inputPointer != spirvid::kInputPointer || outputPointer != spirvid::kOutputPointer || main != spirvid::kMain ||
      label != spirvid::kEntryLabel) {
    failSpirvRecords(e);
  }
  layoutSpirvUniformBlock(e);
  e.memberCount = static_cast<std::uint32_t>(e.members.size());
  // The seed is a block member but not a caller's uniform: with usesSeed 1 and 4 members,
  // uniformCount is 3.
  e.uniformCount = e.memberCount - e.usesSeed;
  e.outputVariable = takeSpirvId(e);
  takeSpirvId(e);  // not used
  e.coordinate = {kSpirvFloat, 2, takeSpirvId(e)};
  e.inputVariable = takeSpirvId(e);
  e.glslImport = takeSpirvId(e);
  e.uniformVariable = takeSpirvId(e);
  beginShaderBlob(*e.view, {e.usesSeed, e.uniformCount, e.summary.textureCount});
  writeSpirvHeader(e);
  writeSpirvCapabilities(e);
  writeSpirvEntryPoint(e);
  writeSpirvDebugNames(e);
  writeSpirvDecorations(e);
  writeSpirvTypes(e);
  writeSpirvVariables(e);
  writeSpirvConstants(e);
  // dropUnusedSpirvVariables starts its walk here, which keeps it away from the module-level
  // variables.
  e.functionStart = e.view->pos;
  beginSpirvFunction(e);
}

namespace {

void sizeSpirvState(SpirvEmitter& e) {
  // One record per generator register, then one per slot variable, then the output colour. With 10
  // and 3 there are 14 records and outputRegister is 13.
  e.registers.assign(static_cast<std::size_t>(e.summary.registersUsed) + e.variableRegisters + 1, SpirvRegisterRecord{});
  e.outputRegister = e.summary.registersUsed + e.variableRegisters;
  e.validRegisters.clear();
  e.validRegisters.reserve(64);
  e.textureVariables.assign(e.summary.textureCount, kSpirvNoVariable);
  e.usesSeed = (e.summary.featureFlags & kFeatureSeed) != 0 ? 1 : 0;
  const BindingTables& t = *e.bindings;
  e.file0Base = e.usesSeed;
  e.keyedBase = e.file0Base + t.files[0].used;
  e.file1Base = e.keyedBase + static_cast<std::uint32_t>(t.keyed.size());
  e.file2Base = e.file1Base + t.files[1].used;
}

const BindingTables& emptyBindings() {
  static const BindingTables tables;
  return tables;
}

const CodegenVector<IrInstruction>& emptyRecords() {
  static const CodegenVector<IrInstruction> records;
  return records;
}

const CodegenVector<std::uint32_t>& emptyFlags() {
  static const CodegenVector<std::uint32_t> flags;
  return flags;
}

// The blob is written again with no records, uniforms or textures: the constant-0 shader.
void rewriteAsZeroShader(SpirvEmitter& e) {
  const SpirvStatus status = e.status;
  e.view->pos = 0;
  e.view->furthest = 0;
  e.instructions = &emptyRecords();
  e.bindings = &emptyBindings();
  e.textureFlags = &emptyFlags();
  e.summary = GeneratorSummary{};
  e.variableRegisters = 0;
  e.outputWriteMask = 0;
  for (std::uint32_t& id : e.samplerVariables) id = kSpirvNoVariable;
  e.nextId = spirvid::kFirstFree;
  e.floatConstants.clear();
  e.uintConstants.clear();
  e.loops.clear();
  e.openLoops.clear();
  e.status = SpirvStatus::Ok;
  sizeSpirvState(e);
  beginSpirvShader(e);
  finishSpirvShader(e);
  e.status = status;
}

}  // namespace

void initSpirvEmitter(SpirvEmitter& e, SpirvTarget target, BufferView& view, const GeneratorSummary& summary,
                      IrModule& module) {
  e.target = target;
  e.view = &view;
  e.instructions = &module.instructions;
  e.bindings = &module.bindings;
  e.textureFlags = &module.textureFlags;
  e.module = &module;
  e.poolSizeAtStart = module.pool.size();
  e.summary = summary;
  e.variableRegisters = module.bindings.files[3].used;
  finalizeSlotTable(module.bindings, e.variableRegisters);
  // Tested before sizeSpirvState, which would otherwise allocate records for the excessive count.
  // Exactly 65536 is still accepted.
  if (summary.registersUsed > kSpirvRegisterLimit || e.variableRegisters > kSpirvRegisterLimit) {
    // No register records for numbers no generator gives; the shader becomes the constant 0.
    failSpirvRecords(e);
    e.summary.registersUsed = 0;
    e.variableRegisters = 0;
  }
  sizeSpirvState(e);
  beginSpirvShader(e);
}

// Removes variables that no code reads, together with the stores into them, by sliding the
// remaining instructions down in place. It can run only after the last load is written. The
// dropped ids are not reused, which is valid because the header's bound is just an upper limit.
void dropUnusedSpirvVariables(SpirvEmitter& e) {
  CodegenVector<std::uint8_t> unused(e.nextId, 0);
  bool any = false;
  for (const SpirvRegisterRecord& r : e.registers) {
    for (std::uint32_t b = 0; b < 3; ++b) {
      if (r.variables[b] != kSpirvNoVariable && !r.read[b] && r.variables[b] < e.nextId) {
        unused[r.variables[b]] = 1;
        any = true;
      }
    }
  }
  if (!any) return;
  BufferView& v = *e.view;
  std::uint64_t in = e.functionStart;
  std::uint64_t out = e.functionStart;
  const std::uint64_t end = v.pos;
  while (in + 4 <= end) {
    const std::uint32_t head = readWord(v, in);
    const std::uint64_t bytes = 4ull * (head >> 16);
    // A zero length would never advance the walk, and a length past the end would read beyond the
    // module.
    if (bytes == 0 || in + bytes > end) break;
    const std::uint32_t op = head & 0xFFFF;
    bool drop = false;
    if (op == spv::Variable && bytes >= 12) {
      // A Variable holds its type in word 1 and its result id in word 2, at byte 8, whereas a
      // Store names its pointer in word 1, at byte 4.
      const std::uint32_t id = readWord(v, in + 8);
      drop = id < unused.size() && unused[id];
    } else if (op == spv::Store && bytes >= 8) {
      const std::uint32_t pointer = readWord(v, in + 4);
      drop = pointer < unused.size() && unused[pointer];
    }
    if (!drop) {
      // Source and destination can overlap: dropping one five-word variable moves what follows by
      // just 20 bytes. Hence memmove.
      if (out != in) std::memmove(v.data + out, v.data + in, static_cast<std::size_t>(bytes));
      out += bytes;
    }
    in += bytes;
  }
  v.pos = out;
  v.furthest = out;
}

void finishSpirvShader(SpirvEmitter& e) {
  // A loop still open leaves its block structure incomplete, so the module cannot be finished.
  if (!e.openLoops.empty()) failSpirvRecords(e);
  if (writing(e)) {
    SpirvValue output = loadSpirvRegister(e, kSpirvFloat, e.outputRegister);
    output = swizzleSpirvValue(e, output, 4, 0xE4);
    if (e.outputWriteMask == 1) output = swizzleSpirvValue(e, output, 4, 0);
    writeSpirvInstruction(e, spv::Store, {e.outputVariable, output.id});
    writeSpirvInstruction(e, spv::Return, {});
    writeSpirvInstruction(e, spv::FunctionEnd, {});
  }
  // Only now is every read known.
  if (writing(e)) dropUnusedSpirvVariables(e);
  BufferView& v = *e.view;
  // Measured after the unused variables are gone and before the trailing "main" is appended, so
  // the patched size covers the SPIR-V words alone.
  const std::uint64_t moduleBytes = v.pos - e.headerPos;
  if (writing(e) && moduleBytes > 0xFFFFFFFFull) e.status = SpirvStatus::FormatLimit;
  // On failure the placeholders stay unpatched; destroySpirvEmitter then writes the whole blob
  // again.
  if (!writing(e)) return;
  patchWord(v, e.boundPos, e.nextId);
  patchWord(v, e.moduleSizePos, static_cast<std::uint32_t>(moduleBytes));
  patchWord(v, e.sizeWordPos, e.uniformBytes);
  ensureViewCapacity(v, 4);
  for (char c : std::string_view("main")) appendU8(v, static_cast<std::uint8_t>(c));
  v.furthest = v.pos;
  finishShaderBlob(v, *e.bindings, e.textureFlags->data(), static_cast<std::uint32_t>(e.textureFlags->size()),
                   e.summary.textureCount);
}

// Call once, after the last record. It finishes the module, swaps in the zero shader on failure,
// and cuts the constant pool back to its length at init, dropping entries added meanwhile. The
// returned status can be an error even though the buffer holds a complete blob.
SpirvStatus destroySpirvEmitter(SpirvEmitter& e) {
  finishSpirvShader(e);
  if (!writing(e)) rewriteAsZeroShader(e);
  if (e.module && e.module->pool.size() > e.poolSizeAtStart) e.module->pool.resize(e.poolSizeAtStart);
  const SpirvStatus status = e.status;
  e.floatConstants = {};
  e.uintConstants = {};
  e.loops = {};
  e.registers = {};
  e.validRegisters = {};
  e.members = {};
  e.textureVariables = {};
  e.openLoops = {};
  return status;
}

}  // namespace talvex
