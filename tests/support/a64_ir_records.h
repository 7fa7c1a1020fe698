// Register-assigned IR records written by hand for AArch64 writer tests, the path from records to linked
// code, and the engine blocks they run against.
#pragma once

#include <cstdint>
#include <vector>

#include "codegen/ir.h"
#include "output/fixup.h"
#include "support/a64_runner.h"
#include "support/x86_engine_blocks.h"
#include "writers/arm64/emitter.h"

namespace talvex::testing {

// Records as an allocator leaves them: registers in words 12 to 15; operands are not needed by the writer.
struct A64Records {
  std::vector<IrInstruction> list;

  A64Records& op(std::uint32_t opcode, std::uint32_t d, std::uint32_t n = kNone, std::uint32_t m = kNone,
                 std::uint32_t a = kNone, std::uint32_t immediate = 0, std::uint32_t lanes = 4);
  A64Records& load(std::uint32_t kind, std::uint32_t immediate, std::uint32_t d, std::uint32_t lanes = 4,
                   std::uint32_t flags = 0);
  A64Records& store(std::uint32_t kind, std::uint32_t immediate, std::uint32_t n, std::uint32_t lanes = 4,
                    std::uint32_t flags = 0);
  A64Records& loop(std::uint32_t id) { return op(kIrLoop, kNone, kNone, kNone, kNone, id, 1); }
  A64Records& breakIf(std::uint32_t id, std::uint32_t n) { return op(kIrBreakIf, kNone, n, kNone, kNone, id, 1); }
  A64Records& endLoop(std::uint32_t id) { return op(kIrEndLoop, kNone, kNone, kNone, kNone, id, 1); }
};

// Where the linker puts what the fixups name (word offsets in the slot data and the constant buffer).
struct A64SlotLayout {
  std::uint32_t keyedBase = 24;  // keyed slot of uid u: keyedBase + u
  std::uint32_t file1 = 32, file2 = 48, file3 = 64;
  std::uint32_t constantStride = 4;  // constant c at word constantStride x c
};

struct A64Function {
  A64WriteStatus status = A64WriteStatus::Written;
  std::vector<std::uint8_t> code;  // linked: every fixup applied (empty when a patch was refused)
  std::vector<Fixup> fixups;
  std::uint64_t bodyBegin = 0, bodyEnd = 0;  // the records' words, between prologue and epilogue
};

// One function in a fresh code block: prologue, the records, epilogue; then its fixups applied.
A64Function writeA64Records(const A64Records& records, const GeneratorSummary& summary,
                            const A64SlotLayout& layout = {});

// Words [begin, end) of code as llvm-mc prints them.
std::vector<std::string> decodeA64(const std::vector<std::uint8_t>& code, std::uint64_t begin, std::uint64_t end);

// Engine blocks in the emulated 64-bit memory, slot data large enough for the layout's three files.
struct A64Harness {
  X86EngineBlocks blocks;
  A64SlotLayout layout;
  explicit A64Harness(std::uint32_t textures = 1, std::uint32_t texelBytes = 4096, A64SlotLayout l = {},
                      std::uint32_t slotWords = 128)
      : blocks(X86RunMode::Emulated64, slotWords, 64, textures, texelBytes), layout(l) {}

  void setSlotLanes(std::uint32_t word, const std::uint32_t lanes[4]);
  void setFloats(std::uint32_t word, const float lanes[4]);
  A64RunResult run(const A64Function& f, std::uint64_t instructionLimit = 1000000);
  std::uint32_t output(std::uint32_t word) const { return blocks.pixelWord(word); }
};

}  // namespace talvex::testing
