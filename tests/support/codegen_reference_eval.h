// Evaluates a decoded Program by what each instruction means, in float mode (integer values carried as
// floats, as in pixel functions): the reference that lowered code is checked against.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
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

// A sample as a shader target's texture unit gives it: the texel channels, whether the image is grey
// (channels read as (g, g, g, 1), one lane as g), and how far the filtering may stray (0: exact).
struct ReferenceSample {
  std::array<float, 4> channels{};
  bool grey = false;
  float bound = 0.0f;
};

struct ReferenceOptions {
  // exp and atan2 as the f32 polynomials of the shader targets, operation for operation.
  bool shaderPolynomials = false;
  // The sample of image, mode (bit 0 linear, bit 1 clamp) at (x, y); sampleTestImage when empty.
  std::function<ReferenceSample(std::uint32_t image, std::uint32_t mode, float x, float y)> sample;
  // Not 0: every approximated result (sin, cos, tan, ln, log2, exp2, pow, fromPolar, a sample with a
  // bound, and exp and atan2 unless by polynomial) moves by its bound, up or down as this seed's hash of
  // the instruction, lane and evaluation count says: runs with a few seeds show how far the bounds carry.
  std::uint32_t perturbation = 0;
};

ReferenceResult evaluateReference(const Program& program, EvalEnvironment& env, const ReferenceOptions& options);

// The f32 polynomials of the shader targets: e^x, and the angle of the point (a, b).
float shaderExpPolynomial(float x);
float shaderAtan2Polynomial(float a, float b);

}  // namespace talvex::testing
