// x86 register allocation: one forward pass over a lowered function that gives every value an XMM register
// or a 16-byte spill slot, decides which operands are read straight from memory and which loads fold into
// their single user, and writes the moves that finishCode replays.
#pragma once

#include <cstdint>

#include "codegen/cpu_allocation.h"

namespace talvex {

using X86AllocationState = CpuAllocationState;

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
