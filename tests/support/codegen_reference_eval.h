// Evaluates a decoded Program by what each instruction means, in float mode (integer values carried as
// floats, as in pixel functions): the reference that lowered code is checked against.
#pragma once

#include <cstdint>
#include <vector>

#include "codegen/program.h"
#include "support/codegen_eval_env.h"

namespace talvex::testing {

struct ReferenceResult {
  std::vector<std::uint32_t> lanes;  // the root's lanes as bit patterns; bools are 1.0 or 0.0
  bool capped = false;               // a loop without limit stopped at the pass cap
};

// Instructions the root does not reach are not run. A loop runs its body, then checks its break
// condition and its limit; a loop without limit stops at env.passCap passes. random gives 0.
ReferenceResult evaluateReference(const Program& program, EvalEnvironment& env);

}  // namespace talvex::testing
