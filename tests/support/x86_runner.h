// Runs a generated x86 function natively (System V, or Windows x64 through the sentinel thunk or an
// ms_abi pointer) or in unicorn (32-bit and 64-bit), and checks what every caller relies on: callee-saved
// registers and the stack pointer unchanged, and the 256 bytes above the return address intact.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/x86_memory.h"

namespace talvex::testing {

enum class X86CallPath : std::uint8_t {
  Sentinels,    // native: through the thunk, on a stack of the test memory
  MsAbiPointer, // native, row 3 only: an __attribute__((ms_abi)) function pointer from C++
};

struct X86Call {
  std::vector<std::uint8_t> code;
  std::uint64_t entry = 0;     // offset of the function in code
  std::uint32_t row = 1;       // convention row: 0, 2 32-bit; 1 System V; 3 Windows x64
  std::uint64_t arg0 = 0;      // constant block, as the code sees it
  std::uint64_t arg1 = 0;      // argument block
  std::uint32_t entryMisalign = 0;  // emulated 32-bit: entry ESP mod 16 (0, 4, 8 or 12)
  std::uint64_t instructionLimit = 1000000;  // emulated
  X86CallPath path = X86CallPath::Sentinels;
  std::uint32_t nativeTimeLimitMs = 5000;    // native: a run past this is stopped and reported
};

struct X86RunResult {
  bool ran = false;             // returned to the caller
  std::string fault;            // why not, or which check failed
  std::vector<std::string> clobbered;  // callee-saved registers (and the stack pointer) that changed
  bool stackAboveIntact = false;
  bool ok() const { return ran && clobbered.empty() && stackAboveIntact; }
};

// Native runs need a host that is x86-64 (and rows 1 or 3); emulated runs take the memory's mode.
X86RunResult runX86Function(X86TestMemory& memory, const X86Call& call);

// Whether a native run of the row is possible on this host.
bool canRunX86Natively(std::uint32_t row);

}  // namespace talvex::testing
