/*
 * Loads code, a stack and a return target into the test memory, fills the registers a callee must
 * keep with known values, emulates until the return target is reached and then compares. runA64
 * only fills in the two block arguments and the writable ranges, then hands over to
 * runA64Function. A write hook collects stray writes during the run, while register and SP changes
 * are found afterwards by reading them back. Setup failures return early with only the fault text
 * set.
 */
#include "support/a64_runner.h"

#include <cstring>

#include "support/unicorn_session.h"

namespace talvex::testing {
namespace {

constexpr std::uint64_t kSentinelBase = 0x5E17000000000000ull;
constexpr std::size_t kStrayLimit = 8;

// Gives each index its own value, so a report shows which register a wrong value came from:
// sentinel(0) is 0x5E17001111111111. Indices 0 to 11 go to X18-X29 and 20 to 27 to V8-V15, so the
// two sets never share a value.
std::uint64_t sentinel(unsigned i) { return kSentinelBase + 0x1111111111ull * (i + 1); }

// X18 to X29: unicorn numbers X29 apart from the others.
constexpr int kCalleeSaved[12] = {UC_ARM64_REG_X18, UC_ARM64_REG_X19, UC_ARM64_REG_X20, UC_ARM64_REG_X21,
                                  UC_ARM64_REG_X22, UC_ARM64_REG_X23, UC_ARM64_REG_X24, UC_ARM64_REG_X25,
                                  UC_ARM64_REG_X26, UC_ARM64_REG_X27, UC_ARM64_REG_X28, UC_ARM64_REG_X29};

std::string hex(std::uint64_t v) { return hexText(v); }

struct WriteWatch {
  const std::vector<A64Range>* allowed = nullptr;
  std::vector<std::string>* stray = nullptr;
};

void onWrite(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t, void* user) {
  auto* watch = static_cast<WriteWatch*>(user);
  const std::uint64_t end = address + static_cast<std::uint64_t>(size);
  // The whole write must fit in one range; a write that straddles two adjoining ranges counts as
  // stray. The emulation goes on either way.
  for (const A64Range& r : *watch->allowed) {
    if (address >= r.begin && end <= r.end) return;
  }
  if (watch->stray->size() < kStrayLimit) watch->stray->push_back(hex(address) + "+" + std::to_string(size));
}

}  // namespace

std::string A64RunResult::describe() const {
  std::string s = ran ? "ran" : "did not run: " + fault;
  for (const std::string& c : clobbered) s += "; clobbered " + c;
  for (const std::string& w : strayWrites) s += "; stray write " + w;
  return s;
}

A64RunResult runA64Function(X86TestMemory& memory, const A64Call& call) {
  A64RunResult result;
  if (memory.mode() != X86RunMode::Emulated64) {
    result.fault = "AArch64 runs need the 64-bit emulated memory";
    return result;
  }
  UnicornSession engine;
  if (uc_open(UC_ARCH_ARM64, UC_MODE_ARM, &engine.uc) != UC_ERR_OK) {
    result.fault = "unicorn open failed";
    return result;
  }
  uc_engine* uc = engine.uc;

  const std::uint32_t code = memory.addRegion(call.code.size() + 16);
  std::memcpy(memory.host(code), call.code.data(), call.code.size());
  const std::uint32_t stack = memory.addRegion(call.stackBytes);
  // LR points here; emulation stops when the return gets there.
  const std::uint32_t stop = memory.addRegion(16);

  if (!mapTestMemory(uc, memory, code, stop)) {
    result.fault = "unicorn map failed";
    return result;
  }

  const std::uint64_t stopAddress = memory.address(stop);
  // The 64 bytes above the entry SP belong to the stack region but not to the allowed range that
  // ends at entrySp, so a write into the caller's side is recorded. AArch64 needs SP aligned to 16
  // for memory accesses through it.
  const std::uint64_t entrySp = memory.address(stack, memory.size(stack) - 64) & ~std::uint64_t{15};
  std::vector<A64Range> allowed = call.writable;
  allowed.push_back(A64Range{memory.address(stack), entrySp});
  WriteWatch watch{&allowed, &result.strayWrites};
  uc_hook hook;
  // A begin above the end (1, 0) makes unicorn call the hook for every address. The hook reads
  // watch, allowed and result through pointers, so they must outlive the emulation.
  uc_hook_add(uc, &hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&onWrite), &watch, 1, 0);

  std::uint64_t arg0 = call.arg0, arg1 = call.arg1, lr = stopAddress, sp = entrySp;
  uc_reg_write(uc, UC_ARM64_REG_X0, &arg0);
  uc_reg_write(uc, UC_ARM64_REG_X1, &arg1);
  uc_reg_write(uc, UC_ARM64_REG_LR, &lr);
  uc_reg_write(uc, UC_ARM64_REG_SP, &sp);
  for (unsigned i = 0; i < 12; ++i) {
    std::uint64_t v = sentinel(i);
    uc_reg_write(uc, kCalleeSaved[i], &v);
  }
  for (unsigned i = 0; i < 8; ++i) {
    std::uint64_t v[2] = {sentinel(20 + i), ~sentinel(20 + i)};
    uc_reg_write(uc, UC_ARM64_REG_V8 + static_cast<int>(i), v);
  }

  // Unicorn also answers UC_ERR_OK when the instruction count runs out, so the final PC is needed
  // to tell a return from a function that was still running.
  const uc_err err = uc_emu_start(uc, memory.address(code, call.entry), stopAddress, 0, call.instructionLimit);
  std::uint64_t pc = 0;
  uc_reg_read(uc, UC_ARM64_REG_PC, &pc);
  result.fault = emulationFault(err, pc, stopAddress);
  result.ran = result.fault.empty();
  for (unsigned i = 0; i < 12; ++i) {
    std::uint64_t v = 0;
    uc_reg_read(uc, kCalleeSaved[i], &v);
    if (v != sentinel(i)) result.clobbered.push_back("x" + std::to_string(18 + i) + "=" + hex(v));
  }
  for (unsigned i = 0; i < 8; ++i) {
    std::uint64_t v[2] = {0, 0};
    uc_reg_read(uc, UC_ARM64_REG_V8 + static_cast<int>(i), v);
    // Only v[0] is compared: the calling convention keeps just the low 64 bits of V8-V15, and the
    // high half may change.
    if (v[0] != sentinel(20 + i)) result.clobbered.push_back("d" + std::to_string(8 + i) + "=" + hex(v[0]));
  }
  uc_reg_read(uc, UC_ARM64_REG_SP, &sp);
  if (sp != entrySp) result.clobbered.push_back("sp=" + hex(sp));
  return result;
}

A64RunResult runA64(X86EngineBlocks& blocks, A64Call call, std::uint32_t firstVariableWord) {
  X86TestMemory& m = blocks.memory;
  call.arg0 = m.address(blocks.constants);
  call.arg1 = m.address(blocks.arguments);
  call.writable.push_back(A64Range{m.address(blocks.arguments, 16), m.address(blocks.arguments, 20)});
  call.writable.push_back(A64Range{m.address(blocks.arguments, 32), m.address(blocks.arguments, 32 + 64)});
  // Slot words are four bytes, so firstVariableWord 8 opens the slots from byte 32 to their end,
  // and a write to a lower word is stray.
  call.writable.push_back(A64Range{m.address(blocks.slots, 4ull * firstVariableWord), m.address(blocks.slots, m.size(blocks.slots))});
  return runA64Function(m, call);
}

}  // namespace talvex::testing
