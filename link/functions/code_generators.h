// Where the link gets its code generators: one maker per target, host and GPU alike. A target without a
// generator in this build has no maker, and functions for it are not compiled (their operands write nothing).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/engine_table.h"
#include "codegen/code_generator.h"

namespace talvex {

struct GeneratorMaker {
  // isaLevel as the target settings hold it (for x86: bit 8 SSE4.1, low byte the calling-convention row).
  CodeGenerator* (*make)(IrModule& module, GeneratorContext context, std::uint32_t isaLevel,
                         std::uint32_t engineId) = nullptr;
  void (*destroy)(CodeGenerator* generator) = nullptr;
};

using GeneratorTable = std::array<GeneratorMaker, kCodegenTargetCount>;

constexpr const GeneratorMaker& makerOf(const GeneratorTable& table, CodegenTarget target) {
  return table[static_cast<std::size_t>(target)];
}

// The generators this build has.
const GeneratorTable& builtInGenerators();

// The target of an engine's host code.
constexpr CodegenTarget hostTargetOf(std::uint32_t engineId) {
  return isArm64HostEngine(engineId) ? CodegenTarget::Arm64 : CodegenTarget::X86;
}

// The target of an engine's pixel functions; only for engines with a GPU generator.
constexpr CodegenTarget pixelTargetOf(std::uint32_t engineId) {
  if (isDxbcEngine(engineId)) return CodegenTarget::Dxbc;
  if (isMetalEngine(engineId)) return CodegenTarget::Metal;
  if (isSpirvEngine(engineId)) return CodegenTarget::Spirv;
  return CodegenTarget::Glsl;
}

}  // namespace talvex
