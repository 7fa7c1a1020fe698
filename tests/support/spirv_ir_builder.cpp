/*
 * Builds a list of IR records with registers already assigned and runs the SPIR-V emitter over it
 * to get a blob. The record helpers end in op() or folded(), which append through emit() and
 * return the record's index, so an operand has to be built before its user. On the way they enter
 * slots in the module's binding tables and set feature flags in the summary, and the emitter is
 * given both. write() comes last, because only then are the register and texture counts final.
 */
#include "support/spirv_ir_builder.h"

#include <bit>

#include "codegen/capabilities.h"
#include "output/buffer_view.h"
#include "output/byte_buffer.h"
#include "output/byte_writer.h"
#include "output/data_block.h"

namespace talvex::testing {

SpirvIrBuilder::SpirvIrBuilder() { resetFunctionState(module_); }

SpirvOperand SpirvIrBuilder::op(std::uint32_t opcode, std::uint32_t lanes, std::uint32_t baseFlags, SpirvOperand a,
                                SpirvOperand b, SpirvOperand c, std::uint32_t immediate, std::uint32_t extraFlags) {
  std::uint32_t flags = baseFlags | extraFlags;
  const SpirvOperand operands[3] = {a, b, c};
  for (std::uint32_t k = 0; k < 3; ++k) {
    // Bits 0x1000, 0x2000 and 0x4000 mark operands a, b and c as folded: with only b folded,
    // 0x2000 is added.
    if (operands[k].folded) flags |= 0x1000u << k;
  }
  const std::uint32_t n = emit(module_, opcode, lanes, a.record, b.record, c.record, immediate, flags);
  IrInstruction& r = module_.instructions[n];
  for (std::uint32_t k = 0; k < 3; ++k) {
    // A folded operand has no register of its own, so only the others copy their destination into
    // the user.
    if (operands[k].record != kNone && !operands[k].folded) {
      r.operandRegisters[k] = module_.instructions[operands[k].record].destination;
    }
  }
  // Opcodes without kCapValue take no number, so registers run from 0 without gaps and
  // nextRegister_ doubles as the count that write() reports.
  if (capabilitySpirv(opcode) & kCapValue) r.destination = nextRegister_++;
  return {n, false};
}

SpirvOperand SpirvIrBuilder::folded(std::uint32_t opcode, std::uint32_t lanes, std::uint32_t baseFlags,
                                    std::uint32_t immediate, std::uint32_t extraFlags, SpirvOperand a) {
  // The record is marked dead and constant and gets no destination; the returned operand carries
  // folded = true, which makes op() set the matching operand bit in each user.
  std::uint32_t flags = baseFlags | extraFlags | kIrFlagDead | kIrFlagConstant;
  if (a.folded) flags |= 0x1000;
  const std::uint32_t n = emit(module_, opcode, lanes, a.record, kNone, kNone, immediate, flags);
  if (a.record != kNone && !a.folded) module_.instructions[n].operandRegisters[0] = module_.instructions[a.record].destination;
  return {n, true};
}

SpirvOperand SpirvIrBuilder::constantBits(std::uint32_t bits, std::uint32_t baseFlags) {
  IrConstant c;
  for (std::uint32_t& lane : c.lanes) lane = bits;
  // Holds the index of the load that folded() appends below, so no record may be added between
  // here and that call.
  c.instruction = static_cast<std::uint32_t>(module_.instructions.size());
  module_.pool.push_back(c);
  summary_.featureFlags |= kFeatureConstantBuffer;
  // The immediate is the index of the pool entry just pushed. Equal values are not merged: each
  // call adds its own entry.
  return folded(kIrLoad, 1, baseFlags, static_cast<std::uint32_t>(module_.pool.size() - 1), kAccessPool);
}

SpirvOperand SpirvIrBuilder::constant(float value) { return constantBits(std::bit_cast<std::uint32_t>(value), kF); }

SpirvOperand SpirvIrBuilder::coordinate(std::uint32_t lane) {
  markSlot(module_.bindings, 0, 8, 2, 1, kSlotRead);
  summary_.featureFlags |= kFeatureSlots;
  // Slot loads address single lanes as slot * 4 + lane, so lane 1 of slot 8 is 33.
  return load(kAccessSlotFile0, 8 * 4 + lane, 1, kF);
}

SpirvOperand SpirvIrBuilder::argument(std::uint32_t slot, std::uint32_t lane, std::uint32_t slotLanes,
                                      std::uint32_t baseCode) {
  markSlot(module_.bindings, 0, slot, slotLanes, baseCode, kSlotRead);
  summary_.featureFlags |= kFeatureSlots;
  // Base code 2 loads as uint and 3 as bool; any other code loads as float.
  const std::uint32_t base = baseCode == 2 ? kU : baseCode == 3 ? kB : kF;
  return load(kAccessSlotFile0, slot * 4 + lane, 1, base);
}

SpirvOperand SpirvIrBuilder::keyed(std::uint32_t uid, std::uint32_t lane, std::uint32_t slotLanes,
                                   std::uint32_t baseCode) {
  addKeyedSlot(module_.bindings, uid, slotLanes, baseCode);
  summary_.featureFlags |= kFeatureSlots;
  const std::uint32_t base = baseCode == 2 ? kU : baseCode == 3 ? kB : kF;
  // The uid fills the whole immediate here, so the lane travels in the flags from bit 8 up: lane 2
  // adds 0x200.
  return load(kAccessKeyed, uid, 1, base, lane << 8);
}

SpirvOperand SpirvIrBuilder::seed(std::uint32_t lanes) {
  summary_.featureFlags |= kFeatureSeed;
  return load(kAccessSeed, 0, lanes, kU);
}

void SpirvIrBuilder::declareVariable3(std::uint32_t slot, std::uint32_t lanes, std::uint32_t baseCode) {
  // Marked both read and written whatever the test goes on to do with the slot.
  markSlot(module_.bindings, 3, slot, lanes, baseCode, kSlotRead | kSlotWritten);
}

SpirvOperand SpirvIrBuilder::readVariable3(std::uint32_t slot, std::uint32_t lane, std::uint32_t baseFlags) {
  summary_.featureFlags |= kFeatureSlots;
  return load(kAccessSlotFile3, slot * 4 + lane, 1, baseFlags);
}

void SpirvIrBuilder::writeVariable3(std::uint32_t slot, std::uint32_t lane, SpirvOperand value, std::uint32_t baseFlags) {
  // The stored value is operand a, and the immediate uses the same slot * 4 + lane address as
  // readVariable3, so a write and a read of one lane meet.
  op(kIrStore, 1, baseFlags, value, {}, {}, slot * 4 + lane, kAccessSlotFile3);
}

void SpirvIrBuilder::declareVariable2(std::uint32_t slot, std::uint32_t lanes, std::uint32_t baseCode, bool written) {
  // The written flag has to be chosen here, since writeVariable2 does not touch the slot table.
  markSlot(module_.bindings, 2, slot, lanes, baseCode, written ? kSlotRead | kSlotWritten : kSlotRead);
}

SpirvOperand SpirvIrBuilder::readVariable2(std::uint32_t slot, std::uint32_t lane, std::uint32_t baseFlags) {
  summary_.featureFlags |= kFeatureSlots;
  return load(kAccessSlotFile2, slot * 4 + lane, 1, baseFlags);
}

void SpirvIrBuilder::writeVariable2(std::uint32_t slot, std::uint32_t lane, SpirvOperand value, std::uint32_t baseFlags) {
  op(kIrStore, 1, baseFlags, value, {}, {}, slot * 4 + lane, kAccessSlotFile2);
}

void SpirvIrBuilder::output(std::uint32_t lane, SpirvOperand value, std::uint32_t lanes) {
  op(kIrStore, lanes, kF, value, {}, {}, lane, kAccessOutput);
}

SpirvOperand SpirvIrBuilder::sample(std::uint32_t texture, SpirvOperand coord, std::uint32_t mode) {
  // Bit 0 of mode selects linear over nearest and bit 1 clamp over repeat, so mode runs from 0 to
  // 3 and each combination sets its own feature bit, 0x1000 to 0x8000.
  summary_.featureFlags |= 0x1000u << mode;
  // The count follows the highest index used: sampling only texture 2 gives three textures, the
  // first two with flags 0. Flags add up over calls, so modes 0 and 3 on one texture leave 0x2 |
  // 0x8 | 0x4 | 0x10 = 0x1E.
  if (texture + 1 > textures_) textures_ = texture + 1;
  if (module_.textureFlags.size() < textures_) module_.textureFlags.resize(textures_, 0);
  // Flag bits: 1 nearest, 2 linear, 3 repeat, 4 clamp-to-edge.
  module_.textureFlags[texture] |= ((mode & 1) ? 0x4u : 0x2u) | ((mode & 2) ? 0x10u : 0x8u);
  return op(kIrSampleTexture, 4, kF, coord, {}, {}, texture, mode << 20);
}

void SpirvIrBuilder::loop(std::uint32_t key) {
  summary_.featureFlags |= kFeatureLoop;
  op(kIrLoop, 1, 0, {}, {}, {}, key);
}

void SpirvIrBuilder::breakIf(SpirvOperand condition, std::uint32_t key) { op(kIrBreakIf, 1, 0, condition, {}, {}, key); }

void SpirvIrBuilder::endLoop(std::uint32_t key) { op(kIrEndLoop, 1, 0, {}, {}, {}, key); }

SpirvBlob SpirvIrBuilder::write() {
  summary_.registersUsed = nextRegister_;
  // Only raised, so a test can set a larger texture count in the summary beforehand; registersUsed
  // is overwritten each time.
  if (summary_.textureCount < textures_) summary_.textureCount = textures_;
  ByteBuffer buffer;
  ByteWriter writer(buffer);
  DataBlock block;
  BufferView view;
  attachBufferView(view, block, writer);
  SpirvEmitter emitter;
  initSpirvEmitter(emitter, SpirvTarget{18}, view, summary_, module_);
  SpirvRecordWriter sink(emitter);
  replayInstructions(module_, registerCountSpirv(), sink);
  SpirvBlob blob;
  blob.status = destroySpirvEmitter(emitter);
  // Copied after the emitter is destroyed, so that bytes written by that step are included, and
  // before the view they are read through is detached.
  blob.bytes.assign(view.data, view.data + view.pos);
  detachBufferView(view);
  return blob;
}

}  // namespace talvex::testing
