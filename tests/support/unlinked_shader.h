// A decoded program compiled by one shader generator without a link, as the GPU tests compile them.
#pragma once

#include <cstdint>

#include "codegen/ir.h"
#include "codegen/program.h"
#include "support/x86_code_block.h"

namespace talvex::testing {

// Writes the finished blob into block; false after a fault or a failure.
template <class Generator>
bool compileUnlinked(const Program& program, std::uint32_t engine, X86CodeBlock& block) {
  IrModule module;
  Generator g(module, GeneratorContext{}, 0, engine);
  g.compileGraph(program, 1, 0);
  g.finishCode(block.view);
  return !g.faulted() && !g.failed();
}

}  // namespace talvex::testing
