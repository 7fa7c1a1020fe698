/*
 * Builds IR records for each operation the shared lowering asks for, mostly one record, or a short
 * chain where an identity gives the result. The hooks take and return record numbers, so one
 * hook's result can be passed straight to another. When the module is complete, finish numbers the
 * registers and hands the records to the sink if one is set.
 */
#include "support/codegen_test_lowering.h"

#include "codegen/binding_tables.h"

namespace talvex::testing {

void TestLowering::finishCode(BufferView&) { finish(); }

// A repeated call first clears the summary, resets the generator and lowers again, so nothing from
// the earlier pass is counted twice.
void TestLowering::finish() {
  if (finished_) {
    summary_ = {};
    resetGenerator();
    restartLowering();
  }
  auto& records = module_.instructions;
  for (std::uint32_t i = 0; i < records.size(); ++i) {
    IrInstruction& r = records[i];
    // Register numbers equal record numbers, so an operand is already the register to read: a
    // record with operands 2 and 3 reads registers 2 and 3.
    r.destination = i;
    r.location = i;
    for (std::uint32_t k = 0; k < 3; ++k) r.operandRegisters[k] = r.operands[k];
  }
  summary_.registersUsed = static_cast<std::uint32_t>(records.size());
  if (sink_) replayInstructions(module_, kRegisters, *sink_);
  finished_ = true;
}

// Lanes where mask holds take a, the others b; lowerModulo relies on this order.
std::uint32_t TestLowering::lowerSelect(std::uint32_t mask, std::uint32_t a, std::uint32_t b, std::uint32_t) {
  return emit(kIrSelect, width_, mask, a, b, 0, kIrFlagFloat);
}
std::uint32_t TestLowering::lowerNot(std::uint32_t x) { return emitUnary(kIrNot, x, 0, kIrFlagBool); }
std::uint32_t TestLowering::lowerNegate(std::uint32_t x) { return un(kIrNegate, x); }
std::uint32_t TestLowering::lowerAbs(std::uint32_t x) { return un(kIrAbs, x); }
std::uint32_t TestLowering::lowerFloor(std::uint32_t x) { return un(kIrFloor, x); }
std::uint32_t TestLowering::lowerTrunc(std::uint32_t x) { return un(kIrTrunc, x); }
std::uint32_t TestLowering::lowerCeil(std::uint32_t x) { return un(kIrCeil, x); }
std::uint32_t TestLowering::lowerSinCos(std::uint32_t mode, std::uint32_t x) { return un(mode ? kIrSin : kIrCos, x); }
std::uint32_t TestLowering::lowerTan(std::uint32_t x) { return emitBinary(kIrFdiv, un(kIrSin, x), un(kIrCos, x), 0, 0); }

std::uint32_t TestLowering::lowerFromPolar(std::uint32_t component) {
  const FrameComponent& comp = module_.frame.components[component];
  // Both result lanes need radius and angle, so they are read from the node's first component,
  // whichever lane is asked for. Radius 2 at angle 0 gives (2, 0).
  const std::uint32_t c0 = module_.frame.nodes[comp.owner].firstComponent;
  const std::uint32_t r = inputValue(c0, 0), t = inputValue(c0, 1);
  return emitBinary(kIrFmul, un(comp.lane == 0 ? kIrCos : kIrSin, t), r, 0, 0);
}

std::uint32_t TestLowering::lowerLog(std::uint32_t x) { return un(kIrLn, x); }
std::uint32_t TestLowering::lowerLog2(std::uint32_t x) { return un(kIrLog2, x); }
std::uint32_t TestLowering::lowerExp(std::uint32_t x, std::uint32_t) {
  constexpr std::uint32_t kRowLog2E = 39;
  // e^x is 2^(x * log2 e); x = 1 becomes 2^1.4427, about 2.718.
  return un(kIrExp2, emitBinary(kIrFmul, x, tableConstant(kRowLog2E), 0, 0));
}
std::uint32_t TestLowering::lowerExp2(std::uint32_t x) { return un(kIrExp2, x); }
std::uint32_t TestLowering::lowerPow(std::uint32_t a, std::uint32_t b, std::uint32_t) {
  // a^b as 2^(b * log2 a): 3^2 becomes 2^(2 * 1.585), about 9.
  return un(kIrExp2, emitBinary(kIrFmul, un(kIrLog2, a), b, 0, 0));
}

std::uint32_t TestLowering::lowerModulo(std::uint32_t a, std::uint32_t b, bool integer) {
  const std::uint32_t q = emitBinary(kIrFdiv, a, b, 0, 0);
  // Flooring the quotient gives a remainder with the sign of b: for -1 and 3, the floor of -0.33
  // is -1, and -1 + 3 = 2.
  std::uint32_t t = emitBinary(kIrFsub, a, emitBinary(kIrFmul, un(kIrFloor, q), b, 0, 0), 0, 0);
  // Rounding can lift the remainder to b itself: -1e-9 and 3 give 3 in f32. That case becomes 0.
  t = lowerSelect(emitBinary(kIrFeq, t, b, 0, 0), zeroConstant(), t, 0);
  return integer ? un(kIrTrunc, t) : t;
}

std::uint32_t TestLowering::lowerAtan2(std::uint32_t a, std::uint32_t b) { return emitBinary(kIrAtan2, a, b, 0, 0); }
// No random sequence: the value is 0.
std::uint32_t TestLowering::lowerRandom(std::uint32_t, std::uint32_t) { return zeroConstant(); }

// Variables at their own slot numbers, written whatever the branch.
std::uint32_t TestLowering::lowerVariableGet(const Instruction& ins, std::uint32_t component, std::uint32_t file) {
  summary_.featureFlags |= kFeatureSlots;
  // A slot holds four words, one for each lane: slot 2, lane 1 is word 9.
  return emitLoadSlot(file, ins.words[0] * 4 + module_.frame.components[component].lane, kIrFlagFloat);
}
std::uint32_t TestLowering::lowerVariableSet(const Instruction& ins, std::uint32_t component, std::uint32_t file) {
  return emitStoreSlot(file, inputValue(component, 0), ins.words[0] * 4 + module_.frame.components[component].lane);
}

std::uint32_t TestLowering::sampleTexture(std::uint32_t coordinate, std::uint32_t texture, std::uint32_t, bool linear,
                                          bool clamp) {
  const std::uint32_t flags = (clamp ? 1u << 21 : 0) | (linear ? 1u << 20 : 0);
  return emit(kIrSampleTexture, 4, coordinate, kNone, kNone, texture, flags);
}

void TestLowering::markSlot(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
  summary_.featureFlags |= kFeatureSlots;
}

void TestLowering::noteKeyedSlot(std::uint32_t uid, std::uint32_t lanes, std::uint32_t) {
  summary_.featureFlags |= kFeatureSlots;
  addKeyedSlot(module_.bindings, uid, lanes, 1);
}

}  // namespace talvex::testing
