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
  bool capped = false;               // a loop without limit stopped at the pass cap, or the step cap hit
};

// Instructions run on demand from the root, each once (once per pass inside a loop's range); a select runs
// only the sides its condition takes. A loop pass computes the break condition first and leaves when it
// holds, then the result; the limit counts the passes that computed the result, and a loop that left at
// its first test gives 0. A loop without limit stops at env.passCap passes, a run past env.stepCap
// instructions stops at once (both set capped). random gives 0.
ReferenceResult evaluateReference(const Program& program, EvalEnvironment& env);

}  // namespace talvex::testing
