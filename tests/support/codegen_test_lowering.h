// A code generator for tests: the shared lowering with each idiom as the IR opcode that computes it
// directly, every image sampled as a colour image by one sampleTexture record, inputs loaded as they are.
// Its finishCode gives every record its own register and replays the records to a sink.
#pragma once

#include <cstdint>

#include "codegen/code_generator.h"

namespace talvex::testing {

class TestLowering final : public CodeGenerator {
 public:
  explicit TestLowering(IrModule& module, SlotCounts* counts = nullptr, CodegenTarget target = CodegenTarget::Glsl,
                        std::uint32_t isaLevel = 0x101)
      : CodeGenerator(module, GeneratorContext{nullptr, counts}, target, isaLevel, LoopCounterForm::Float) {}

  // The view is not written: the records go to the sink set with setSink.
  void finishCode(BufferView& out) override;

  void setSink(IrRecordSink* sink) { sink_ = sink; }
  // What finishCode does, without a view.
  void finish();
  // The register count the replay uses: every record has its own register.
  static constexpr std::uint32_t kRegisters = 0xFFFFFFF0u;

  using CodeGenerator::closeLoop;
  using CodeGenerator::emitConstantOutputCommon;
  using CodeGenerator::openLoop;
  using CodeGenerator::takeLoopsToOpen;
  using CodeGenerator::prepareLoops;
  using CodeGenerator::innermostLoopEnd;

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
  std::uint32_t imageHeaderOf(std::uint32_t) override { return 1; }
  std::uint32_t textureNumberOf(std::uint32_t reference) override { return reference; }
  const std::uint32_t* resolveInput(std::uint32_t&) override { return nullptr; }
  std::uint32_t convertInput(std::uint32_t value, std::uint32_t) override { return value; }
  void markSlot(std::uint32_t file, std::uint32_t slot, std::uint32_t lanes, std::uint32_t base,
                std::uint32_t use) override;
  void noteKeyedSlot(std::uint32_t uid, std::uint32_t lanes, std::uint32_t base) override;

  std::uint32_t un(std::uint32_t op, std::uint32_t x) { return emitUnary(op, x, 0, 0); }

  IrRecordSink* sink_ = nullptr;
};

}  // namespace talvex::testing
