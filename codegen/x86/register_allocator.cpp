#include "codegen/x86/register_allocator.h"

#include <utility>

#include "codegen/capabilities.h"
#include "output/checks.h"

namespace talvex {
namespace {

// Per-operand state of the record being allocated.
constexpr std::uint32_t kUsed = 1;
constexpr std::uint32_t kLastUse = 2;
constexpr std::uint32_t kMemoryReadable = 4;
constexpr std::uint32_t kNotInRegister = 8;
constexpr std::uint32_t kFromMemory = 16;
constexpr std::uint32_t kGivesLocation = 32;

// Load kinds that a packed instruction may read whatever their width (whole rows or words in a larger
// block): spill slots, table rows, pool constants, the seed, random words, descriptor bytes.
constexpr std::uint32_t kAlwaysReadableKinds = (1u << 2) | (1u << 3) | (1u << 4) | (1u << 10) | (1u << 11) | (1u << 12);

struct Operand {
  std::uint32_t value = kNone;
  std::uint32_t flags = 0;
};

class Allocation {
 public:
  explicit Allocation(X86AllocationState& s)
      : s_(s), m_(*s.module), recs_(m_.instructions), R_(s.registerCount) {}

  void run();

 private:
  std::uint32_t owner(std::uint32_t loc) const { return cpuLocationOwner(s_, loc); }
  void setOwner(std::uint32_t loc, std::uint32_t v) { setCpuLocationOwner(s_, loc, v); }
  std::uint32_t freeRegister();
  std::uint32_t bestVictim(std::uint32_t i, const Operand* ops, std::uint32_t skip) const;
  std::uint32_t takeRegister(std::uint32_t i, const Operand* ops);
  bool memoryReadable(std::uint32_t v, std::uint32_t cap) const;
  void allocateRecord(std::uint32_t i);

  X86AllocationState& s_;
  IrModule& m_;
  CodegenVector<IrInstruction>& recs_;
  const std::uint32_t R_;
};

std::uint32_t Allocation::freeRegister() {
  for (std::uint32_t r = s_.cursor; r < R_; ++r) {
    if (owner(r) == kNone) {
      s_.cursor = r;
      return r;
    }
  }
  s_.cursor = R_;
  return kNone;
}

// The register owner with the furthest next use, among those this record does not read.
std::uint32_t Allocation::bestVictim(std::uint32_t i, const Operand* ops, std::uint32_t skip) const {
  std::uint32_t best = kNone;
  for (std::uint32_t r = 0; r < R_; ++r) {
    const std::uint32_t v = owner(r);
    if (v == kNone || v == i || v == ops[0].value || v == ops[1].value || v == skip) continue;
    if (best == kNone || recs_[v].orderKey > recs_[best].orderKey) best = v;
  }
  return best;
}

std::uint32_t Allocation::takeRegister(std::uint32_t i, const Operand* ops) {
  std::uint32_t r = freeRegister();
  if (r != kNone) return r;
  const std::uint32_t victim = bestVictim(i, ops, kNone);
  TALVEX_CHECK(victim != kNone, "x86 allocation without a register or a victim");
  return allocateSpillSlotX86(s_, i, victim);
}

bool Allocation::memoryReadable(std::uint32_t v, std::uint32_t cap) const {
  const IrInstruction& rec = recs_[v];
  if (rec.location != kNone) return rec.location >= R_;
  if (rec.opcode != kIrLoad || (rec.flags & kIrFlagDead) == 0) return false;
  if ((kAlwaysReadableKinds >> (rec.flags & kIrFlagKindMask)) & 1) return true;
  if (cap & kCapScalarForm) return rec.lanes == 1 || rec.lanes >= 3;
  return rec.lanes >= 4;
}

void Allocation::allocateRecord(std::uint32_t i) {
  IrInstruction& r = recs_[i];
  const std::uint32_t cap = capabilityX86(r.opcode);
  TALVEX_CHECK(r.opcode != kIrEndLoop || s_.loopDepth > 0, "x86 loop end without its loop");
  // 1, 2, 4: unused loads produce nothing; loop points pin the live values, reproducible ones only lose
  // their registers.
  if (!beginCpuRecord(s_, i, true)) return;
  // 3: a reproducible load with one user folds into it.
  if (r.opcode == kIrLoad && (r.flags & kIrFlagConstant) && r.firstUser == r.lastUser) {
    r.location = kNone;
    r.flags |= kIrFlagDead;
    return;
  }

  // 5: operand state.
  Operand ops[2];
  for (std::uint32_t k = 0; k < 2; ++k) {
    const std::uint32_t v = r.operands[k];
    if ((cap & (kCapReadsA << k)) == 0 || v == kNone) continue;
    ops[k].value = v;
    ops[k].flags = kUsed;
    if (r.nextUser[k] == kNone) ops[k].flags |= kLastUse;
    if (recs_[v].location >= R_) ops[k].flags |= kNotInRegister;
    if (memoryReadable(v, cap)) ops[k].flags |= kMemoryReadable;
  }
  const bool sameValue = ops[0].value == ops[1].value;
  auto swapOperands = [&] {
    std::swap(r.operands[0], r.operands[1]);
    std::swap(r.nextUser[0], r.nextUser[1]);
    std::swap(ops[0], ops[1]);
  };
  auto memoryCandidate = [](std::uint32_t f) {
    return (f & (kLastUse | kMemoryReadable | kNotInRegister)) == (kLastUse | kMemoryReadable | kNotInRegister);
  };
  // 6: two-address and commutative swaps; dying memory operands are read in place.
  bool swappable = (cap & kCapCommutative) && (ops[0].flags & kUsed) && (ops[1].flags & kUsed) && !sameValue;
  if (cap & kCapTwoAddress) {
    if (ops[0].flags & kLastUse) {
      swappable = false;
    } else if (swappable && (ops[1].flags & kLastUse)) {
      swapOperands();
      swappable = false;
    }
  }
  if (!sameValue) {
    if ((cap & kCapMemoryA) && (ops[0].flags & kUsed) && memoryCandidate(ops[0].flags)) {
      ops[0].flags |= kFromMemory;
      swappable = false;
    }
    if ((cap & kCapMemoryB) && (ops[1].flags & kUsed) && memoryCandidate(ops[1].flags)) {
      ops[1].flags |= kFromMemory;
      swappable = false;
    } else if (swappable && (cap & kCapMemoryB) && memoryCandidate(ops[0].flags)) {
      swapOperands();
      ops[1].flags |= kFromMemory;
      swappable = false;
    }
  }
  // 7: destination reuse.
  bool fresh = false;
  if (cap & kCapValue) {
    if ((ops[0].flags & kUsed) && (ops[0].flags & kLastUse) && !(ops[0].flags & kFromMemory)) {
      ops[0].flags |= kGivesLocation;
    } else if (!(cap & kCapTwoAddress) && (ops[1].flags & kUsed) && (ops[1].flags & kLastUse) &&
               !(ops[1].flags & kFromMemory) && !sameValue) {
      ops[1].flags |= kGivesLocation;
    } else {
      fresh = true;
    }
  }
  // 8, 9: registers needed; under pressure, read more operands in place or reuse one for the result.
  auto needsLoad = [&](std::uint32_t k) {
    return (ops[k].flags & kUsed) && (ops[k].flags & kNotInRegister) && !(ops[k].flags & kFromMemory);
  };
  std::uint32_t need = (fresh ? 1 : 0) + (needsLoad(0) ? 1 : 0) + (!sameValue && needsLoad(1) ? 1 : 0);
  if (need > 0) {
    std::uint32_t freeCount = 0;
    for (std::uint32_t reg = 0; reg < R_; ++reg) freeCount += owner(reg) == kNone ? 1 : 0;
    if (freeCount < need) {
      // Victims by decreasing key; V is the last of the first `need`, the one with the nearest next use.
      std::uint32_t victims[3] = {kNone, kNone, kNone};
      std::uint32_t found = 0;
      for (std::uint32_t reg = 0; reg < R_; ++reg) {
        const std::uint32_t v = owner(reg);
        if (v == kNone || v == i || v == ops[0].value || v == ops[1].value) continue;
        std::uint32_t at = found < need ? found++ : need;
        while (at > 0 && recs_[victims[at - 1]].orderKey < recs_[v].orderKey) {
          if (at < need) victims[at] = victims[at - 1];
          --at;
        }
        if (at < need) victims[at] = v;
      }
      auto vKey = [&]() -> std::uint32_t {
        std::uint32_t at = need == 0 ? 0 : need - 1;
        if (at >= found) at = found ? found - 1 : 0;
        return victims[at] == kNone ? kNone : recs_[victims[at]].orderKey;
      };
      auto undecided = [](std::uint32_t f) {
        return (f & (kMemoryReadable | kNotInRegister)) == (kMemoryReadable | kNotInRegister) &&
               !(f & (kFromMemory | kGivesLocation));
      };
      if ((cap & kCapMemoryA) && !sameValue && (ops[0].flags & kUsed) && undecided(ops[0].flags) &&
          r.nextUser[0] <= vKey()) {
        ops[0].flags |= kFromMemory;
        --need;
        swappable = false;
      }
      bool toStep4 = (cap & kCapMemoryB) == 0;
      if (!toStep4 && !sameValue && need != 0 && (ops[1].flags & kUsed) && undecided(ops[1].flags) &&
          r.nextUser[1] <= vKey()) {
        ops[1].flags |= kFromMemory;
        --need;
        swappable = false;
        toStep4 = true;
      }
      if (!toStep4 && swappable && need != 0 && undecided(ops[0].flags) && r.nextUser[0] <= vKey()) {
        swapOperands();
        ops[1].flags |= kFromMemory;
        --need;
        swappable = false;
      }
      if (need != 0 && (cap & kCapValue) && !(ops[0].flags & kGivesLocation) && !(ops[1].flags & kGivesLocation)) {
        if ((ops[0].flags & kUsed) && !(ops[0].flags & kFromMemory) && r.nextUser[0] <= vKey()) {
          ops[0].flags |= kGivesLocation;
          fresh = false;
        } else if (!sameValue && (ops[1].flags & kUsed) && !(ops[1].flags & kFromMemory) &&
                   (swappable || !(cap & kCapTwoAddress)) && r.nextUser[1] <= vKey()) {
          ops[1].flags |= kGivesLocation;
          fresh = false;
          if (cap & kCapTwoAddress) swapOperands();
        }
      }
    }
  }
  // 10: operands into registers.
  for (std::uint32_t k = 0; k < 2; ++k) {
    if (!(ops[k].flags & kUsed)) continue;
    const std::uint32_t v = ops[k].value;
    if (k == 1 && sameValue) {
      r.operandRegisters[1] = r.operandRegisters[0];
      continue;
    }
    IrInstruction& val = recs_[v];
    const std::uint32_t loc = val.location;
    if ((ops[k].flags & kFromMemory) || loc < R_) {
      r.operandRegisters[k] = loc;
      // A packed read of a narrower pool constant must stay inside its laid-out row.
      if (loc == kNone && (val.flags & kIrFlagKindMask) == kAccessPool && val.lanes < 4 &&
          !((cap & kCapScalarForm) && val.lanes == 1) && val.immediate < m_.pool.size()) {
        m_.pool[val.immediate].widestUse = 4;
      }
      continue;
    }
    const std::uint32_t reg = takeRegister(i, ops);
    setOwner(reg, v);
    m_.moves.push_back(MoveRecord{i, v, loc, reg});
    r.operandRegisters[k] = reg;
    const bool gives = (ops[k].flags & kGivesLocation) != 0;
    const bool dies = (ops[k].flags & kLastUse) != 0;
    if (!gives || dies) {
      releaseCpuOldLocation(s_, v, loc);
      val.location = reg;
    }
  }
  // 11: destination.
  if (cap & kCapValue) {
    std::uint32_t dest = kNone;
    for (std::uint32_t k = 0; k < 2 && dest == kNone; ++k) {
      if (!(ops[k].flags & kGivesLocation)) continue;
      dest = r.operandRegisters[k];
      const std::uint32_t v = ops[k].value;
      if (!(ops[k].flags & kLastUse) && recs_[v].location == dest) allocateSpillSlotX86(s_, i, v);
    }
    if (dest == kNone) dest = takeRegister(i, ops);
    setOwner(dest, i);
    r.destination = dest;
    r.location = dest;
  } else {
    r.destination = kNone;
    r.location = kNone;
  }
  // 12: keys and deaths.
  for (std::uint32_t k = 0; k < 2; ++k) {
    if (!(ops[k].flags & kUsed) || (k == 1 && sameValue)) continue;
    const std::uint32_t v = ops[k].value;
    recs_[v].orderKey = r.nextUser[k];
    if (ops[k].flags & kLastUse) {
      // A register that went to the result stays with it; kill releases the rest.
      if (recs_[v].location == r.destination) recs_[v].location = kNone;
      killCpuValue(s_, v, r.destination);
    }
  }
  // 13: the two-address form writes over operand a.
  if ((cap & kCapTwoAddress) && (ops[0].flags & kUsed) && r.destination != r.operandRegisters[0]) {
    m_.moves.push_back(MoveRecord{i, ops[0].value, r.operandRegisters[0], r.destination});
    r.operandRegisters[0] = r.destination;
  }
  releaseUnreadCpuValue(s_, i);
}

void Allocation::run() {
  runCpuAllocation(s_, [this](std::uint32_t i) { allocateRecord(i); });
}

}  // namespace

std::uint32_t allocateSpillSlotX86(X86AllocationState& state, std::uint32_t before, std::uint32_t record) {
  IrModule& m = *state.module;
  IrInstruction& rec = m.instructions[record];
  const std::uint32_t reg = rec.location;
  if (rec.flags & kIrFlagConstant) {
    // A constant is loaded again where it is needed: it only loses its register.
    rec.location = kNone;
    freeSpillSlotX86(state, reg);
  } else {
    evictCpuValue(state, before, record, reg);
  }
  return reg;
}

std::uint32_t nextFreeSpillSlotX86(X86AllocationState& state) { return nextFreeCpuSpillSlot(state); }

void freeSpillSlotX86(X86AllocationState& state, std::uint32_t location) { freeCpuSpillSlot(state, location); }

void allocateRegistersX86(X86AllocationState& state) { Allocation(state).run(); }

}  // namespace talvex
