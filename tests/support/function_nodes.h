// Assemblies whose nodes carry embedded functions: tail-only function nodes (opcode 28), each program
// placed right behind its node, the last node feeding the one image output.
#pragma once

#include <cstdint>
#include <vector>

#include "support/assembly_writer.h"
#include "support/codegen_program_writer.h"
#include "support/link_fixtures.h"

namespace talvex::fixture {

inline AssemblyLayout functionNodes(const std::vector<testing::ProgramWriter>& programs) {
  AssemblyLayout layout;
  std::uint32_t offset = 0;
  for (const testing::ProgramWriter& p : programs) {
    Bytes node;
    appendU32(node, 28u | (1u << 16));
    appendU32(node, offset + 8);
    const std::vector<std::uint8_t> bytes = p.bytes(offset + 8);
    node.insert(node.end(), bytes.begin(), bytes.end());
    while (node.size() % 4) node.push_back(0);
    offset += static_cast<std::uint32_t>(node.size());
    layout.nodes.push_back(node);
  }
  layout.outputUids = {1};
  layout.outputDescriptors = {imageOutput()};
  layout.outputNodes = {static_cast<std::uint32_t>(programs.size() - 1)};
  return layout;
}

}  // namespace talvex::fixture
