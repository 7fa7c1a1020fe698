/*
 * Lays out the memory regions a generated x86 function works on, links them by pointers and runs
 * code against them. The constructor creates the regions and default table; setters then overwrite
 * words in place, and a run fills in the two block addresses itself.
 */
#include "support/x86_engine_blocks.h"

#include <bit>

namespace talvex::testing {

X86EngineBlocks::X86EngineBlocks(X86RunMode mode, std::uint32_t slotWords, std::uint32_t constantWords,
                                 std::uint32_t textureCount, std::uint32_t texelBytes)
    : memory(mode) {
  constants = memory.addRegion(960 + 16 * kX86RandomWords);
  arguments = memory.addRegion(32 + 4 * 16);
  constantBuffer = memory.addRegion(4 * (constantWords ? constantWords : 1));
  // At least 16 words, because an 8-byte descriptor pointer at byte 56 ends at byte 64.
  slots = memory.addRegion(4 * (slotWords < 16 ? 16 : slotWords));
  descriptors = memory.addRegion(64 * (textureCount ? textureCount : 1));
  for (std::uint32_t t = 0; t < textureCount; ++t) {
    texels.push_back(memory.addRegion(texelBytes));
    memory.putPointer(descriptors, 64 * t, memory.address(texels.back()));
  }
  // The 58 rows end at byte 32 + 16 * 58 = 960, exactly where the random words begin.
  for (std::uint32_t row = 0; row < kX86TableRows; ++row) {
    const std::uint32_t v = std::bit_cast<std::uint32_t>(static_cast<float>(row));
    const std::uint32_t lanes[4] = {v, v, v, v};
    setTableRow(row, lanes);
  }
  memory.putPointer(arguments, 0, memory.address(constantBuffer));
  memory.putPointer(arguments, memory.is32() ? 4 : 8, memory.address(slots));
  memory.putPointer(slots, 56, memory.address(descriptors));
}

void X86EngineBlocks::setTableRow(std::uint32_t row, const std::uint32_t lanes[4]) {
  for (std::uint32_t j = 0; j < 4; ++j) memory.putU32(constants, 32 + 16 * row + 4 * j, lanes[j]);
}

void X86EngineBlocks::setRandomWord(std::uint32_t k, std::uint32_t word) {
  for (std::uint32_t j = 0; j < 4; ++j) memory.putU32(constants, 960 + 16 * k + 4 * j, word);
}

X86RunResult X86EngineBlocks::run(X86Call call) {
  call.arg0 = memory.address(constants);
  call.arg1 = memory.address(arguments);
  return runX86Function(memory, call);
}

}  // namespace talvex::testing
