#include "codegen/arm64/code_generator.h"

#include "codegen/arm64/host_math.h"
#include "codegen/arm64/lowering_idioms.h"
#include "writers/arm64/emitter.h"

namespace talvex {

Arm64CodeGenerator::Arm64CodeGenerator(IrModule& module, GeneratorContext context, std::uint32_t isaLevel,
                                       std::uint32_t engineId)
    : CpuCodeGenerator(module, context, kCpuFormsArm64, isaLevel, engineId) {
  allocation_.module = &module_;
  allocation_.registerCount = registerCountArm64();
}

void Arm64CodeGenerator::restartGeneratorArm64() {
  restartCpuGenerator();
  allocation_.cursor = 0;
}

bool Arm64CodeGenerator::writeFunction(BufferView& out) {
  allocation_ = Arm64AllocationState{};
  allocation_.module = &module_;
  allocateRegistersArm64(allocation_);
  summary_.registersUsed = allocation_.registersUsed;
  summary_.textureCount = textureCount();
  // What the frame sets up follows the records, not what lowering expected to emit.
  constexpr std::uint32_t kFromRecords = kFeatureConstantBuffer | kFeatureSlots | kFeatureLoop;
  summary_.featureFlags = (summary_.featureFlags & ~kFromRecords) | (recordFeatureFlagsA64(module_) & kFromRecords);
  switch (writeA64Function(out, module_, summary_, 1)) {
    case A64WriteStatus::Written: return true;
    case A64WriteStatus::FormatLimit: failed_ = true; return true;
    case A64WriteStatus::Damaged: return false;
  }
  return false;
}

void Arm64CodeGenerator::finishCode(BufferView& out) {
  if (finished_) restartGeneratorArm64();
  if (!writeFunction(out)) {
    // The writer cut the function back: it becomes the constant 0, without the records' constants.
    const std::uint32_t laneOffset = module_.laneOffset;
    const bool integerMode = module_.integerMode;
    cutPoolToBase(module_);
    restartGeneratorArm64();
    if (!integerMode) emitStore(kAccessOutput, zeroConstant(), laneOffset);
    writeFunction(out);
  }
  finished_ = true;
}

// ---- the arm64 forms of the shared lowering ----

std::uint32_t Arm64CodeGenerator::lowerSelect(std::uint32_t mask, std::uint32_t a, std::uint32_t b, std::uint32_t) {
  return emitSelectArm64(*this, mask, a, b, 0);
}
std::uint32_t Arm64CodeGenerator::lowerNot(std::uint32_t x) { return emitNotArm64(*this, x); }
std::uint32_t Arm64CodeGenerator::lowerNegate(std::uint32_t x) { return emitNegateArm64(*this, x); }
std::uint32_t Arm64CodeGenerator::lowerAbs(std::uint32_t x) { return emitAbsArm64(*this, x); }
std::uint32_t Arm64CodeGenerator::lowerFloor(std::uint32_t x) { return emitFloorArm64(*this, x); }
std::uint32_t Arm64CodeGenerator::lowerTrunc(std::uint32_t x) { return emitTruncArm64(*this, x); }
std::uint32_t Arm64CodeGenerator::lowerCeil(std::uint32_t x) { return emitCeilArm64(*this, x); }
std::uint32_t Arm64CodeGenerator::lowerSinCos(std::uint32_t mode, std::uint32_t x) {
  return approximateSinCosArm64(*this, mode, x);
}
std::uint32_t Arm64CodeGenerator::lowerSinCosPair(std::uint32_t x) { return approximateSinCos2Arm64(*this, 0, x); }
std::uint32_t Arm64CodeGenerator::lowerLog(std::uint32_t x) { return approximateLogArm64(*this, x); }
std::uint32_t Arm64CodeGenerator::lowerLog2(std::uint32_t x) {
  return emitBinary(kIrFdiv, approximateLogArm64(*this, x), tableConstant(kRowLn2), 0, 0);
}
std::uint32_t Arm64CodeGenerator::lowerExp(std::uint32_t x, std::uint32_t) { return approximateExpArm64(*this, x, 0); }
std::uint32_t Arm64CodeGenerator::lowerExp2(std::uint32_t x) { return approximateExp2Arm64(*this, x); }
std::uint32_t Arm64CodeGenerator::lowerPow(std::uint32_t a, std::uint32_t b, std::uint32_t) {
  return lowerPowArm64(*this, a, b, 0);
}
std::uint32_t Arm64CodeGenerator::lowerModulo(std::uint32_t a, std::uint32_t b, bool integer) {
  return lowerModuloArm64(*this, a, b, integer);
}
std::uint32_t Arm64CodeGenerator::lowerAtan2(std::uint32_t a, std::uint32_t b) { return lowerAtan2Arm64(*this, a, b); }
std::uint32_t Arm64CodeGenerator::lowerRandom(std::uint32_t component, std::uint32_t scale) {
  return lowerRandomArm64(*this, component, scale);
}
std::uint32_t Arm64CodeGenerator::lowerVariableGet(const Instruction& ins, std::uint32_t component,
                                                   std::uint32_t file) {
  return lowerVariableGetArm64(*this, ins, component, file);
}
std::uint32_t Arm64CodeGenerator::lowerVariableSet(const Instruction& ins, std::uint32_t component,
                                                   std::uint32_t file) {
  return lowerVariableSetArm64(*this, ins, component, file);
}

}  // namespace talvex
