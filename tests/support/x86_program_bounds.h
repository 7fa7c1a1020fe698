// How much code a program can run at most, from its loops alone: the fuzzers use it to tell a function
// that must return within an instruction cap from one whose loops may rightly run without end.
#pragma once

#include <cstdint>

#include "codegen/program.h"

namespace talvex::testing {

inline constexpr std::uint64_t kUnbounded = ~std::uint64_t{0};

// Every instruction lane once per pass of every loop whose range holds it (a limit bounds the passes);
// kUnbounded when a loop without limit holds any instruction, or the product overflows.
std::uint64_t programWorkBound(const Program& program);

// The instruction cap within which a function of the bound must return (x86 instructions per lane are
// generous for the longest lowering, the software sampler), or 0 when the bound gives none.
std::uint64_t x86InstructionCapFor(std::uint64_t workBound);

}  // namespace talvex::testing
