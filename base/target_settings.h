// Per-link target record: engine, whether host code may be generated, and which x86 flavour.
#pragma once

#include <cstdint>

#include "base/link_message.h"

namespace talvex {

inline constexpr int kOptionCount = 5;
inline constexpr std::uint64_t kDefaultOptions[kOptionCount] = {0, 255, 0, 255, 0x10000};

// Only the low 32 bits of an option word count.
inline std::uint32_t optionWord(const std::uint64_t* options, int index) {
  return static_cast<std::uint32_t>(options[index]);
}

struct TargetSettings {
  MessageQueue messages;
  std::uint32_t engineId = 0;
  // The context's option words, read in place whenever an option is used.
  const std::uint64_t* options = nullptr;
  // 1: embedded functions become host machine code; 0: function bytecode.
  std::uint32_t hasJit = 0;
  // Bits 0-1: x86 calling-convention row (0, 2 32-bit; 1 System V x86-64; 3 Windows x64);
  // bit 8: SSE4.1 allowed. Arm64 hosts carry 1.
  std::uint32_t isaLevel = 0;
};

inline constexpr std::uint32_t kNoRuntimeCode = 0x1000;
// Option 4 values with a bit outside this mask ask for detection of the host processor.
inline constexpr std::uint32_t kExplicitIsaMask = 0x1103;
inline constexpr std::uint32_t kIsaSse41 = 0x100;
// The convention of the code's callers: the native x86-64 convention of the build's platform.
#if defined(_WIN64)
inline constexpr std::uint32_t kDetectedConventionRow = 3;
#else
inline constexpr std::uint32_t kDetectedConventionRow = 1;
#endif

// Feature word bits; only SSE4.1 decides anything.
enum CpuFeature : std::uint32_t {
  kCpuMmx = 1u << 0,
  kCpuSse = 1u << 2,
  kCpuSse2 = 1u << 3,
  kCpuSse3 = 1u << 4,
  kCpuSsse3 = 1u << 5,
  kCpuSse41 = 1u << 6,
  kCpuAvx = 1u << 7,
  kCpuProbed = 1u << 9,  // always set, so a probed word is never 0
  kCpuF16c = 1u << 10,
};

constexpr bool allowsSse41(std::uint32_t isaLevel) { return ((isaLevel >> 8) & 1u) != 0; }

// Reads option 4 once: later changes of the context count only for the next link state.
void initTargetSettings(TargetSettings& settings, std::uint32_t engineId, const std::uint64_t* options);

// The host processor's feature word, probed on first use and cached for the process.
std::uint32_t detectCpuFeatures();
// The feature word for CPUID leaf 1's ecx/edx and XCR0 (read only when ecx reports OSXSAVE).
std::uint32_t cpuFeatureWord(std::uint32_t ecx, std::uint32_t edx, std::uint64_t xcr0);

namespace testhooks {
// Forgets the probed feature word, so the next use probes again.
void resetCpuFeatureCache() noexcept;
}  // namespace testhooks

}  // namespace talvex
