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

  void emitConstantOutput(std::uint32_t bits, bool raw) override;
  void compileOutput(const Program& program, bool raw) override;
  void compileGraph(const Program& program, std::uint32_t selector, std::uint32_t laneOffset) override;
  void emitConstantValue(const std::uint32_t lanes[4], std::uint32_t width, std::uint32_t offset) override;
  void finishCode(BufferView& out) override;

  void restartGeneratorX86();
  void lowerGraphX86(const Program& program);
  void selectNodeInstructionsX86(std::uint32_t component, const Program& program);
  std::uint32_t lowerInputNodeX86(const Instruction& instruction, std::uint32_t lane);
  // Samples the node once; its result word holds the sample.
  void lowerImageSampleX86(const Program& program, std::uint32_t component);
  std::uint32_t softwareImageSampleX86(std::uint32_t coordinate, bool colour, std::uint32_t channelClass, bool linear,
                                       bool clamp);
  std::uint32_t softwareLoadTexelX86(std::uint32_t indices, std::uint32_t lane, bool colour,
                                     std::uint32_t channelClass);
  void declareNodeResourceX86(std::uint32_t slot);
  // The lane mask under which a component runs; the component must have a controlling condition.
  std::uint32_t conditionMaskX86(std::uint32_t component);
  std::uint32_t emitUnary4(std::uint32_t op, std::uint32_t a, std::uint32_t immediate, std::uint32_t flags);

  bool hasCondition(std::uint32_t component) const;
  std::uint32_t resourceCounter() const { return resourceCounter_; }
  std::uint32_t allocateVariableSlot(bool isSet, std::uint32_t local);
  X64Target descriptor() const { return descriptor_; }
  std::uint32_t registerCountX86() const { return registerCount_; }
  std::uint32_t engineId() const { return engineId_; }
  bool finished() const { return finished_; }
  std::uint32_t textureCount() const;
  const X86AllocationState& allocation() const { return allocation_; }

 private:
  std::uint32_t maskOfSelect(std::uint32_t selectComponent, std::uint32_t condition);
  std::uint32_t lowerKind(const Program& program, std::uint32_t component);
  std::uint32_t lowerLoopComponent(const Program& program, std::uint32_t component);
  void closeLoopX86(const Program& program, std::uint32_t loopIndex);
  void openLoopX86(const Program& program, std::uint32_t loopIndex);
  std::uint32_t loopConditionMask(std::uint32_t loopIndex);
  std::uint32_t lowerFromPolar(std::uint32_t component);
  std::uint32_t lowerTan(std::uint32_t x);
  std::uint32_t lowerCeil(std::uint32_t x);
  std::uint32_t convertUint(std::uint32_t v);
  std::uint32_t textureNumberOf(std::uint32_t referenceIndex);
  void includeLoopsOfNeededInstructions(const Program& program);
  void prepareResources(const Program& program);
  void storeOutput(const FrameComponent& component);

  X64Target descriptor_;
  std::uint32_t registerCount_;
  std::uint32_t engineId_;
  LinkQueries* link_;
  X86AllocationState allocation_;
  std::uint32_t resourceCounter_ = 0;
  // Per program instruction: the file-3 counter slot of a loop with a count, whether it is open or closed.
  CodegenVector<std::uint32_t> loopCounters_;
  CodegenVector<std::uint8_t> loopState_;
  CodegenVector<std::uint32_t> openLoops_;  // loop instruction indices, innermost last
  // Per loop instruction: the first of its file-3 slots that keep the result of its last full pass.
  CodegenVector<std::uint32_t> loopValues_;
  CodegenVector<std::uint32_t> loopLaneValues_;  // per component of such a loop: its value after the loop
  CodegenVector<std::uint32_t> firstBreakLoop_;  // per instruction: a loop whose break condition it is
  CodegenVector<std::uint32_t> nextBreakLoop_;   // per loop instruction: the next loop with that condition
  // Per component: the mask of a select component's condition, cached.
  CodegenVector<std::uint32_t> selectMasks_;
  CodegenVector<std::uint32_t> localTextures_;  // reference indices, without link queries
};

}  // namespace talvex
