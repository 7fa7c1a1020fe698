/*
 * Finishes the generator's code into a fresh block and runs it with the given environment in
 * emulated 64-bit mode.
 */
#include "support/a64_lowering.h"

namespace talvex::testing {

X86CodeRun runA64Code(IrModule& module, Arm64CodeGenerator& g, const EvalEnvironment& env,
                      const X86RunOptions& options) {
  X86CodeBlock block;
  g.finishCode(block.view);
  return runCodeBlock(module, block, g.summary(), env, options, CodeMachine{X86RunMode::Emulated64, 3, true});
}

}  // namespace talvex::testing
