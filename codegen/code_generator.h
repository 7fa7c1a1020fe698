// The interface of every code generator, its common state, the builder that appends IR records and the
// lowering of programs that every target shares. A target supplies the hooks of "Target lowering" below
// (its idioms, sampling, conversions and link answers), its loop counter form and its capability column.
#pragma once

#include <cstdint>

#include "codegen/capabilities.h"
#include "codegen/ir.h"
#include "codegen/link_queries.h"
#include "codegen/program.h"
#include "codegen/simd_constant_table.h"
#include "codegen/slot_counts.h"

namespace talvex {

struct BufferView;

// What a generator is built with: the link's answers for the function (none outside a link) and the counts
// of slots the compiled code uses.
struct GeneratorContext {
  LinkQueries* link = nullptr;
  SlotCounts* slotCounts = nullptr;
};

// The steps a loop pass may take on n elements linked by m edges (instructions and operands, or components
// and uses) before it finishes in one linear walk: a few dozen per element, far above what realistic
// nesting needs.
inline std::uint64_t loopWorkBudget(std::uint64_t n, std::uint64_t m, std::uint64_t loops) {
  return 32 * (n + m + loops + 1);
}

// Loops of a program not yet opened, one bit per loop range: programs may hold any number of loops.
class PendingLoopSet {
 public:
  void reset(std::uint32_t count);
  bool test(std::uint32_t k) const { return k < count_ && ((words_[k >> 6] >> (k & 63)) & 1) != 0; }
  void clear(std::uint32_t k);
  // The lowest pending loop at or after k, or ~0.
  std::uint32_t next(std::uint32_t k) const;
  bool empty() const { return pending_ == 0; }

 private:
  CodegenVector<std::uint64_t> words_;
  std::uint32_t count_ = 0;
  std::uint32_t pending_ = 0;
};

// How a loop's pass counter counts down: an integer word (decremented by adding all ones) or a float.
enum class LoopCounterForm : std::uint8_t { Integer, Float };

class CodeGenerator {
 public:
  CodeGenerator(const CodeGenerator&) = delete;
  CodeGenerator& operator=(const CodeGenerator&) = delete;

  // The five operations, in slot order; slots 0 to 3 are the same on every target.
  virtual void emitConstantOutput(std::uint32_t bits, bool raw);
  virtual void compileOutput(const Program& program, bool raw);
  virtual void compileGraph(const Program& program, std::uint32_t selector, std::uint32_t laneOffset);
  virtual void emitConstantValue(const std::uint32_t lanes[4], std::uint32_t width, std::uint32_t offset);
  virtual void finishCode(BufferView& out) = 0;

  // Builder.
  std::uint32_t emit(std::uint32_t op, std::uint32_t width, std::uint32_t a, std::uint32_t b, std::uint32_t c,
                     std::uint32_t immediate, std::uint32_t flags);
  std::uint32_t emitLoad(std::uint32_t kind, std::uint32_t immediate, std::uint32_t extraFlags);
  std::uint32_t emitStore(std::uint32_t kind, std::uint32_t value, std::uint32_t immediate);
  std::uint32_t emitUnary(std::uint32_t op, std::uint32_t a, std::uint32_t immediate, std::uint32_t flags);
  std::uint32_t emitBinary(std::uint32_t op, std::uint32_t a, std::uint32_t b, std::uint32_t immediate,
                           std::uint32_t flags);
  std::uint32_t emitBinary4(std::uint32_t op, std::uint32_t a, std::uint32_t b, std::uint32_t immediate,
                            std::uint32_t flags);
  // slotLane = slot x 4 + lane. A slot past file 0's fixed slots loads zero; one past a file's limit
  // fails the function (the link then reports the format limit).
  std::uint32_t emitLoadSlot(std::uint32_t file, std::uint32_t slotLane, std::uint32_t extraFlags);
  // Returns value; a refused store is dropped.
  std::uint32_t emitStoreSlot(std::uint32_t file, std::uint32_t value, std::uint32_t slotLane);
  std::uint32_t zeroConstant();
  std::uint32_t allOnesConstant();
  std::uint32_t tableConstant(std::uint32_t row) { return tableConstantAtWidth(row, width_); }
  std::uint32_t tableConstant2(std::uint32_t row) { return tableConstantAtWidth(row, 2); }
  std::uint32_t tableConstant4(std::uint32_t row) { return tableConstantAtWidth(row, 4); }
  std::uint32_t tableConstantAtWidth(std::uint32_t row, std::uint32_t width);
  std::uint32_t internConstant(const std::uint32_t lanes[4], std::uint32_t width);
  std::uint32_t splatConstant(std::uint32_t value, std::uint32_t width);
  // word: a lane word of a constant instruction of the given value type; interned at the current width.
  std::uint32_t scalarConstant(std::uint32_t word, std::uint32_t type);
  std::uint32_t inputValue(std::uint32_t component, std::uint32_t input);
  std::uint32_t emitInterleavePair(std::uint32_t a, std::uint32_t b, std::uint32_t width);
  std::uint32_t emitXorUint(std::uint32_t a, std::uint32_t b);
  std::uint32_t emitTruncation(std::uint32_t value, std::uint32_t width);
  std::uint32_t emitLaneBroadcast(std::uint32_t value);
  // An unsigned word as a float, rounded once: by its 16-bit halves, as conversions are signed.
  std::uint32_t emitUintToFloat(std::uint32_t value);

  // Loop boundaries: no record created before one is reused after it.
  void flushLoopBoundary();
  void resetGenerator();

  IrModule& module() { return module_; }
  const GeneratorSummary& summary() const { return summary_; }
  std::uint32_t width() const { return width_; }
  void setWidth(std::uint32_t width) { width_ = width; }
  std::uint32_t loopDepth() const { return loopDepth_; }
  std::uint32_t cachedRow(std::uint32_t row) const { return row < kSimdConstantRows ? rowCache_[row] : kNone; }
  std::uint32_t constantSearchStart() const { return constantSearchStart_; }
  // A function that hit a format limit must not be placed in the linked image.
  bool failed() const { return failed_; }
  CodegenTarget target() const { return target_; }
  std::uint32_t isaLevel() const { return isaLevel_; }

  // Shared lowering state the idioms read.
  bool hasCondition(std::uint32_t component) const;
  // The lane mask under which a component runs; the component must have a controlling condition.
  std::uint32_t conditionMask(std::uint32_t component);
  // The generator's own file-3 slots (random state, loop counters and kept values), before the variables.
  std::uint32_t resourceCounter() const { return resourceCounter_; }
  std::uint32_t emitUnary4(std::uint32_t op, std::uint32_t a, std::uint32_t immediate, std::uint32_t flags);

 protected:
  CodeGenerator(IrModule& module, GeneratorContext context, CodegenTarget target, std::uint32_t isaLevel,
                LoopCounterForm loopCounter = LoopCounterForm::Integer);
  ~CodeGenerator() = default;

  // ---- Target lowering: what each target does its own way ----
  // Idioms (the class forms of the lowering idioms).
  virtual std::uint32_t lowerSelect(std::uint32_t mask, std::uint32_t a, std::uint32_t b, std::uint32_t type) = 0;
  virtual std::uint32_t lowerNot(std::uint32_t x) = 0;
  virtual std::uint32_t lowerNegate(std::uint32_t x) = 0;
  virtual std::uint32_t lowerAbs(std::uint32_t x) = 0;
  virtual std::uint32_t lowerFloor(std::uint32_t x) = 0;
  virtual std::uint32_t lowerTrunc(std::uint32_t x) = 0;
  virtual std::uint32_t lowerCeil(std::uint32_t x) = 0;
  // mode 0 cosine, 1 sine.
  virtual std::uint32_t lowerSinCos(std::uint32_t mode, std::uint32_t x) = 0;
  virtual std::uint32_t lowerTan(std::uint32_t x) = 0;
  virtual std::uint32_t lowerFromPolar(std::uint32_t component) = 0;
  virtual std::uint32_t lowerLog(std::uint32_t x) = 0;
  virtual std::uint32_t lowerLog2(std::uint32_t x) = 0;
  virtual std::uint32_t lowerExp(std::uint32_t x, std::uint32_t type) = 0;
  virtual std::uint32_t lowerExp2(std::uint32_t x) = 0;
  virtual std::uint32_t lowerPow(std::uint32_t a, std::uint32_t b, std::uint32_t type) = 0;
  virtual std::uint32_t lowerModulo(std::uint32_t a, std::uint32_t b, bool integer) = 0;
  virtual std::uint32_t lowerAtan2(std::uint32_t a, std::uint32_t b) = 0;
  virtual std::uint32_t lowerRandom(std::uint32_t component, std::uint32_t scale) = 0;
  virtual std::uint32_t lowerVariableGet(const Instruction& ins, std::uint32_t component, std::uint32_t file) = 0;
  virtual std::uint32_t lowerVariableSet(const Instruction& ins, std::uint32_t component, std::uint32_t file) = 0;
  // Sampling: the texture's sample s at width 4 (the channel reduction is shared). header is the image
  // node's header word.
  virtual std::uint32_t sampleTexture(std::uint32_t coordinate, std::uint32_t texture, std::uint32_t header,
                                      bool linear, bool clamp) = 0;
  // Link answers: the header word of an image reference, its texture number (kNone: no image).
  virtual std::uint32_t imageHeaderOf(std::uint32_t reference) = 0;
  virtual std::uint32_t textureNumberOf(std::uint32_t reference) = 0;
  // Renames uid as the link does; the link's constant lanes of the input, or null once the read is recorded.
  virtual const std::uint32_t* resolveInput(std::uint32_t& uid) = 0;
  // The conversion of an input's loaded word to the value its type has inside the function.
  virtual std::uint32_t convertInput(std::uint32_t value, std::uint32_t type) = 0;
  // Binding-table hooks; nothing on the CPU targets. base: 1 float, 2 uint, 3 bool; use: 1 read, 2 write.
  virtual void markSlot(std::uint32_t file, std::uint32_t slot, std::uint32_t lanes, std::uint32_t base,
                        std::uint32_t use) {
    (void)file, (void)slot, (void)lanes, (void)base, (void)use;
  }
  virtual void noteKeyedSlot(std::uint32_t uid, std::uint32_t lanes, std::uint32_t base) {
    (void)uid, (void)lanes, (void)base;
  }

  // ---- The shared lowering ----
  void emitConstantOutputCommon(std::uint32_t bits, bool raw);
  void emitConstantValueCommon(const std::uint32_t lanes[4], std::uint32_t width, std::uint32_t offset);
  // Adds the current seed unless raw, then stores the result as the seed.
  void storeSeed(std::uint32_t value, bool raw);
  void lowerGraph(const Program& program);
  void lowerComponent(std::uint32_t component, const Program& program);
  std::uint32_t lowerKind(const Program& program, std::uint32_t component);
  std::uint32_t lowerInputNode(const Instruction& instruction, std::uint32_t lane);
  // Samples the node once; its result word holds the sample.
  void lowerImageSample(const Program& program, std::uint32_t component);
  void declareRandomState(std::uint32_t slot);
  // Random state slot, lowering records and schedule of the module.
  void resetGraphState();
  // Marks every loop of the program pending and finds which instructions each one runs on every pass.
  void prepareLoops(const Program& program);
  // What prepareLoops falls back to on hostile nesting: one walk per loop that visits each instruction once.
  void holdLoopsByReach(const Program& program, const CodegenVector<std::uint32_t>& byStart);
  // The frame, schedule, conditions and loops every lowering starts from. An empty program is the
  // constant 0.0, stored here: false means there is nothing more to lower.
  bool prepareGraph(const Program& program, std::uint32_t mark);
  // The pending loops whose ranges hold instruction i, outermost first, as loop instruction indices; they
  // are no longer pending. The generator opens each (openLoop) after its own preparations.
  void takeLoopsToOpen(const Program& program, std::uint32_t i, CodegenVector<std::uint32_t>& ends);
  void openLoop(std::uint32_t loopIndex);
  void closeLoop(std::uint32_t loopIndex);
  // The smallest loop end among the ranges that hold i, or ~0.
  std::uint32_t innermostLoopEnd(const Program& program, std::uint32_t i) const;
  // The lowering's per-function state, cleared by a restart.
  void restartLowering();

 private:
  std::uint32_t maskOfSelect(std::uint32_t selectComponent, std::uint32_t condition);
  std::uint32_t lowerLoopComponent(const Program& program, std::uint32_t component);
  // Gives a loop with a limit its counter slot in file 3, once.
  void reserveLoopCounter(const Program& program, std::uint32_t loopIndex);
  void openLoopPass(const Program& program, std::uint32_t loopIndex);
  void closeLoopPass(const Program& program, std::uint32_t loopIndex);
  // The test of loop loopIndex's break condition; on a target whose break leaves only the innermost loop,
  // a break of an outer loop sets the leave slot to that loop's open depth.
  void emitLoopBreak(std::uint32_t loopIndex, std::uint32_t condition);
  // Right after the end of the loop that was open at depth, in the loop around it: a leave begun inside
  // leaves this loop too unless this is the loop it belongs to.
  void continueLeave(std::uint32_t depth);
  std::uint32_t leaveDepthConstant(std::uint32_t depth);
  std::uint32_t loopConditionMask(std::uint32_t loopIndex);
  std::uint32_t firstUncomputedCondition(std::uint32_t condition);
  void includeLoopsOfNeededInstructions(const Program& program);
  void includeLoopLanes(const Program& program, std::uint32_t k, CodegenVector<std::uint32_t>& added);
  void includeRemainingLoops(const Program& program, CodegenVector<std::uint8_t>& seen,
                             CodegenVector<std::uint32_t>& added);
  void gatherLoopBodies(const Program& program);
  void prepareResources(const Program& program);
  void storeOutput(const FrameComponent& component);

 protected:

  IrModule& module_;
  GeneratorContext context_;
  std::uint32_t width_ = 1;
  std::uint32_t rowCache_[kSimdConstantRows];
  std::uint32_t constantSearchStart_ = 0;
  GeneratorSummary summary_;
  std::uint32_t loopDepth_ = 0;
  PendingLoopSet pendingLoops_;
  CodegenVector<std::uint32_t> innerLoop_;   // per instruction: the innermost loop whose passes run it
  CodegenVector<std::uint32_t> loopParent_;  // per loop: the loop whose passes run it
  CodegenTarget target_;
  std::uint32_t isaLevel_;
  LoopCounterForm loopCounter_;
  bool failed_ = false;
  bool finished_ = false;
  std::uint32_t resourceCounter_ = 0;
  bool breakLeavesInnermost_ = false;  // a break leaves only the innermost open loop (shader targets)

 private:
  // Per program instruction: the file-3 counter slot of a loop with a count, whether it is open or closed.
  CodegenVector<std::uint32_t> loopCounters_;
  CodegenVector<std::uint8_t> loopState_;
  CodegenVector<std::uint32_t> openLoops_;  // loop instruction indices, innermost last
  // Per loop instruction: the first of its file-3 slots that keep the result of its last full pass.
  CodegenVector<std::uint32_t> loopValues_;
  CodegenVector<std::uint32_t> loopLaneValues_;  // per component of such a loop: its value after the loop
  CodegenVector<std::uint32_t> firstBreakLoop_;  // per instruction: a loop whose break condition it is
  CodegenVector<std::uint32_t> nextBreakLoop_;   // per loop instruction: the next loop with that condition
  CodegenVector<std::uint32_t> openDepth_;       // per loop instruction: its place in openLoops_ while open
  // Per entry of openLoops_: the lowest open depth a break inside that loop leaves to, or ~0.
  CodegenVector<std::uint32_t> openLeaves_;
  // The file-3 slot that holds the open depth a break in progress leaves to (kNoLeave otherwise), or ~0.
  std::uint32_t leaveSlot_ = kNone;
  // Per component: the mask of a select component's condition, cached.
  CodegenVector<std::uint32_t> selectMasks_;
  // Per condition: the next condition above it that may still lack its value (see firstUncomputedCondition).
  CodegenVector<std::uint32_t> conditionUp_;
};

}  // namespace talvex
