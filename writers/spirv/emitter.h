// The SPIR-V writer: turns the allocated IR records of one pixel function into a Vulkan fragment shader
// (a SPIR-V 1.2 module behind a "SNYD" sub-header) inside a shader blob.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "base/allocator.h"
#include "codegen/ir.h"
#include "output/buffer_view.h"

namespace talvex {

// Base types of SPIR-V values; 0 is "none".
inline constexpr std::uint32_t kSpirvFloat = 1;
inline constexpr std::uint32_t kSpirvUint = 2;
inline constexpr std::uint32_t kSpirvBool = 3;

// Type id kinds.
inline constexpr std::uint32_t kSpirvValueType = 0;
inline constexpr std::uint32_t kSpirvFunctionPointer = 1;
inline constexpr std::uint32_t kSpirvUniformPointer = 2;

// Types sit at fixed ids so that (base, lanes, kind) maps to its id by arithmetic. Bool has one lane only.
constexpr std::uint32_t spirvTypeId(std::uint32_t base, std::uint32_t lanes, std::uint32_t kind) {
  const std::uint32_t first = base == kSpirvFloat ? 2 : base == kSpirvUint ? 14 : 26;
  return 3 * lanes - 3 + kind + first;
}

// Fixed ids below the first free one.
namespace spirvid {
inline constexpr std::uint32_t kVoid = 1;
inline constexpr std::uint32_t kFunctionType = 29;
inline constexpr std::uint32_t kImage = 30;
inline constexpr std::uint32_t kImagePointer = 31;
inline constexpr std::uint32_t kSampler = 32;
inline constexpr std::uint32_t kSamplerPointer = 33;
inline constexpr std::uint32_t kSampledImage = 34;
inline constexpr std::uint32_t kUniformStruct = 35;
inline constexpr std::uint32_t kUniformStructPointer = 36;
inline constexpr std::uint32_t kInputPointer = 37;
inline constexpr std::uint32_t kOutputPointer = 38;
inline constexpr std::uint32_t kMain = 39;
inline constexpr std::uint32_t kEntryLabel = 40;
inline constexpr std::uint32_t kFirstFree = 37;  // beginSpirvShader takes 37 to 40 first
}  // namespace spirvid

struct SpirvValue {
  std::uint32_t base = 0;
  std::uint32_t lanes = 0;
  std::uint32_t id = 0;
};

inline constexpr std::uint32_t kSpirvNoVariable = 0xFFFFFFFFu;

struct SpirvRegisterRecord {
  std::uint32_t variables[3] = {kSpirvNoVariable, kSpirvNoVariable, kSpirvNoVariable};  // by base - 1
  std::uint8_t read[3] = {0, 0, 0};
  SpirvValue cached;
  std::uint8_t valid = 0;
  std::uint8_t dirty = 0;     // the cached value is not in the variable yet
  std::uint8_t needs = 0;     // bit base - 1: the pre-scan found a value of that base for the register
  std::uint8_t heldBase = 0;  // base of the value the register holds, cached or last flushed
};

struct SpirvUniformMember {
  std::uint32_t offset = 0;
  std::uint32_t base = 0;
  std::uint32_t lanes = 0;
};

inline constexpr std::uint32_t kSpirvMaxOperands = 32;

// The operands of one instruction; a list that would pass 32 words counts on, so the writer can refuse it.
struct SpirvOperandList {
  std::uint32_t words[kSpirvMaxOperands] = {};
  std::uint64_t count = 0;

  void push(std::uint32_t w) {
    if (count < kSpirvMaxOperands) words[count] = w;
    ++count;
  }
};

// What the writer reports when it is destroyed. Malformed: the records could not be written (a record
// without a form, a slot or loop key outside its table, unbalanced loops); the blob holds the constant-0
// shader. FormatLimit: an instruction passed a limit of the binary form; the function must not be placed.
enum class SpirvStatus : std::uint32_t { Ok, Malformed, FormatLimit };

// What the generator's target descriptor tells the writer: the engine it writes for.
struct SpirvTarget {
  std::uint32_t engine = 0;
};

struct SpirvLoopLabels {
  std::uint32_t header = 0;
  std::uint32_t merge = 0;
  std::uint32_t continueTarget = 0;
};

template <class K, class V>
using SpirvMap = std::unordered_map<K, V, std::hash<K>, std::equal_to<K>, AlignedAllocator<std::pair<const K, V>>>;

struct SpirvEmitter {
  SpirvTarget target;
  BufferView* view = nullptr;

  const CodegenVector<IrInstruction>* instructions = nullptr;
  const BindingTables* bindings = nullptr;
  const CodegenVector<std::uint32_t>* textureFlags = nullptr;
  IrModule* module = nullptr;
  std::size_t poolSizeAtStart = 0;

  std::uint32_t variableRegisters = 0;
  GeneratorSummary summary;

  std::uint32_t usesSeed = 0;
  std::uint32_t file0Base = 0;
  std::uint32_t keyedBase = 0;
  std::uint32_t file1Base = 0;
  std::uint32_t file2Base = 0;
  std::uint32_t memberCount = 0;
  std::uint32_t uniformCount = 0;
  std::uint32_t uniformBytes = 0;

  std::uint32_t outputWriteMask = 0;
  std::uint32_t samplerVariables[4] = {kSpirvNoVariable, kSpirvNoVariable, kSpirvNoVariable, kSpirvNoVariable};

  // registersUsed + variable registers, then one more: the output colour.
  CodegenVector<SpirvRegisterRecord> registers;
  CodegenVector<std::uint32_t> validRegisters;  // the registers whose cache is valid, for the flushes
  std::uint32_t outputRegister = 0;

  std::uint32_t nextId = spirvid::kFirstFree;

  std::uint64_t sizeWordPos = 0;
  std::uint64_t moduleSizePos = 0;
  std::uint64_t headerPos = 0;
  std::uint64_t boundPos = 0;
  std::uint64_t functionStart = 0;

  std::uint32_t outputVariable = 0;
  SpirvValue coordinate;
  std::uint32_t inputVariable = 0;
  std::uint32_t glslImport = 0;
  std::uint32_t uniformVariable = 0;

  SpirvValue floatZero, uintZero, uintOnes, boolFalse, boolTrue;
  std::uint32_t floatZeroVector = 0;  // the initialisers of the register variables
  std::uint32_t uintZeroVector = 0;

  CodegenVector<std::uint32_t> textureVariables;
  SpirvMap<std::uint32_t, SpirvValue> floatConstants;
  SpirvMap<std::uint32_t, SpirvValue> uintConstants;
  CodegenVector<SpirvUniformMember> members;
  SpirvMap<std::uint32_t, SpirvLoopLabels> loops;
  CodegenVector<std::uint32_t> openLoops;  // keys, innermost last

  SpirvStatus status = SpirvStatus::Ok;
  std::uint32_t currentRecord = kNone;  // index of the record being written; its operands come before it
};

// Fills the emitter (finalizing the module's binding tables), then begins the shader: everything up to the
// first instruction of a record is written to the view, which must stand at position 0 of an empty block.
void initSpirvEmitter(SpirvEmitter& e, SpirvTarget target, BufferView& view, const GeneratorSummary& summary,
                      IrModule& module);
void beginSpirvShader(SpirvEmitter& e);
// One record that is not dead; index is its position in the module (~0 for a synthesised record).
void emitSpirvRecord(SpirvEmitter& e, const IrInstruction& record, std::uint32_t index);
// Finishes the module and the blob, cuts the constant pool back and frees the caches.
SpirvStatus destroySpirvEmitter(SpirvEmitter& e);

// Sections and parts, exposed for the tests.
void layoutSpirvUniformBlock(SpirvEmitter& e);
std::uint32_t layoutStd140Member(std::uint32_t& size, std::uint32_t lanes);
void prescanSpirvRecords(SpirvEmitter& e);
SpirvValue declareSpirvScalarConstant(SpirvEmitter& e, std::uint32_t base, std::uint32_t bits);
void packSpirvString(SpirvOperandList& list, std::string_view text);
void dropUnusedSpirvVariables(SpirvEmitter& e);
// Stores the output, ends the function, drops the variables nothing read, patches the bound and the sizes
// and finishes the blob.
void finishSpirvShader(SpirvEmitter& e);
// Slot files 1 to 3, whose written slots are shader variables.
constexpr bool isSpirvVariableKind(std::uint32_t kind) { return kind >= kAccessSlotFile1 && kind <= kAccessSlotFile3; }
// The register a store or load of such a kind names, with its slot's lanes and base code.
bool findSpirvVariableSlot(const SpirvEmitter& e, std::uint32_t kind, std::uint32_t immediate, std::uint32_t& reg,
                           std::uint32_t& lanes, std::uint32_t& baseCode);

// Instruction writers: a list that passes a format limit writes nothing and sets the status.
void writeSpirvInstruction(SpirvEmitter& e, std::uint32_t opcode, const SpirvOperandList& operands);
void writeSpirvInstruction(SpirvEmitter& e, std::uint32_t opcode, std::initializer_list<std::uint32_t> operands);
void writeSpirvTypeStruct(SpirvEmitter& e, const CodegenVector<std::uint32_t>& memberTypes);
std::uint32_t takeSpirvId(SpirvEmitter& e);
// Marks the records unwritable; the blob becomes the constant-0 shader.
void failSpirvRecords(SpirvEmitter& e);

// The base a record's value has (1 float, 2 uint, 3 bool): fixed by the opcode, or the record's own.
std::uint32_t spirvRecordBase(const IrInstruction& record);
// The base of a record's flags, float when it carries none.
std::uint32_t spirvFlagsBase(std::uint32_t flags);

// Register cache, operands and values (the instruction selection).
SpirvValue resolveSpirvOperand(SpirvEmitter& e, const IrInstruction& record, std::uint32_t k, std::uint32_t base,
                               std::uint32_t lanes, std::uint32_t selector);
SpirvValue resolveSpirvLoad(SpirvEmitter& e, const IrInstruction& load, std::uint32_t base, std::uint32_t lanes);
SpirvValue loadSpirvUniformMember(SpirvEmitter& e, std::uint32_t member);
SpirvValue swizzleSpirvValue(SpirvEmitter& e, SpirvValue value, std::uint32_t lanes, std::uint32_t selector);
SpirvValue convertSpirvValue(SpirvEmitter& e, SpirvValue value, std::uint32_t base);
SpirvValue loadSpirvRegister(SpirvEmitter& e, std::uint32_t base, std::uint32_t reg);
// slotLanes > 1: lane c of the register's four-lane value is replaced; otherwise the value replaces it.
void storeSpirvRegister(SpirvEmitter& e, std::uint32_t reg, SpirvValue value, std::uint32_t c, std::uint32_t slotLanes);
void flushSpirvRegisters(SpirvEmitter& e);

// The writer as finishCode drives it.
class SpirvRecordWriter final : public IrRecordSink {
 public:
  explicit SpirvRecordWriter(SpirvEmitter& emitter) : emitter_(emitter) {}
  void writeRecord(const IrInstruction& record, std::uint32_t index) override { emitSpirvRecord(emitter_, record, index); }

 private:
  SpirvEmitter& emitter_;
};

}  // namespace talvex
