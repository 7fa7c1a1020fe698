// Compiles test programs to function bytecode with a host that records what the compiler asks, and runs
// them on the independent interpreter with an environment taken from the evaluators' one.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "codegen/function_compiler.h"
#include "output/block_pool.h"
#include "output/buffer_view.h"
#include "output/byte_writer.h"
#include "support/bytecode_interpreter.h"
#include "support/codegen_eval_env.h"
#include "support/codegen_program_writer.h"

namespace talvex::testing {

struct RecordingCompilerHost final : LinkQueries {
  std::map<std::uint32_t, std::uint32_t> renames;
  std::map<std::uint32_t, std::array<std::uint32_t, 4>> constants;
  std::vector<std::uint32_t> inputsRead;
  std::vector<std::pair<bool, std::uint32_t>> variables;  // {isSet, local}
  std::uint32_t file1Base = 0;
  SlotCounts* counts = nullptr;
  std::vector<bool> imageChannels;  // per reference index: four channels; the table's size is its count
  std::vector<std::uint32_t> slotsInOrder;
  std::map<std::uint32_t, std::uint32_t> slotIndex;
  bool flag = false;

  std::uint32_t renamedInputUid(std::uint32_t uid) override;
  const std::uint32_t* constantInput(std::uint32_t uid) override;
  void recordInputRead(std::uint32_t uid) override;
  std::uint32_t allocateVariableSlot(bool isSet, std::uint32_t local) override;
  std::uint32_t imageHeaderWord(std::uint32_t referenceIndex) override;
  std::uint32_t textureNumber(std::uint32_t referenceIndex) override;
  std::uint32_t textureCount() const override { return static_cast<std::uint32_t>(slotsInOrder.size()); }
  bool outputFlag() override { return flag; }
};

struct CompiledBytecode {
  std::vector<std::uint32_t> words;
  std::vector<std::uint8_t> bytes;
  FixupList fixups;
  SlotCounts counts;
};

class BytecodeCompileFixture {
 public:
  BytecodeCompileFixture();
  // Compiles the program (decoded at image offset 0) into a fresh block.
  CompiledBytecode compile(const Program& program, bool output = false);
  CompiledBytecode compile(const ProgramWriter& writer, bool output = false) {
    return compile(writer.decode(), output);
  }

  RecordingCompilerHost host;
  SlotCounts counts;

 private:
  ByteBuffer buffer_;
  ByteWriter writer_{buffer_};
  BlockPool pool_;
};

// The interpreter's environment for an evaluator environment: slot counts from the compile, the dense images
// the host gave out, sampled from the test image (clamp-to-edge is not part of function bytecode).
BytecodeEnvironment bytecodeEnvironment(const EvalEnvironment& env, const SlotCounts& counts,
                                        const RecordingCompilerHost& host);
// Runs compiled bytecode; the result lanes are the program root's.
BytecodeRun runCompiled(const CompiledBytecode& code, BytecodeEnvironment& env, std::uint32_t resultLanes);

}  // namespace talvex::testing
