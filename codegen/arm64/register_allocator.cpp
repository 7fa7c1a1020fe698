#include "codegen/arm64/register_allocator.h"

#include "codegen/capabilities.h"
#include "output/checks.h"

namespace talvex {
namespace {

constexpr std::uint32_t kRegisters = 32;

// swizzle immediates the writer builds over its destination before reading every source lane.
constexpr bool swizzleWritesOverSource(std::uint32_t immediate) {
  return immediate == 1 || immediate == 2 || immediate == 3 || immediate == 64;
}

class Allocation {
 public:
  explicit Allocation(Arm64AllocationState& s) : s_(s), m_(*s.module), recs_(m_.instructions) {}

  void run();

 private:
  std::uint32_t owner(std::uint32_t loc) const { return cpuLocationOwner(s_, loc); }
  bool isOperand(const IrInstruction& r, std::uint32_t v) const {
    return v == r.operands[0] || v == r.operands[1] || v == r.operands[2];
  }
  bool dies(std::uint32_t v, std::uint32_t i) const { return recs_[v].lastUser == kNone || recs_[v].lastUser <= i; }
  std::uint32_t freeRegister(std::uint32_t skip0, std::uint32_t skip1);
  std::uint32_t victimRegister(std::uint32_t i);
  std::uint32_t takeRegister(std::uint32_t i, std::uint32_t skip0, std::uint32_t skip1);
  void allocateRecord(std::uint32_t i);

  Arm64AllocationState& s_;
  IrModule& m_;
  CodegenVector<IrInstruction>& recs_;
};

// The lowest free register, from the cursor up, other than the two skipped.
std::uint32_t Allocation::freeRegister(std::uint32_t skip0, std::uint32_t skip1) {
  bool below = true;
  for (std::uint32_t r = s_.cursor; r < kRegisters; ++r) {
    if (owner(r) != kNone) continue;
    if (r == skip0 || r == skip1) {
      below = false;
      continue;
    }
    if (below) s_.cursor = r;
    return r;
  }
  if (below) s_.cursor = kRegisters;
  return kNone;
}

// The register whose owner, read by nothing in record i, has the furthest next use; the lowest on a tie.
std::uint32_t Allocation::victimRegister(std::uint32_t i) {
  const IrInstruction& r = recs_[i];
  std::uint32_t best = kNone;
  std::uint32_t bestKey = 0;
  for (std::uint32_t reg = 0; reg < kRegisters; ++reg) {
    const std::uint32_t v = owner(reg);
    if (v == kNone || v == i || isOperand(r, v)) continue;
    const std::uint32_t key = recs_[v].orderKey;
    if (best == kNone || key > bestKey) {
      best = reg;
      bestKey = key;
    }
  }
  TALVEX_CHECK(best != kNone, "arm64 allocation without a register or a victim");
  return best;
}

// A free register, or one emptied by evicting its owner to its home or to the lowest free slot.
std::uint32_t Allocation::takeRegister(std::uint32_t i, std::uint32_t skip0, std::uint32_t skip1) {
  std::uint32_t reg = freeRegister(skip0, skip1);
  if (reg != kNone) return reg;
  reg = victimRegister(i);
  evictCpuValue(s_, i, owner(reg), reg);
  return reg;
}

void Allocation::allocateRecord(std::uint32_t i) {
  // 1, 2: unused loads produce nothing; loop points pin the live values, constants too (an end without
  // its loop is the writer's to refuse).
  if (!beginCpuRecord(s_, i, false)) return;
  IrInstruction& r = recs_[i];
  const std::uint32_t cap = capabilityArm64(r.opcode);

  // 3: keys; 4: operands in slots come back into registers.
  std::uint32_t used[3] = {kNone, kNone, kNone};
  for (std::uint32_t k = 0; k < 3; ++k) {
    const std::uint32_t v = r.operands[k];
    if ((cap & (kCapReadsA << k)) == 0 || v >= i) continue;
    used[k] = v;
    recs_[v].orderKey = r.nextUser[k];
  }
  for (std::uint32_t k = 0; k < 3; ++k) {
    const std::uint32_t v = used[k];
    if (v == kNone) continue;
    IrInstruction& val = recs_[v];
    if (val.location >= kRegisters) {
      const std::uint32_t slot = val.location;
      const std::uint32_t reg = takeRegister(i, kNone, kNone);
      m_.moves.push_back(MoveRecord{i, v, slot, reg});
      releaseCpuOldLocation(s_, v, slot);
      setCpuLocationOwner(s_, reg, v);
      val.location = reg;
    }
    r.operandRegisters[k] = val.location;
  }

  // 5, 6: dying operands give their registers back; the destination may take the first of them.
  std::uint32_t dest = kNone;
  if (cap & kCapValue) {
    const bool mayReuse = !(r.opcode == kIrSwizzle && swizzleWritesOverSource(r.immediate));
    for (std::uint32_t k = 0; k < 3 && dest == kNone && mayReuse; ++k) {
      if (used[k] == kNone || !dies(used[k], i)) continue;
      if (r.opcode == kIrSelect && k != 0) continue;          // BSL needs b and c intact until it runs
      if (r.opcode == kIrShiftLeftByLane0 && k == 0) continue;  // the shift counts are built in d first
      dest = r.operandRegisters[k];
    }
  }
  for (std::uint32_t k = 0; k < 3; ++k) {
    const std::uint32_t v = used[k];
    if (v == kNone || !dies(v, i) || recs_[v].location == kNone) continue;
    if (recs_[v].location == dest) recs_[v].location = kNone;
    killCpuValue(s_, v, dest);
  }
  if ((cap & kCapValue) == 0) {
    r.destination = r.location = kNone;
    return;
  }
  // 7: a fresh register, never one this record still reads from where the writer needs it whole.
  if (dest == kNone) {
    std::uint32_t skip0 = kNone, skip1 = kNone;
    if (r.opcode == kIrSelect) {
      skip0 = r.operandRegisters[1];
      skip1 = r.operandRegisters[2];
    } else if ((r.opcode == kIrSwizzle && swizzleWritesOverSource(r.immediate)) || r.opcode == kIrShiftLeftByLane0) {
      skip0 = r.operandRegisters[0];
    }
    dest = takeRegister(i, skip0, skip1);
  }
  setCpuLocationOwner(s_, dest, i);
  r.destination = dest;
  r.location = dest;
  releaseUnreadCpuValue(s_, i);
}

void Allocation::run() {
  runCpuAllocation(s_, [this](std::uint32_t i) { allocateRecord(i); });
}

}  // namespace

void allocateRegistersArm64(Arm64AllocationState& state) {
  state.registerCount = kRegisters;
  Allocation(state).run();
}

}  // namespace talvex
