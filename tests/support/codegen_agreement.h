// Runs one program through the reference evaluator and through the test lowering and IR evaluator.
#pragma once

#include <cstdint>
#include <vector>

#include "codegen/ir.h"
#include "support/codegen_eval_env.h"
#include "support/codegen_reference_eval.h"

namespace talvex::testing {

struct BothResults {
  ReferenceResult reference;
  std::vector<std::uint32_t> ir;  // output lanes 0 .. root lanes - 1
  bool irCapped = false;
  bool rootIsBool = false;
  bool variablesAgree = true;  // slot files 1 and 2 hold the same words afterwards
};

// module is reused as a link would: the function is one more in it.
BothResults runBoth(IrModule& module, const Program& program, const EvalEnvironment& env);

// Bit-exact lanes, bools by truth, and within relTolerance (relative, absolute below 1) otherwise;
// NaN matches NaN. Returns an empty string when they agree, else a description.
std::string compareLanes(const BothResults& r, float relTolerance);

}  // namespace talvex::testing
