// Decodes x86 bytes with llvm-mc (Intel syntax), for tests where the choice of instruction is the point.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace talvex::testing {

struct X86Disassembly {
  bool ok = false;                 // llvm-mc ran and decoded every byte without a warning
  std::string error;
  std::vector<std::string> lines;  // one instruction each: "mnemonic operands", single spaces
};

// 64-bit decodes as x86_64, else as i386.
X86Disassembly disassembleX86(const std::uint8_t* bytes, std::size_t size, bool is64);
X86Disassembly disassembleX86(const std::vector<std::uint8_t>& bytes, bool is64);

// The first word of each line.
std::vector<std::string> x86Mnemonics(const X86Disassembly& d);

bool haveX86Disassembler();

}  // namespace talvex::testing
