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
};

RandomProgram makeRandomProgram(std::uint32_t seed, const RandomProgramOptions& options = {});

// The fixed set: seeds 1 to 64 at the default options, and 16 larger ones.
std::vector<RandomProgram> agreementFixtures();

}  // namespace talvex::testing
