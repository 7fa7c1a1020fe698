#include "support/codegen_test_lowering.h"

#include <bit>

namespace talvex::testing {

void TestLowering::emitConstantOutput(std::uint32_t bits, bool raw) { emitConstantOutputCommon(bits, raw); }

void TestLowering::compileOutput(const Program& program, bool raw) {
  resetGraphState();
  module_.integerMode = true;
  lowerGraph(program);
  const auto& schedule = module_.frame.schedule;
  std::uint32_t value = schedule.empty() ? zeroConstant() : module_.frame.components[schedule.back()].value;
  if (value == kNone) value = zeroConstant();
  storeSeed(value, raw);
}

void TestLowering::compileGraph(const Program& program, std::uint32_t selector, std::uint32_t laneOffset) {
  resetGraphState();
  module_.selector = selector;
  module_.laneOffset = laneOffset;
  module_.integerMode = false;
  lowerGraph(program);
}

void TestLowering::emitConstantValue(const std::uint32_t lanes[4], std::uint32_t width, std::uint32_t offset) {
  emitConstantValueCommon(lanes, width, offset);
}

void TestLowering::finishCode(BufferView&) { finish(); }

void TestLowering::finish() {
  if (finished_) {
    summary_ = {};
    resetGenerator();
    resourceCounter_ = 0;
  }
  auto& records = module_.instructions;
  for (std::uint32_t i = 0; i < records.size(); ++i) {
    IrInstruction& r = records[i];
    r.destination = i;
    r.location = i;
    for (std::uint32_t k = 0; k < 3; ++k) r.operandRegisters[k] = r.operands[k];
  }
  summary_.registersUsed = static_cast<std::uint32_t>(records.size());
  if (sink_) replayInstructions(module_, kRegisters, *sink_);
  finished_ = true;
}

void TestLowering::lowerGraph(const Program& program) {
  FrameRecords& frame = module_.frame;
  if (!prepareGraph(program, kComponentMark)) return;
  counterSlots_.assign(program.instructions.size(), kNone);
  keptSlots_.assign(program.instructions.size(), kNone);
  loopOpen_.assign(program.instructions.size(), 0);
  laneValues_.assign(frame.components.size(), kNone);
  for (std::uint32_t c : frame.schedule) {
    const FrameComponent& comp = frame.components[c];
    const Instruction& ins = program.instructions[comp.owner];
    if (ins.kind != kKindLoop || keptSlots_[comp.owner] != kNone) continue;
    if (ins.words[0] != 0) counterSlots_[comp.owner] = resourceCounter_++;
    keptSlots_[comp.owner] = resourceCounter_;
    resourceCounter_ += frame.nodes[comp.owner].lanes;
    summary_.featureFlags |= kFeatureSlots;
  }
  for (std::uint32_t c : frame.schedule) {
    if (frame.components[c].flags & kComponentNeeded) lowerComponent(program, c);
    const FrameComponent& comp = frame.components[c];
    if ((comp.flags & kComponentOutput) && !module_.integerMode) {
      std::uint32_t value = comp.value == kNone ? zeroConstant() : comp.value;
      emitStore(kAccessOutput, value, module_.laneOffset + comp.lane);
    }
  }
}

void TestLowering::lowerComponent(const Program& program, std::uint32_t component) {
  std::uint32_t i = module_.frame.components[component].owner;
  // Loops holding i open here, each counter set just before its loop.
  CodegenVector<std::uint32_t> ends;
  takeLoopsToOpen(program, i, ends);
  for (std::uint32_t e : ends) {
    std::uint32_t slot = counterSlots_[e];
    if (slot != kNone) {
      float m = static_cast<float>(program.instructions[e].words[0]);
      emitStoreSlot(3, splatConstant(std::bit_cast<std::uint32_t>(m), 1), slot * 4);
    }
    for (std::uint32_t j = 0; j < module_.frame.nodes[e].lanes; ++j)
      emitStoreSlot(3, zeroConstant(), (keptSlots_[e] + j) * 4);
    openLoop(e);
    loopOpen_[e] = 1;
  }
  std::uint32_t value = lowerKind(program, component);
  module_.frame.components[component].value = value;
  // A break condition is tested where it is computed and leaves the loops it belongs to.
  const Instruction& ins = program.instructions[i];
  if ((ins.flags & kInstructionBreakCondition) && module_.frame.components[component].lane == 0) {
    for (const LoopPair& pair : program.loops) {
      const std::uint32_t e = pair.loopIndex;
      if (loopOpen_[e] && program.instructions[e].operands[1] == i)
        emit(kIrBreakIf, 1, value == kNone ? zeroConstant() : value, kNone, kNone, e, 0);
    }
  }
}

std::uint32_t TestLowering::sampleNode(const Program& program, std::uint32_t node) {
  FrameNode& n = module_.frame.nodes[node];
  if (n.result != kNone) return n.result;
  const Instruction& ins = program.instructions[node];
  std::uint32_t c0 = n.firstComponent;
  std::uint32_t coordinate = emitInterleavePair(inputValue(c0, 0), inputValue(c0, 1), 2);
  std::uint32_t linear = ins.words[1] & 1, clamp = (ins.words[1] >> 1) & 1;
  std::uint32_t s = emit(kIrSampleTexture, 4, coordinate, kNone, kNone, ins.words[0], (clamp << 21) | (linear << 20));
  if (ins.kind == kKindSampleImage && n.lanes != 4) {
    std::uint32_t sum = emitBinary4(kIrFadd, emit(kIrSwizzle, 4, s, kNone, kNone, 2, 0),
                                    emit(kIrSwizzle, 4, s, kNone, kNone, 1, 0), 0, 0);
    s = emitBinary4(kIrFmul, emitBinary4(kIrFadd, s, sum, 0, 0), tableConstant4(kRowThird), 0, 0);
  }
  n.result = s;
  return s;
}

std::uint32_t TestLowering::lowerKind(const Program& program, std::uint32_t component) {
  const FrameComponent comp = module_.frame.components[component];
  const Instruction& ins = program.instructions[comp.owner];
  std::uint32_t lane = comp.lane;
  auto in = [&](std::uint32_t k) { return inputValue(component, k); };
  auto bin = [&](std::uint32_t op) { return emitBinary(op, in(0), in(1), 0, 0); };
  auto un = [&](std::uint32_t op) { return emitUnary(op, in(0), 0, 0); };
  bool integer = isIntegerValueType(ins);
  switch (ins.kind) {
    case kKindConstant:
      return scalarConstant(ins.words[lane], ins.type);
    case kKindInput:
      if (ins.words[0] != 0) {
        summary_.featureFlags |= kFeatureSlots;
        return emitLoadSlot(0, ins.words[0] * 4 + lane, kIrFlagFloat);
      }
      [[fallthrough]];
    case kKindInputByUid: {
      std::uint32_t uid = ins.kind == kKindInput ? 0x80000000u : ins.words[0];
      summary_.featureFlags |= kFeatureSlots;
      addKeyedSlot(module_.bindings, uid, valueTypeComponentCount(ins.type), 1);
      return emitLoad(kAccessKeyed, uid, (lane << 8) | kIrFlagFloat | kIrFlagConstant);
    }
    case kKindGetVariable1:
    case kKindGetVariable2:
    case kKindGetVariable3:
      summary_.featureFlags |= kFeatureSlots;
      return emitLoadSlot(ins.kind - kKindGetVariable1 + 1, ins.words[0] * 4 + lane, kIrFlagFloat);
    case kKindSetVariable1:
    case kKindSetVariable2:
    case kKindSetVariable3:
      return emitStoreSlot(ins.kind - kKindSetVariable1 + 1, in(0), ins.words[0] * 4 + lane);
    case kKindSelect:
      return emit(kIrSelect, width_, in(0), in(1), in(2), 0, kIrFlagFloat);
    case kKindNone10:
    case kKindNone25:
      return kNone;
    case kKindLoop: {
      summary_.featureFlags |= kFeatureLoop;
      const FrameNode& node = module_.frame.nodes[comp.owner];
      if (!loopOpen_[comp.owner]) return laneValues_[component] == kNone ? zeroConstant() : laneValues_[component];
      // The end of a pass that reached the result: the result kept, then the counter. Every lane's inputs
      // are the whole body, so the first lane lowered closes the loop.
      for (std::uint32_t j = 0; j < node.lanes; ++j) {
        const std::uint32_t lc = node.firstComponent + j;
        const FrameComponent& lcomp = module_.frame.components[lc];
        std::uint32_t v = lcomp.inputCount ? inputValue(lc, lcomp.inputCount - 1) : zeroConstant();
        emitStoreSlot(3, v, (keptSlots_[comp.owner] + j) * 4);
      }
      std::uint32_t slot = counterSlots_[comp.owner];
      if (slot != kNone) {
        std::uint32_t x = emitLoadSlot(3, slot * 4, kIrFlagFloat);
        x = emitBinary(kIrFsub, x, tableConstant(kRowOne), 0, 0);
        emitStoreSlot(3, x, slot * 4);
        emit(kIrBreakIf, 1, emitBinary(kIrFeq, x, zeroConstant(), 0, 0), kNone, kNone, comp.owner, 0);
      }
      closeLoop(comp.owner);
      loopOpen_[comp.owner] = 0;
      for (std::uint32_t j = 0; j < node.lanes; ++j)
        laneValues_[node.firstComponent + j] = emitLoadSlot(3, (keptSlots_[comp.owner] + j) * 4, kIrFlagFloat);
      return laneValues_[component];
    }
    case kKindSequence:
      return comp.inputCount ? in(comp.inputCount - 1) : zeroConstant();
    case kKindConvert13:
    case kKindConvert14:
    case kKindConvert15:
    case kKindShuffle:
      return in(0);
    case kKindToInteger:
      return integer ? un(kIrFloor) : in(0);
    case kKindAdd: return bin(module_.integerMode ? kIrIadd : kIrFadd);
    case kKindSubtract: return bin(kIrFsub);
    case kKindMultiply: return bin(kIrFmul);
    case kKindDivide: {
      std::uint32_t q = bin(kIrFdiv);
      return integer ? emitUnary(kIrTrunc, q, 0, 0) : q;
    }
    case kKindModulo: {
      std::uint32_t a = in(0), b = in(1);
      std::uint32_t q = emitBinary(kIrFdiv, a, b, 0, 0);
      std::uint32_t t = emitBinary(kIrFsub, a, emitBinary(kIrFmul, emitUnary(kIrFloor, q, 0, 0), b, 0, 0), 0, 0);
      t = emit(kIrSelect, width_, emitBinary(kIrFeq, t, b, 0, 0), zeroConstant(), t, 0, kIrFlagFloat);
      return integer ? emitUnary(kIrTrunc, t, 0, 0) : t;
    }
    case kKindNegate: return un(kIrNegate);
    case kKindDot: {
      if (comp.inputCount < 2) return zeroConstant();
      std::uint32_t acc = emitBinary(kIrFmul, in(0), in(1), 0, 0);
      for (std::uint32_t j = 2; j < comp.inputCount; j += 2) {
        acc = emitBinary(kIrFadd, acc, emitBinary(kIrFmul, in(j), in(j + 1), 0, 0), 0, 0);
      }
      return acc;
    }
    case kKindAnd: return emitBinary(kIrAnd, in(0), in(1), 0, kIrFlagBool);
    case kKindOr: return emitBinary(kIrOr, in(0), in(1), 0, kIrFlagBool);
    case kKindNot: return emitUnary(kIrNot, in(0), 0, kIrFlagBool);
    case kKindEqual: return bin(kIrFeq);
    case kKindNotEqual: return bin(kIrFne);
    case kKindGreater: return bin(kIrFgt);
    case kKindGreaterEqual: return bin(kIrFge);
    case kKindLess: return bin(kIrFlt);
    case kKindLessEqual: return bin(kIrFle);
    case kKindAbs: return un(kIrAbs);
    case kKindFloor: return un(kIrFloor);
    case kKindCeil: return un(kIrCeil);
    case kKindCos: return un(kIrCos);
    case kKindSin: return un(kIrSin);
    case kKindSqrt: return emitUnary(kIrSqrt, emitBinary(kIrMax, in(0), zeroConstant(), 0, 0), 0, 0);
    case kKindLog: return un(kIrLn);
    case kKindExp: return emitUnary(kIrExp2, emitBinary(kIrFmul, in(0), tableConstant(39), 0, 0), 0, 0);
    case kKindExp2: return un(kIrExp2);
    case kKindTan: {
      std::uint32_t x = in(0);
      return emitBinary(kIrFdiv, emitUnary(kIrSin, x, 0, 0), emitUnary(kIrCos, x, 0, 0), 0, 0);
    }
    case kKindAtan2: return bin(kIrAtan2);
    case kKindFromPolar: {
      std::uint32_t c0 = module_.frame.nodes[comp.owner].firstComponent;
      std::uint32_t r = inputValue(c0, 0), t = inputValue(c0, 1);
      return emitBinary(kIrFmul, emitUnary(lane == 0 ? kIrCos : kIrSin, t, 0, 0), r, 0, 0);
    }
    case kKindLerp: {
      std::uint32_t a = in(0);
      return emitBinary(kIrFadd, emitBinary(kIrFmul, emitBinary(kIrFsub, in(1), a, 0, 0), in(2), 0, 0), a, 0, 0);
    }
    case kKindMin: return bin(kIrMin);
    case kKindMax: return bin(kIrMax);
    case kKindSampleImage:
    case kKindSampleImageAt: {
      std::uint32_t s = sampleNode(program, comp.owner);
      return lane == 0 ? s : emit(kIrSwizzle, 1, s, kNone, kNone, lane, 0);
    }
    case kKindLog2: return un(kIrLog2);
    case kKindPow: {
      std::uint32_t b = in(1);
      return emitUnary(kIrExp2, emitBinary(kIrFmul, emitUnary(kIrLog2, in(0), 0, 0), b, 0, 0), 0, 0);
    }
    default:  // random and the reserved kinds
      return zeroConstant();
  }
}

}  // namespace talvex::testing
