/*
 * Builds random IR functions and takes them down two paths whose outputs can be compared:
 * evaluation with a register per record, and allocation, writing and linking into x86 code. The
 * reference has to be taken before compiling, since allocation works on the caller's module.
 * Compiling and loading the engine blocks must use the same slot layout, because one patches the
 * offsets at which the other places the words.
 */
#include "support/x86_ir_programs.h"

#include <bit>
#include <random>

#include "codegen/constant_buffer.h"
#include "codegen/simd_constant_table.h"
#include "codegen/x86/register_allocator.h"
#include "support/codegen_ir_eval.h"
#include "support/x86_code_block.h"
#include "writers/x86/emitter.h"

namespace talvex::testing {
namespace {

// Selects the value pool an operand comes from or a result goes to, which keeps arbitrary integer
// bit patterns, possibly NaNs, out of float arithmetic.
enum class Domain : std::uint8_t { Float, Int };

// The last two flags are filters: lane-mixing entries are skipped at width 1, SSE4.1 entries at
// ISA level 0.
struct OpChoice {
  std::uint32_t op;
  Domain in;
  Domain out;
  std::uint8_t operands;  // 1 or 2
  bool mixesLanes;
  bool sse41;
};

// Entries are picked by index modulo the table's size, so adding or reordering them changes the
// function a given seed or script produces.
constexpr OpChoice kChoices[] = {
    {kIrFadd, Domain::Float, Domain::Float, 2, false, false},
    {kIrFsub, Domain::Float, Domain::Float, 2, false, false},
    {kIrFmul, Domain::Float, Domain::Float, 2, false, false},
    {kIrIadd, Domain::Int, Domain::Int, 2, false, false},
    {kIrIsub, Domain::Int, Domain::Int, 2, false, false},
    {kIrAnd, Domain::Int, Domain::Int, 2, false, false},
    {kIrAndNot, Domain::Int, Domain::Int, 2, false, false},
    {kIrOr, Domain::Int, Domain::Int, 2, false, false},
    {kIrXor, Domain::Int, Domain::Int, 2, false, false},
    {kIrIeq, Domain::Int, Domain::Int, 2, false, false},
    {kIrFeq, Domain::Float, Domain::Int, 2, false, false},
    {kIrFlt, Domain::Float, Domain::Int, 2, false, false},
    {kIrFge, Domain::Float, Domain::Int, 2, false, false},
    {kIrIntToFloat, Domain::Int, Domain::Float, 1, false, false},
    {kIrShiftLeft, Domain::Int, Domain::Int, 1, false, false},
    {kIrShiftRightLogical, Domain::Int, Domain::Int, 1, false, false},
    {kIrShiftRightArithmetic, Domain::Int, Domain::Int, 1, false, false},
    {kIrSwizzle, Domain::Float, Domain::Float, 1, true, false},
    {kIrInterleaveLow32, Domain::Int, Domain::Int, 2, true, false},
    {kIrInterleaveHigh32, Domain::Int, Domain::Int, 2, true, false},
    {kIrInterleaveLow64, Domain::Float, Domain::Float, 2, true, false},
    {kIrDeinterleaveEven, Domain::Float, Domain::Float, 2, true, false},
    {kIrDeinterleaveOdd, Domain::Int, Domain::Int, 2, true, false},
    {kIrImul, Domain::Int, Domain::Int, 2, false, true},
    {kIrImin, Domain::Int, Domain::Int, 2, false, true},
    {kIrImax, Domain::Int, Domain::Int, 2, false, true},
};

// SIMD table rows that are loaded as floats. The pick that indexes them uses a literal 5, which
// must follow this list's length.
constexpr std::uint32_t kFloatRows[] = {3, 4, 5, 12, 14};

}  // namespace

// The same options build the same function, as choices come from the script or the seeded
// generator. The record option counts passes of the main loop, not emitted records: a pass may
// emit several, or none when its operation is filtered out.
void buildRandomX86Ir(IrModule& module, EvalEnvironment& env, const X86RandomIrOptions& o) {
  std::mt19937 rng(o.seed);
  std::size_t scriptAt = 0;
  // Uses one script byte per choice while the script lasts, then the generator. n must not be 0,
  // and since a byte ends at 255, an n above 256 would have values the script cannot reach. Byte
  // 200 with n = 64 gives 8.
  auto pick = [&](std::uint32_t n) {
    if (scriptAt < o.scriptSize) return static_cast<std::uint32_t>(o.script[scriptAt++] % n);
    return static_cast<std::uint32_t>(rng() % n);
  };
  resetFunctionState(module);
  const std::uint32_t w = o.width == 1 ? 1 : 4;
  for (std::uint32_t s = 0; s < 16; ++s) {
    // Floats run from -2.0 to 5.875 in steps of 0.125, so a pick of 24 gives 1.0. Integers have 16
    // random bits, repeated in the upper half for even slots: 0x1234 becomes 0x12341234. They come
    // straight from the generator, so a script does not steer them.
    env.arguments[s] = s < 8 ? std::bit_cast<std::uint32_t>(static_cast<float>(pick(64)) * 0.125f - 2.0f)
                             : (static_cast<std::uint32_t>(rng()) & 0xFFFF) * (s & 1 ? 1u : 0x10001u);
  }
  std::vector<std::uint32_t> values[2];
  auto add = [&](Domain d, std::uint32_t v) { values[d == Domain::Int].push_back(v); };
  // Arguments: floats in words 0 to 7, integers in 8 to 15 (a 4-lane load of word s reads s to s + 3).
  for (std::uint32_t k = 0; k < 4; ++k) {
    // pick(5) ends at 4, so the highest float load covers words 4 to 7 and the highest integer
    // load words 12 to 15. These loads also fill both pools before any loop opens, so an operand
    // can be found from here on.
    add(Domain::Float, emit(module, kIrLoad, w, kNone, kNone, kNone, 4 * pick(5), kAccessSlotFile0 | kIrFlagFloat));
    add(Domain::Int, emit(module, kIrLoad, w, kNone, kNone, kNone, 4 * (8 + pick(5)), kAccessSlotFile0 | kIrFlagUint));
  }
  auto operand = [&](Domain d) {
    const auto& pool = values[d == Domain::Int];
    std::uint32_t n = static_cast<std::uint32_t>(pool.size());
    // With 50 values and a bias of 8, three picks in four take one of values 42 to 49, which keeps
    // most live ranges short; the fourth may reach back to anything.
    if (o.liveBias && n > o.liveBias && pick(4) != 0) return pool[n - 1 - pick(o.liveBias)];
    return pool[pick(n)];
  };
  // Open loops: key, counter slot, accumulator slot, and how many values existed when it opened (values made
  // inside a loop are only read inside it).
  struct OpenLoop {
    std::uint32_t key, counterSlot, accumulator;
    std::size_t floats, ints;
  };
  std::vector<OpenLoop> open;
  std::uint32_t loopCount = 0;
  // Loads a one-word pool constant and ties the pool entry to its load. Kind 11 fixups read that
  // same field when the code is linked.
  auto intConstant = [&](std::uint32_t word) {
    const std::uint32_t lanes[4] = {word, word, word, word};
    const std::uint32_t c = appendPoolConstant(module, 0, lanes, 1);
    const std::uint32_t load = emit(module, kIrLoad, 1, kNone, kNone, kNone, c, kAccessPool | kIrFlagConstant | kIrFlagUint);
    module.pool[c].instruction = load;
    return load;
  };
  auto openLoop = [&] {
    const std::uint32_t k = loopCount++;
    // Loop k has its own key and counter word, but accumulators repeat after four loops: loops 1
    // and 5 both add into file-1 word 4. The pool sizes are taken here so that closing can restore
    // them.
    OpenLoop l{1000 + k, k, 4 * (k % 4), values[0].size(), values[1].size()};
    // The counter starts at 1 to 4 and is stored ahead of the loop record; inside the loop it
    // would be reset on each pass. A nested loop gets a fresh count whenever its outer loop
    // repeats.
    emit(module, kIrStore, 1, intConstant(1 + pick(4)), kNone, kNone, 4 * l.counterSlot, kAccessSlotFile3);
    emit(module, kIrLoop, 1, kNone, kNone, kNone, l.key, 0);
    open.push_back(l);
  };
  auto closeLoop = [&] {
    const OpenLoop l = open.back();
    // acc += a float value of this pass; counter - 1; leave at zero.
    std::uint32_t acc = emit(module, kIrLoad, w, kNone, kNone, kNone, 4 * l.accumulator, kAccessSlotFile1 | kIrFlagFloat);
    std::uint32_t pool = static_cast<std::uint32_t>(values[0].size());
    acc = emit(module, kIrFadd, w, acc, values[0][pick(pool)], kNone, 0, kIrFlagFloat);
    emit(module, kIrStore, w, acc, kNone, kNone, 4 * l.accumulator, kAccessSlotFile1);
    std::uint32_t c = emit(module, kIrLoad, 1, kNone, kNone, kNone, 4 * l.counterSlot, kAccessSlotFile3 | kIrFlagUint);
    // Adding all ones subtracts 1 in two's complement.
    c = emit(module, kIrIadd, 1, c, emit(module, kIrAllOnes, 1, kNone, kNone, kNone, 0, kIrFlagConstant), kNone, 0, kIrFlagUint);
    emit(module, kIrStore, 1, c, kNone, kNone, 4 * l.counterSlot, kAccessSlotFile3);
    // One loop in three gets an additional exit at a count of 0, 1 or 2. Starting from 4 with an
    // exit at 2, the body runs twice.
    if (pick(3) == 0) {
      emit(module, kIrBreakIf, 1, emit(module, kIrIeq, 1, c, intConstant(pick(3)), kNone, 0, kIrFlagUint), kNone, kNone, l.key, 0);
    }
    std::uint32_t z = emit(module, kIrZero, 1, kNone, kNone, kNone, 0, kIrFlagConstant);
    // This exit bounds the loop: the counter falls by one a pass and reaches zero after at most
    // four.
    emit(module, kIrBreakIf, 1, emit(module, kIrIeq, 1, c, z, kNone, 0, kIrFlagUint), kNone, kNone, l.key, 0);
    emit(module, kIrEndLoop, 1, kNone, kNone, kNone, l.key, 0);
    // Cutting the pools back hides the loop's values from later records; the accumulator slot
    // carries its sum out.
    values[0].resize(l.floats);
    values[1].resize(l.ints);
    open.pop_back();
  };
  for (std::uint32_t i = 0; i < o.records; ++i) {
    // The loop conditions come before the pick, so no script byte is used when no loop could open.
    if (o.loops && open.size() < 3 && pick(25) == 0) {
      openLoop();
      continue;
    }
    if (o.loops && !open.empty() && pick(20) == 0) {
      closeLoop();
      continue;
    }
    if (o.loops && !open.empty() && pick(30) == 0) {
      // An early break on data: lane 0 of a comparison.
      std::uint32_t a = operand(Domain::Float), b = operand(Domain::Float);
      emit(module, kIrBreakIf, 1, emit(module, kIrFlt, w, a, b, kNone, 0, kIrFlagUint), kNone, kNone, open.back().key, 0);
      continue;
    }
    // Rolls 0 to 3 give a table load, a pool constant, a zero or all-ones value, and an output
    // store. The other rolls, and roll 1 with pool constants off, fall through to an operation.
    const std::uint32_t roll = pick(20);
    if (roll == 0) {
      const std::uint32_t row = kFloatRows[pick(5)];
      add(Domain::Float, emit(module, kIrLoad, w, kNone, kNone, kNone, row, kAccessSimdTable | kIrFlagConstant | kIrFlagFloat));
      continue;
    }
    if (roll == 1 && o.poolConstants) {
      std::uint32_t lanes[4];
      for (auto& l : lanes) l = std::bit_cast<std::uint32_t>(static_cast<float>(pick(16)) * 0.25f);
      const std::uint32_t c = appendPoolConstant(module, 0, lanes, w);
      const std::uint32_t load =
          emit(module, kIrLoad, w, kNone, kNone, kNone, c, kAccessPool | kIrFlagConstant | kIrFlagFloat);
      module.pool[c].instruction = load;
      add(Domain::Float, load);
      continue;
    }
    if (roll == 2) {
      add(Domain::Int, emit(module, pick(2) ? kIrZero : kIrAllOnes, w, kNone, kNone, kNone, 0, kIrFlagConstant));
      continue;
    }
    if (roll == 3) {
      // Output stores take a word index, where slot accesses take bytes. Four-lane stores start at
      // 0, 4, 8 or 12, so they stay within the 16 output words.
      const std::uint32_t word = w == 4 ? 4 * pick(4) : pick(16);
      emit(module, kIrStore, w, operand(pick(2) ? Domain::Float : Domain::Int), kNone, kNone, word, kAccessOutput);
      continue;
    }
    const OpChoice& c = kChoices[pick(sizeof kChoices / sizeof kChoices[0])];
    if ((c.mixesLanes && w == 1) || (c.sse41 && o.isaLevel == 0)) continue;
    std::uint32_t imm = 0;
    if (c.op == kIrSwizzle) imm = pick(256);
    if (c.op == kIrShiftLeft || c.op == kIrShiftRightLogical || c.op == kIrShiftRightArithmetic) imm = pick(32);
    const std::uint32_t a = operand(c.in);
    // One two-operand record in eight reads the same value twice, a case the allocator has to
    // handle.
    const std::uint32_t b = c.operands == 2 ? (pick(8) == 0 ? a : operand(c.in)) : kNone;
    add(c.out, emit(module, c.op, w, a, b, kNone, imm, c.out == Domain::Float ? kIrFlagFloat : kIrFlagUint));
  }
  while (!open.empty()) closeLoop();
  // Byte offset 4 * 4 * k is the accumulator word 4 * k that loop k was given. The loads follow
  // the last loop's end, so they see final sums.
  for (std::uint32_t k = 0; k < loopCount && k < 3; ++k) {
    std::uint32_t acc = emit(module, kIrLoad, w, kNone, kNone, kNone, 4 * 4 * k, kAccessSlotFile1 | kIrFlagFloat);
    emit(module, kIrStore, w, acc, kNone, kNone, 4 * k, kAccessOutput);
  }
  // Keep a spread of values alive to the end.
  for (std::uint32_t k = 0; k < 6; ++k) {
    const std::uint32_t word = w == 4 ? 4 * (k % 4) : k;
    emit(module, kIrStore, w, operand(k & 1 ? Domain::Int : Domain::Float), kNone, kNone, word, kAccessOutput);
  }
}

// Gives each record its own index as its register and points its operands at the producing
// records, so no value overwrites another. The module's records are put back afterwards, which
// leaves it ready for allocation.
std::array<std::uint32_t, 16> referenceOutput(IrModule& module, EvalEnvironment env) {
  auto saved = module.instructions;
  for (std::uint32_t i = 0; i < module.instructions.size(); ++i) {
    IrInstruction& r = module.instructions[i];
    r.destination = i;
    r.location = i;
    for (std::uint32_t k = 0; k < 3; ++k) r.operandRegisters[k] = r.operands[k];
  }
  IrEvalResult result = evaluateIr(module, 0xFFFFFFF0u, env);
  module.instructions = saved;
  return result.output;
}

// Allocation comes first because the summary needs its register count, and the constant buffer is
// laid out before linking because kind 11 fixups read the pool. Both work on the caller's module.
// Empty code in the result means a fixup could not be patched.
X86CompiledFunction compileX86Ir(IrModule& module, X64Target target, std::uint32_t featureFlags,
                                 const X86SlotLayout& layout) {
  X86AllocationState state;
  state.module = &module;
  state.registerCount = xmmCountX64(target.row);
  allocateRegistersX86(state);
  layoutConstantBuffer(module);
  GeneratorSummary summary{state.registersUsed, featureFlags, 0};
  X86CodeBlock block;
  writeX64Function(target, block.view, module, summary, 1);
  X86CompiledFunction out;
  out.registersUsed = state.registersUsed;
  out.featureFlags = featureFlags;
  out.moves = static_cast<std::uint32_t>(module.moves.size());
  // Turns symbolic slots into word offsets. With the default layout, uid 3 becomes word 24 + 3 =
  // 27 and word 4 of file 2 becomes 52.
  out.code = block.linked([&](const Fixup& f) -> std::uint64_t {
    switch (f.kind) {
      case 7: return layout.keyedBase + f.value;
      case 8: return f.value + layout.file1;
      case 9: return f.value + layout.file2;
      case 10: return f.value + layout.file3;
      case 11: return f.value < module.pool.size() ? module.pool[f.value].instruction : 0;
      default: return 0;
    }
  });
  return out;
}

void loadX86EngineBlocks(X86EngineBlocks& blocks, const IrModule& module, const EvalEnvironment& env,
                         const X86SlotLayout& layout) {
  for (std::uint32_t row = 0; row < kSimdConstantRows; ++row) blocks.setTableRow(row, kSimdConstantTable[row].lanes);
  for (std::uint32_t w = 0; w < module.constantBuffer.size(); ++w) blocks.setConstantWord(w, module.constantBuffer[w]);
  // Writes all 16 argument words, including those at byte 56 where the descriptor pointer was, so
  // this loader is for functions that sample no texture.
  for (std::uint32_t s = 0; s < 16; ++s) blocks.setSlotWord(s, env.arguments[s]);
  // File 0 is the arguments written above, so its base is a placeholder and the loop starts at 1.
  const std::uint32_t bases[4] = {0, layout.file1, layout.file2, layout.file3};
  for (std::uint32_t f = 1; f < 4; ++f) {
    for (std::uint32_t w = 0; w < env.files[f].size(); ++w) blocks.setSlotWord(bases[f] + w, env.files[f][w]);
  }
}

}  // namespace talvex::testing
