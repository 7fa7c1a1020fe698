/*
 * Feeds AArch64 bytes to llvm-mc and scans the printed text for x and w registers outside the
 * allowed set. The scan starts at a line's first space, so a line without one is skipped.
 */
#include "support/a64_disassembler.h"

#include <cctype>

namespace talvex::testing {

Disassembly disassembleA64(const std::uint8_t* bytes, std::size_t size) {
  return disassembleWithLlvmMc(bytes, size, "aarch64", "");
}

Disassembly disassembleA64(const std::vector<std::uint8_t>& bytes) { return disassembleA64(bytes.data(), bytes.size()); }

std::vector<std::string> foreignA64Registers(const Disassembly& d) {
  std::vector<std::string> out;
  for (const std::string& line : d.lines) {
    const std::size_t operands = line.find(' ');
    if (operands == std::string::npos) continue;
    for (std::size_t i = operands; i < line.size(); ++i) {
      const char c = line[i];
      // The character before must not be alphanumeric, so the x of an immediate such as #0x10 is
      // not taken for register x10.
      const bool starts = (c == 'x' || c == 'w') && (i == 0 || !std::isalnum(static_cast<unsigned char>(line[i - 1])));
      if (starts && i + 1 < line.size() && std::isdigit(static_cast<unsigned char>(line[i + 1]))) {
        std::size_t j = i + 1;
        int number = 0;
        while (j < line.size() && std::isdigit(static_cast<unsigned char>(line[j]))) number = 10 * number + (line[j++] - '0');
        if (j < line.size() && std::isalnum(static_cast<unsigned char>(line[j]))) continue;
        // A line naming two such registers is listed twice.
        if (!(number <= 2 || (number >= 9 && number <= 13))) out.push_back(line);
        i = j;
      } else if (starts && line.compare(i + 1, 2, "zr") == 0) {
        out.push_back(line);
      }
    }
  }
  return out;
}

}  // namespace talvex::testing
