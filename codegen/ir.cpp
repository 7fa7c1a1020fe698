/*
 * Builds, resets and replays the IR of one function at a time. Emitting appends a record and
 * threads it into the use chains of its operands; constants go to a pool that a hash index makes
 * searchable by their leading lanes. Resetting for a new function clears the records but keeps the
 * pool, and marks where the new function's constants begin. Once an allocator has filled in
 * registers and moves, the replay merges both lists into one stream for a writer.
 */
#include "codegen/ir.h"

#include <algorithm>

#include "output/checks.h"

namespace talvex {

// Reserves starting capacity only: the lists stay empty and may grow past these numbers.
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

// Returns the new record's index, which later records use as an operand. The use chain runs
// through the users: if record 5 reads value 2 in two slots and record 7 reads it again, value 2
// has firstUser 5 and lastUser 7, and both slots of record 5 have nextUser 7.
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
        // Each slot holding the value gets the link, so a walk can go on from whichever slot it
        // looks at.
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

// Compares bit patterns, not numbers: 0.0 and -0.0 stay distinct constants, and identical NaN
// patterns match.
bool prefixEqual(const IrConstant& c, const std::uint32_t* lanes, std::uint32_t width) {
  for (std::uint32_t j = 0; j < width; ++j) {
    if (c.lanes[j] != lanes[j]) return false;
  }
  return true;
}

// Width 0 keys a uniform entry by lane 0 alone.
std::uint64_t keyHash(const std::uint32_t* lanes, std::uint32_t width) {
  // Seeding with the width keeps the same leading lanes at two widths apart.
  std::uint64_t h = width;
  for (std::uint32_t j = 0; j < (width == 0 ? 1 : width); ++j) {
    h = (h ^ lanes[j]) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
  }
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 31);
}

// The low three bits carry the key width, 0 to 4, which growIndex reads back: a low word of
// 0x1234567F at width 3 gives 0x1234567B.
std::uint32_t tagOf(std::uint64_t hash, std::uint32_t width) {
  return (static_cast<std::uint32_t>(hash) & ~7u) | width;
}

// Takes the upper half of the hash, as the tag takes the lower; the mask needs a power-of-two
// table size.
std::size_t slotOf(std::uint64_t hash, std::size_t mask) { return static_cast<std::size_t>(hash >> 32) & mask; }

// Counts the leading lanes equal to lane 0: 5, 5, 5, 9 gives 3.
std::uint32_t uniformRun(const std::uint32_t* lanes, std::uint32_t width) {
  std::uint32_t r = 1;
  while (r < width && lanes[r] == lanes[0]) ++r;
  return r;
}

// The constant a slot stands for, which every slot of a key has in pool[0] or, for uniform ones, in the
// first entry set.
std::uint32_t representative(const ConstantIndex::Slot& slot) {
  for (std::uint32_t p : slot.pool) {
    if (p != kNone) return p;
  }
  return kNone;
}

bool slotMatches(const ConstantIndex::Slot& slot, const CodegenVector<IrConstant>& pool, const std::uint32_t* lanes,
                 std::uint32_t width) {
  std::uint32_t p = representative(slot);
  if (p >= pool.size()) return false;
  return width == 0 ? pool[p].lanes[0] == lanes[0] : prefixEqual(pool[p], lanes, width);
}

// The slot holding the key, or the free slot where it would go.
ConstantIndex::Slot* probe(ConstantIndex& index, const CodegenVector<IrConstant>& pool, const std::uint32_t* lanes,
                           std::uint32_t width, std::uint64_t hash) {
  // Needs a table that is not empty. The walk ends because appendPoolConstant keeps at least half
  // the slots free.
  std::size_t mask = index.slots.size() - 1;
  std::uint32_t tag = tagOf(hash, width);
  for (std::size_t s = slotOf(hash, mask);; s = (s + 1) & mask) {
    ConstantIndex::Slot& slot = index.slots[s];
    // A slot of an older generation counts as free, so it ends the search.
    if (slot.generation != index.generation) return &slot;
    if (slot.tag == tag && slotMatches(slot, pool, lanes, width)) return &slot;
  }
}

// Starts at 64 slots and doubles, which keeps the size a power of two. Pointers into the old table
// are invalid afterwards.
void growIndex(ConstantIndex& index, const CodegenVector<IrConstant>& pool) {
  CodegenVector<ConstantIndex::Slot> old;
  old.swap(index.slots);
  index.slots.assign(old.empty() ? 64 : old.size() * 2, ConstantIndex::Slot{});
  std::size_t mask = index.slots.size() - 1;
  for (const ConstantIndex::Slot& slot : old) {
    if (slot.generation != index.generation) continue;
    // A slot keeps only part of its hash, so the full one is computed again from the pool lanes it
    // stands for.
    std::size_t s = slotOf(keyHash(pool[representative(slot)].lanes, slot.tag & 7), mask);
    while (index.slots[s].generation == index.generation) s = (s + 1) & mask;
    index.slots[s] = slot;
  }
}

// Sets the slot for a new key, counting it.
ConstantIndex::Slot& claim(ConstantIndex& index, ConstantIndex::Slot* slot, std::uint64_t hash, std::uint32_t width) {
  // A slot that already holds the key comes back unchanged and is not counted twice.
  if (slot->generation != index.generation) {
    *slot = ConstantIndex::Slot{};
    slot->generation = index.generation;
    slot->tag = tagOf(hash, width);
    ++index.count;
  }
  return *slot;
}

}  // namespace

// Raising the generation frees every slot at once without touching the table.
void clearConstantIndex(IrModule& module) {
  ConstantIndex& index = module.constantIndex;
  index.count = 0;
  if (++index.generation == 0) {  // wrapped: old generations could alias
    std::fill(index.slots.begin(), index.slots.end(), ConstantIndex::Slot{});
    index.generation = 1;
  }
}

// Returns a pool position at or after start whose first lanes equal the ones asked for, or kNone.
std::uint32_t findPoolConstant(const IrModule& module, std::uint32_t start, const std::uint32_t* lanes,
                               std::uint32_t width) {
  if (width < 1 || width > 4 || module.constantIndex.slots.empty()) return kNone;
  // The probe returns a mutable slot; nothing is written through it here.
  auto& index = const_cast<ConstantIndex&>(module.constantIndex);
  bool uniform = uniformRun(lanes, width) == width;
  std::uint32_t key = uniform ? 0 : width;
  ConstantIndex::Slot* slot = probe(index, module.pool, lanes, key, keyHash(lanes, key));
  if (slot->generation != index.generation) return kNone;
  // A uniform slot keeps one position per width. After 5, 5, 5, 9 is appended, asking for 5, 5
  // reads entry 1 and hits, while four 5s read entry 3, which that constant did not set.
  std::uint32_t p = uniform ? slot->pool[width - 1] : slot->pool[0];
  if (p == kNone || p < start || p >= module.pool.size() || !prefixEqual(module.pool[p], lanes, width)) return kNone;
  return p;
}

// Appends without looking for an equal constant, so callers that want sharing ask findPoolConstant
// first.
std::uint32_t appendPoolConstant(IrModule& module, std::uint32_t start, const std::uint32_t* lanes,
                                 std::uint32_t width) {
  width = width < 1 ? 1 : width > 4 ? 4 : width;
  IrConstant c;
  // Repeats a narrow constant over all four lanes: 7, 9 is stored as 7, 9, 7, 9, and can also
  // serve a three-lane ask for 7, 9, 7. The copy is complete before the pool grows, so lanes may
  // point into the pool.
  for (std::uint32_t j = 0; j < 4; ++j) c.lanes[j] = lanes[j % width];
  c.width = width;
  c.widestUse = width;
  auto position = static_cast<std::uint32_t>(module.pool.size());
  module.pool.push_back(c);
  ConstantIndex& index = module.constantIndex;
  // An entry of an earlier constant in the window keeps its place: the scan finds that one first.
  auto keep = [&](std::uint32_t p) { return p != kNone && p >= start && p < position; };
  std::uint32_t run = uniformRun(c.lanes, 4);
  for (std::uint32_t key = 0; key <= 4; ++key) {
    if (key != 0 && key <= run) continue;  // those asks are uniform
    // Growth comes before the probe because it would invalidate the slot found. With 64 slots it
    // happens once 32 keys are in.
    if (2 * (index.count + 1) > index.slots.size()) growIndex(index, module.pool);
    std::uint64_t hash = keyHash(c.lanes, key);
    ConstantIndex::Slot& slot = claim(index, probe(index, module.pool, c.lanes, key, hash), hash, key);
    if (key == 0) {
      for (std::uint32_t n = 0; n < run; ++n) {
        if (!keep(slot.pool[n])) slot.pool[n] = position;
      }
    } else if (!keep(slot.pool[0])) {
      slot.pool[0] = position;
    }
  }
  return position;
}

void resetFunctionState(IrModule& module) {
  module.instructions.clear();
  resetBindingTables(module.bindings);
  module.moves.clear();
  clearFrame(module.frame);
  module.textureFlags.clear();
  module.stack.clear();
  module.spillOwners.clear();
  // Constants of earlier functions stay below this base; with the index cleared, they are no
  // longer found.
  module.poolBase = static_cast<std::uint32_t>(module.pool.size());
  clearConstantIndex(module);
}

// Drops the constants added since the last reset. The index has to be cleared with them, as its
// slots hold positions that are now cut off.
void cutPoolToBase(IrModule& module) {
  if (module.pool.size() > module.poolBase) module.pool.resize(module.poolBase);
  clearConstantIndex(module);
}

// Locations below registerCount are registers and the rest are spill slots: with 16 registers, a
// move from 3 to 18 stores register 3 in spill slot 2, and one from 18 to 5 loads it into register
// 5.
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

// Expects the moves in ascending order of their before index: one for record 3 listed after one
// for record 5 is reached too late and dropped. Moves for the same record go out in list order.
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
      // A move has no index among the instructions, so the sink gets kNone.
      sink.writeRecord(makeMoveRecord(module, move, registerCount), kNone);
    }
    const IrInstruction& record = module.instructions[i];
    // A dead record is left out, but the moves placed before it have already been written.
    if ((record.flags & kIrFlagDead) == 0) sink.writeRecord(record, i);
  }
}

}  // namespace talvex
