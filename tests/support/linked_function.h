// What an engine takes from a linked image to run one node's host function: the code block with its
// fixups applied, the function's offset, the constant buffer, the variable block and the slot-size exponent.
#pragma once

#include <cstdint>
#include <vector>

#include "support/codegen_program_writer.h"
#include "support/link_fixtures.h"
#include "support/x86_engine_blocks.h"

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

// Small functions over argument slots and their bounds against the reference evaluator.
struct LinkedValueCase {
  const char* name;
  ProgramWriter program;
  std::vector<std::uint32_t> arguments;
  float tolerance;  // 0: bit for bit
};
std::vector<LinkedValueCase> linkedValueCases();

// Pushes the layout and links it with option 4 set, expecting success and a sound image; slotFileWords
// are the words of slot files 1 to 3 the fixture's variables take.
fixture::LinkResult linkWithOption4(std::uint32_t option4, const fixture::AssemblyLayout& layout, fixture::TestHost& host,
                                    std::uint32_t slotFileWords = 0);

// Fills the engine blocks as an engine does before a call: the tables, the constant buffer, argument
// slots 0 to 13, then the variable block from word 16 (or, when given, slot data of an earlier run).
void loadLinkedFunction(X86EngineBlocks& blocks, const LinkedFunction& f, const std::vector<std::uint32_t>& arguments,
                        const std::vector<std::uint32_t>* slots, std::uint32_t slotWords);

}  // namespace talvex::testing
