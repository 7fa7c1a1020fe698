// arm64 register allocation: one forward pass over a lowered function that gives every value one of the 32
// NEON registers or a 16-byte spill slot (locations 32 and up) and writes the moves finishCode replays. The
// machine has three-operand forms, so no operand is read from memory and no copy serves a two-address form.
#pragma once

#include <cstdint>

#include "codegen/cpu_allocation.h"

namespace talvex {

using Arm64AllocationState = CpuAllocationState;

// Annotates the module's records (destination, operand registers, locations, keys, flag 0x20) and writes
// the move list; state.registersUsed is then also the frame's size in locations.
void allocateRegistersArm64(Arm64AllocationState& state);

}  // namespace talvex
