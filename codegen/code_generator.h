// The interface of every code generator, its common state and the builder that appends IR records.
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

class CodeGenerator {
 public:
  CodeGenerator(const CodeGenerator&) = delete;
  CodeGenerator& operator=(const CodeGenerator&) = delete;

  // The five operations, in slot order.
  virtual void emitConstantOutput(std::uint32_t bits, bool raw) = 0;
  virtual void compileOutput(const Program& program, bool raw) = 0;
  virtual void compileGraph(const Program& program, std::uint32_t selector, std::uint32_t laneOffset) = 0;
  virtual void emitConstantValue(const std::uint32_t lanes[4], std::uint32_t width, std::uint32_t offset) = 0;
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

 protected:
  CodeGenerator(IrModule& module, GeneratorContext context, CodegenTarget target, std::uint32_t isaLevel);
  ~CodeGenerator() = default;

  // Common parts of slots 0 to 3.
  void emitConstantOutputCommon(std::uint32_t bits, bool raw);
  void emitConstantValueCommon(const std::uint32_t lanes[4], std::uint32_t width, std::uint32_t offset);
  // Adds the current seed unless raw, then stores the result as the seed.
  void storeSeed(std::uint32_t value, bool raw);
  // Random state slot, lowering records and schedule of the module.
  void resetGraphState();
  // Marks every loop range of the program pending and finds how the ranges nest.
  void prepareLoops(const Program& program);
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

  IrModule& module_;
  GeneratorContext context_;
  std::uint32_t width_ = 1;
  std::uint32_t rowCache_[kSimdConstantRows];
  std::uint32_t constantSearchStart_ = 0;
  GeneratorSummary summary_;
  std::uint32_t loopDepth_ = 0;
  PendingLoopSet pendingLoops_;
  CodegenVector<std::uint32_t> innerLoop_;   // per instruction: its innermost loop range
  CodegenVector<std::uint32_t> loopParent_;  // per range: the range that encloses it
  CodegenTarget target_;
  std::uint32_t isaLevel_;
  bool failed_ = false;
  bool finished_ = false;
};

}  // namespace talvex
