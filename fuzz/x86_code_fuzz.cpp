// IR functions shaped by the input go through x86 allocation and the x86 writer and run in unicorn on a
// 64-bit and a 32-bit row: the code must return with registers and stack intact, touch only the harness
// buffers, decode as valid instructions and compute what the unallocated records compute.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "codegen/ir.h"
#include "support/codegen_eval_env.h"
#include "support/x86_engine_blocks.h"
#include "support/x86_ir_programs.h"

using namespace talvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  testing::X86RandomIrOptions o;
  o.seed = data[0] | (std::uint32_t{data[1]} << 8);
  o.isaLevel = data[0] & 1;
  o.width = (data[0] & 2) ? 1 : 4;
  o.loops = (data[0] & 4) != 0;
  o.liveBias = (data[0] & 8) ? 6 : 0;
  o.records = 20 + data[1] % 160;
  o.script = data + 2;
  o.scriptSize = size - 2;
  IrModule module;
  testing::EvalEnvironment env;
  testing::buildRandomX86Ir(module, env, o);
  const auto expected = testing::referenceOutput(module, env);
  for (std::uint32_t row : {1u, 0u}) {
    testing::X86CompiledFunction f = testing::compileX86Ir(module, X64Target{o.isaLevel, row}, 0x81);
    // The constant block holds the whole laid-out constant buffer, however many constants the input made.
    const auto constantWords = std::max<std::uint32_t>(64, static_cast<std::uint32_t>(module.constantBuffer.size()));
    testing::X86EngineBlocks blocks(row == 1 ? testing::X86RunMode::Emulated64 : testing::X86RunMode::Emulated32,
                                    128, constantWords);
    testing::loadX86EngineBlocks(blocks, module, env);
    testing::X86Call call;
    call.code = f.code;
    call.row = row;
    call.entryMisalign = (data[1] & 3) * 4;
    testing::X86RunResult r = blocks.run(call);
    if (!r.ok()) abort();
    for (std::uint32_t i = 0; i < 16; ++i) {
      if (blocks.pixelWord(i) != expected[i]) abort();
    }
  }
  return 0;
}
