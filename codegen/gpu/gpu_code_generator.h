// The GPU code generators: one lowering for every shader target, over a target trait that names the
// capability column and the register count; each target's class drives its own writer. Lowering is
// scalar; wider values occur only for texture samples and their coordinates. Registers come from one
// forward pass without spills.
#pragma once

#include <cstdint>

#include "codegen/capabilities.h"
#include "codegen/code_generator.h"

namespace talvex {

struct BufferView;
enum class ShaderWriteStatus : std::uint32_t;

// What tells one shader target from another.
struct GpuTarget {
  CodegenTarget target = CodegenTarget::Glsl;
  std::uint32_t registerCount = 0;
};

inline constexpr GpuTarget kGlslTarget{CodegenTarget::Glsl, registerCountGlsl()};
inline constexpr GpuTarget kMetalTarget{CodegenTarget::Metal, registerCountMetal()};

// The allocation state a GPU generator keeps between its reset and its next reset.
struct GpuAllocationState {
  IrModule* module = nullptr;
  const GpuTarget* target = nullptr;
  std::uint32_t lowestFree = 0;     // no free register lies below it
  std::uint32_t registersUsed = 0;  // the largest length the use list reached
  // Free registers below the use list's length, as a min-heap.
  CodegenVector<std::uint32_t> freeRegisters;
  // Open loops: the record index of each loop and the registers whose release waits for its end.
  CodegenVector<std::uint32_t> loopStarts;
  CodegenVector<CodegenVector<std::uint32_t>> heldRegisters;
};

// Gives every value record the lowest register free at its definition; folds constants, constant-source
// loads and the target's folded opcodes into their users. A value defined before a loop and last used in
// it keeps its register to the loop's end, since the next pass reads it again.
void allocateRegistersGpu(GpuAllocationState& state);
// The lowest free register, with a use count of 1.
std::uint32_t nextFreeSpillSlotGpu(GpuAllocationState& state);

class GpuCodeGenerator : public CodeGenerator {
 public:
  std::uint32_t textureCount() const;
  std::uint32_t allocateVariableSlot(bool isSet, std::uint32_t local);
  const GpuTarget& gpuTarget() const { return gpu_; }
  const GpuAllocationState& allocation() const { return allocation_; }
  std::uint32_t engineId() const { return engineId_; }
  // The writer refused the function: it must be replaced by the constant 0.
  bool faulted() const { return faulted_; }
  // The base-type flags of a value type on the records.
  static constexpr std::uint32_t valueTypeFlagsGpu(std::uint32_t type) {
    return type == kTypeBool ? kIrFlagBool : kIrFlagFloat;
  }

 protected:
  GpuCodeGenerator(IrModule& module, GeneratorContext context, const GpuTarget& target, std::uint32_t engineId);
  ~GpuCodeGenerator() = default;

  void restartGeneratorGpu();
  // The steps of finishCode before the writer: restart when finished, allocation, the summary and the
  // texture flag list sized to the node's textures.
  void prepareFinishGpu();
  // The steps after the writer: a shader that needs more names than the text has fails the function (the
  // link reports the format limit); one the writer has no sound text for is faulted.
  void settleShaderStatusGpu(ShaderWriteStatus status);

  bool faulted_ = false;

 private:
  std::uint32_t lowerSelect(std::uint32_t mask, std::uint32_t a, std::uint32_t b, std::uint32_t type) override;
  std::uint32_t lowerNot(std::uint32_t x) override;
  std::uint32_t lowerNegate(std::uint32_t x) override;
  std::uint32_t lowerAbs(std::uint32_t x) override;
  std::uint32_t lowerFloor(std::uint32_t x) override;
  std::uint32_t lowerTrunc(std::uint32_t x) override;
  std::uint32_t lowerCeil(std::uint32_t x) override;
  std::uint32_t lowerSinCos(std::uint32_t mode, std::uint32_t x) override;
  std::uint32_t lowerTan(std::uint32_t x) override;
  std::uint32_t lowerFromPolar(std::uint32_t component) override;
  std::uint32_t lowerLog(std::uint32_t x) override;
  std::uint32_t lowerLog2(std::uint32_t x) override;
  std::uint32_t lowerExp(std::uint32_t x, std::uint32_t type) override;
  std::uint32_t lowerExp2(std::uint32_t x) override;
  std::uint32_t lowerPow(std::uint32_t a, std::uint32_t b, std::uint32_t type) override;
  std::uint32_t lowerModulo(std::uint32_t a, std::uint32_t b, bool integer) override;
  std::uint32_t lowerAtan2(std::uint32_t a, std::uint32_t b) override;
  std::uint32_t lowerRandom(std::uint32_t component, std::uint32_t scale) override;
  std::uint32_t lowerVariableGet(const Instruction& ins, std::uint32_t component, std::uint32_t file) override;
  std::uint32_t lowerVariableSet(const Instruction& ins, std::uint32_t component, std::uint32_t file) override;
  std::uint32_t sampleTexture(std::uint32_t coordinate, std::uint32_t texture, std::uint32_t header, bool linear,
                              bool clamp) override;
  std::uint32_t imageHeaderOf(std::uint32_t reference) override;
  std::uint32_t textureNumberOf(std::uint32_t reference) override;
  const std::uint32_t* resolveInput(std::uint32_t& uid) override;
  std::uint32_t convertInput(std::uint32_t value, std::uint32_t type) override;
  void markSlot(std::uint32_t file, std::uint32_t slot, std::uint32_t lanes, std::uint32_t base,
                std::uint32_t use) override;
  void noteKeyedSlot(std::uint32_t uid, std::uint32_t lanes, std::uint32_t base) override;

  const GpuTarget& gpu_;
  std::uint32_t engineId_;
  LinkQueries* link_;
  GpuAllocationState allocation_;
  CodegenVector<std::uint32_t> localTextures_;  // reference indices, without link queries
};

}  // namespace talvex
