// Assemblies whose nodes carry embedded functions: tail-only function nodes (opcode 28), each program
// placed right behind its node, the last node feeding the one image output.
#pragma once

#include <vector>

#include "support/graph_shapes.h"
#include "support/link_fixtures.h"

namespace talvex::fixture {

inline AssemblyLayout functionNodes(const std::vector<testing::ProgramWriter>& programs) {
  AssemblyLayout layout;
  appendFunctionNodes(layout, programs, 1);
  return layout;
}

}  // namespace talvex::fixture
