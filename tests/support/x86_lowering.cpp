#include "support/x86_lowering.h"

#include "codegen/x86/code_generator.h"
#include "codegen/x86/register_allocation.h"
#include "support/codegen_ir_eval.h"

namespace talvex::testing {

std::uint32_t TestHostLink::renamedInputUid(std::uint32_t uid) {
  auto it = renames.find(uid);
  return it == renames.end() ? uid : it->second;
}

const std::uint32_t* TestHostLink::constantInput(std::uint32_t uid) {
  auto it = constants.find(uid);
  return it == constants.end() ? nullptr : it->second.data();
}

void TestHostLink::recordInputRead(std::uint32_t uid) {
  if (reads.empty() || reads.back() != uid) reads.push_back(uid);
}

std::uint32_t TestHostLink::allocateVariableSlot(bool isSet, std::uint32_t local) {
  variables.emplace_back(isSet, local);
  return (local + file1Base) & 0xFFFF;
}

std::uint32_t TestHostLink::imageHeaderWord(std::uint32_t referenceIndex) {
  auto it = headers.find(referenceIndex);
  return it == headers.end() ? 0 : it->second;
}

std::uint32_t TestHostLink::textureNumber(std::uint32_t referenceIndex) {
  for (std::uint32_t t = 0; t < textures.size(); ++t) {
    if (textures[t] == referenceIndex) return t;
  }
  textures.push_back(referenceIndex);
  return static_cast<std::uint32_t>(textures.size() - 1);
}

void lowerX86(IrModule& module, const Program& program, const X86LoweringOptions& options) {
  X86CodeGenerator g(module, GeneratorContext{}, options.isaLevel, options.engineId, options.link);
  g.compileGraph(program, options.selector, options.laneOffset);
}

X86IrRun runLoweredIr(const IrModule& module, EvalEnvironment env) {
  IrModule copy = module;
  for (std::uint32_t i = 0; i < copy.instructions.size(); ++i) {
    IrInstruction& r = copy.instructions[i];
    r.destination = i;
    r.location = i;
    r.flags &= ~kIrFlagDead;
    for (std::uint32_t k = 0; k < 3; ++k) r.operandRegisters[k] = r.operands[k];
  }
  copy.moves.clear();
  X86IrRun run;
  IrEvalResult result = evaluateIr(copy, 0xFFFFFFF0u, env);
  run.output = result.output;
  run.capped = result.capped;
  run.env = env;
  return run;
}

X86IrRun runAllocatedIr(IrModule& module, std::uint32_t row, EvalEnvironment env) {
  X86AllocationState state;
  state.module = &module;
  state.registerCount = (row & 1) ? 16 : 8;
  allocateRegistersX86(state);
  X86IrRun run;
  IrEvalResult result = evaluateIr(module, state.registerCount, env);
  run.output = result.output;
  run.capped = result.capped;
  run.env = env;
  return run;
}

std::uint32_t countOpcode(const IrModule& module, std::uint32_t op) {
  std::uint32_t n = 0;
  for (const IrInstruction& r : module.instructions) n += r.opcode == op ? 1 : 0;
  return n;
}

std::uint32_t countAccess(const IrModule& module, std::uint32_t op, std::uint32_t kind) {
  std::uint32_t n = 0;
  for (const IrInstruction& r : module.instructions) n += (r.opcode == op && (r.flags & kIrFlagKindMask) == kind) ? 1 : 0;
  return n;
}

}  // namespace talvex::testing
