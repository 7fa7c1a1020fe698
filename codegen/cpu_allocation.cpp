/*
 * Tracks where each value lives during CPU allocation: locations below registerCount are
 * registers, those from it upward are spill slots, and spillOwners records the owners of both.
 * beginCpuAllocation must run first to size the tables. beginCpuRecord then pins live values at
 * loop boundaries and breaks, giving each a home: a spill slot that stays its own across the
 * passes of a loop. The stores this needs are added to the module's moves.
 */
#include "codegen/cpu_allocation.h"

#include <algorithm>
#include <functional>

namespace talvex {
namespace {

std::uint32_t ownerOf(const CpuAllocationState& s, std::uint32_t loc) { return cpuLocationOwner(s, loc); }

void pushFreeSlot(CpuAllocationState& s, std::uint32_t loc) {
  s.freeSlots.push_back(loc);
  std::push_heap(s.freeSlots.begin(), s.freeSlots.end(), std::greater<>());
}

}  // namespace

void beginCpuAllocation(CpuAllocationState& s) {
  IrModule& m = *s.module;
  const std::size_t n = m.instructions.size();
  s.home.assign(n, kNone);
  s.defDepth.assign(n, 0);
  s.unpinned.clear();
  s.deadHomes.clear();
  s.deadHomes.resize(1);
  s.loopDepth = 0;
  s.cursor = 0;
  s.freeSlots.clear();
  s.registersUsed = 0;
  m.spillOwners.clear();
  m.moves.clear();
  for (IrInstruction& r : m.instructions) {
    r.destination = kNone;
    r.operandRegisters[0] = r.operandRegisters[1] = r.operandRegisters[2] = kNone;
    r.location = kNone;
  }
}

bool beginCpuRecord(CpuAllocationState& s, std::uint32_t i, bool keepConstants) {
  IrInstruction& r = s.module->instructions[i];
  if (r.opcode == kIrLoad && r.lastUser == kNone) {
    r.flags |= kIrFlagDead;
    r.location = kNone;
    return false;
  }
  r.orderKey = r.firstUser;
  s.defDepth[i] = s.loopDepth;
  // Every path through a loop meets with its live values in their homes and the registers free; a break
  // leaves with them in their homes too.
  if (r.opcode == kIrLoop) {
    pinCpuLoopValues(s, i, true, keepConstants);
    ++s.loopDepth;
    if (s.deadHomes.size() <= s.loopDepth) s.deadHomes.resize(static_cast<std::size_t>(s.loopDepth) + 1);
  } else if (r.opcode == kIrEndLoop) {
    // Pinning comes before leaving: the next pass may still read the homes that leaving releases,
    // so a store made here must not land in one.
    pinCpuLoopValues(s, i, true, keepConstants);
    leaveCpuLoop(s);
  } else if (r.opcode == kIrBreakIf) {
    pinCpuLoopValues(s, i, false, keepConstants);
  }
  return true;
}

void releaseUnreadCpuValue(CpuAllocationState& s, std::uint32_t i) {
  IrInstruction& r = s.module->instructions[i];
  if (r.lastUser != kNone || r.location == kNone) return;
  freeCpuSpillSlot(s, r.location);
  r.location = kNone;
}

void releaseCpuOldLocation(CpuAllocationState& s, std::uint32_t v, std::uint32_t loc) {
  // A home is kept when its value moves away, as later passes may read it.
  if (loc == kNone || loc == s.home[v]) return;
  if (ownerOf(s, loc) == v) freeCpuSpillSlot(s, loc);
}

std::uint32_t nextFreeCpuSpillSlot(CpuAllocationState& s) {
  // Each entry leaves the heap once, so a function's spill locations cost n log n however they interleave.
  const CodegenVector<std::uint32_t>& owners = s.module->spillOwners;
  const auto size = static_cast<std::uint32_t>(owners.size());
  while (!s.freeSlots.empty()) {
    const std::uint32_t loc = s.freeSlots.front();
    // An entry can be stale, its slot taken again or trimmed off the end. The slot returned stays
    // in the heap; once it has an owner, a later call drops it.
    if (loc < size && owners[loc] == kNone) return loc;
    std::pop_heap(s.freeSlots.begin(), s.freeSlots.end(), std::greater<>());
    s.freeSlots.pop_back();
  }
  return size < s.registerCount ? s.registerCount : size;
}

void evictCpuValue(CpuAllocationState& s, std::uint32_t before, std::uint32_t v, std::uint32_t reg) {
  IrInstruction& rec = s.module->instructions[v];
  // The home already holds the value, so no store is recorded.
  if (v < s.home.size() && s.home[v] != kNone) {
    rec.location = s.home[v];
  } else {
    const std::uint32_t slot = nextFreeCpuSpillSlot(s);
    setCpuLocationOwner(s, slot, v);
    rec.location = slot;
    s.module->moves.push_back(MoveRecord{before, v, reg, slot});
    // Remembered so that the next pin can make this slot the home without a second store.
    s.unpinned.push_back(v);
  }
  freeCpuSpillSlot(s, reg);
}

// Serves registers too: these lower the cursor, while spill slots go to the heap. Trimming then
// makes the array end at an owned location.
void freeCpuSpillSlot(CpuAllocationState& s, std::uint32_t location) {
  CodegenVector<std::uint32_t>& owners = s.module->spillOwners;
  if (location >= owners.size()) return;
  owners[location] = kNone;
  if (location < s.registerCount) {
    if (location < s.cursor) s.cursor = location;
  } else {
    pushFreeSlot(s, location);
  }
  while (!owners.empty() && owners.back() == kNone) owners.pop_back();
}

void setCpuLocationOwner(CpuAllocationState& s, std::uint32_t loc, std::uint32_t v) {
  CodegenVector<std::uint32_t>& owners = s.module->spillOwners;
  if (loc >= owners.size()) {
    // Spill locations skipped over are free gaps the heap must know of.
    for (auto gap = std::max(static_cast<std::uint32_t>(owners.size()), s.registerCount); gap < loc; ++gap) {
      pushFreeSlot(s, gap);
    }
    owners.resize(static_cast<std::size_t>(loc) + 1, kNone);
  }
  owners[loc] = v;
  // A high-water mark that freeing does not lower. With 16 registers and 10 entries in owners,
  // taking location 18 puts gaps 16 and 17 in the heap and raises a lower mark to 19.
  if (loc + 1 > s.registersUsed) s.registersUsed = loc + 1;
}

void pinCpuLoopValues(CpuAllocationState& s, std::uint32_t i, bool freeRegisters, bool keepConstants) {
  IrModule& m = *s.module;
  for (std::uint32_t v : s.unpinned) {
    const std::uint32_t loc = m.instructions[v].location;
    // A value evicted earlier already sits in a spill slot, which becomes its home if it still
    // owns it.
    if (loc != kNone && loc >= s.registerCount && s.home[v] == kNone && ownerOf(s, loc) == v) s.home[v] = loc;
  }
  s.unpinned.clear();
  for (std::uint32_t r = 0; r < s.registerCount; ++r) {
    const std::uint32_t v = ownerOf(s, r);
    if (v == kNone) continue;
    IrInstruction& rec = m.instructions[v];
    if (rec.lastUser == i) continue;  // read here for the last time
    if (keepConstants && (rec.flags & kIrFlagConstant)) {
      // Constants get no home or store here; they only lose their register when registers are
      // freed.
      if (freeRegisters) {
        rec.location = kNone;
        freeCpuSpillSlot(s, r);
      }
      continue;
    }
    if (s.home[v] == kNone) {
      const std::uint32_t slot = nextFreeCpuSpillSlot(s);
      setCpuLocationOwner(s, slot, v);
      s.home[v] = slot;
      m.moves.push_back(MoveRecord{i, v, r, slot});
    }
    // At a break the registers stay filled, as the path that remains in the loop goes on using
    // them.
    if (freeRegisters) {
      rec.location = s.home[v];
      freeCpuSpillSlot(s, r);
    }
  }
}

void killCpuValue(CpuAllocationState& s, std::uint32_t v, std::uint32_t keep) {
  IrInstruction& rec = s.module->instructions[v];
  const std::uint32_t home = s.home[v];
  if (rec.location != kNone && rec.location != keep && rec.location != home && ownerOf(s, rec.location) == v) {
    freeCpuSpillSlot(s, rec.location);
  }
  rec.location = kNone;
  if (home == kNone) return;
  // A value defined at depth 0 and killed at depth 2 may be read again on the next pass, so its
  // home waits in list 0 until the outer loop ends. One killed at its own depth frees its home at
  // once.
  if (s.loopDepth <= s.defDepth[v]) {
    if (ownerOf(s, home) == v) freeCpuSpillSlot(s, home);
  } else {
    s.deadHomes[s.defDepth[v]].push_back(v);
  }
}

bool leaveCpuLoop(CpuAllocationState& s) {
  // An end with no open loop changes nothing.
  if (s.loopDepth == 0) return false;
  --s.loopDepth;
  for (std::uint32_t v : s.deadHomes[s.loopDepth]) {
    if (ownerOf(s, s.home[v]) == v) freeCpuSpillSlot(s, s.home[v]);
  }
  s.deadHomes[s.loopDepth].clear();
  return true;
}

}  // namespace talvex
