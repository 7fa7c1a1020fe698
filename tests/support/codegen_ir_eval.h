// Runs IR as a writer receives it: the records and moves replayed by finishCode, through the registers
// the allocation gave them, reading table, pool and slot loads and writing the output vector.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "codegen/ir.h"
#include "support/codegen_eval_env.h"

namespace talvex::testing {

// Keeps every replayed record, in order.
class RecordingSink final : public IrRecordSink {
 public:
  struct Entry {
    IrInstruction record;
    std::uint32_t index;  // ~0 for a record synthesised from a move
  };
  void writeRecord(const IrInstruction& record, std::uint32_t index) override { entries.push_back({record, index}); }
  std::vector<Entry> entries;
};

struct IrEvalOptions {
  // Pool loads read the laid-out constant buffer (after layoutConstantBuffer) instead of the pool.
  bool poolThroughBuffer = false;
  // Locations from here up are spill slots: an operand there is read from its slot, and an operand with
  // no register at all (a load the allocator folded into its user) is read through that load.
  std::uint32_t registerCount = 0xFFFFFFFFu;
  // NaN as the SSE instructions treat it: fge and fgt (not less than, not less or equal) hold on an
  // unordered lane, and min and max give the second operand unless the first is smaller (larger), so
  // wherever either is NaN and for two zeros.
  bool sseNanRules = false;
};

struct IrEvalResult {
  std::array<std::uint32_t, 16> output{};
  bool capped = false;  // the step cap ended the run
  std::uint64_t steps = 0;
};

IrEvalResult runRecords(const std::vector<RecordingSink::Entry>& entries, const IrModule& module,
                        EvalEnvironment& env, const IrEvalOptions& options = {});
// Replays the module's records with registerCount and runs them.
IrEvalResult evaluateIr(const IrModule& module, std::uint32_t registerCount, EvalEnvironment& env,
                        const IrEvalOptions& options = {});

}  // namespace talvex::testing
