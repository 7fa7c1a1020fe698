/*
 * Runs one program through the reference evaluator and through lowering plus the record runner,
 * then compares what they leave. Each side gets its own copy of the environment, so slot and seed
 * writes of one cannot reach the other or the caller. compareLanes expects r.ir to have as many
 * lanes as the reference, which runBoth ensures.
 */
#include "support/codegen_agreement.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <sstream>
#include <string>

#include "support/codegen_ir_eval.h"
#include "support/codegen_test_lowering.h"

namespace talvex::testing {

BothResults runBoth(IrModule& module, const Program& program, const EvalEnvironment& env) {
  BothResults r;
  EvalEnvironment refEnv = env;
  r.reference = evaluateReference(program, refEnv);
  TestLowering lowering(module);
  lowering.compileGraph(program, 1, 0);
  RecordingSink sink;
  lowering.setSink(&sink);
  lowering.finish();
  EvalEnvironment irEnv = env;
  IrEvalResult ir = runRecords(sink.entries, module, irEnv);
  r.irCapped = ir.capped;
  std::size_t lanes = r.reference.lanes.size();
  r.ir.assign(ir.output.begin(), ir.output.begin() + static_cast<std::ptrdiff_t>(lanes));
  for (std::uint32_t file = 1; file <= 2; ++file) {
    auto a = refEnv.files[file], b = irEnv.files[file];
    // Files grow only when written, so the shorter one is padded: a zero written past the end
    // equals a word never written.
    a.resize(std::max(a.size(), b.size()), 0);
    b.resize(a.size(), 0);
    if (a != b) r.variablesAgree = false;
  }
  // The last instruction counts as the root.
  r.rootIsBool = !program.instructions.empty() && program.instructions.back().type == kTypeBool;
  return r;
}

std::string compareLanes(const BothResults& r, float relTolerance) {
  std::ostringstream out;
  for (std::size_t j = 0; j < r.reference.lanes.size(); ++j) {
    std::uint32_t a = r.reference.lanes[j], b = r.ir[j];
    if (r.rootIsBool) {
      if ((a != 0) != (b != 0)) out << "lane " << j << ": bool " << a << " vs " << b << "; ";
      continue;
    }
    if (a == b) continue;
    float x = std::bit_cast<float>(a), y = std::bit_cast<float>(b);
    if (std::isnan(x) && std::isnan(y)) continue;
    if (x == y) continue;  // +0 and -0
    // With relTolerance 0.001, 100 and 100.05 agree because 0.05 is within 0.1; below magnitude 1
    // the scale stays 1.
    float scale = std::fmax(1.0f, std::fmax(std::fabs(x), std::fabs(y)));
    if (std::isfinite(x) && std::isfinite(y) && std::fabs(x - y) <= relTolerance * scale) continue;
    out << "lane " << j << ": " << x << " (0x" << std::hex << a << ") vs " << y << " (0x" << b << std::dec << "); ";
  }
  return out.str();
}

}  // namespace talvex::testing
