// x86 register allocation: one forward pass over a lowered function that gives every value an XMM register
// or a 16-byte spill slot, decides which operands are read straight from memory and which loads fold into
// their single user, and writes the moves that finishCode replays.
#pragma once

#include <cstdint>

#include "codegen/codegen_vector.h"
#include "codegen/ir.h"

namespace talvex {

// The allocation state an x86 generator keeps between its reset and its next reset.
struct X86AllocationState {
  IrModule* module = nullptr;
  std::uint32_t registerCount = 16;  // 16 on the 64-bit conventions, 8 on the 32-bit ones
  std::uint32_t cursor = 0;          // no free register lies below it
  std::uint32_t slotCursor = 0;      // no free spill location lies below it (from registerCount up)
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
};

// Annotates the module's records (destination, operand registers, locations, keys, flag 0x20) and writes
// the move list. Clears the owner vector and the move list first. The result's registersUsed is also the
// frame's size in locations.
void allocateRegistersX86(X86AllocationState& state);

// Evicts the record's value from its register and returns the register: a flag-0x10 value only loses its
// location; a value with a home goes back to it with no store; any other value takes the lowest free
// spill location with a spill store before `before`.
std::uint32_t allocateSpillSlotX86(X86AllocationState& state, std::uint32_t before, std::uint32_t record);
// The lowest free spill location (at or above the register count), appended when none is free.
std::uint32_t nextFreeSpillSlotX86(X86AllocationState& state);
// Frees a location; trailing free entries of the owner vector are dropped.
void freeSpillSlotX86(X86AllocationState& state, std::uint32_t location);

}  // namespace talvex
