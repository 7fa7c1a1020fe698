#include "base/target_settings.h"

#include <atomic>

#include "base/engine_table.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define TALVEX_X86_HOST 1
#endif

namespace talvex {
namespace {

// Racing first probes compute and store the same value, so relaxed order is enough.
std::atomic<std::uint32_t> cpuFeatureCache{0};

struct CpuidBit {
  bool inEcx;
  std::uint32_t bit;
  std::uint32_t feature;
};

constexpr CpuidBit kCpuidBits[] = {
    {false, 23, kCpuMmx}, {false, 25, kCpuSse}, {false, 26, kCpuSse2}, {true, 0, kCpuSse3},
    {true, 9, kCpuSsse3}, {true, 19, kCpuSse41}, {true, 28, kCpuAvx}, {true, 29, kCpuF16c},
};
constexpr std::uint32_t kOsxsaveBit = 27;
// AVX state is usable only when the OS saves both XMM (bit 1) and YMM (bit 2) registers.
constexpr std::uint64_t kXcr0AvxState = 0x6;

#if defined(TALVEX_X86_HOST)
__attribute__((target("xsave"))) std::uint64_t readXcr0() { return _xgetbv(0); }

std::uint32_t probeCpu() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return kCpuProbed;
  std::uint64_t xcr0 = ((ecx >> kOsxsaveBit) & 1u) ? readXcr0() : 0;
  return cpuFeatureWord(ecx, edx, xcr0);
}
#else
std::uint32_t probeCpu() { return kCpuProbed; }
#endif

}  // namespace

std::uint32_t cpuFeatureWord(std::uint32_t ecx, std::uint32_t edx, std::uint64_t xcr0) {
  std::uint32_t word = kCpuProbed;
  for (const CpuidBit& b : kCpuidBits) {
    if ((((b.inEcx ? ecx : edx) >> b.bit) & 1u) != 0) word |= b.feature;
  }
  bool osxsave = ((ecx >> kOsxsaveBit) & 1u) != 0;
  if (!osxsave || (xcr0 & kXcr0AvxState) != kXcr0AvxState) word &= ~static_cast<std::uint32_t>(kCpuAvx);
  return word;
}

std::uint32_t detectCpuFeatures() {
  std::uint32_t word = cpuFeatureCache.load(std::memory_order_relaxed);
  if (word == 0) {
    word = probeCpu();
    cpuFeatureCache.store(word, std::memory_order_relaxed);
  }
  return word;
}

namespace testhooks {
void resetCpuFeatureCache() noexcept { cpuFeatureCache.store(0, std::memory_order_relaxed); }
}  // namespace testhooks

void initTargetSettings(TargetSettings& settings, std::uint32_t engineId, const std::uint64_t* options) {
  settings.messages.clear();
  settings.engineId = engineId;
  settings.options = options;
  settings.hasJit = 0;
  settings.isaLevel = 0;
  std::uint32_t target = optionWord(options, 4);
  if (target == kNoRuntimeCode) return;
  if (isNoJitEngine(engineId)) return;
  settings.hasJit = 1;
  if (isArm64HostEngine(engineId)) {
    settings.isaLevel = 1;
  } else if ((target & ~kExplicitIsaMask) != 0) {
    settings.isaLevel = kDetectedConventionRow | ((detectCpuFeatures() & kCpuSse41) ? kIsaSse41 : 0);
  } else {
    settings.isaLevel = target;
  }
}

}  // namespace talvex
