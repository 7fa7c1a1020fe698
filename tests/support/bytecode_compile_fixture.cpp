/*
 * Compiles a test program into a new block and hands back copies of its bytes, words, fixups and
 * slot counts, ready to run on the interpreter. The host answers the compiler from tables the test
 * fills and logs what was asked. Host and fixture share one SlotCounts, which, like the logs,
 * carries over from one compile to the next.
 */
#include "support/bytecode_compile_fixture.h"

namespace talvex::testing {

std::uint32_t RecordingCompilerHost::renamedInputUid(std::uint32_t uid) {
  auto found = renames.find(uid);
  return found == renames.end() ? uid : found->second;
}

const std::uint32_t* RecordingCompilerHost::constantInput(std::uint32_t uid) {
  auto found = constants.find(uid);
  return found == constants.end() ? nullptr : found->second.data();
}

void RecordingCompilerHost::recordInputRead(std::uint32_t uid) {
  // Only adjacent repeats collapse: reads of 5, 5, 7, 5 are kept as 5, 7, 5.
  if (inputsRead.empty() || inputsRead.back() != uid) inputsRead.push_back(uid);
}

std::uint32_t RecordingCompilerHost::allocateVariableSlot(bool isSet, std::uint32_t local) {
  variables.push_back({isSet, local});
  // The sum is taken in 64 bits so that it cannot wrap. With base 8, local 3 gets slot 11 and file
  // 1 must hold 12 slots. The request is logged even when the count is refused.
  const std::uint64_t slot = static_cast<std::uint64_t>(local) + file1Base;
  if (counts && !raiseSlotCount(*counts, 1, slot + 1)) return kNone;
  return static_cast<std::uint32_t>(slot);
}

// Bit 0 of an image node's header word: four channels.
std::uint32_t RecordingCompilerHost::imageHeaderWord(std::uint32_t referenceIndex) {
  return referenceIndex < imageChannels.size() && imageChannels[referenceIndex] ? 1 : 0;
}

std::uint32_t RecordingCompilerHost::textureNumber(std::uint32_t referenceIndex) {
  if (referenceIndex >= imageChannels.size()) return kNone;
  auto found = slotIndex.find(referenceIndex);
  if (found == slotIndex.end()) {
    // Numbers follow first use: references 2, 0, 2 give 0, 1, 0.
    found = slotIndex.emplace(referenceIndex, static_cast<std::uint32_t>(slotsInOrder.size())).first;
    slotsInOrder.push_back(referenceIndex);
  }
  return found->second;
}

BytecodeCompileFixture::BytecodeCompileFixture() {
  host.counts = &counts;
  host.imageChannels.assign(3, true);
}

CompiledBytecode BytecodeCompileFixture::compile(const Program& program, bool output) {
  DataBlock* block = allocBlock(pool_, 4);
  BufferView view;
  attachBufferView(view, *block, writer_);
  FunctionCompiler compiler(host, counts);
  compiler.compileFunction(view, program, output);
  detachBufferView(view);
  CompiledBytecode out;
  const std::uint8_t* at = blockDataAddress(*block);
  out.bytes.assign(at, at + block->size);
  out.words = bytecodeWords(at, block->size);
  out.fixups = block->fixups;
  out.counts = counts;
  return out;
}

BytecodeEnvironment bytecodeEnvironment(const EvalEnvironment& env, const SlotCounts& counts,
                                        const RecordingCompilerHost& host) {
  BytecodeEnvironment out;
  out.arguments = env.arguments;
  out.inputs = env.inputs;
  // Starts at 1 because file 0 is the arguments, whose count stays at its default of 16.
  for (int f = 1; f < 4; ++f) out.files[f] = env.files[f];
  for (int f = 1; f < 4; ++f) out.counts[f] = counts.files[f];
  for (std::uint32_t image : host.slotsInOrder)
    out.images.push_back({static_cast<bool>(host.imageChannels[image]), image, 0});
  out.passCap = env.passCap;
  out.sample = [](std::uint32_t image, std::uint32_t mode, float x, float y) {
    return sampleTestImage(image, mode, x, y);
  };
  return out;
}

BytecodeRun runCompiled(const CompiledBytecode& code, BytecodeEnvironment& env, std::uint32_t resultLanes) {
  return runFunctionBytecode(code.bytes.data(), code.bytes.size(), code.fixups, env, resultLanes);
}

}  // namespace talvex::testing
