// IR functions for x86 tests: seeded random functions over the opcodes the x86 writer takes, the reference
// result of a function before allocation, and the path from allocation to linked machine code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codegen/ir.h"
#include "support/codegen_eval_env.h"
#include "support/x86_engine_blocks.h"
#include "writers/x86/registers.h"

namespace talvex::testing {

struct X86RandomIrOptions {
  std::uint32_t seed = 1;
  std::uint32_t records = 200;
  std::uint32_t width = 4;           // 4: every value has four lanes; 1: one lane, no lane-mixing operations
  std::uint32_t isaLevel = 1;        // 1 allows the SSE4.1 opcodes
  std::uint32_t liveBias = 0;        // 0: operands from anywhere before; n: mostly from the last n values
  bool poolConstants = true;
  bool loops = false;                // counted loops up to three deep, early breaks, file-1 accumulators
  // When given, the choices are taken from these bytes first (a fuzzer steers the shape), then from seed.
  const std::uint8_t* script = nullptr;
  std::size_t scriptSize = 0;
};

// Fills the module's records and pool; argument words go to env and to the slot data alike.
void buildRandomX86Ir(IrModule& module, EvalEnvironment& env, const X86RandomIrOptions& options);

// The output words of the records run with a register of their own each (no allocation).
std::array<std::uint32_t, 16> referenceOutput(IrModule& module, EvalEnvironment env);

// Where the linker puts the slot files and keyed slots in the slot data (word offsets).
struct X86SlotLayout {
  std::uint32_t file1 = 32, file2 = 48, file3 = 64;
  std::uint32_t keyedBase = 24;  // keyed slot of uid u: keyedBase + u
};

// Allocates, lays out the constant buffer, writes the function and links its fixups.
struct X86CompiledFunction {
  std::vector<std::uint8_t> code;
  std::uint32_t registersUsed = 0;
  std::uint32_t featureFlags = 0;
  std::uint32_t moves = 0;
};
X86CompiledFunction compileX86Ir(IrModule& module, X64Target target, std::uint32_t featureFlags,
                                 const X86SlotLayout& layout = {});

// Fills the engine blocks from the module's constant buffer, the SIMD table and env's argument and slot
// words at the layout's offsets.
void loadX86EngineBlocks(X86EngineBlocks& blocks, const IrModule& module, const EvalEnvironment& env,
                         const X86SlotLayout& layout = {});

}  // namespace talvex::testing
