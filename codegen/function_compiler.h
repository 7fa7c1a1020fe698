// The function bytecode compiler: compiles a decoded program, lane by lane, straight into function bytecode
// for engines that may not run generated machine code. Each instruction lane is one record of a dataflow
// graph; a value with two or more users is kept in a temporary the first time it is computed, and the
// records only one side of a select needs are computed inside that side.
#pragma once

#include <cstdint>

#include "codegen/codegen_vector.h"
#include "codegen/link_queries.h"
#include "codegen/program.h"
#include "codegen/slot_counts.h"

namespace talvex {

struct BufferView;

struct ComponentRecord {
  std::uint32_t instruction = kNone;
  std::uint32_t lane = 0;
  std::uint32_t firstInput = 0;  // into the compiler's input list; entries may be none
  std::uint32_t inputCount = 0;
  std::uint32_t firstUser = 0;   // into the compiler's user list
  std::uint32_t userCount = 0;   // the function's result counts as one
  std::uint32_t firstCollected = 0;  // select: records computed before its branches
  std::uint32_t collectedCount = 0;
  std::uint32_t region = 0;
  std::uint32_t visit = 0;       // ~0 once the region pass visited it
  std::uint32_t collected = kNone;
  std::uint32_t temporary = kNone;
  std::uint32_t firstTemporary = kNone;  // lanes 1.. of a value computed at once
  std::uint8_t result = 0;       // fromPolar / sampleImageAt that is the value function's result
  std::uint8_t emitted = 0;
  std::uint8_t rootUser = 0;     // one of the function's result lanes
  std::uint8_t mustStore = 0;    // computed before a select's jump: kept in a temporary
};

// Up to four records per instruction, built on first request.
struct ComponentRecordSet {
  std::uint32_t lanes[4] = {kNone, kNone, kNone, kNone};
};

class FunctionCompiler {
 public:
  FunctionCompiler(LinkQueries& host, SlotCounts& counts);

  // Appends the function's bytecode to the view and resolves its jumps. A format limit passed on the way
  // (a slot or temporary beyond 65535, a jump beyond the signed 16-bit range) marks counts.limitExceeded.
  void compileFunction(BufferView& view, const Program& program, bool output);

 private:
  friend void destroyComponentRecords(FunctionCompiler& compiler, std::uint32_t first, std::uint32_t last);
  // What emitting one record does, in order; children are emitted by frames of their own.
  enum class ActionKind : std::uint8_t {
    Child,              // emit record a
    ChildPop,           // emit record a, then pop it
    ChildPopUnstored,   // unless record a holds a temporary: emit it, then pop it
    ChildPopUnemitted,  // unless record a was emitted: emit it, then pop it
    Unit,               // u32 unit a (a half unit when it carries an operand)
    Word,               // unit a, then the word b
    Half,               // half unit a with operand b
    HalfInput,          // half unit a with lane b, reading input uid c
    Temporary,          // half unit a on temporary b
    Constant,           // constant lane: type a, bits b
    LoadTemporaryOf,    // the temporary of lane b + 1 of record a
    StoreTemporaries,   // a new temporaries for lanes 1..a of this record, from the top: store and pop each
    StoreVariable,      // opcode 6 on file a, variable number b
    LoadVariable,       // opcode 5 on file a, variable number b; c: written as a store's read-back
    SelectJumpIf,
    SelectJump,
    SelectEnd,
    LoopBegin,          // limit a
    LoopExit,           // a: 1 when a break condition was emitted
    LoopClose,
    OutputSplit,
  };

  struct Action {
    ActionKind kind;
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::uint32_t c = 0;
  };

  struct Frame {
    std::uint32_t record = kNone;
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    std::uint32_t cursor = 0;
    std::uint64_t jumpIf = 0;  // label indices of the select's jumps
    std::uint64_t jump = 0;
    bool popAfterChild = false;
  };


  std::uint32_t buildComponentGraph(std::uint32_t instruction, std::uint32_t lane);
  std::uint32_t recordFor(std::uint32_t instruction, std::uint32_t lane);
  void linkUsers();
  void assignBranchRegions(std::uint32_t root);
  void markBranchRegion(std::uint32_t start, std::uint32_t region);
  void collectBranchRegion(std::uint32_t select, std::uint32_t region, std::size_t firstMember,
                           CodegenVector<std::uint32_t>& chosen);
  void emitComponentCode(std::uint32_t root);
  void planRecord(Frame& frame);
  void resolveFunctionFixups();

  std::uint32_t lanesOf(std::uint32_t instruction) const;
  std::uint32_t newTemporaries(std::uint32_t n);
  void writeTemporary(std::uint16_t opcode, std::uint32_t temporary);
  void writeVariable(std::uint16_t opcode, std::uint32_t file, std::uint32_t slot, bool isSet);
  void fail() { counts_.limitExceeded = true; }

  LinkQueries& host_;
  SlotCounts& counts_;
  BufferView* view_ = nullptr;
  const Program* program_ = nullptr;
  CodegenVector<std::uint64_t> loopStarts_;
  CodegenVector<std::uint64_t> loopExits_;  // label indices, ~0 for none
  CodegenVector<ComponentRecordSet> sets_;
  CodegenVector<ComponentRecord> records_;
  CodegenVector<std::uint32_t> inputs_;
  CodegenVector<std::uint32_t> pendingPairs_;  // instruction * 4 + lane per input entry, until built
  CodegenVector<std::uint32_t> users_;
  CodegenVector<std::uint32_t> collected_;
  CodegenVector<Action> actions_;
  CodegenVector<Frame> frames_;
  CodegenVector<std::uint32_t> work_;
  std::uint32_t mode_ = 0;  // 0 value function, 1 output, 2 output with the output flag set
  bool randomUsed_ = false;
  std::uint32_t nextTemporary_ = 0;
  std::uint32_t regionCounter_ = 0;
  std::uint64_t markWork_ = 0;
  std::uint64_t markBudget_ = 0;
  // Jump position -> target position. Jumps are written in increasing position, so the list stays sorted.
  struct Label {
    std::uint64_t jump;
    std::uint64_t target;
  };
  CodegenVector<Label> labels_;
  // Writes a jump with its label fixup; returns its index in the label list.
  std::uint64_t newJump(std::uint16_t opcode);
  CodegenVector<std::uint8_t> stored_;        // per instruction: its variable stores are written
  CodegenVector<std::uint32_t> readTemps_;    // per instruction: first temporary of its variable read
};

// Frees the records of instructions first to last (exclusive) and the vectors they use.
void destroyComponentRecords(FunctionCompiler& compiler, std::uint32_t first, std::uint32_t last);

}  // namespace talvex
