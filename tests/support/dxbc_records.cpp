/*
 * Builds a module of IR records one call at a time and then replays it through the DXBC emitter
 * into a data block. Every record goes through append, which resolves its operands against the
 * earlier records, so an operand must be appended before its user. The load helpers also keep the
 * bindings and feature flags in step with what they read, because write() hands the emitter the
 * summary and the module together.
 */
#include "support/dxbc_records.h"

#include <bit>

#include "output/buffer_view.h"
#include "output/byte_buffer.h"
#include "output/byte_writer.h"
#include "output/data_block.h"

namespace talvex::testing {

// Takes at most three operands, each the number of an earlier record. folded_ is indexed by record
// number and grows by one per call, so records have to come through here and not straight from
// emit.
std::uint32_t DxbcRecords::append(std::uint32_t op, std::uint32_t lanes, std::initializer_list<std::uint32_t> operands,
                                  std::uint32_t immediate, std::uint32_t flags, bool hasValue) {
  std::uint32_t o[3] = {kNone, kNone, kNone};
  std::uint32_t k = 0;
  for (std::uint32_t x : operands) o[k++] = x;
  const std::uint32_t n = emit(module, op, lanes, o[0], o[1], o[2], immediate, flags);
  IrInstruction& r = module.instructions[n];
  for (k = 0; k < 3; ++k) {
    if (o[k] == kNone) continue;
    if (folded_[o[k]]) {
      // Operand 0 sets 0x1000, operand 1 0x2000 and operand 2 0x4000. A folded operand has no
      // register to copy, so the flag is all its user gets.
      r.flags |= 0x1000u << k;
    } else {
      r.operandRegisters[k] = module.instructions[o[k]].destination;
    }
  }
  if (hasValue) {
    r.destination = summary.registersUsed++;
    r.location = r.destination;
  }
  folded_.push_back(false);
  return n;
}

std::uint32_t DxbcRecords::value(std::uint32_t op, std::uint32_t lanes, std::initializer_list<std::uint32_t> operands,
                                 std::uint32_t immediate, std::uint32_t flags) {
  return append(op, lanes, operands, immediate, flags, true);
}

std::uint32_t DxbcRecords::folded(std::uint32_t op, std::uint32_t lanes, std::uint32_t operand,
                                  std::uint32_t immediate, std::uint32_t flags) {
  std::uint32_t n = operand == kNone ? append(op, lanes, {}, immediate, flags, false)
                                     : append(op, lanes, {operand}, immediate, flags, false);
  // The dead flag keeps the record out of the live ones that are replayed; its users print it
  // instead. folded_[n] exists only once append has run, hence the order.
  module.instructions[n].flags |= kIrFlagDead;
  folded_[n] = true;
  return n;
}

std::uint32_t DxbcRecords::effect(std::uint32_t op, std::uint32_t lanes, std::uint32_t operand,
                                  std::uint32_t immediate, std::uint32_t flags) {
  return operand == kNone ? append(op, lanes, {}, immediate, flags, false)
                          : append(op, lanes, {operand}, immediate, flags, false);
}

std::uint32_t DxbcRecords::load(std::uint32_t kind, std::uint32_t immediate, std::uint32_t lanes, std::uint32_t extra) {
  return folded(kIrLoad, lanes, kNone, immediate, kind | kIrFlagConstant | extra);
}

std::uint32_t DxbcRecords::constant(std::uint32_t lanes, std::uint32_t w0, std::uint32_t w1, std::uint32_t w2,
                                    std::uint32_t w3) {
  IrConstant c;
  c.lanes[0] = w0;
  c.lanes[1] = w1;
  c.lanes[2] = w2;
  c.lanes[3] = w3;
  c.width = c.widestUse = lanes;
  // The load's immediate is the index in the pool. Equal constants are not merged: each call adds
  // an entry.
  const auto index = static_cast<std::uint32_t>(module.pool.size());
  module.pool.push_back(c);
  summary.featureFlags |= kFeatureConstantBuffer;
  return load(kAccessPool, index, lanes);
}

std::uint32_t DxbcRecords::constantF(std::uint32_t lanes, float x, float y, float z, float w) {
  return constant(lanes, std::bit_cast<std::uint32_t>(x), std::bit_cast<std::uint32_t>(y),
                  std::bit_cast<std::uint32_t>(z), std::bit_cast<std::uint32_t>(w));
}

std::uint32_t DxbcRecords::row(std::uint32_t r, std::uint32_t lanes) { return load(kAccessSimdTable, r, lanes); }

std::uint32_t DxbcRecords::seed(std::uint32_t lanes) {
  summary.featureFlags |= kFeatureSeed;
  return load(kAccessSeed, 0, lanes);
}

std::uint32_t DxbcRecords::coordinate(std::uint32_t lanes) {
  // Slot 8 of file 0 is marked as two lanes wide whatever number of lanes is read; the immediate 8
  // * 4 is its lane 0.
  markSlot(module.bindings, 0, 8, 2, 1, kSlotRead);
  return load(kAccessSlotFile0, 8 * 4, lanes);
}

std::uint32_t DxbcRecords::slot(std::uint32_t file, std::uint32_t s, std::uint32_t lane, std::uint32_t readLanes,
                                std::uint32_t slotLanes) {
  static constexpr std::uint32_t kinds[4] = {kAccessSlotFile0, kAccessSlotFile1, kAccessSlotFile2, kAccessSlotFile3};
  markSlot(module.bindings, file, s, slotLanes, 1, kSlotRead);
  summary.featureFlags |= kFeatureSlots;
  // The immediate counts lanes, four to a slot: slot 3, lane 2 gives 14. file indexes kinds
  // directly and must be 0 to 3.
  return load(kinds[file], s * 4 + lane, readLanes);
}

std::uint32_t DxbcRecords::keyed(std::uint32_t key, std::uint32_t lanes, std::uint32_t keyLanes, std::uint32_t firstLane) {
  addKeyedSlot(module.bindings, key, keyLanes, 1);
  summary.featureFlags |= kFeatureSlots;
  // The first lane travels in bits 8 and 9 of the flags: lane 2 gives 0x200.
  return load(kAccessKeyed, key, lanes, (firstLane & 3) << 8);
}

void DxbcRecords::output(std::uint32_t value, std::uint32_t lanes, std::uint32_t first) {
  effect(kIrStore, lanes, value, first, kAccessOutput);
}

void DxbcRecords::storeVariable(std::uint32_t file, std::uint32_t s, std::uint32_t value, std::uint32_t lanes) {
  markSlot(module.bindings, file, s, lanes, 0, kSlotWritten);
  static constexpr std::uint32_t kinds[4] = {kAccessSlotFile0, kAccessSlotFile1, kAccessSlotFile2, kAccessSlotFile3};
  effect(kIrStore, lanes, value, s * 4, kinds[file & 3]);
}

// Call this right after appending value and before any user of it, since append copies the
// register number into the user. The count drops by one, which fits only when value holds the
// newest register: with r0 to r2 in use, moving the record in r2 to r0 leaves 2, and the next
// value gets r2 again.
void DxbcRecords::reuseRegister(std::uint32_t value, std::uint32_t of) {
  module.instructions[value].destination = module.instructions[of].destination;
  module.instructions[value].location = module.instructions[value].destination;
  summary.registersUsed -= 1;
}

DxbcBlob DxbcRecords::write() {
  ByteBuffer buffer;
  ByteWriter writer(buffer);
  DataBlock block;
  BufferView view;
  attachBufferView(view, block, writer);
  DxbcEmitter emitter;
  initDxbcEmitter(emitter, nullptr, view, summary, module);
  DxbcRecordSink sink(emitter);
  replayInstructions(module, kDxbcMaxTemps, sink);
  DxbcBlob blob;
  // The status is known only once the emitter is destroyed, which happens while the view it writes
  // through is still attached; the block's bytes and fixups are read after both steps.
  blob.status = destroyDxbcEmitter(emitter);
  detachBufferView(view);
  const std::uint8_t* data = blockDataAddress(block);
  blob.bytes.assign(data, data + block.size);
  blob.fixups = block.fixups.size();
  return blob;
}

}  // namespace talvex::testing
