/*
 * Checks what generated CPU code computed for a program, and supplies the inputs for testing its
 * math functions. The two check functions get the wanted lanes and files from the reference
 * evaluator or from a bytecode run, and both pass them to compare, which reports differences as
 * text. The rest gives error bounds, sample points, special cases, and the small programs and
 * arguments that run them.
 */
#include "support/cpu_reference_checks.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <sstream>

#include "support/bytecode_compile_fixture.h"
#include "support/codegen_agreement.h"
#include "support/codegen_program_writer.h"
#include "support/codegen_reference_eval.h"

namespace talvex::testing {
namespace {

// Lanes of `want` that are finite (or any, for a bool root) against the code's, and the files.
ProgramCheck compare(const Program& program, const std::vector<std::uint32_t>& want,
                     const std::vector<std::uint32_t> (&wantFiles)[4], const CpuCodeResult& code, float tolerance) {
  ProgramCheck check;
  check.approximated = approximatedOnCpu(program);
  BothResults both;
  both.rootIsBool = program.instructions.back().type == kTypeBool;
  for (std::size_t j = 0; j < want.size() && j < code.output.size(); ++j) {
    // A float lane whose wanted value is infinite or NaN is only counted. It is left out of both
    // lists, which keeps the remaining lanes paired.
    if (!both.rootIsBool && !std::isfinite(std::bit_cast<float>(want[j]))) {
      ++check.outsideDomain;
      continue;
    }
    both.reference.lanes.push_back(want[j]);
    both.ir.push_back(code.output[j]);
  }
  // The caller's tolerance applies only to programs without an approximated function.
  check.lanes = compareLanes(both, check.approximated ? kCpuApproximatedTolerance : tolerance);
  // The files are compared bit for bit below, which approximated values need not pass, so they are
  // skipped here.
  if (check.approximated) return check;
  std::ostringstream files;
  for (std::uint32_t file = 1; file <= 2; ++file) {
    std::vector<std::uint32_t> a = wantFiles[file], b = code.files[file];
    // The shorter file is padded with zeros, so a word one side never stored equals a stored 0.
    a.resize(std::max(a.size(), b.size()), 0);
    b.resize(a.size(), 0);
    for (std::size_t k = 0; k < a.size(); ++k) {
      // NaNs match whatever their payload, while 0.0 and -0.0 count as different because their
      // bits differ.
      const bool bothNaN = std::isnan(std::bit_cast<float>(a[k])) && std::isnan(std::bit_cast<float>(b[k]));
      if (a[k] != b[k] && !bothNaN) files << "file " << file << " word " << k << ": 0x" << std::hex << a[k] << " vs 0x" << b[k] << std::dec << "; ";
    }
  }
  check.files = files.str();
  return check;
}

}  // namespace

// One such instruction anywhere is enough, even on a side of a select that is not taken.
bool approximatedOnCpu(const Program& p) {
  for (const Instruction& ins : p.instructions) {
    switch (ins.kind) {
      case kKindCos: case kKindSin: case kKindLog: case kKindExp: case kKindExp2: case kKindTan:
      case kKindAtan2: case kKindFromPolar: case kKindLog2: case kKindPow:
        return true;
      default:
        break;
    }
  }
  return false;
}

ProgramCheck checkAgainstReference(const Program& program, const EvalEnvironment& env, const CpuCodeResult& code,
                                   float tolerance) {
  // The evaluation changes its environment, so it runs on a copy, whose files are then the wanted
  // ones.
  EvalEnvironment refEnv = env;
  const ReferenceResult ref = evaluateReference(program, refEnv);
  ProgramCheck check = compare(program, ref.lanes, refEnv.files, code, tolerance);
  // Added even when the lanes agree, since a capped reference result is incomplete.
  if (ref.capped) check.lanes += "the reference stopped at its cap; ";
  return check;
}

ProgramCheck checkAgainstBytecode(const Program& program, const EvalEnvironment& env, const CpuCodeResult& code,
                                  float tolerance) {
  BytecodeCompileFixture fx;
  const CompiledBytecode compiled = fx.compile(program);
  BytecodeEnvironment benv = bytecodeEnvironment(env, compiled.counts, fx.host);
  const BytecodeRun run = runCompiled(compiled, benv, valueTypeComponentCount(program.instructions.back().type));
  if (!run.ok) {
    ProgramCheck failed;
    failed.lanes = "the bytecode did not run: " + run.error;
    return failed;
  }
  return compare(program, run.result, benv.files, code, tolerance);
}

const std::vector<CpuMathBound>& cpuMathBounds() {
  // Each entry sets either the absolute or the relative bound and leaves the other 0. The exp
  // range keeps e^x within normal floats, and the tan range stays clear of the poles at pi/2 and
  // -pi/2.
  static const std::vector<CpuMathBound> bounds = {
      {"sin", kKindSin, -100, 100, [](double x) { return std::sin(x); }, 2e-5f, 0, false},
      {"cos", kKindCos, -100, 100, [](double x) { return std::cos(x); }, 2e-5f, 0, false},
      {"tan", kKindTan, -1, 1, [](double x) { return std::tan(x); }, 1e-5f, 0, false},
      {"exp", kKindExp, -87, 88, [](double x) { return std::exp(x); }, 0, 2e-7f, false},
      {"ln", kKindLog, 1e-30f, 1e30f, [](double x) { return std::log(x); }, 0, 2e-7f, true},
  };
  return bounds;
}

float cpuMathSample(const CpuMathBound& b, std::uint32_t k, std::uint32_t j) {
  // k is the run and j the lane, 0 to 3. t goes from 0 at the first lane of the first run to
  // exactly 1 at the last lane of the last. On the log scale, t = 0.5 between 1e-30 and 1e30 gives
  // about 1.
  const double t = (4.0 * k + j) / (4.0 * kCpuMathSamples - 1);
  return b.logScale ? static_cast<float>(std::exp(std::log(b.lo) + t * (std::log(b.hi) - std::log(b.lo))))
                    : static_cast<float>(b.lo + t * (b.hi - b.lo));
}

double cpuMathAllowed(const CpuMathBound& b, double want) {
  if (b.relative == 0) return b.absolute;
  // ln is near 0 around x = 1, where a purely relative bound would vanish, so its size counts as
  // at least 1: a wanted 0.01 allows 2e-7, a wanted 50 allows 1e-5.
  return b.relative * (b.logScale ? std::fmax(1.0, std::fabs(want)) : std::fabs(want));
}

std::array<float, 2> cpuPowPoint(std::uint32_t k, std::uint32_t m) {
  const double t = k / (kCpuGridRows - 1.0);
  return {static_cast<float>(std::exp(std::log(0.01) + t * (std::log(100.0) - std::log(0.01)))),
          -4.0f + 0.5f * static_cast<float>(m)};
}

std::array<float, 2> cpuAtan2Point(std::uint32_t k, std::uint32_t m) {
  // The steps are exact in floats, so the axes are hit exactly: k = 10 gives a = 0 and m = 8 gives
  // b = 0.
  return {-5.0f + 0.5f * static_cast<float>(k), -5.0f + 0.625f * static_cast<float>(m)};
}

Program cpuUnaryProgram(std::uint32_t kind) {
  ProgramWriter w;
  // One run covers four samples, one in each lane.
  w.op(kind, kTypeFloat4, {w.input(kTypeFloat4, 1)});
  return w.decode();
}

Program cpuPowProgram() {
  ProgramWriter w;
  w.op(kKindPow, kTypeFloat, {w.input(kTypeFloat, 1), w.input(kTypeFloat, 2)});
  return w.decode();
}

Program cpuAtan2Program() {
  ProgramWriter w;
  // The point is one two-lane input at slot 1, where pow reads two scalars at slots 1 and 2; the
  // same argument layout serves both.
  w.op(kKindAtan2, kTypeFloat, {w.input(kTypeFloat2, 1)});
  return w.decode();
}

const std::vector<CpuMathCase>& cpuMathCases() {
  static const float pi = bitsFloat(0x40490FDB);
  // Fields are kind, a, b, wanted value and tolerance. Results outside the real domain are fixed
  // at 0, such as ln(-1) and (-2)^0.5, and so is 0^0. e^-100, about 3.7e-44, is also wanted as 0.
  // The atan2 rows take a as x and b as y: (-1, 0) gives pi.
  static const std::vector<CpuMathCase> cases = {
      {kKindSin, 0, 0, 0, 0},           {kKindExp, 0, 0, 1, 0},        {kKindExp, 100, 0, INFINITY, 0},
      {kKindExp, -100, 0, 0, 0},        {kKindLog, 1, 0, 0, 1e-7f},    {kKindLog, -1, 0, 0, 0},
      {kKindCeil, -1.5f, 0, -1, 0},     {kKindCeil, 1.2f, 0, 2, 0},    {kKindPow, 0, 0, 0, 0},
      {kKindPow, -2, 3, -8, 1e-4f},     {kKindPow, -2, 0.5f, 0, 0},    {kKindPow, 3, 0, 1, 0},
      {kKindPow, -2, 2, 4, 1e-4f},      {kKindAtan2, 1, 0, 0, 0},      {kKindAtan2, -1, 0, pi, 0},
      {kKindAtan2, 0, -1, -pi / 2, 0},  {kKindAtan2, 0, 0, 0, 0},
  };
  return cases;
}

Program cpuMathCaseProgram(const CpuMathCase& c) {
  if (c.kind == kKindPow) return cpuPowProgram();
  if (c.kind == kKindAtan2) return cpuAtan2Program();
  return cpuUnaryProgram(c.kind);
}

EvalEnvironment cpuMathCaseArguments(const CpuMathCase& c) {
  if (c.kind == kKindPow || c.kind == kKindAtan2) return cpuMathArguments({c.a, c.b});
  // The unary programs read four lanes, so each lane gets the same value.
  return cpuMathArguments({c.a, c.a, c.a, c.a});
}

EvalEnvironment cpuMathArguments(std::initializer_list<float> values) {
  EvalEnvironment env;
  // Values go in from slot 1, the first slot the programs above read.
  std::uint32_t s = 1;
  for (float v : values) env.arguments[s++] = floatBits(v);
  return env;
}

}  // namespace talvex::testing
