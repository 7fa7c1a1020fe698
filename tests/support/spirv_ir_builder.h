// Register-assigned IR record sequences for the SPIR-V writer, as the GPU generator would hand them over:
// every value gets a register of its own, folded operands are marked, slots are entered in the binding
// tables. write() runs the writer over them and returns the blob.
#pragma once

#include <cstdint>
#include <vector>

#include "codegen/ir.h"
#include "writers/spirv/emitter.h"

namespace talvex::testing {

// An operand: a record, read through its register or printed in place (folded).
struct SpirvOperand {
  std::uint32_t record = kNone;
  bool folded = false;
};

struct SpirvBlob {
  std::vector<std::uint8_t> bytes;
  SpirvStatus status = SpirvStatus::Ok;
};

inline constexpr std::uint32_t kF = kIrFlagFloat;
inline constexpr std::uint32_t kU = kIrFlagUint;
inline constexpr std::uint32_t kB = kIrFlagBool;

class SpirvIrBuilder {
 public:
  SpirvIrBuilder();

  IrModule& module() { return module_; }
  GeneratorSummary& summary() { return summary_; }

  // A record with a register (or none for opcodes without a value).
  SpirvOperand op(std::uint32_t opcode, std::uint32_t lanes, std::uint32_t baseFlags, SpirvOperand a = {},
                  SpirvOperand b = {}, SpirvOperand c = {}, std::uint32_t immediate = 0, std::uint32_t extraFlags = 0);
  // A record its users print in place: no register, marked dead.
  SpirvOperand folded(std::uint32_t opcode, std::uint32_t lanes, std::uint32_t baseFlags, std::uint32_t immediate = 0,
                      std::uint32_t extraFlags = 0, SpirvOperand a = {});
  SpirvOperand load(std::uint32_t kind, std::uint32_t immediate, std::uint32_t lanes, std::uint32_t baseFlags,
                    std::uint32_t extraFlags = 0) {
    return op(kIrLoad, lanes, baseFlags, {}, {}, {}, immediate, kind | extraFlags);
  }
  SpirvOperand constant(float value);                     // a folded pool load
  SpirvOperand constantBits(std::uint32_t bits, std::uint32_t baseFlags);
  SpirvOperand coordinate(std::uint32_t lane);           // slot 8 of file 0, one lane
  SpirvOperand argument(std::uint32_t slot, std::uint32_t lane, std::uint32_t slotLanes, std::uint32_t baseCode);
  SpirvOperand keyed(std::uint32_t uid, std::uint32_t lane, std::uint32_t slotLanes, std::uint32_t baseCode);
  SpirvOperand seed(std::uint32_t lanes);
  // Variables of slot file 3 (the writer numbers them after the ordinary registers).
  void declareVariable3(std::uint32_t slot, std::uint32_t lanes, std::uint32_t baseCode);
  SpirvOperand readVariable3(std::uint32_t slot, std::uint32_t lane, std::uint32_t baseFlags);
  void writeVariable3(std::uint32_t slot, std::uint32_t lane, SpirvOperand value, std::uint32_t baseFlags);
  // Slot file 2: written slots become variables, read-only ones uniforms.
  void declareVariable2(std::uint32_t slot, std::uint32_t lanes, std::uint32_t baseCode, bool written);
  SpirvOperand readVariable2(std::uint32_t slot, std::uint32_t lane, std::uint32_t baseFlags);
  void writeVariable2(std::uint32_t slot, std::uint32_t lane, SpirvOperand value, std::uint32_t baseFlags);
  void output(std::uint32_t lane, SpirvOperand value, std::uint32_t lanes = 1);
  SpirvOperand sample(std::uint32_t texture, SpirvOperand coord, std::uint32_t mode);
  void loop(std::uint32_t key);
  void breakIf(SpirvOperand condition, std::uint32_t key);
  void endLoop(std::uint32_t key);

  // The writer over the records; feature flags and texture count follow what was built unless set.
  SpirvBlob write();

 private:
  IrModule module_;
  GeneratorSummary summary_;
  std::uint32_t nextRegister_ = 0;
  std::uint32_t textures_ = 0;
};

}  // namespace talvex::testing
