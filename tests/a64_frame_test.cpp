#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/a64_ir_records.h"
#include "support/llvm_mc.h"

namespace talvex {
namespace {

using testing::A64Function;
using testing::A64Harness;
using testing::A64Records;

std::vector<std::string> savesAndReloads(const char* op, std::uint32_t first, std::uint32_t count, std::uint32_t at) {
  std::vector<std::string> out;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t offset = at + 8 * i;
    out.push_back(std::string(op) + " d" + std::to_string(first + i) + ", [sp" +
                  (offset ? ", #" + std::to_string(offset) : std::string()) + "]");
  }
  return out;
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Prologue and epilogue by registers used: saves of D8 onwards above the spill slots, the frame taken in
// one SUB below 4096 and in two from there, the low part written even when it is 0.
TEST(A64Frame, FramesFollowTheRegistersUsed) {
  if (!testing::haveLlvmMc()) GTEST_SKIP() << "no llvm-mc";
  struct Case {
    std::uint32_t registersUsed, flags;
    std::vector<std::string> text;
  };
  const Case cases[] = {
      {8, 0, {"ret"}},
      {8, kFeatureConstantBuffer | kFeatureSlots | 0x4000,
       {"ldr x9, [x1]", "ldr x10, [x1, #8]", "ldr x11, [x10, #56]", "ret"}},
      // The sampler descriptors are behind the slot data, which is loaded for them.
      {3, 0x1000, {"ldr x10, [x1, #8]", "ldr x11, [x10, #56]", "ret"}},
      {9, 0, {"sub sp, sp, #16", "str d8, [sp]", "ldr d8, [sp]", "add sp, sp, #16", "ret"}},
      {12, 0,
       concat({{"sub sp, sp, #32"}, savesAndReloads("str", 8, 4, 0), savesAndReloads("ldr", 8, 4, 0),
               {"add sp, sp, #32", "ret"}})},
      {40, 0,
       concat({{"sub sp, sp, #192"}, savesAndReloads("str", 8, 8, 128), savesAndReloads("ldr", 8, 8, 128),
               {"add sp, sp, #192", "ret"}})},
      {32 + 252, 0,
       concat({{"sub sp, sp, #1, lsl #12", "sub sp, sp, #0"}, savesAndReloads("str", 8, 8, 4032),
               savesAndReloads("ldr", 8, 8, 4032), {"add sp, sp, #1, lsl #12", "mov sp, sp", "ret"}})},  // ADD #0
      {32 + 268, 0,
       concat({{"sub sp, sp, #1, lsl #12", "sub sp, sp, #256"}, savesAndReloads("str", 8, 8, 4288),
               savesAndReloads("ldr", 8, 8, 4288), {"add sp, sp, #1, lsl #12", "add sp, sp, #256", "ret"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.registersUsed);
    A64Function fn = writeA64Records(A64Records{}, GeneratorSummary{c.registersUsed, c.flags, 1});
    ASSERT_EQ(fn.status, A64WriteStatus::Written);
    EXPECT_EQ(testing::decodeA64(fn.code, 0, fn.code.size()), c.text);
    // Each frame runs: the caller's D8 to D15 and SP come back.
    A64Harness h;
    testing::A64RunResult run = h.run(fn);
    EXPECT_TRUE(run.ok()) << run.describe();
  }
}

// A function that writes V8 to V15 gives the caller its D8 to D15 back.
TEST(A64Frame, CalleeSavedHalvesSurviveTheirUse) {
  A64Records r;
  for (std::uint32_t v = 8; v < 16; ++v) r.op(kIrAllOnes, v);
  r.op(kIrAnd, 3, 8, 15).store(kAccessOutput, 0, 3);
  A64Function fn = writeA64Records(r, GeneratorSummary{16, 0, 0});
  ASSERT_EQ(fn.status, A64WriteStatus::Written);
  A64Harness h;
  testing::A64RunResult run = h.run(fn);
  ASSERT_TRUE(run.ok()) << run.describe();
  EXPECT_EQ(h.output(3), 0xFFFFFFFFu);
  // Without the saves the runner sees the clobbered halves.
  A64Function unsaved = writeA64Records(r, GeneratorSummary{8, 0, 0});
  A64Harness h2;
  EXPECT_FALSE(h2.run(unsaved).ok());
}

// No SUB reaches a frame of 2^24 bytes: the function fails with the format limit and writes nothing.
TEST(A64Frame, AFrameOf16MiBFailsTheFunction) {
  struct Case {
    std::uint32_t registersUsed;
    A64WriteStatus status;
  };
  const Case cases[] = {
      {(1u << 20) + 32, A64WriteStatus::FormatLimit},  // 2^24 spill bytes
      {(1u << 20) + 27, A64WriteStatus::Written},      // 2^24 - 80 spill bytes + 64: 2^24 - 16
      {0xFFFFFFFFu, A64WriteStatus::FormatLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.registersUsed);
    A64Records r;
    r.op(kIrZero, 1).store(kAccessOutput, 0, 1);
    A64Function fn = writeA64Records(r, GeneratorSummary{c.registersUsed, 0, 0});
    EXPECT_EQ(fn.status, c.status);
    EXPECT_EQ(fn.code.empty(), c.status != A64WriteStatus::Written);
  }
}

}  // namespace
}  // namespace talvex

namespace talvex {
namespace {

// The runner itself: each of these breaks one rule that every generated function must keep.
TEST(A64Frame, TheRunnerCatchesWhatGeneratedCodeMustNotDo) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> words;
    bool ran;
  };
  const Case cases[] = {
      {"undefined instruction", {0x00000000}, false},
      {"read past the constant block", {0x3DC15000 /* ldr q0, [x0, #1344] */, kA64Ret}, false},
      {"write over the constant buffer pointer", {0xF9000020 /* str x0, [x1] */, kA64Ret}, true},
      {"write above the entry SP", {0xF90003E0 /* str x0, [sp] */, kA64Ret}, true},
      {"X19 changed", {0xD2800013 /* mov x19, #0 */, kA64Ret}, true},
      {"D8 changed", {0x6F00E408 /* movi v8.2d, #0 */, kA64Ret}, true},
      {"SP not restored", {0xD10043FF /* sub sp, sp, #16 */, kA64Ret}, true},
      {"endless loop", {0x14000000 /* b . */}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    A64Function fn;
    for (std::uint32_t w : c.words) {
      for (int b = 0; b < 4; ++b) fn.code.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
    }
    A64Harness h;
    testing::A64RunResult run = h.run(fn, 10000);
    EXPECT_EQ(run.ran, c.ran) << run.describe();
    EXPECT_FALSE(run.ok());
  }
}

}  // namespace
}  // namespace talvex
