#include "codegen/x86/code_generator.h"

#include "codegen/lowering_idioms.h"
#include "codegen/x86/host_math.h"
#include "codegen/x86/lowering_idioms.h"
#include "output/checks.h"
#include "writers/x86/emitter.h"

namespace talvex {

X86CodeGenerator::X86CodeGenerator(IrModule& module, GeneratorContext context, std::uint32_t isaLevel,
                                   std::uint32_t engineId)
    : CpuCodeGenerator(module, context, kCpuFormsX86, isaLevel, engineId),
      descriptor_{allowsSse41(isaLevel) ? 1u : 0u, isaLevel & 0xFF},
      registerCount_(talvex::registerCountX86(isaLevel)) {
  allocation_.module = &module_;
  allocation_.registerCount = registerCount_;
}

void X86CodeGenerator::restartGeneratorX86() {
  restartCpuGenerator();
  allocation_.cursor = 0;
}

void X86CodeGenerator::finishCode(BufferView& out) {
  if (finished_) restartGeneratorX86();
  allocation_ = X86AllocationState{};
  allocation_.module = &module_;
  allocation_.registerCount = registerCount_;
  allocateRegistersX86(allocation_);
  summary_.registersUsed = allocation_.registersUsed;
  summary_.textureCount = textureCount();
  // What the frame sets up follows the records, not what lowering expected to emit.
  constexpr std::uint32_t kFromRecords = kFeatureConstantBuffer | kFeatureSlots | kFeatureLoop;
  summary_.featureFlags =
      (summary_.featureFlags & ~kFromRecords) | (recordFeatureFlagsX64(module_) & ~kX64FeatureSamplers);
  writeX64Function(descriptor_, out, module_, summary_, 1);
  finished_ = true;
}

// ---- the x86 forms of the shared lowering ----

std::uint32_t X86CodeGenerator::lowerSelect(std::uint32_t mask, std::uint32_t a, std::uint32_t b, std::uint32_t) {
  return emitSelectX86(*this, mask, a, b);
}
std::uint32_t X86CodeGenerator::lowerNot(std::uint32_t x) { return emitNotX86(*this, x); }
std::uint32_t X86CodeGenerator::lowerNegate(std::uint32_t x) { return emitNegateX86(*this, x); }
std::uint32_t X86CodeGenerator::lowerAbs(std::uint32_t x) { return emitAbsX86(*this, x); }
std::uint32_t X86CodeGenerator::lowerFloor(std::uint32_t x) { return emitFloorX86(*this, x); }
std::uint32_t X86CodeGenerator::lowerTrunc(std::uint32_t x) { return emitTruncX86(*this, x); }
std::uint32_t X86CodeGenerator::lowerCeil(std::uint32_t x) { return emitCeilX86(*this, x); }
std::uint32_t X86CodeGenerator::lowerSinCos(std::uint32_t mode, std::uint32_t x) {
  return approximateSinCosX86(*this, mode, x);
}
std::uint32_t X86CodeGenerator::lowerSinCosPair(std::uint32_t x) { return approximateSinCos2X86(*this, 0, x); }
std::uint32_t X86CodeGenerator::lowerLog(std::uint32_t x) { return approximateLogX86(*this, x); }
std::uint32_t X86CodeGenerator::lowerLog2(std::uint32_t x) {
  return emitBinary(kIrFdiv, approximateLogX86(*this, x), tableConstant(kRowLn2), 0, 0);
}
std::uint32_t X86CodeGenerator::lowerExp(std::uint32_t x, std::uint32_t) { return approximateExpX86(*this, x); }
std::uint32_t X86CodeGenerator::lowerExp2(std::uint32_t x) { return approximateExp2X86(*this, x); }
std::uint32_t X86CodeGenerator::lowerPow(std::uint32_t a, std::uint32_t b, std::uint32_t) {
  return lowerPowX86(*this, a, b);
}
std::uint32_t X86CodeGenerator::lowerModulo(std::uint32_t a, std::uint32_t b, bool integer) {
  return lowerModuloX86(*this, a, b, integer);
}
std::uint32_t X86CodeGenerator::lowerAtan2(std::uint32_t a, std::uint32_t b) { return lowerAtan2X86(*this, a, b); }
std::uint32_t X86CodeGenerator::lowerRandom(std::uint32_t component, std::uint32_t scale) {
  return lowerRandomX86(*this, component, scale);
}
std::uint32_t X86CodeGenerator::lowerVariableGet(const Instruction& ins, std::uint32_t component, std::uint32_t file) {
  return lowerVariableGetX86(*this, ins, component, file);
}
std::uint32_t X86CodeGenerator::lowerVariableSet(const Instruction& ins, std::uint32_t component, std::uint32_t file) {
  return lowerVariableSetX86(*this, ins, component, file);
}

}  // namespace talvex
