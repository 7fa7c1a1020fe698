// Runs llvm-mc --disassemble over bytes, for tests where the choice of instruction is the point.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace talvex::testing {

struct Disassembly {
  bool ok = false;                 // llvm-mc ran and decoded every byte without a warning
  std::string error;
  std::vector<std::string> lines;  // one instruction each: "mnemonic operands", single spaces
};

bool haveLlvmMc();

// triple and options are passed as they are (for example "x86_64" and "-output-asm-variant=1").
Disassembly disassembleWithLlvmMc(const std::uint8_t* bytes, std::size_t size, const std::string& triple,
                                  const std::string& options);

// The first word of each line.
std::vector<std::string> mnemonicsOf(const Disassembly& d);

}  // namespace talvex::testing
