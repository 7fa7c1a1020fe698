/*
 * Lowers programs to IR and runs the result at three stages: lowered records, allocated records,
 * and linked machine code in engine blocks. Each run reports the output words and the state left
 * behind, so the stages can be checked against one another. The lowered run works on a copy, while
 * the other two use the caller's module, so it belongs before them. The host link answers the
 * generator's queries from test-supplied maps and logs what was asked.
 */
#include "support/x86_lowering.h"

#include <algorithm>
#include <cstring>

#include "codegen/x86/code_generator.h"
#include "codegen/x86/register_allocator.h"
#include "codegen/constant_buffer.h"
#include "codegen/random_constant_table.h"
#include "codegen/simd_constant_table.h"
#include "support/a64_runner.h"
#include "support/codegen_ir_eval.h"
#include "support/x86_code_block.h"
#include "support/x86_engine_blocks.h"
#include "support/x86_runner.h"

namespace talvex::testing {

std::uint32_t TestHostLink::renamedInputUid(std::uint32_t uid) {
  auto it = renames.find(uid);
  return it == renames.end() ? uid : it->second;
}

// Null means the uid has no constant value. Otherwise the pointer leads into the map's own storage
// and lasts as long as that entry.
const std::uint32_t* TestHostLink::constantInput(std::uint32_t uid) {
  auto it = constants.find(uid);
  return it == constants.end() ? nullptr : it->second.data();
}

// Drops immediate repeats but not later ones: reads of 5, 5, 7, 5 are logged as 5, 7, 5.
void TestHostLink::recordInputRead(std::uint32_t uid) {
  if (reads.empty() || reads.back() != uid) reads.push_back(uid);
}

// Logs each request, repeats included. The slot wraps at 16 bits, so local 0xFFFF with base 1
// gives slot 0.
std::uint32_t TestHostLink::allocateVariableSlot(bool isSet, std::uint32_t local) {
  variables.emplace_back(isSet, local);
  return (local + file1Base) & 0xFFFF;
}

std::uint32_t TestHostLink::imageHeaderWord(std::uint32_t referenceIndex) {
  auto it = headers.find(referenceIndex);
  return it == headers.end() ? 0 : it->second;
}

// Numbers references by first use: starting from an empty list, 9, 4, 9 get 0, 1, 0.
std::uint32_t TestHostLink::textureNumber(std::uint32_t referenceIndex) {
  for (std::uint32_t t = 0; t < textures.size(); ++t) {
    if (textures[t] == referenceIndex) return t;
  }
  textures.push_back(referenceIndex);
  return static_cast<std::uint32_t>(textures.size() - 1);
}

// The generator is local, so what remains of the lowering is what it put into the module and the
// host link.
void lowerX86(IrModule& module, const Program& program, const X86LoweringOptions& options) {
  X86CodeGenerator g(module, GeneratorContext{options.link}, options.isaLevel, options.engineId);
  g.compileGraph(program, options.selector, options.laneOffset);
}

X86IrRun runLoweredIr(const IrModule& module, EvalEnvironment env, const IrEvalOptions& options) {
  IrModule copy = module;
  for (std::uint32_t i = 0; i < copy.instructions.size(); ++i) {
    IrInstruction& r = copy.instructions[i];
    r.destination = i;
    r.location = i;
    // Dead marks are cleared along with the moves, so neither affects this run; with a register
    // per record no value has to be moved.
    r.flags &= ~kIrFlagDead;
    for (std::uint32_t k = 0; k < 3; ++k) r.operandRegisters[k] = r.operands[k];
  }
  copy.moves.clear();
  X86IrRun run;
  IrEvalResult result = evaluateIr(copy, 0xFFFFFFF0u, env, options);
  run.output = result.output;
  run.capped = result.capped;
  run.env = env;
  return run;
}

X86IrRun runAllocatedIr(IrModule& module, std::uint32_t row, EvalEnvironment env, const IrEvalOptions& options) {
  X86AllocationState state;
  state.module = &module;
  // Odd rows are the 64-bit targets with 16 registers, even rows the 32-bit ones with 8.
  state.registerCount = (row & 1) ? 16 : 8;
  allocateRegistersX86(state);
  X86IrRun run;
  IrEvalResult result = evaluateIr(module, state.registerCount, env, options);
  run.output = result.output;
  run.capped = result.capped;
  run.env = env;
  return run;
}

X86CodeRun runX86Code(IrModule& module, X86CodeGenerator& g, const EvalEnvironment& env, std::uint32_t misalign,
                      const X86TestSlotLayout& layout) {
  X86RunOptions options;
  options.misalign = misalign;
  options.layout = layout;
  return runX86Code(module, g, env, options);
}

X86CodeRun runX86Code(IrModule& module, X86CodeGenerator& g, const EvalEnvironment& env, const X86RunOptions& options) {
  X86CodeBlock block;
  g.finishCode(block.view);
  const std::uint32_t row = g.descriptor().row & 3;
  // Even rows hold 32-bit code and are emulated. Odd rows run natively when the processor supports
  // the row and emulation is not forced, otherwise in the 64-bit emulator.
  const X86RunMode mode = (row & 1) == 0                            ? X86RunMode::Emulated32
                          : canRunX86Natively(row) && !options.emulate ? X86RunMode::Native
                                                                        : X86RunMode::Emulated64;
  return runCodeBlock(module, block, g.summary(), env, options, CodeMachine{mode, row, false});
}

// Serves both x86 and AArch64 code. It links against a slot layout, fills the blocks, runs, checks
// what was written and reads the results back; failures are reported as text in the result.
X86CodeRun runCodeBlock(IrModule& module, const X86CodeBlock& block, const GeneratorSummary& summary,
                        const EvalEnvironment& env, const X86RunOptions& options, const CodeMachine& machine) {
  X86CodeRun out;
  out.summary = summary;
  layoutConstantBuffer(module);
  std::vector<std::uint32_t> keyed;  // uids in the order the code names them
  // The uids are gathered before linking because the packed layout places file 1 after the keyed
  // slots and so needs their number.
  for (const Fixup& f : block.block.fixups) {
    if ((f.kind == 7 || f.kind == 12) && std::find(keyed.begin(), keyed.end(), static_cast<std::uint32_t>(f.value)) == keyed.end()) {
      keyed.push_back(static_cast<std::uint32_t>(f.value));
    }
  }
  X86TestSlotLayout layout = options.layout;
  // Packs the slot data tightly: 16 argument words, four words per keyed uid, then files 1 to 3
  // and four spare words. Two uids with file sizes 8, 4 and 0 give file1 = 24, file2 = 32, file3 =
  // 36 and 40 words in all.
  if (options.counts) {
    layout.keyedBase = 16;
    layout.file1 = 16 + 4 * static_cast<std::uint32_t>(keyed.size());
    layout.file2 = layout.file1 + options.counts->files[1];
    layout.file3 = layout.file2 + options.counts->files[2];
    layout.words = layout.file3 + options.counts->files[3] + 4;
  }
  const std::uint32_t misalign = options.misalign;
  // The AArch64 kinds 12 to 16 name what x86 kinds 7 to 11 name.
  auto sameKind = [](std::uint32_t kind) { return kind >= 12 && kind <= 16 ? kind - 5 : kind; };
  out.code = block.linked([&](const Fixup& f) -> std::uint64_t {
    switch (sameKind(f.kind)) {
      case 7: {
        auto it = std::find(keyed.begin(), keyed.end(), static_cast<std::uint32_t>(f.value));
        if (it == keyed.end()) it = keyed.insert(keyed.end(), static_cast<std::uint32_t>(f.value));
        // Keyed slots are numbered by first mention in the code, so with a keyed base of 16 the
        // second uid starts at word 20.
        return layout.keyedBase + 4 * static_cast<std::uint64_t>(it - keyed.begin());
      }
      case 8: return f.value + layout.file1;
      case 9: return f.value + layout.file2;
      case 10: return f.value + layout.file3;
      case 11: return f.value < module.pool.size() ? module.pool[f.value].instruction : 0;
      default: return 0;
    }
  });
  // Linking returns no bytes when a fixup cannot be patched, so stop before anything is run.
  if (out.code.empty()) {
    out.fault = "fixups did not link";
    return out;
  }
  const X86RunMode mode = machine.mode;
  // Texture regions share one size, so the largest texture sets it, with 4096 bytes as the
  // minimum.
  std::uint32_t texelBytes = 4096;
  for (const EvalTexture& t : env.textures) texelBytes = std::max<std::uint32_t>(texelBytes, static_cast<std::uint32_t>(t.texels.size()));
  // A descriptor for every texture the function samples, zero past the environment's.
  const auto textures = std::max({1u, static_cast<std::uint32_t>(env.textures.size()), summary.textureCount});
  X86EngineBlocks blocks(mode, layout.words, std::max<std::uint32_t>(64, static_cast<std::uint32_t>(module.constantBuffer.size())),
                         textures, texelBytes);
  for (std::uint32_t r = 0; r < kSimdConstantRows; ++r) blocks.setTableRow(r, kSimdConstantTable[r].lanes);
  for (std::uint32_t k = 0; k < kRandomConstantWords; ++k) blocks.setRandomWord(k, kRandomConstantTable[k]);
  for (std::uint32_t w = 0; w < module.constantBuffer.size(); ++w) blocks.setConstantWord(w, module.constantBuffer[w]);
  for (std::uint32_t s = 0; s < 14; ++s) blocks.setSlotWord(s, env.arguments[s]);  // words 14, 15: the descriptors
  const std::uint32_t bases[4] = {0, layout.file1, layout.file2, layout.file3};
  for (std::uint32_t f = 1; f < 4; ++f) {
    // The bound on layout.words keeps an environment file longer than the layout from writing past
    // the slot region.
    for (std::uint32_t w = 0; w < env.files[f].size() && bases[f] + w < layout.words; ++w) blocks.setSlotWord(bases[f] + w, env.files[f][w]);
  }
  for (std::uint32_t k = 0; k < keyed.size(); ++k) {
    auto it = env.inputs.find(keyed[k]);
    for (std::uint32_t j = 0; j < 4 && it != env.inputs.end(); ++j) blocks.setSlotWord(layout.keyedBase + 4 * k + j, it->second[j]);
  }
  const std::uint32_t pointerBytes = blocks.memory.is32() ? 4 : 8;
  for (std::uint32_t t = 0; t < env.textures.size(); ++t) {
    // The leading 4 or 8 bytes hold the texel address set by the blocks' constructor, so the copy
    // starts after them.
    std::memcpy(blocks.descriptor(t) + pointerBytes, env.textures[t].descriptor.data() + pointerBytes, 64 - pointerBytes);
    if (!env.textures[t].texels.empty()) {
      std::memcpy(blocks.memory.host(blocks.texels[t]), env.textures[t].texels.data(), env.textures[t].texels.size());
    }
  }
  blocks.memory.putU32(blocks.arguments, 16, env.seed);
  // Must follow the last setup write, or the harness's own writes would be reported as the
  // function's.
  const auto before = blocks.memory.snapshot();
  std::string fault;
  if (machine.aarch64) {
    A64Call call;
    call.code = out.code;
    call.instructionLimit = options.instructionLimit;
    const A64RunResult r = runA64(blocks, call, layout.file1);
    out.ok = r.ok();
    if (!out.ok) fault = r.describe();
  } else {
    X86Call call;
    call.code = out.code;
    call.row = machine.row;
    call.entryMisalign = misalign;
    call.instructionLimit = options.instructionLimit;
    if (mode == X86RunMode::Native) call.path = options.path;
    const X86RunResult r = blocks.run(call);
    out.ok = r.ok();
    fault = r.fault;
    for (const std::string& c : r.clobbered) fault += " clobbered " + c;
    if (!r.stackAboveIntact) fault += " stack above the return address changed";
  }
  // The code writes the seed, the pixel vector and slot files 1 to 3, and nothing else of the blocks.
  for (const X86TestMemory::Change& c : blocks.memory.changesSince(before)) {
    const bool seed = c.region == blocks.arguments && c.offset >= 16 && c.offset + c.bytes <= 20;
    const bool pixels = c.region == blocks.arguments && c.offset >= 32 && c.offset + c.bytes <= 96;
    const bool files = c.region == blocks.slots && c.offset >= 4 * layout.file1;
    if (seed || pixels || files) continue;
    out.ok = false;
    out.fault += " wrote " + std::to_string(c.bytes) + " bytes at " + std::to_string(c.offset) + " of region " +
                 std::to_string(c.region);
  }
  // Puts the run's own fault ahead of the stray writes collected above.
  out.fault = fault + out.fault;
  for (std::uint32_t i = 0; i < 16; ++i) out.output[i] = blocks.pixelWord(i);
  out.seed = blocks.memory.u32(blocks.arguments, 16);
  for (std::uint32_t f = 1; f < 4; ++f) {
    // A file ends where the next begins; file 3 runs to the end of the slot data, so with packed
    // counts it includes the four spare words.
    const std::uint32_t end = f == 3 ? layout.words : bases[f + 1];
    for (std::uint32_t w = bases[f]; w < end; ++w) out.files[f].push_back(blocks.slotWord(w));
  }
  return out;
}

std::uint32_t countOpcode(const IrModule& module, std::uint32_t op) {
  std::uint32_t n = 0;
  for (const IrInstruction& r : module.instructions) n += r.opcode == op ? 1 : 0;
  return n;
}

// Compares just the kind bits of the flags, so kind must be a plain access kind. Records marked
// dead are counted too.
std::uint32_t countAccess(const IrModule& module, std::uint32_t op, std::uint32_t kind) {
  std::uint32_t n = 0;
  for (const IrInstruction& r : module.instructions) n += (r.opcode == op && (r.flags & kIrFlagKindMask) == kind) ? 1 : 0;
  return n;
}

}  // namespace talvex::testing
