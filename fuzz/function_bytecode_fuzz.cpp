// Program bytes through the function bytecode compiler and the independent interpreter: whatever the bytes,
// the code compiles, and unless a format limit was passed the interpreter accepts and runs it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "codegen/function_compiler.h"
#include "output/block_pool.h"
#include "output/buffer_view.h"
#include "output/byte_writer.h"
#include "support/bytecode_interpreter.h"
#include "support/codegen_random_programs.h"
#include "support/fuzz_seeds.h"

namespace {

using namespace talvex;

// Answers the compiler's link queries with fixed rules and remembers which images it asked about,
// so that the interpreter's environment can be set up to match after compilation.
struct FuzzHost final : LinkQueries {
  // Images in the order they were first requested; an image's position here is its texture number.
  std::vector<std::uint32_t> dense;
  bool flag = false;
  std::uint32_t renamedInputUid(std::uint32_t uid) override { return uid; }
  const std::uint32_t* constantInput(std::uint32_t uid) override { return uid == 7 ? kSeven : nullptr; }
  void recordInputRead(std::uint32_t) override {}
  // Must be set before compiling, since allocateVariableSlot dereferences it. It points at the
  // same SlotCounts the compiler gets.
  SlotCounts* counts = nullptr;
  std::uint32_t allocateVariableSlot(bool, std::uint32_t local) override {
    // The sum is done in 64 bits: a local of 0xFFFFFFFF asks for 0x100000000 slots, where a 32-bit
    // sum would wrap to 0 and pass as a small request.
    return raiseSlotCount(*counts, 1, std::uint64_t{local} + 1) ? local : kNone;
  }
  // Three images; image 1 has four channels.
  std::uint32_t imageHeaderWord(std::uint32_t image) override { return image == 1 ? 1 : 0; }
  std::uint32_t textureNumber(std::uint32_t image) override {
    if (image >= 3) return kNone;
    for (std::uint32_t k = 0; k < dense.size(); ++k)
      if (dense[k] == image) return k;
    dense.push_back(image);
    return static_cast<std::uint32_t>(dense.size() - 1);
  }
  std::uint32_t textureCount() const override { return static_cast<std::uint32_t>(dense.size()); }
  bool outputFlag() override { return flag; }
  static constexpr std::uint32_t kSeven[4] = {0x40E00000u, 0, 0, 0};
};

}  // namespace

// A fresh corpus starts from the seeded random programs, at each position modulo 4 and in both modes.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  talvex::fixture::seedEmptyCorpus(*argc, *argv, [] {
    std::vector<talvex::fixture::Bytes> seeds;
    for (std::uint32_t seed = 1; seed <= 24; ++seed) {
      // The control byte runs through all 16 values in seeds 1 to 16; seeds 17 to 24 repeat 1 to 8
      // with other programs.
      talvex::fixture::Bytes input{static_cast<std::uint8_t>(seed % 16)};
      const auto program = talvex::testing::makeRandomProgram(seed).bytes;
      input.insert(input.end(), program.begin(), program.end());
      seeds.push_back(input);
    }
    return seeds;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // Bits 0 and 1 give the phase, bit 2 selects output mode and bit 3 is the host's output flag.
  // The rest of the input is the program.
  const std::uint8_t control = data[0];
  // The program's position modulo 4 changes where its padded fields start.
  const std::uint32_t phase = control & 3;
  std::vector<std::uint8_t> bytes(phase, 0);
  bytes.insert(bytes.end(), data + 1, data + size);
  Program program = initProgram(nullptr);
  // The reader starts after the zero padding and is told the phase, so its idea of the position
  // agrees with the real offset in the buffer.
  ProgramReader reader{bytes.data() + phase, bytes.size() - phase, phase};
  decodeProgram(program, reader);

  FuzzHost host;
  host.flag = (control & 8) != 0;
  SlotCounts counts;
  host.counts = &counts;
  ByteBuffer buffer;
  ByteWriter writer(buffer);
  BlockPool pool;
  DataBlock* block = allocBlock(pool, 4);
  BufferView view;
  attachBufferView(view, *block, writer);
  FunctionCompiler compiler(host, counts);
  const bool output = (control & 4) != 0;
  compiler.compileFunction(view, program, output);
  // The view is detached before the block's size, data and fixups are read below.
  detachBufferView(view);
  if (counts.limitExceeded) return 0;

  testing::BytecodeEnvironment env;
  for (int f = 1; f < 4; ++f) env.counts[f] = counts.files[f];
  // Pushed in dense order, so entry k is the image that textureNumber answered with k. The image
  // == 1 test has to agree with imageHeaderWord.
  for (std::uint32_t image : host.dense) env.images.push_back({image == 1, image, 0});
  env.inputs[0x80000000u] = {0x3F800000u, 0, 0, 0};
  env.stepCap = 1u << 16;
  env.passCap = 8;
  // Inputs named by kind 3 fixups get a zero value so that the interpreter finds them. The lookup
  // keeps 0x80000000 at the 1.0 set above.
  for (const Fixup& f : block->fixups)
    if (f.kind == 3 && env.inputs.find(static_cast<std::uint32_t>(f.value)) == env.inputs.end())
      env.inputs[static_cast<std::uint32_t>(f.value)] = {0, 0, 0, 0};
  // The result width comes from the last instruction; an empty program has 0 lanes. Output mode
  // passes 0 instead.
  const std::uint32_t lanes = program.instructions.empty() ? 0 : valueTypeComponentCount(program.instructions.back().type);
  const testing::BytecodeRun run =
      testing::runFunctionBytecode(blockDataAddress(*block), block->size, block->fixups, env, output ? 0 : lanes);
  // Hitting the step cap is no failure, as arbitrary programs may simply run long.
  if (!run.ok && run.error != "step cap") {
    std::fprintf(stderr, "interpreter refused the code: %s\n", run.error.c_str());
    std::abort();
  }
  return 0;
}
