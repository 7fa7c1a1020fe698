/*
 * Executes a generated x86 function, on the host processor or inside unicorn, and turns the state
 * it leaves behind into an X86RunResult. runX86Function picks the route from the memory's mode and
 * the convention row. Both routes fill the stack with one byte pattern, load numbered sentinel
 * values into callee-saved registers, make the call and compare afterwards; the ms_abi pointer
 * path skips those comparisons. Native runs share the process-wide SIGALRM handler, the real-time
 * timer and one jump buffer, so they have to be made one at a time.
 */
#include "support/x86_runner.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>
#include <unicorn/unicorn.h>

#include <cstring>
#include <sstream>

#include "support/unicorn_session.h"
#include "support/x86_sentinel_thunk.h"

namespace talvex::testing {
namespace {

constexpr std::size_t kStackBytes = 64 * 1024;
constexpr std::size_t kAboveBytes = 256;
constexpr std::uint8_t kStackPattern = 0xA5;
constexpr std::uint64_t kSentinelBase = 0x5E17000000000000ull;

// Gives each register its own value, so a swap of two saved registers shows up as well as a lost
// one. sentinel(0) is 0x5E17001111111111 and sentinel(1) is 0x5E17002222222222; their low halves
// differ too, which the 32-bit run needs because it keeps just those 32 bits.
std::uint64_t sentinel(unsigned i) { return kSentinelBase + 0x1111111111ull * (i + 1); }

std::string hex(std::uint64_t v) { return hexText(v); }

// Stops at the first byte that differs from the fill. A callee that happens to write the pattern
// value itself goes unnoticed.
bool aboveIntact(const std::uint8_t* above) {
  for (std::size_t i = 0; i < kAboveBytes; ++i) {
    if (above[i] != kStackPattern) return false;
  }
  return true;
}

#if defined(__x86_64__)
sigjmp_buf gTimeout;
// Leaves the handler by jumping back into withTimeLimit, because returning would resume the code
// that ran too long.
void onTimeout(int) { siglongjmp(gTimeout, 1); }

// Runs fn under a wall-clock limit; false when the limit stopped it (the code is left mid-way).
template <class Fn>
bool withTimeLimit(std::uint32_t ms, Fn&& fn) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = onTimeout;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, &previous);
  itimerval limit{};
  // The timer takes seconds and microseconds apart: 1500 ms becomes 1 s and 500000 us. A limit of
  // 0 ms leaves both at zero, which does not arm the timer, so the run is then unlimited.
  limit.it_value.tv_sec = ms / 1000;
  limit.it_value.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  bool finished = false;
  // The second argument saves the signal mask. SIGALRM is blocked while its handler runs, and
  // without restoring the mask on the jump a later time limit would not fire.
  if (sigsetjmp(gTimeout, 1) == 0) {
    setitimer(ITIMER_REAL, &limit, nullptr);
    fn();
    finished = true;
  }
  // The timer is disarmed before the old handler returns; an alarm arriving after that would go to
  // the previous action, which by default ends the process.
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
  return finished;
}

X86RunResult runNative(X86TestMemory& memory, const X86Call& call) {
  X86RunResult result;
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages and adds one more: 100 bytes with 4096-byte pages map 8192. Empty
  // code still maps one page, where a length of 0 would make mmap fail.
  const std::size_t codeBytes = (call.code.size() + page - 1) / page * page + page;
  void* map = mmap(nullptr, codeBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) {
    result.fault = "mmap failed";
    return result;
  }
  std::memcpy(map, call.code.data(), call.code.size());
  // The copy has to come first, since this call takes write permission away from the pages.
  mprotect(map, codeBytes, PROT_READ | PROT_EXEC);
  const std::uint64_t function = reinterpret_cast<std::uintptr_t>(map) + call.entry;

  // The compiler itself sets up this call, so no sentinels are loaded and no stack bytes are
  // examined. clobbered stays empty and stackAboveIntact is set to true, which makes ok() depend
  // on ran alone.
  if (call.path == X86CallPath::MsAbiPointer) {
    using MsAbiFunction = void(__attribute__((ms_abi)) *)(std::uint64_t, std::uint64_t);
    result.ran = withTimeLimit(call.nativeTimeLimitMs,
                               [&] { reinterpret_cast<MsAbiFunction>(function)(call.arg0, call.arg1); });
    if (!result.ran) result.fault = "time limit";
    result.stackAboveIntact = true;
    munmap(map, codeBytes);
    return result;
  }

  const std::uint32_t stack = memory.addRegion(kStackBytes);
  std::uint8_t* stackHost = memory.host(stack);
  std::memset(stackHost, kStackPattern, kStackBytes);
  // RSP at the call: 16-aligned, with the checked bytes and some room above it.
  std::uint8_t* callRsp = stackHost + ((kStackBytes - kAboveBytes - 64) & ~std::size_t{15});

  X86SentinelFrame frame;
  frame.function = function;
  frame.arg0 = call.arg0;
  frame.arg1 = call.arg1;
  frame.stack = reinterpret_cast<std::uintptr_t>(callRsp);
  frame.msAbi = call.row == 3 ? 1 : 0;
  for (unsigned i = 0; i < 8; ++i) frame.gp[i] = sentinel(i);
  // The two halves of each XMM value are complements, so a callee that restores just the low 64
  // bits, or copies them into both halves, is caught.
  for (unsigned i = 0; i < 10; ++i) {
    frame.xmm[i][0] = sentinel(20 + i);
    frame.xmm[i][1] = ~sentinel(20 + i);
  }
  result.ran = withTimeLimit(call.nativeTimeLimitMs, [&] { talvexX86CallWithSentinels(&frame); });
  munmap(map, codeBytes);
  // After a timeout the thunk has not stored the registers back, so the frame still holds its
  // input sentinels and comparing them would prove nothing.
  if (!result.ran) {
    result.fault = "time limit";
    return result;
  }

  static const char* const kNames[8] = {"rbx", "rbp", "r12", "r13", "r14", "r15", "rsi", "rdi"};
  // RSI and RDI are the last two entries. For row 1 they carry the arguments and System V lets the
  // callee change them, so six registers are compared instead of eight.
  const unsigned checkedGp = call.row == 3 ? 8 : 6;
  for (unsigned i = 0; i < checkedGp; ++i) {
    if (frame.gp[i] != sentinel(i)) result.clobbered.push_back(std::string(kNames[i]) + "=" + hex(frame.gp[i]));
  }
  if (call.row == 3) {
    for (unsigned i = 0; i < 10; ++i) {
      if (frame.xmm[i][0] != sentinel(20 + i) || frame.xmm[i][1] != ~sentinel(20 + i)) {
        result.clobbered.push_back("xmm" + std::to_string(6 + i));
      }
    }
  }
  // The call pushes a return address and the matching ret pops it, so RSP must be back at the
  // value loaded before the call.
  if (frame.rspAfter != frame.stack) result.clobbered.push_back("rsp=" + hex(frame.rspAfter));
  // For row 3 these bytes begin with the 32-byte home area that Windows x64 callers reserve, so a
  // function that spills its arguments there is reported as well.
  result.stackAboveIntact = aboveIntact(callRsp);
  return result;
}
#endif

// Mirrors the native run with unicorn registers. The register width comes from the memory's mode,
// while the row decides which 64-bit argument registers and which saved registers are used.
X86RunResult runEmulated(X86TestMemory& memory, const X86Call& call) {
  X86RunResult result;
  const bool is32 = memory.mode() == X86RunMode::Emulated32;
  UnicornSession engine;
  if (uc_open(UC_ARCH_X86, is32 ? UC_MODE_32 : UC_MODE_64, &engine.uc) != UC_ERR_OK) {
    result.fault = "unicorn open failed";
    return result;
  }
  uc_engine* uc = engine.uc;

  const std::uint32_t code = memory.addRegion(call.code.size() + 16);
  std::memcpy(memory.host(code), call.code.data(), call.code.size());
  const std::uint32_t stack = memory.addRegion(kStackBytes);
  std::memset(memory.host(stack), kStackPattern, kStackBytes);
  // A page the return lands on; emulation stops when it gets there.
  const std::uint32_t stop = memory.addRegion(16);
  memory.host(stop)[0] = 0xF4;

  if (!mapTestMemory(uc, memory, code, stop)) {
    result.fault = "unicorn map failed";
    return result;
  }

  const std::uint64_t stopAddress = memory.address(stop);
  const std::uint64_t width = is32 ? 4 : 8;
  // Entry stack pointer: 64-bit ≡ 8 mod 16, 32-bit as asked.
  std::uint64_t top = memory.address(stack, (kStackBytes - kAboveBytes - 64) & ~std::size_t{15});
  // With top 16-aligned, a 32-bit entryMisalign of 4 gives top - 12, which is 4 mod 16. The mask
  // keeps 0, 4, 8 and 12, so the return address ends at or below top and the 256 checked bytes
  // stay inside the region.
  std::uint64_t entrySp = is32 ? top - 16 + (call.entryMisalign & 12) : top - 8;
  std::uint8_t* entryHost = memory.host(stack) + (entrySp - memory.address(stack));
  // Plants the return address by hand, as a call instruction would have. In 32-bit mode the low
  // four bytes are copied.
  std::memcpy(entryHost, &stopAddress, width);
  const std::uint8_t* above = entryHost + width;
  // The return address occupies the first word above the entry stack pointer; the checked bytes follow it.
  std::uint8_t aboveCopy[kAboveBytes];
  std::memcpy(aboveCopy, above, kAboveBytes);

  std::uint64_t arg0 = call.arg0, arg1 = call.arg1;
  struct Reg {
    int id;
    const char* name;
  };
  std::vector<Reg> saved;
  if (is32) {
    uc_reg_write(uc, UC_X86_REG_ECX, &arg0);
    uc_reg_write(uc, UC_X86_REG_EDX, &arg1);
    saved = {{UC_X86_REG_EBX, "ebx"}, {UC_X86_REG_ESI, "esi"}, {UC_X86_REG_EDI, "edi"}, {UC_X86_REG_EBP, "ebp"}};
  } else {
    uc_reg_write(uc, call.row == 3 ? UC_X86_REG_RCX : UC_X86_REG_RDI, &arg0);
    uc_reg_write(uc, call.row == 3 ? UC_X86_REG_RDX : UC_X86_REG_RSI, &arg1);
    saved = {{UC_X86_REG_RBX, "rbx"}, {UC_X86_REG_RBP, "rbp"}, {UC_X86_REG_R12, "r12"},
             {UC_X86_REG_R13, "r13"}, {UC_X86_REG_R14, "r14"}, {UC_X86_REG_R15, "r15"}};
    if (call.row == 3) {
      saved.push_back({UC_X86_REG_RSI, "rsi"});
      saved.push_back({UC_X86_REG_RDI, "rdi"});
    }
  }
  // Values travel through 64-bit variables in both modes; a 32-bit register takes the low half, so
  // the expected value is cut to 32 bits as well.
  for (std::size_t i = 0; i < saved.size(); ++i) {
    std::uint64_t v = is32 ? (sentinel(static_cast<unsigned>(i)) & 0xFFFFFFFFu) : sentinel(static_cast<unsigned>(i));
    uc_reg_write(uc, saved[i].id, &v);
  }
  const bool saveXmm = !is32 && call.row == 3;
  if (saveXmm) {
    for (int i = 0; i < 10; ++i) {
      std::uint64_t v[2] = {sentinel(20 + static_cast<unsigned>(i)), ~sentinel(20 + static_cast<unsigned>(i))};
      uc_reg_write(uc, UC_X86_REG_XMM6 + i, v);
    }
  }
  uc_reg_write(uc, is32 ? UC_X86_REG_ESP : UC_X86_REG_RSP, &entrySp);

  const std::uint64_t begin = memory.address(code, call.entry);
  // The 0 means no time limit, so instructionLimit is what ends an endless loop. Unicorn also
  // reports success when that count runs out, which is why the program counter is read and handed
  // to emulationFault with the error.
  uc_err err = uc_emu_start(uc, begin, stopAddress, 0, call.instructionLimit);
  std::uint64_t pc = 0;
  uc_reg_read(uc, is32 ? UC_X86_REG_EIP : UC_X86_REG_RIP, &pc);
  result.fault = emulationFault(err, pc, stopAddress);
  result.ran = result.fault.empty();
  for (std::size_t i = 0; i < saved.size(); ++i) {
    std::uint64_t v = 0;
    uc_reg_read(uc, saved[i].id, &v);
    std::uint64_t want = is32 ? (sentinel(static_cast<unsigned>(i)) & 0xFFFFFFFFu) : sentinel(static_cast<unsigned>(i));
    if (is32) v &= 0xFFFFFFFFu;
    if (v != want) result.clobbered.push_back(std::string(saved[i].name) + "=" + hex(v));
  }
  if (saveXmm) {
    for (int i = 0; i < 10; ++i) {
      std::uint64_t v[2] = {0, 0};
      uc_reg_read(uc, UC_X86_REG_XMM6 + i, v);
      if (v[0] != sentinel(20 + static_cast<unsigned>(i)) || v[1] != ~sentinel(20 + static_cast<unsigned>(i))) {
        result.clobbered.push_back("xmm" + std::to_string(6 + i));
      }
    }
  }
  std::uint64_t sp = 0;
  uc_reg_read(uc, is32 ? UC_X86_REG_ESP : UC_X86_REG_RSP, &sp);
  if (is32) sp &= 0xFFFFFFFFu;
  // A ret pops one word, so the expected value is entrySp + width. After a fault the function has
  // not returned and its stack pointer says nothing, hence the test of ran.
  if (result.ran && sp != entrySp + width) result.clobbered.push_back("sp=" + hex(sp));
  result.stackAboveIntact = std::memcmp(aboveCopy, above, kAboveBytes) == 0 && aboveIntact(above);
  return result;
}

}  // namespace

bool canRunX86Natively(std::uint32_t row) {
#if defined(__x86_64__)
  return row == 1 || row == 3;
#else
  (void)row;
  return false;
#endif
}

X86RunResult runX86Function(X86TestMemory& memory, const X86Call& call) {
  // Emulation is chosen by the memory's mode before the row is looked at, so it does not depend on
  // the host processor.
  if (memory.mode() != X86RunMode::Native) return runEmulated(memory, call);
#if defined(__x86_64__)
  if (canRunX86Natively(call.row)) return runNative(memory, call);
#endif
  X86RunResult result;
  result.fault = "no native run for this row on this host";
  return result;
}

}  // namespace talvex::testing
