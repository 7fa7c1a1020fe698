// The shared seeded programs on the shader targets: the grey image every sample reads, the binding values
// a program's inputs give, and the check of a drawn pixel against the reference evaluator: bit for bit
// where no approximated operation reaches a lane, else within the spread the approximations' bounds give.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "codegen/program.h"
#include "support/codegen_random_programs.h"
#include "support/codegen_reference_eval.h"
#include "support/gl_harness.h"

namespace talvex::testing {

using Texel = std::function<double(std::int64_t x, std::int64_t y)>;

// What a texture unit gives for a w x h image: nearest the texel floor(u w), linear the blend of the four
// texels around u w - 0.5, under repeat or clamp-to-edge addressing.
double unitSample(const Texel& texel, std::int64_t w, std::int64_t h, bool linear, bool clamp, double u, double v);

// Every image of a random program: 4 x 4 grey texels (x + 4y) / 4 - 1.5, rows from the bottom.
GlImage randomProgramImage();
// exp and atan2 as the shader polynomials, samples of randomProgramImage.
ReferenceOptions randomProgramReferenceOptions();

// Seeds 1 to 48 at the default size and 1001 to 1008 at 400 instructions.
std::vector<RandomProgram> shaderRandomPrograms();
// The pixel's coordinate (slots 8 and 9), each file-0 slot as the four-lane argument starting there, the
// keyed inputs, the seed, and three random-program images.
GlRunInput randomProgramRunInput(const RandomProgram& rp);

// A lane of the reference: its bits, and whether and how far the approximated operations' bounds move it.
struct ReferenceLane {
  enum Kind { Exact, Bounded, Unbounded } kind = Exact;  // Unbounded: past any finite spread
  std::uint32_t bits = 0;
  float spread = 0.0f;
};

// The reference's written lanes of a random program, from runs with every approximation moved up or down
// by its bound, the directions drawn by seed.
std::vector<ReferenceLane> referenceLanes(const Program& program, const RandomProgram& rp);

struct ReferenceTally {
  std::uint32_t exact = 0;
  std::uint32_t bounded = 0;
  std::uint32_t unbounded = 0;
};

// A drawn lane against the reference: bit for bit (NaN as any NaN) when exact, else within twice its spread.
void expectReferenceLane(const ReferenceLane& want, std::uint32_t got, ReferenceTally& tally,
                         const std::string& shownOnFailure = "");
// Two targets' lanes of one program: equal bits where the reference's lane is exact, else within the sum
// of the two targets' allowances.
void expectSameLane(const ReferenceLane& want, std::uint32_t a, std::uint32_t b);

}  // namespace talvex::testing
