/*
 * Hands x86 bytes to llvm-mc, picking the architecture from the 64-bit flag and Intel syntax
 * through output variant 1.
 */
#include "support/x86_disassembler.h"

namespace talvex::testing {

X86Disassembly disassembleX86(const std::uint8_t* bytes, std::size_t size, bool is64) {
  return disassembleWithLlvmMc(bytes, size, is64 ? "x86_64" : "i386", "-output-asm-variant=1");
}

X86Disassembly disassembleX86(const std::vector<std::uint8_t>& bytes, bool is64) {
  return disassembleX86(bytes.data(), bytes.size(), is64);
}

}  // namespace talvex::testing
