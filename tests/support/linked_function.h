// What an engine takes from a linked image to run one node's host function: the code block with its
// fixups applied, the function's offset, the constant buffer, the variable block and the slot-size exponent.
#pragma once

#include <cstdint>
#include <vector>

#include "support/link_fixtures.h"

namespace talvex::testing {

// What an engine takes from the linked image to run one node's function.
struct LinkedFunction {
  std::vector<std::uint8_t> code;
  std::uint64_t entry = 0;
  std::vector<std::uint32_t> constantBuffer;
  std::vector<std::uint32_t> variables;
  std::uint32_t slotBits = 0;
  std::uint32_t firstVariableWord = 16;  // file 0 and the keyed inputs come first, and are only read
};

LinkedFunction linkedFunction(const fixture::LinkResult& r, std::uint32_t node);

}  // namespace talvex::testing
