// What CPU code must compute, for the tests of both CPU targets: whole programs against the reference
// evaluator and the function bytecode path, and the approximated functions within their bounds against
// exact math. One table of bounds and special cases serves x86 and AArch64 alike.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "codegen/program.h"
#include "support/codegen_eval_env.h"

namespace talvex::testing {

// Kinds the CPU lowerings approximate where the reference computes exactly.
bool approximatedOnCpu(const Program& program);
// A whole program's lanes through such a kind agree within this (relative, absolute below 1).
inline constexpr float kCpuApproximatedTolerance = 2e-3f;

// What a run of CPU code left: the output words and slot files 1 and 2 (index 0 and 3 unused).
struct CpuCodeResult {
  const std::array<std::uint32_t, 16>& output;
  const std::vector<std::uint32_t> (&files)[4];
};

struct ProgramCheck {
  std::string lanes;  // empty when the lanes agree
  std::string files;  // empty when files 1 and 2 agree, NaN matching NaN (compared only without approximations)
  std::uint32_t outsideDomain = 0;  // lanes left out
  bool approximated = false;
};

// The root's lanes within tolerance (0: bit for bit; approximated programs take kCpuApproximatedTolerance),
// bools by truth. Lanes the other side gives as infinite or NaN are left out: there it follows libm where
// CPU code gives finite values (the logarithm of 0 and below, NaN through min and max, NaN converted to an
// integer).
ProgramCheck checkAgainstReference(const Program& program, const EvalEnvironment& env, const CpuCodeResult& code,
                                   float tolerance);
// The same against the program's function bytecode on the bytecode interpreter.
ProgramCheck checkAgainstBytecode(const Program& program, const EvalEnvironment& env, const CpuCodeResult& code,
                                  float tolerance);

// An approximated function's bound against exact math over its domain, sampled at 200 points of four
// lanes (evenly, or evenly in the logarithm where logScale).
struct CpuMathBound {
  const char* name;
  std::uint32_t kind;
  float lo, hi;
  double (*exact)(double);
  float absolute, relative;  // relative scales by max(1, |ln x|) for the logarithm
  bool logScale;
};
inline constexpr std::uint32_t kCpuMathSamples = 200;
const std::vector<CpuMathBound>& cpuMathBounds();
// Lane j of sample k.
float cpuMathSample(const CpuMathBound& bound, std::uint32_t k, std::uint32_t j);
// The error allowed where the exact value is want.
double cpuMathAllowed(const CpuMathBound& bound, double want);

// pow(a, b) for a in [0.01, 100] (21 points, evenly in the logarithm) and b in [-4, 4] (17 points), and
// atan2 on a grid of [-5, 5] (21 x 17), each within its bound.
inline constexpr std::uint32_t kCpuGridRows = 21, kCpuGridColumns = 17;
inline constexpr double kCpuPowRelativeBound = 4e-6, kCpuAtan2AbsoluteBound = 3e-4;
std::array<float, 2> cpuPowPoint(std::uint32_t k, std::uint32_t m);
std::array<float, 2> cpuAtan2Point(std::uint32_t k, std::uint32_t m);  // (x, y), the program's lanes
// Programs of one approximated kind over argument slots 1 (and 2): a float4 input for the unary kinds, two
// float inputs for pow, one float2 input (x, y) for atan2.
Program cpuUnaryProgram(std::uint32_t kind);
Program cpuPowProgram();
Program cpuAtan2Program();

// Special values: want exactly (tolerance 0; -0 equals 0) or within tolerance; unary kinds read a in all
// four lanes.
struct CpuMathCase {
  std::uint32_t kind;
  float a, b;
  float want, tolerance;
};
const std::vector<CpuMathCase>& cpuMathCases();
Program cpuMathCaseProgram(const CpuMathCase& c);
EvalEnvironment cpuMathCaseArguments(const CpuMathCase& c);
// Argument slots 1 onwards.
EvalEnvironment cpuMathArguments(std::initializer_list<float> values);

}  // namespace talvex::testing
