// What the emulated runners of generated code share: the engine's lifetime, the mapping of the test
// memory's regions, and how a run's end reads.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <string>

#include "support/x86_memory.h"

namespace talvex::testing {

struct UnicornSession {
  uc_engine* uc = nullptr;
  UnicornSession() = default;
  UnicornSession(const UnicornSession&) = delete;
  UnicornSession& operator=(const UnicornSession&) = delete;
  ~UnicornSession() {
    if (uc) uc_close(uc);
  }
};

std::string hexText(std::uint64_t v);

// Maps every region of the memory on its own pages; the two regions given are read and execute, the
// others read and write. False when unicorn refuses one.
bool mapTestMemory(uc_engine* uc, const X86TestMemory& memory, std::uint32_t code, std::uint32_t stop);

// Why a run from uc_emu_start did not reach the stop address, or "" when it did.
std::string emulationFault(uc_err err, std::uint64_t pc, std::uint64_t stopAddress);

}  // namespace talvex::testing
