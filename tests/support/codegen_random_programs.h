// Seeded, well-typed random programs with the inputs they read: the shared fixtures on which every
// lowering is checked against the reference evaluator. The generator uses only std::mt19937 and integer
// arithmetic, so a seed gives the same program on every platform.
#pragma once

#include <cstdint>
#include <vector>

#include "support/codegen_eval_env.h"
#include "support/codegen_program_writer.h"

namespace talvex::testing {

struct RandomProgram {
  std::uint32_t seed = 0;
  std::vector<std::uint8_t> bytes;  // program bytecode at image offset 0
  EvalEnvironment env;
  // 0: every lane must match bit for bit. Otherwise the result went through an approximated operation
  // (exp, pow), and lanes agree within this relative tolerance.
  float tolerance = 0.0f;
};

struct RandomProgramOptions {
  std::uint32_t instructions = 40;  // roughly
  bool loops = true;
  bool samples = true;
  // False: no kind that CPU code approximates (transcendentals, pow, atan2, polar pairs), so every lane
  // must match bit for bit.
  bool approximations = true;
};

RandomProgram makeRandomProgram(std::uint32_t seed, const RandomProgramOptions& options = {});

// The fixed set: seeds 1 to 64 at the default options, and 16 larger ones.
std::vector<RandomProgram> agreementFixtures();
// The same seeds without image samples, for CPU code against the reference, whose test image is no
// texture the code reads.
std::vector<RandomProgram> unsampledFixtures();
// The same seeds again without samples and without approximated kinds: bit for bit on every target.
std::vector<RandomProgram> exactFixtures();
// Seeds among those whose programs meet atan2 at (-0, -0) early on and carry the difference on: CPU code
// gives 0 there, libm +-pi.
bool reachesSignedZeroAtan2(std::uint32_t seed);

}  // namespace talvex::testing
