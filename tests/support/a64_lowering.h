// Runs of functions from the arm64 code generator: finished into a code block, linked like the x86 ones
// and run in the AArch64 emulator with its checks (callee-saved registers, SP, the return, stray writes).
#pragma once

#include "codegen/arm64/code_generator.h"
#include "support/x86_lowering.h"

namespace talvex::testing {

X86CodeRun runA64Code(IrModule& module, Arm64CodeGenerator& g, const EvalEnvironment& env,
                      const X86RunOptions& options = {});

}  // namespace talvex::testing
