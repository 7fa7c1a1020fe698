// What the two host code generators (x86 and arm64) share: the link answers, input conversions, ceil,
// tangent and polar pairs, and software image sampling from raw texel memory. Where the targets differ
// the capability column decides, and the few structural choices sit in a table of forms per target.
#pragma once

#include <cstdint>

#include "base/engine_table.h"
#include "codegen/code_generator.h"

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

// How a texel of index lane l is fetched: moved into lane 0 first, or named in the record's immediate
// ((l << 8) | element size) for a writer that extracts the lane itself.
enum class TexelFetchForm : std::uint8_t { SwizzleToLane0, LaneInImmediate };

struct CpuTargetForms {
  CodegenTarget target;
  TexelFetchForm texelFetch;
};

inline constexpr CpuTargetForms kCpuFormsX86{CodegenTarget::X86, TexelFetchForm::SwizzleToLane0};
inline constexpr CpuTargetForms kCpuFormsArm64{CodegenTarget::Arm64, TexelFetchForm::LaneInImmediate};

class CpuCodeGenerator : public CodeGenerator {
 public:
  std::uint32_t softwareImageSample(std::uint32_t coordinate, bool colour, std::uint32_t channelClass, bool linear,
                                    bool clamp);
  std::uint32_t softwareLoadTexel(std::uint32_t indices, std::uint32_t lane, bool colour, std::uint32_t channelClass);

  std::uint32_t allocateVariableSlot(bool isSet, std::uint32_t local);
  // The slot a variable access of file 1 to 3 addresses; kNone when file 1 has no slot left.
  std::uint32_t variableSlot(std::uint32_t file, std::uint32_t local, std::uint32_t lane, bool isSet);
  std::uint32_t engineId() const { return engineId_; }
  bool finished() const { return finished_; }
  std::uint32_t textureCount() const;

 protected:
  // Without the context's link no input is constant and every image reference is a new texture.
  CpuCodeGenerator(IrModule& module, GeneratorContext context, const CpuTargetForms& forms, std::uint32_t isaLevel,
                   std::uint32_t engineId);
  ~CpuCodeGenerator() = default;

  // Sine in odd and cosine in even lanes of a width-2 value.
  virtual std::uint32_t lowerSinCosPair(std::uint32_t x) = 0;
  // The per-function state of this layer, cleared by a restart.
  void restartCpuGenerator();

  std::uint32_t lowerTan(std::uint32_t x) override;
  std::uint32_t lowerFromPolar(std::uint32_t component) override;
  std::uint32_t sampleTexture(std::uint32_t coordinate, std::uint32_t texture, std::uint32_t header, bool linear,
                              bool clamp) override;
  std::uint32_t imageHeaderOf(std::uint32_t reference) override;
  std::uint32_t textureNumberOf(std::uint32_t reference) override;
  const std::uint32_t* resolveInput(std::uint32_t& uid) override;
  std::uint32_t convertInput(std::uint32_t value, std::uint32_t type) override;

 private:

  CpuTargetForms forms_;
  std::uint32_t engineId_;
  LinkQueries* link_;
  CodegenVector<std::uint32_t> localTextures_;  // reference indices, without link queries
};

// The members of the lowering-idiom policy (codegen/lowering_idioms.h) that both CPU classes share: no
// base-type flags and no binding tables, conditions and variable slots from the generator.
template <class G>
struct CpuIdiomPolicyBase {
  using Generator = G;
  static constexpr std::uint32_t valueTypeFlags(std::uint32_t) { return 0; }
  static void markSlot(G&, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
  static bool hasCondition(G& g, std::uint32_t component) { return g.hasCondition(component); }
  static std::uint32_t conditionMask(G& g, std::uint32_t component) { return g.conditionMask(component); }
  static std::uint32_t variableSlot(G& g, std::uint32_t file, std::uint32_t local, std::uint32_t lane, bool isSet) {
    return g.variableSlot(file, local, lane, isSet);
  }
};

}  // namespace talvex
