// Decodes arbitrary bytes as a function program at an image offset, checks what every consumer relies on,
// then lowers the program with the test lowering and runs the IR with a step cap.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codegen/frame.h"
#include "codegen/ir.h"
#include "codegen/program.h"
#include "support/codegen_eval_env.h"
#include "support/codegen_ir_eval.h"
#include "support/codegen_test_lowering.h"

namespace talvex {
namespace {

// Takes one input from raw bytes to executed IR. The first byte gives the image offset, 0 to 3,
// and the rest is decoded into a Program, whose structure is checked before anything is lowered.
// Two lowerings then share one IrModule, and each round checks the schedule and operand indices
// before finish fills the sink whose entries are evaluated.
void require(bool condition) {
  if (!condition) std::abort();
}

// Recognises the one-instruction program that checkProgram accepts when the instruction count
// differs from the one in the input.
bool isFallback(const Program& p) {
  if (p.instructions.size() != 1 || !p.loops.empty() || p.operandTotal != 0) return false;
  const Instruction& i = p.instructions[0];
  return i.kind == 0 && i.flags == 0 && i.type == 4 && i.words[0] == 0 && i.operandCount == 0;
}

void checkProgram(const Program& p, std::uint32_t count) {
  if (p.instructions.size() != count) require(isFallback(p));
  require(!p.instructions.empty());
  require(p.coneStarts.size() == p.instructions.size());
  std::uint32_t total = 0;
  for (std::uint32_t i = 0; i < p.instructions.size(); ++i) {
    const Instruction& ins = p.instructions[i];
    require(ins.operandCount <= 4);
    total += ins.operandCount;
    require(p.coneStarts[i] <= i);
    for (std::uint32_t k = 0; k < ins.operandCount; ++k) {
      std::uint32_t o = ins.operands[k];
      // Operands refer only to earlier instructions, so the graph has no cycles and can be
      // processed in index order.
      require(o == kNone || o < i);
      // A cone must reach back at least as far as those of its operands. If instruction 5 uses
      // instruction 3, whose cone starts at 1, its own must start at 0 or 1.
      if (o != kNone) require(p.coneStarts[i] <= p.coneStarts[o]);
    }
  }
  if (!isFallback(p)) require(total == p.operandTotal);
  for (std::size_t k = 0; k < p.loops.size(); ++k) {
    const LoopPair& pair = p.loops[k];
    require(pair.bodyStart <= pair.loopIndex && pair.loopIndex < p.instructions.size());
    require(p.instructions[pair.loopIndex].kind == kKindLoop);
    // Loop entries are strictly ascending by loopIndex, so no loop instruction appears twice.
    if (k > 0) require(p.loops[k - 1].loopIndex < pair.loopIndex);
  }
}

}  // namespace
}  // namespace talvex

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvex;
  if (size < 1 || size > (1u << 16)) return 0;
  std::uint32_t offset = data[0] & 3;
  ProgramReader reader{data + 1, size - 1, offset};
  // Recomputes the little-endian count on its own: bytes 3 and 1 mean 259. Inputs too short to
  // hold it count as zero.
  std::uint32_t count = size >= 3 ? static_cast<std::uint32_t>(data[1] | (data[2] << 8)) : 0;
  Program program = initProgram(nullptr);
  decodeProgram(program, reader);
  checkProgram(program, count);

  // Lowered twice into one module, as successive functions of a link.
  IrModule module;
  for (int round = 0; round < 2; ++round) {
    testing::TestLowering lowering(module);
    lowering.compileGraph(program, 1, 0);
    const FrameRecords& frame = module.frame;
    for (std::uint32_t c : frame.schedule) require(frame.components[c].scheduleIndex != kNone);
    for (const IrInstruction& r : module.instructions) {
      for (std::uint32_t o : r.operands) require(o == kNone || o < module.instructions.size());
    }
    testing::RecordingSink sink;
    lowering.setSink(&sink);
    lowering.finish();
    testing::EvalEnvironment env;
    // Decoded loops need not terminate, so evaluation is bounded.
    env.stepCap = 200000;
    testing::runRecords(sink.entries, module, env);
  }
  return 0;
}
