/*
 * Checks how an engine number and option 4 become the JIT flag and instruction set level, and how
 * CPUID and XCR0 bits become the feature word. Some tests pass register values or options straight
 * to the functions, others go through a linker handle to see when the settings are derived. The
 * feature word is cached for the whole process, so tests that need a new probe reset that cache
 * first.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/linker_handle.h"
#include "base/target_settings.h"
#include "link/state/link_state.h"
#include "support/api_session.h"
#include "talvex_linker.h"

namespace talvex {
namespace {

using testing::ApiSession;

// What detection gives on this build: the System V row, with SSE4.1 when the processor has it.
std::uint32_t detectedIsa() { return kDetectedConventionRow | ((detectCpuFeatures() & kCpuSse41) ? 0x100u : 0u); }

struct SettingsCase {
  std::uint32_t engineId;
  std::uint64_t option4;
  std::uint32_t hasJit;
  std::uint32_t isaLevel;  // ~0: whatever detection gives
};

// Stands in the table for a level that cannot be a constant, since SSE4.1 support differs between
// the processors that run the test.
constexpr std::uint32_t kDetected = ~0u;

// The pairs show that the engine and the option act together: 0x1000 turns the JIT off on engines
// 22 and 12, 0x1001 keeps it on for engine 11 and becomes its level, and engine 27 gets no JIT
// with either option listed. Engine 22 gets level 1 even when asked for 0x103.
const SettingsCase kSettingsCases[] = {
    {27, 0x10000, 0, 0},
    {27, 0x101, 0, 0},
    {22, 0x103, 1, 1},
    {22, 0x1000, 0, 0},
    {22, 0x10000, 1, 1},
    {12, 0x1000, 0, 0},
    {11, 0x1001, 1, 0x1001},
    {11, 0x10000, 1, kDetected},
    {16, 0x10000, 1, kDetected},
    {11, 0x2000, 1, kDetected},
    {11, 0x101, 1, 0x101},
    {11, 0, 1, 0},
    {100, 2, 1, 2},
    {100, 0x10000, 1, kDetected},
    {11, 0x1'00001000ull, 0, 0},  // only the low 32 bits are read
    {11, 0x1'00000101ull, 1, 0x101},
};

TEST(TargetSettings, EngineAndOptionFourDecideJitAndIsa) {
  for (const SettingsCase& c : kSettingsCases) {
    std::uint64_t options[5] = {0, 255, 0, 255, c.option4};
    TargetSettings settings;
    // Puts a message in beforehand, so the empty list expected below proves that initialisation
    // clears it.
    pushMessage(settings.messages, MessageCode::NotAnAssembly);
    initTargetSettings(settings, c.engineId, options);
    std::uint32_t isa = c.isaLevel == kDetected ? detectedIsa() : c.isaLevel;
    EXPECT_EQ(settings.hasJit, c.hasJit) << c.engineId << " " << std::hex << c.option4;
    EXPECT_EQ(settings.isaLevel, isa) << c.engineId << " " << std::hex << c.option4;
    EXPECT_EQ(settings.engineId, c.engineId);
    // Compares addresses: the settings point at the caller's array, which must therefore outlive
    // them.
    EXPECT_EQ(settings.options, options);
    EXPECT_TRUE(settings.messages.empty());
  }
}

TEST(TargetSettings, LinkStateTakesEngineAndOptionFourWhenCreated) {
  ApiSession s(11);
  ASSERT_EQ(talvexLinkerContextSetOption(s.context, 4, 0x1000), LinkerStatus_Ok);
  const LinkerState& firstState = ensureLinkState(*s.handle);
  const TargetSettings& first = firstState.settings;
  EXPECT_EQ(first.hasJit, 0u);
  EXPECT_EQ(first.options, s.context->options);  // read in place
  EXPECT_EQ(firstState.uidSink, static_cast<UidCollisionSink*>(s.handle));
  // Both inputs change after the state exists. The JIT flag, level and engine number were derived
  // at creation, so they must keep their first values although the options pointer still sees the
  // new ones.
  ASSERT_EQ(talvexLinkerContextSetOption(s.context, 4, 0x101), LinkerStatus_Ok);
  s.context->engineId = 12;
  EXPECT_EQ(first.hasJit, 0u);
  EXPECT_EQ(first.isaLevel, 0u);
  EXPECT_EQ(first.engineId, 11u);

  const std::uint8_t* out = nullptr;
  // Linking drops the state, so the next ensureLinkState derives settings from the changed
  // context. The references taken above belong to the dropped state and are not read past this
  // point.
  talvexLinkerHandleLink(s.handle, &out, nullptr);
  ASSERT_EQ(s.handle->stateHolder, nullptr);
  const TargetSettings& next = ensureLinkState(*s.handle).settings;
  EXPECT_EQ(next.hasJit, 1u);
  EXPECT_EQ(next.isaLevel, 0x101u);
  EXPECT_EQ(next.engineId, 12u);
}

// Neighbouring bits must not matter: 0x1101 allows SSE4.1 because bit 8 is set, 0x1001 does not,
// and 0x100 suffices without any row number.
TEST(TargetSettings, SseFourOneIsBitEightOfTheIsaLevel) {
  struct Case {
    std::uint32_t isa;
    bool allowed;
  };
  const Case cases[] = {{0x101, true}, {0x103, true}, {0x100, true}, {1, false},
                        {3, false},    {0x1001, false}, {0x1101, true}, {0, false}};
  for (const Case& c : cases) EXPECT_EQ(allowsSse41(c.isa), c.allowed) << std::hex << c.isa;
}

// The bit 0x200 is expected even with all registers zero. EDX bits 23, 25 and 26 add 0x1, 0x4 and
// 0x8, giving 0x20D. AVX adds 0x80 when its own bit, OSXSAVE and XCR0 bits 1 and 2 are all set, so
// 0x6 passes while 0x3 and 0x5 fail.
TEST(TargetSettings, FeatureWordFromCpuidRegisters) {
  struct Case {
    std::uint32_t ecx, edx;
    std::uint64_t xcr0;
    std::uint32_t word;
  };
  constexpr std::uint32_t osxsave = 1u << 27, avx = 1u << 28;
  const Case cases[] = {
      {0, 0, 0, 0x200},
      {0, (1u << 23) | (1u << 25) | (1u << 26), 0, 0x200 | 0x1 | 0x4 | 0x8},
      {1u | (1u << 9) | (1u << 19), 0, 0, 0x200 | 0x10 | 0x20 | 0x40},
      {1u << 29, 0, 0, 0x200 | 0x400},
      {avx, 0, 0x7, 0x200},               // no OSXSAVE: XCR0 is not consulted
      {avx | osxsave, 0, 0x7, 0x200 | 0x80},
      {avx | osxsave, 0, 0x6, 0x200 | 0x80},
      // AVX state needs both XMM and YMM saving.
      {avx | osxsave, 0, 0x3, 0x200},
      {avx | osxsave, 0, 0x5, 0x200},
  };
  for (const Case& c : cases) EXPECT_EQ(cpuFeatureWord(c.ecx, c.edx, c.xcr0), c.word) << std::hex << c.ecx;
}

// The second call may answer from the cache; the call after the reset probes again and must reach
// the same word.
TEST(TargetSettings, FeatureWordIsNeverZeroAndRepeats) {
  testhooks::resetCpuFeatureCache();
  std::uint32_t word = detectCpuFeatures();
  EXPECT_NE(word, 0u);
  EXPECT_TRUE(word & kCpuProbed);
  EXPECT_EQ(detectCpuFeatures(), word);
  testhooks::resetCpuFeatureCache();
  EXPECT_EQ(detectCpuFeatures(), word);
}

TEST(TargetSettings, FeatureWordMatchesProcCpuinfo) {
#if !defined(__x86_64__) && !defined(__i386__)
  GTEST_SKIP() << "no x86 processor to compare against";
#endif
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  std::set<std::string> flags;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string w; words >> w;) flags.insert(w);
    // One processor's flags are enough, so reading stops at the first flags line.
    break;
  }
  if (flags.empty()) GTEST_SKIP() << "no /proc/cpuinfo flags";
  struct Bit {
    const char* flag;
    std::uint32_t bit;
  };
  // The kernel lists SSE3 under the name pni, so that string is paired with kCpuSse3.
  const Bit bits[] = {{"mmx", kCpuMmx},     {"sse", kCpuSse},     {"sse2", kCpuSse2},
                      {"pni", kCpuSse3},    {"ssse3", kCpuSsse3}, {"sse4_1", kCpuSse41}};
  std::uint32_t word = detectCpuFeatures();
  for (const Bit& b : bits) EXPECT_EQ((word & b.bit) != 0, flags.count(b.flag) != 0) << b.flag;
}

TEST(TargetSettings, ThreadsProbingAtOnceAgree) {
  for (int round = 0; round < 20; ++round) {
    // Empties the cache before the threads start, so that they can meet in the first probe. Twenty
    // rounds give that race more chances to appear.
    testhooks::resetCpuFeatureCache();
    std::vector<std::uint32_t> words(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < words.size(); ++i) {
      // Each thread writes its own element and the vector is not resized, so the results need no
      // lock; they are read after the joins.
      threads.emplace_back([&words, i] { words[i] = detectCpuFeatures(); });
    }
    for (std::thread& t : threads) t.join();
    for (std::uint32_t w : words) {
      EXPECT_EQ(w, words[0]);
      EXPECT_NE(w, 0u);
    }
  }
}

}  // namespace
}  // namespace talvex
