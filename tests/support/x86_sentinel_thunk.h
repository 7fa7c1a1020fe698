// Calls generated x86-64 code on a stack the test owns, with sentinel values in the registers the
// callee must preserve, and hands back what those registers and RSP hold after it returned.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvex::testing {

// Offsets are fixed: the assembly reads and writes them.
struct X86SentinelFrame {
  std::uint64_t function = 0;  // 0
  std::uint64_t arg0 = 0;      // 8
  std::uint64_t arg1 = 0;      // 16
  std::uint64_t stack = 0;     // 24: RSP at the call instruction (16-aligned), so entry RSP = stack - 8
  std::uint64_t msAbi = 0;     // 32: nonzero: arguments in RCX, RDX, sentinels also in RSI and RDI
  std::uint64_t hostRsp = 0;   // 40: the thunk's own
  // In: sentinels; out: the registers after the call. Order: RBX, RBP, R12, R13, R14, R15, RSI, RDI.
  std::uint64_t gp[8] = {};    // 48
  std::uint64_t rspAfter = 0;  // 112
  std::uint64_t pad = 0;       // 120
  std::uint64_t xmm[10][2] = {};  // 128: XMM6 to XMM15, in and out
};
static_assert(offsetof(X86SentinelFrame, gp) == 48);
static_assert(offsetof(X86SentinelFrame, rspAfter) == 112);
static_assert(offsetof(X86SentinelFrame, xmm) == 128);

// One call at a time (the thunk keeps the frame pointer in a static word while the callee runs).
extern "C" void talvexX86CallWithSentinels(X86SentinelFrame* frame);

}  // namespace talvex::testing
