#include "codegen/ir.h"

#include "output/checks.h"

namespace talvex {

IrModule::IrModule() {
  pool.reserve(128);
  constantBuffer.reserve(256);
  instructions.reserve(512);
  stack.reserve(128);
  spillOwners.reserve(64);
  moves.reserve(128);
  textureFlags.reserve(32);
  frame.schedule.reserve(1024);
  frame.nodes.reserve(256);
  frame.uses.reserve(512);
}

std::uint32_t emit(IrModule& module, std::uint32_t op, std::uint32_t width, std::uint32_t a, std::uint32_t b,
                   std::uint32_t c, std::uint32_t immediate, std::uint32_t flags) {
  auto n = static_cast<std::uint32_t>(module.instructions.size());
  IrInstruction record;
  record.opcode = op;
  record.lanes = width;
  record.operands[0] = a;
  record.operands[1] = b;
  record.operands[2] = c;
  record.immediate = immediate;
  record.flags = flags;
  // Operands are absent or earlier: the use lists and every writer rely on it.
  for (std::uint32_t o : record.operands) TALVEX_CHECK(o == kNone || o < n, "an IR operand that is not an earlier record");
  module.instructions.push_back(record);
  auto& records = module.instructions;
  for (std::uint32_t k = 0; k < 3; ++k) {
    std::uint32_t o = records[n].operands[k];
    if (o == kNone || o >= n) continue;
    IrInstruction& value = records[o];
    if (value.lastUser == n) continue;  // already linked through an earlier slot of this record
    if (value.lastUser != kNone) {
      IrInstruction& previous = records[value.lastUser];
      for (std::uint32_t s = 0; s < 3; ++s) {
        if (previous.operands[s] == o) previous.nextUser[s] = n;
      }
    } else {
      value.firstUser = n;
    }
    value.lastUser = n;
  }
  return n;
}

namespace {

ConstantKey keyOf(const std::uint32_t* lanes, std::uint32_t width) {
  ConstantKey key;
  key.width = width;
  for (std::uint32_t j = 0; j < width; ++j) key.lanes[j] = lanes[j];
  return key;
}

bool prefixEqual(const IrConstant& c, const std::uint32_t* lanes, std::uint32_t width) {
  for (std::uint32_t j = 0; j < width; ++j) {
    if (c.lanes[j] != lanes[j]) return false;
  }
  return true;
}

}  // namespace

std::uint32_t findPoolConstant(const IrModule& module, std::uint32_t start, const std::uint32_t* lanes,
                               std::uint32_t width) {
  if (width < 1 || width > 4) return kNone;
  auto it = module.constantIndex.find(keyOf(lanes, width));
  if (it == module.constantIndex.end()) return kNone;
  std::uint32_t k = it->second;
  if (k < start || k >= module.pool.size() || !prefixEqual(module.pool[k], lanes, width)) return kNone;
  return k;
}

std::uint32_t appendPoolConstant(IrModule& module, std::uint32_t start, const std::uint32_t* lanes,
                                 std::uint32_t width) {
  width = width < 1 ? 1 : width > 4 ? 4 : width;
  IrConstant c;
  for (std::uint32_t j = 0; j < 4; ++j) c.lanes[j] = lanes[j % width];
  c.width = width;
  c.widestUse = width;
  auto index = static_cast<std::uint32_t>(module.pool.size());
  module.pool.push_back(c);
  // A key keeps its first entry while that entry is still valid: the search window only moves forward
  // within a function, and validity is checked on every find.
  for (std::uint32_t n = 1; n <= 4; ++n) {
    auto [it, inserted] = module.constantIndex.try_emplace(keyOf(c.lanes, n), index);
    if (inserted) continue;
    std::uint32_t k = it->second;
    bool valid = k < index && prefixEqual(module.pool[k], c.lanes, n) && k >= start;
    if (!valid) it->second = index;
  }
  return index;
}

void resetFunctionState(IrModule& module) {
  module.instructions.clear();
  resetBindingTables(module.bindings);
  module.moves.clear();
  clearFrame(module.frame);
  module.textureFlags.clear();
  module.stack.clear();
  module.spillOwners.clear();
  module.poolBase = static_cast<std::uint32_t>(module.pool.size());
}

IrInstruction makeMoveRecord(const IrModule& module, const MoveRecord& move, std::uint32_t registerCount) {
  const IrInstruction& source = module.instructions[move.source];
  IrInstruction r;
  r.lanes = source.lanes;
  r.operands[0] = r.operands[1] = r.operands[2] = kNone;
  if (move.from == kNone) {
    // Produced again instead of reloaded; a folded source must be written this time.
    r.opcode = source.opcode;
    r.immediate = source.immediate;
    r.flags = source.flags & ~kIrFlagDead;
    r.destination = move.to;
  } else if (move.from < registerCount && move.to < registerCount) {
    r.opcode = kIrCopy;
    r.operandRegisters[0] = move.from;
    r.destination = move.to;
  } else if (move.from < registerCount) {
    r.opcode = kIrStore;
    r.flags = kAccessSpill;
    r.immediate = move.to - registerCount;
    r.operandRegisters[0] = move.from;
  } else {
    r.opcode = kIrLoad;
    r.flags = kAccessSpill;
    r.immediate = move.from - registerCount;
    r.destination = move.to;
  }
  r.location = r.destination;
  return r;
}

void replayInstructions(const IrModule& module, std::uint32_t registerCount, IrRecordSink& sink) {
  std::size_t m = 0;
  const auto& moves = module.moves;
  for (std::uint32_t i = 0; i < module.instructions.size(); ++i) {
    while (m < moves.size() && moves[m].before < i) ++m;  // a move before a record that does not exist
    while (m < moves.size() && moves[m].before == i) {
      const MoveRecord& move = moves[m++];
      // Allocators never move between two spill slots; such a record has no single-instruction form.
      if (move.source >= module.instructions.size()) continue;
      if (move.from != kNone && move.from >= registerCount && move.to >= registerCount) continue;
      sink.writeRecord(makeMoveRecord(module, move, registerCount), kNone);
    }
    const IrInstruction& record = module.instructions[i];
    if ((record.flags & kIrFlagDead) == 0) sink.writeRecord(record, i);
  }
}

}  // namespace talvex
