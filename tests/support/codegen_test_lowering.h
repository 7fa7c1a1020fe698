// A code generator for tests: lowers every lane of every needed instruction on its own at width 1,
// mapping each kind to the IR opcodes that compute it directly, and stores the root's lanes as output.
// Its finishCode gives every record its own register and replays the records to a sink.
#pragma once

#include <cstdint>

#include "codegen/code_generator.h"

namespace talvex::testing {

class TestLowering final : public CodeGenerator {
 public:
  explicit TestLowering(IrModule& module, SlotCounts* counts = nullptr, CodegenTarget target = CodegenTarget::Glsl,
                        std::uint32_t isaLevel = 0x101)
      : CodeGenerator(module, GeneratorContext{nullptr, counts}, target, isaLevel) {}

  void emitConstantOutput(std::uint32_t bits, bool raw) override;
  void compileOutput(const Program& program, bool raw) override;
  void compileGraph(const Program& program, std::uint32_t selector, std::uint32_t laneOffset) override;
  void emitConstantValue(const std::uint32_t lanes[4], std::uint32_t width, std::uint32_t offset) override;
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
  void lowerGraph(const Program& program);
  void lowerComponent(const Program& program, std::uint32_t component);
  std::uint32_t lowerKind(const Program& program, std::uint32_t component);
  std::uint32_t sampleNode(const Program& program, std::uint32_t node);

  IrRecordSink* sink_ = nullptr;
  CodegenVector<std::uint32_t> counterSlots_;  // per loop instruction: its counter slot in file 3
  CodegenVector<std::uint32_t> keptSlots_;     // per loop instruction: the slots of its last full pass
  CodegenVector<std::uint8_t> loopOpen_;
  CodegenVector<std::uint32_t> laneValues_;    // per loop component: its value after the loop
  std::uint32_t resourceCounter_ = 0;
};

}  // namespace talvex::testing
