// Runs a generated AArch64 function in unicorn over the test memory (each region on its own pages between
// unmapped ones), and checks what every caller relies on: X18-X29 and the low halves of V8-V15 unchanged,
// SP back at its entry value, the return reaching LR, and no write outside the places the function may
// write: the ranges given and the frame below the entry SP.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/x86_engine_blocks.h"
#include "support/x86_memory.h"

namespace talvex::testing {

struct A64Range {
  std::uint64_t begin = 0;  // guest addresses, end exclusive
  std::uint64_t end = 0;
};

struct A64Call {
  std::vector<std::uint8_t> code;
  std::uint64_t entry = 0;  // offset of the function in code
  std::uint64_t arg0 = 0;   // constant block, as the code sees it
  std::uint64_t arg1 = 0;   // argument block
  std::uint64_t instructionLimit = 1000000;
  std::size_t stackBytes = 256 * 1024;
  std::vector<A64Range> writable;
};

struct A64RunResult {
  bool ran = false;                      // returned to LR within the limit
  std::string fault;                     // why not
  std::vector<std::string> clobbered;    // callee-saved registers and SP that changed
  std::vector<std::string> strayWrites;  // writes outside the allowed places (the first few)
  bool ok() const { return ran && clobbered.empty() && strayWrites.empty(); }
  std::string describe() const;
};

// The memory must be in the 64-bit emulated mode.
A64RunResult runA64Function(X86TestMemory& memory, const A64Call& call);

// Runs code with the two block pointers as arguments; the function may write the seed, the pixel vector
// and the slot words from firstVariableWord on (slot files 1 to 3).
A64RunResult runA64(X86EngineBlocks& blocks, A64Call call, std::uint32_t firstVariableWord);

}  // namespace talvex::testing
