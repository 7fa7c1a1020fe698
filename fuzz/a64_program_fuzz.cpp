// The input becomes one function's program, compiled by the arm64 code generator for engine 22 and run in
// unicorn (the first byte picks the selector): the code must run without a fault or an invalid instruction,
// touch only the harness buffers, and return with X18-X29, D8-D15 and SP intact, within 10^6 instructions. A
// program whose loop limits bound its work below that must return within the cap the bound gives; only
// one with a loop without limit (or limits too large) may be stopped by the limit. With bit 7 of the first
// byte set, the next bytes seed the well-typed random programs of the tests instead.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "codegen/arm64/code_generator.h"
#include "codegen/ir.h"
#include "codegen/program.h"
#include "support/a64_lowering.h"
#include "support/codegen_eval_env.h"
#include "support/codegen_random_programs.h"
#include "support/x86_program_bounds.h"

using namespace talvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint32_t selector = (data[0] >> 1) & 1;
  std::vector<std::uint8_t> bytes(data + 1, data + size);
  if ((data[0] & 0x80) && size >= 6) {
    testing::RandomProgramOptions o;
    o.instructions = 8 + data[5] % 120;
    o.samples = (data[5] & 1) != 0;
    bytes = testing::makeRandomProgram(data[1] | (data[2] << 8) | (data[3] << 16) | (std::uint32_t{data[4]} << 24), o).bytes;
  }
  Program program = initProgram(nullptr);
  ProgramReader reader{bytes.data(), bytes.size(), 0};
  decodeProgram(program, reader);
  IrModule module;
  SlotCounts counts;
  Arm64CodeGenerator g(module, GeneratorContext{nullptr, &counts}, 0x10000, 22);
  g.compileGraph(program, selector, 0);
  if (g.failed()) return 0;  // a slot past the format's limit: the link refuses the function
  testing::EvalEnvironment env;
  env.seed = 0x9E3779B9u;
  for (std::uint32_t s = 1; s < 14; ++s) env.arguments[s] = 0x3F800000u + s;
  env.textures.resize(g.textureCount());
  for (testing::EvalTexture& t : env.textures) t.texels.resize(16);
  testing::X86RunOptions options;
  options.counts = &counts;
  // At most 10^6 instructions a run; fewer where the program's loops bound its work below that.
  constexpr std::uint64_t kMostInstructions = 1000000;
  const std::uint64_t cap = testing::x86InstructionCapFor(testing::programWorkBound(program));
  const bool mustReturn = cap != 0 && cap <= kMostInstructions;
  options.instructionLimit = mustReturn ? cap : kMostInstructions;
  const testing::X86CodeRun run = testing::runA64Code(module, g, env, options);
  // A function stopped by the limit is a finding when its program's bound says it returns within it.
  if (!run.ok && (mustReturn || run.fault.find("instruction limit") == std::string::npos)) abort();
  return 0;
}
