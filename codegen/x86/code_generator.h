// The code generator of x86 hosts: lowers embedded functions into IR that avoids what SSE2 (and, below
// level 1, SSE4.1) lacks, samples images in software from raw texel memory, allocates XMM registers and
// drives the x86 writer.
#pragma once

#include <cstdint>

#include "base/engine_table.h"
#include "codegen/code_generator.h"
#include "codegen/x86/register_allocator.h"
#include "writers/x86/registers.h"

namespace talvex {

// Channel classes of texel formats: the element size is (colour ? 4 : 1) << class.
enum TexelClass : std::uint32_t { kTexel8Bit = 0, kTexel16Bit = 1, kTexelFloat = 2 };

// From bits 20 and 21 and bit 0 (four channels) of an image node's header word.
constexpr std::uint32_t texelClassOf(std::uint32_t engineId, std::uint32_t headerWord) {
  const std::uint32_t f = (headerWord >> 20) & 3;
  const bool colour = (headerWord & 1) != 0;
  if (isCpuEngine(engineId)) {
    if (colour) return f == 0 ? kTexel8Bit : kTexelFloat;
    return f >= 2 ? kTexelFloat : kTexel16Bit;
  }
  return f == 0 ? kTexel8Bit : f == 1 ? kTexel16Bit : kTexelFloat;
}

class X86CodeGenerator final : public CodeGenerator {
 public:
  // isaLevel as the link's target settings hold it: bit 8 allows SSE4.1, the low byte is the convention
  // row. Without the context's link no input is constant and every image reference is a new texture.
  X86CodeGenerator(IrModule& module, GeneratorContext context, std::uint32_t isaLevel, std::uint32_t engineId);

  void finishCode(BufferView& out) override;

  void restartGeneratorX86();
  std::uint32_t softwareImageSampleX86(std::uint32_t coordinate, bool colour, std::uint32_t channelClass, bool linear,
                                       bool clamp);
  std::uint32_t softwareLoadTexelX86(std::uint32_t indices, std::uint32_t lane, bool colour,
                                     std::uint32_t channelClass);

  std::uint32_t allocateVariableSlot(bool isSet, std::uint32_t local);
  X64Target descriptor() const { return descriptor_; }
  std::uint32_t registerCountX86() const { return registerCount_; }
  std::uint32_t engineId() const { return engineId_; }
  bool finished() const { return finished_; }
  std::uint32_t textureCount() const;
  const X86AllocationState& allocation() const { return allocation_; }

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

  X64Target descriptor_;
  std::uint32_t registerCount_;
  std::uint32_t engineId_;
  LinkQueries* link_;
  X86AllocationState allocation_;
  CodegenVector<std::uint32_t> localTextures_;  // reference indices, without link queries
};

}  // namespace talvex
