#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "codegen/capabilities.h"
#include "codegen/ir.h"
#include "codegen/x86/register_allocation.h"
#include "support/x86_engine_blocks.h"
#include "support/x86_ir_programs.h"

namespace talvex {
namespace {

using testing::X86RunMode;

struct Target {
  std::uint32_t row;
  X86RunMode mode;
};

std::vector<Target> targets() {
  std::vector<Target> out;
  out.push_back({1, testing::canRunX86Natively(1) ? X86RunMode::Native : X86RunMode::Emulated64});
  out.push_back({3, testing::canRunX86Natively(3) ? X86RunMode::Native : X86RunMode::Emulated64});
  out.push_back({0, X86RunMode::Emulated32});
  out.push_back({2, X86RunMode::Emulated32});
  return out;
}

// Runs the module's function on a target and returns the 16 pixel words.
std::array<std::uint32_t, 16> runOn(IrModule& module, const testing::EvalEnvironment& env, const Target& t,
                                    std::uint32_t level, testing::X86CompiledFunction* compiled = nullptr,
                                    std::uint32_t misalign = 0) {
  const std::uint32_t flags = 0x80 | (module.pool.empty() ? 0 : 0x1);
  testing::X86CompiledFunction f = testing::compileX86Ir(module, X64Target{level, t.row}, flags);
  if (compiled) *compiled = f;
  testing::X86EngineBlocks blocks(t.mode);
  testing::loadX86EngineBlocks(blocks, module, env);
  testing::X86Call call;
  call.code = f.code;
  call.row = t.row;
  call.entryMisalign = misalign;
  testing::X86RunResult r = blocks.run(call);
  EXPECT_TRUE(r.ok()) << r.fault << ::testing::PrintToString(r.clobbered);
  std::array<std::uint32_t, 16> out{};
  for (std::uint32_t i = 0; i < 16; ++i) out[i] = blocks.pixelWord(i);
  return out;
}

TEST(X86Allocation, RandomFunctionsMatchTheUnallocatedRecords) {
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    for (std::uint32_t width : {4u, 1u}) {
      for (std::uint32_t level : {0u, 1u}) {
        testing::X86RandomIrOptions o;
        o.seed = seed;
        o.width = width;
        o.isaLevel = level;
        o.records = 60 + 20 * (seed % 8);
        o.liveBias = seed % 3 == 0 ? 6 : 0;
        IrModule module;
        testing::EvalEnvironment env;
        testing::buildRandomX86Ir(module, env, o);
        const auto expected = testing::referenceOutput(module, env);
        for (const Target& t : targets()) {
          SCOPED_TRACE(::testing::Message() << "seed " << seed << " width " << width << " level " << level
                                            << " row " << t.row);
          const auto got = runOn(module, env, t, level, nullptr, (seed * 4) & 12);
          for (std::uint32_t i = 0; i < 16; ++i) EXPECT_EQ(got[i], expected[i]) << "word " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace talvex
