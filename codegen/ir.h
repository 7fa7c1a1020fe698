// The intermediate representation shared by every code generator and every writer.
#pragma once

#include <cstdint>

#include "codegen/binding_tables.h"
#include "codegen/codegen_vector.h"
#include "codegen/frame.h"
#include "codegen/ir_opcodes.h"
#include "codegen/program.h"
// The tables that loads of kinds 3 and 11 read: part of what a record means to every writer.
#include "codegen/random_constant_table.h"
#include "codegen/simd_constant_table.h"

namespace talvex {

// Load and store kinds (flags bits 0..3).
enum IrAccessKind : std::uint32_t {
  kAccessOutput = 1,
  kAccessSpill = 2,
  kAccessSimdTable = 3,
  kAccessPool = 4,
  kAccessSlotFile0 = 5,
  kAccessKeyed = 6,
  kAccessSlotFile1 = 7,
  kAccessSlotFile2 = 8,
  kAccessSlotFile3 = 9,
  kAccessSeed = 10,
  kAccessRandomTable = 11,
  kAccessTextureByte = 12,
};

// Record flags.
inline constexpr std::uint32_t kIrFlagKindMask = 0xF;
inline constexpr std::uint32_t kIrFlagConstant = 0x10;
inline constexpr std::uint32_t kIrFlagDead = 0x20;
inline constexpr std::uint32_t kIrFlagFloat = 0x10000;
inline constexpr std::uint32_t kIrFlagUint = 0x20000;
inline constexpr std::uint32_t kIrFlagBool = 0x40000;

// Summary feature flags.
inline constexpr std::uint32_t kFeatureConstantBuffer = 0x1;
inline constexpr std::uint32_t kFeatureSeed = 0x40;
inline constexpr std::uint32_t kFeatureSlots = 0x80;
inline constexpr std::uint32_t kFeatureLoop = 0x100;
// Bit 12 + mode: a sample in sampler mode (linear + 2 clamp) is present.
inline constexpr std::uint32_t kFeatureSamplerModeFirst = 0x1000;

// Eighteen words, in this order.
struct IrInstruction {
  std::uint32_t opcode = 0;
  std::uint32_t lanes = 1;
  std::uint32_t operands[3] = {kNone, kNone, kNone};
  std::uint32_t immediate = 0;
  std::uint32_t flags = 0;
  std::uint32_t firstUser = kNone;
  std::uint32_t lastUser = kNone;
  std::uint32_t nextUser[3] = {kNone, kNone, kNone};
  std::uint32_t destination = kNone;
  std::uint32_t operandRegisters[3] = {kNone, kNone, kNone};
  std::uint32_t location = kNone;
  std::uint32_t orderKey = 0;
};
static_assert(sizeof(IrInstruction) == 72);

struct IrConstant {
  std::uint32_t lanes[4] = {0, 0, 0, 0};  // a narrower constant repeats its pattern
  std::uint32_t width = 1;
  std::uint32_t widestUse = 1;
  std::uint32_t instruction = kNone;  // the pool load; after layout the word offset in the constant buffer
};

struct MoveRecord {
  std::uint32_t before = 0;
  std::uint32_t source = 0;
  std::uint32_t from = kNone;
  std::uint32_t to = kNone;
};

struct GeneratorSummary {
  std::uint32_t registersUsed = 0;
  std::uint32_t featureFlags = 0;
  std::uint32_t textureCount = 0;
};

// Pool lookup by the leading lanes of a constant, giving the first constant of the search window whose
// first n lanes equal the asked ones. A uniform ask (all n lanes equal, the usual scalar) uses one entry
// per lane value holding, for each n, the first constant that starts with n copies of it; any other ask
// uses an entry per (n, lanes). Open addressing over one flat array; clearing bumps a generation, so
// moving the window costs nothing.
struct ConstantIndex {
  struct Slot {
    std::uint32_t generation = 0;
    std::uint32_t tag = 0;  // hash bits; the low three give the width, 0 for a uniform entry
    std::uint32_t pool[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
  };
  CodegenVector<Slot> slots;  // a power of two in size
  std::uint32_t generation = 1;
  std::uint32_t count = 0;
};

// One per link; the per-function vectors are emptied by each generator's reset.
struct IrModule {
  IrModule();

  CodegenVector<IrConstant> pool;
  ConstantIndex constantIndex;
  CodegenVector<std::uint32_t> constantBuffer;
  FrameRecords frame;
  CodegenVector<IrInstruction> instructions;
  BindingTables bindings;
  CodegenVector<std::uint32_t> stack;
  CodegenVector<std::uint32_t> spillOwners;
  CodegenVector<MoveRecord> moves;
  CodegenVector<std::uint32_t> textureFlags;
  std::uint32_t poolBase = 0;
  bool integerMode = false;
  std::uint32_t selector = 0;
  std::uint32_t laneOffset = 0;
  std::uint32_t randomStateSlot = kNone;
};

// Appends a record and threads its operands' use lists; returns its index.
std::uint32_t emit(IrModule& module, std::uint32_t op, std::uint32_t width, std::uint32_t a, std::uint32_t b,
                   std::uint32_t c, std::uint32_t immediate, std::uint32_t flags);

// Forgets every entry: the search window has moved past them all.
void clearConstantIndex(IrModule& module);
// The first pool constant at or after start whose first width lanes equal lanes, or ~0.
std::uint32_t findPoolConstant(const IrModule& module, std::uint32_t start, const std::uint32_t* lanes,
                               std::uint32_t width);
// Appends a constant whose lane j is lanes[j mod width]; returns its pool index.
// start is the current search start, as for findPoolConstant.
std::uint32_t appendPoolConstant(IrModule& module, std::uint32_t start, const std::uint32_t* lanes,
                                 std::uint32_t width);

// What the GPU writers do when they are destroyed: their constants live in the shader, so the pool goes
// back to its size at the generator's reset.
void cutPoolToBase(IrModule& module);

// Empties the per-function state of the module and records the pool base.
void resetFunctionState(IrModule& module);

// What finishCode hands the records to: each target's writer implements it.
class IrRecordSink {
 public:
  virtual ~IrRecordSink() = default;
  // index is the record's position, or ~0 for a record synthesised from a move.
  virtual void writeRecord(const IrInstruction& record, std::uint32_t index) = 0;
};

// Builds the record that replays one move; registerCount separates registers from spill slots.
IrInstruction makeMoveRecord(const IrModule& module, const MoveRecord& move, std::uint32_t registerCount);
// Hands every record to the sink in order, each preceded by the moves recorded before it; dead records are
// skipped. Shared by every finishCode.
void replayInstructions(const IrModule& module, std::uint32_t registerCount, IrRecordSink& sink);

}  // namespace talvex
