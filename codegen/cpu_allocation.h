// The allocation state both CPU register allocators keep between a reset and the next one, and the spill
// slot bookkeeping they share: the lowest free register and spill location over the module's owner vector, and the home slots that
// keep a value in one place for the rest of the loops it lives across.
#pragma once

#include <cstdint>

#include "codegen/codegen_vector.h"
#include "codegen/ir.h"

namespace talvex {

struct CpuAllocationState {
  IrModule* module = nullptr;
  std::uint32_t registerCount = 16;  // x86: 16 on the 64-bit conventions, 8 on the 32-bit ones; arm64: 32
  std::uint32_t cursor = 0;          // no free register lies below it
  std::uint32_t registersUsed = 0;   // 1 + the highest location assigned: registers plus spill slots
  std::uint32_t loopDepth = 0;
  // Per record: the spill location that holds its value for the rest of the enclosing loops (~0: none),
  // and the loop depth it was defined at.
  CodegenVector<std::uint32_t> home;
  CodegenVector<std::uint32_t> defDepth;
  // Values sitting in a slot that is not yet their home; they get it as home at the next loop point.
  CodegenVector<std::uint32_t> unpinned;
  // Per loop depth: homes of dead values, released when the depth drops to it.
  CodegenVector<CodegenVector<std::uint32_t>> deadHomes;
  // A min-heap of spill locations that were freed or left as gaps below the owner vector's end; an entry
  // owned again since is dropped when it comes to the top.
  CodegenVector<std::uint32_t> freeSlots;
};

// Clears the owner vector, the move list, the per-record words the allocators set and the state.
void beginCpuAllocation(CpuAllocationState& state);
// One pass in record order: allocateRecord(i) for every record after beginCpuAllocation.
template <class AllocateRecord>
void runCpuAllocation(CpuAllocationState& state, AllocateRecord&& allocateRecord) {
  beginCpuAllocation(state);
  const auto n = static_cast<std::uint32_t>(state.module->instructions.size());
  for (std::uint32_t i = 0; i < n; ++i) allocateRecord(i);
}
// What both allocators do first with record i. A load nobody reads is dropped (flag 0x20): false, the
// record needs nothing more. Otherwise the record's key and loop depth are set, and a loop head, loop end
// or break pins the live values (pinCpuLoopValues, keepConstants as there); an end also leaves its loop.
bool beginCpuRecord(CpuAllocationState& state, std::uint32_t i, bool keepConstants);
// What both allocators do last with record i: a value nobody reads gives its register back at once.
void releaseUnreadCpuValue(CpuAllocationState& state, std::uint32_t i);
// The record whose value the location holds, ~0 when free or beyond the owner vector.
inline std::uint32_t cpuLocationOwner(const CpuAllocationState& state, std::uint32_t loc) {
  const CodegenVector<std::uint32_t>& owners = state.module->spillOwners;
  return loc < owners.size() ? owners[loc] : kNone;
}
// Value v has moved out of loc into a register: loc is freed unless it is v's home (which keeps holding it).
void releaseCpuOldLocation(CpuAllocationState& state, std::uint32_t v, std::uint32_t loc);
// The lowest free spill location (at or above the register count), appended when none is free.
std::uint32_t nextFreeCpuSpillSlot(CpuAllocationState& state);
// Value v leaves register reg before record `before`: to its home slot, else to the lowest free slot with a
// spill move (the slot becomes its home at the next loop point). The register is freed.
void evictCpuValue(CpuAllocationState& state, std::uint32_t before, std::uint32_t v, std::uint32_t reg);
// Frees a location; trailing free entries of the owner vector are dropped.
void freeCpuSpillSlot(CpuAllocationState& state, std::uint32_t location);
// Makes v the owner of loc, growing the owner vector; registersUsed is never lowered.
void setCpuLocationOwner(CpuAllocationState& state, std::uint32_t loc, std::uint32_t v);
// Loop heads and ends (freeRegisters) and breaks: every live register value gets a home slot that holds it
// on every path through the loop (with a spill store before record i); values read for the last time at i
// are left alone. keepConstants: reproducible values just lose their register (x86 loads them again).
void pinCpuLoopValues(CpuAllocationState& state, std::uint32_t i, bool freeRegisters, bool keepConstants);
// A value read for the last time: its location is freed unless it is keep (it became the destination); a
// home lasts until every loop entered since the value was defined has ended.
void killCpuValue(CpuAllocationState& state, std::uint32_t v, std::uint32_t keep);
// Leaving a loop: homes of values that died inside it are released; false when no loop is open.
bool leaveCpuLoop(CpuAllocationState& state);

}  // namespace talvex
