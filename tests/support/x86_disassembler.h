// Decodes x86 bytes with llvm-mc (Intel syntax), for tests where the choice of instruction is the point.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/llvm_mc.h"

namespace talvex::testing {

using X86Disassembly = Disassembly;

// 64-bit decodes as x86_64, else as i386.
X86Disassembly disassembleX86(const std::uint8_t* bytes, std::size_t size, bool is64);
X86Disassembly disassembleX86(const std::vector<std::uint8_t>& bytes, bool is64);

// The first word of each line.
inline std::vector<std::string> x86Mnemonics(const X86Disassembly& d) { return mnemonicsOf(d); }

inline bool haveX86Disassembler() { return haveLlvmMc(); }

}  // namespace talvex::testing
