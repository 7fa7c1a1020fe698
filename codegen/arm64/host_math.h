// The arm64 members of the sine and cosine approximation: the sign bit cleared by one `abs` record and the
// integer part by one `trunc` record (FABS and FRINTZ).
#pragma once

#include <cstdint>

#include "codegen/code_generator.h"

namespace talvex {

// At the generator's width: kind 0 cosine, 1 sine, other kinds cosine in even and sine in odd lanes.
std::uint32_t approximateSinCosArm64(CodeGenerator& generator, std::uint32_t kind, std::uint32_t x);
// Width 2 and 4, always the interleaved pair (callers pass kind 0).
std::uint32_t approximateSinCos2Arm64(CodeGenerator& generator, std::uint32_t kind, std::uint32_t x);
std::uint32_t approximateSinCos4Arm64(CodeGenerator& generator, std::uint32_t kind, std::uint32_t x);

}  // namespace talvex
