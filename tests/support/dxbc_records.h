// Register-assigned IR record sequences for the DXBC writer, built by hand as the GPU slot allocation
// would leave them: each value record has a register of its own, folded records (constants, swizzles,
// sign modifiers) have none and their users name them through the operand-folded flags.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "codegen/ir.h"
#include "writers/dxbc/emitter.h"

namespace talvex::testing {

struct DxbcBlob {
  DxbcStatus status = DxbcStatus::Written;
  std::vector<std::uint8_t> bytes;  // the whole data block
  std::size_t fixups = 0;
};

class DxbcRecords {
 public:
  DxbcRecords() { resetFunctionState(module); }

  // A record in a register of its own; operands that are folded records are marked folded.
  std::uint32_t value(std::uint32_t op, std::uint32_t lanes, std::initializer_list<std::uint32_t> operands,
                      std::uint32_t immediate = 0, std::uint32_t flags = 0);
  // A record without a register, printed into its users.
  std::uint32_t folded(std::uint32_t op, std::uint32_t lanes, std::uint32_t operand = kNone,
                       std::uint32_t immediate = 0, std::uint32_t flags = 0);
  // A record that yields no value (store, loop control).
  std::uint32_t effect(std::uint32_t op, std::uint32_t lanes, std::uint32_t operand = kNone,
                       std::uint32_t immediate = 0, std::uint32_t flags = 0);

  // Folded loads: a constant of four words in the pool, a table row, the seed (sets the seed flag), a slot
  // lane of a file (marks the slot read with the given lane count), a keyed slot.
  std::uint32_t constant(std::uint32_t lanes, std::uint32_t w0, std::uint32_t w1 = 0, std::uint32_t w2 = 0,
                         std::uint32_t w3 = 0);
  std::uint32_t constantF(std::uint32_t lanes, float x, float y = 0, float z = 0, float w = 0);
  std::uint32_t row(std::uint32_t r, std::uint32_t lanes);
  std::uint32_t seed(std::uint32_t lanes = 1);
  std::uint32_t coordinate(std::uint32_t lanes = 2);
  std::uint32_t slot(std::uint32_t file, std::uint32_t slot, std::uint32_t lane, std::uint32_t readLanes,
                     std::uint32_t slotLanes);
  std::uint32_t keyed(std::uint32_t key, std::uint32_t lanes, std::uint32_t keyLanes, std::uint32_t firstLane = 0);
  // Stores lanes of value to the output from component first on.
  void output(std::uint32_t value, std::uint32_t lanes, std::uint32_t first = 0);
  // A variable of slot file 1, 2 or 3 written with value (the slot is marked written).
  void storeVariable(std::uint32_t file, std::uint32_t slot, std::uint32_t value, std::uint32_t lanes);

  // The allocator put value in the register of another (which it no longer needs).
  void reuseRegister(std::uint32_t value, std::uint32_t of);

  void addFeature(std::uint32_t flags) { summary.featureFlags |= flags; }

  // Runs the writer over the live records (through the replay every finishCode uses) and destroys it.
  DxbcBlob write();

  IrModule module;
  GeneratorSummary summary;

 private:
  std::uint32_t append(std::uint32_t op, std::uint32_t lanes, std::initializer_list<std::uint32_t> operands,
                       std::uint32_t immediate, std::uint32_t flags, bool hasValue);
  std::uint32_t load(std::uint32_t kind, std::uint32_t immediate, std::uint32_t lanes, std::uint32_t extra = 0);
  std::vector<bool> folded_;
};

}  // namespace talvex::testing
