// Where the link gets the host code generators (x86, AArch64). A build without one of them leaves its maker
// empty, and functions for that host are not compiled (their operands write nothing).
#pragma once

#include <cstdint>

#include "codegen/code_generator.h"

namespace talvex {

struct HostGeneratorFactory {
  // isaLevel: bit 8 SSE4.1, low byte the calling-convention row; registers: 16 for 64-bit rows, else 8.
  CodeGenerator* (*makeX86)(IrModule& module, GeneratorContext context, std::uint32_t isaLevel,
                            std::uint32_t registers) = nullptr;
  CodeGenerator* (*makeArm64)(IrModule& module, GeneratorContext context, std::uint32_t registers) = nullptr;
  void (*destroy)(CodeGenerator* generator) = nullptr;
};

// The generators this build has.
const HostGeneratorFactory& builtInHostGenerators();

}  // namespace talvex
