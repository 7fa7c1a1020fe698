// Decodes AArch64 words with llvm-mc, and checks which general registers they name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/llvm_mc.h"

namespace talvex::testing {

Disassembly disassembleA64(const std::uint8_t* bytes, std::size_t size);
Disassembly disassembleA64(const std::vector<std::uint8_t>& bytes);

// The general registers named by the lines (x0, w13, sp, ...) that the generated code may not use: every
// one but X0-X2, X9-X13 and SP, in either width.
std::vector<std::string> foreignA64Registers(const Disassembly& d);

}  // namespace talvex::testing
