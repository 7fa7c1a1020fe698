// Function-less graph assemblies of any size, for link benchmarks and whole-image comparisons: a chain, and
// a wide graph with many outputs, fan-in and fan-out; function nodes can be added behind either.
#pragma once

#include <cstdint>
#include <vector>

#include "support/assembly_writer.h"
#include "support/codegen_program_writer.h"

namespace talvex::fixture {

// A leaf, then n - 1 nodes each reading the one before; the last is output 1.
AssemblyLayout chainGraph(std::uint32_t n);

// n nodes: the first eighth are bitmaps reading n / 64 inputs (uids from 100, type 0), so each input fans out
// to several readers; every later node reads its predecessor and one node further back (fan-in), and every
// 64th of those a hub among the bitmaps (fan-out). Every 16th node past the bitmaps is an output (uids from
// 1000).
AssemblyLayout wideGraph(std::uint32_t n);

// Appends a tail-only function node (opcode 28) per program, each program placed right behind its node; the
// last one becomes an image output with uid `outputUid`.
void appendFunctionNodes(AssemblyLayout& layout, const std::vector<testing::ProgramWriter>& programs,
                         std::uint32_t outputUid);

// A few small programs: arithmetic on a keyed input, a constant and a file-1 variable set and read.
std::vector<testing::ProgramWriter> sampleFunctions(std::uint32_t inputUid);

}  // namespace talvex::fixture
