/*
 * Supplies seeded programs, their inputs and their image to the shader targets, and judges drawn
 * lanes against the reference evaluator. randomTexel feeds both the image a target samples and the
 * sampler the reference uses, so the two sides agree only while both go through it. referenceLanes
 * evaluates a program once plainly and eight times perturbed, and classes each lane by how it
 * moved. expectReferenceLane and expectSameLane pick their test from that class: equal bits, a
 * distance, or none.
 */
#include "support/random_program_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "support/codegen_program_writer.h"

namespace talvex::testing {

double unitSample(const Texel& texel, std::int64_t w, std::int64_t h, bool linear, bool clamp, double u, double v) {
  // The remainder of a negative index is negative in C++, hence the second addition and modulo:
  // with n = 4, index -1 becomes 3 under repeat, while clamp gives 0.
  auto wrap = [&](std::int64_t i, std::int64_t n) { return clamp ? std::clamp<std::int64_t>(i, 0, n - 1) : ((i % n) + n) % n; };
  auto at = [&](std::int64_t x, std::int64_t y) { return texel(wrap(x, w), wrap(y, h)); };
  // floor comes before the cast because a cast alone truncates towards zero and would put u = -0.1
  // in texel 0 instead of -1. At u = 1 and w = 4 the index is 4, which repeat turns into 0 and
  // clamp into 3.
  if (!linear) return at(static_cast<std::int64_t>(std::floor(u * w)), static_cast<std::int64_t>(std::floor(v * h)));
  // Texel centres lie at half steps. At u = 0 and w = 4, x is -0.5, so texels -1 and 0 are blended
  // equally: 3 and 0 under repeat, 0 twice under clamp.
  const double x = u * w - 0.5, y = v * h - 0.5;
  const double x0 = std::floor(x), y0 = std::floor(y), a = x - x0, b = y - y0;
  const auto i = static_cast<std::int64_t>(x0), j = static_cast<std::int64_t>(y0);
  return (1 - b) * ((1 - a) * at(i, j) + a * at(i + 1, j)) + b * ((1 - a) * at(i, j + 1) + a * at(i + 1, j + 1));
}

namespace {

constexpr std::uint32_t kSide = 4;
float randomTexel(std::uint32_t x, std::uint32_t y) { return static_cast<float>(x + kSide * y) * 0.25f - 1.5f; }
// The largest texel less the smallest: 2.25 - (-1.5). It must follow any change to kSide or
// randomTexel, since the linear bound scales with it.
constexpr float kTexelRange = 3.75f;

// The unit's sample of the image: nearest exactly, linear within 1e-5 of the texels' range (more as |uv|
// grows past 1).
ReferenceSample sampleRandomProgramImage(std::uint32_t, std::uint32_t mode, float u, float v) {
  ReferenceSample s;
  s.grey = true;
  const bool linear = (mode & 1) != 0, clamp = (mode & 2) != 0;
  // Far out, or not a number, the unit's rounding decides the texel.
  if (!(std::fabs(u) < 1e4f && std::fabs(v) < 1e4f)) {
    // The negated comparison above also catches NaN, which compares false with everything. An
    // infinite bound says that no particular value can be expected here.
    s.bound = std::numeric_limits<float>::infinity();
    return s;
  }
  const Texel texel = [](std::int64_t x, std::int64_t y) {
    return static_cast<double>(randomTexel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)));
  };
  const auto t = static_cast<float>(unitSample(texel, kSide, kSide, linear, clamp, u, v));
  s.channels = {t, t, t, t};
  // Inside the unit square the bound is 3.75e-5; at |u| = 10 it is ten times that.
  if (linear) s.bound = 1e-5f * kTexelRange * std::fmax(1.0f, std::fmax(std::fabs(u), std::fabs(v)));
  return s;
}

}  // namespace

GlImage randomProgramImage() {
  GlImage image;
  image.width = image.height = kSide;
  image.grey = true;
  // Rows are the outer loop, so texel (x, y) lands at index x + 4y, the same order randomTexel
  // counts in.
  for (std::uint32_t y = 0; y < kSide; ++y) {
    for (std::uint32_t x = 0; x < kSide; ++x) image.texels.push_back(randomTexel(x, y));
  }
  return image;
}

ReferenceOptions randomProgramReferenceOptions() {
  ReferenceOptions options;
  options.shaderPolynomials = true;
  options.sample = sampleRandomProgramImage;
  return options;
}

std::vector<RandomProgram> shaderRandomPrograms() {
  std::vector<RandomProgram> fixtures;
  for (std::uint32_t seed = 1; seed <= 48; ++seed) fixtures.push_back(makeRandomProgram(seed));
  RandomProgramOptions large;
  large.instructions = 400;
  for (std::uint32_t seed = 1001; seed <= 1008; ++seed) fixtures.push_back(makeRandomProgram(seed, large));
  return fixtures;
}

GlRunInput randomProgramRunInput(const RandomProgram& rp) {
  GlRunInput input;
  // Lane j of an argument at slot p is slot p + j; slots 8 and 9 are the pixel's coordinate.
  const auto& args = rp.env.arguments;
  // Slots 8 and 9 are read without a size check, so a program's environment needs at least ten
  // arguments.
  input.uv[0] = bitsFloat(args[8]);
  input.uv[1] = bitsFloat(args[9]);
  for (std::uint32_t p = 0; p < args.size(); ++p) {
    auto& words = input.values[{BindingSource::File0, p}];
    // Neighbouring arguments overlap: slot 3 holds arguments 3 to 6. Lanes past the last argument
    // read 0.
    for (std::uint32_t j = 0; j < 4; ++j) words[j] = p + j < args.size() ? args[p + j] : 0;
  }
  for (const auto& [uid, words] : rp.env.inputs) input.values[{BindingSource::Keyed, uid}] = words;
  input.seed = rp.env.seed;
  input.images.assign(3, randomProgramImage());
  return input;
}

std::vector<ReferenceLane> referenceLanes(const Program& program, const RandomProgram& rp) {
  ReferenceOptions options = randomProgramReferenceOptions();
  EvalEnvironment env = rp.env;
  const ReferenceResult ref = evaluateReference(program, env, options);
  EXPECT_FALSE(ref.capped);
  std::vector<ReferenceLane> out(std::min<std::size_t>(ref.lanes.size(), 4));
  for (std::size_t j = 0; j < out.size(); ++j) out[j].bits = ref.lanes[j];
  for (std::uint32_t k = 1; k <= 8; ++k) {
    options.perturbation = k;
    // Every run starts from a fresh copy of the environment, so nothing a previous run may have
    // changed in it can pass for an effect of the perturbation.
    env = rp.env;
    const ReferenceResult moved = evaluateReference(program, env, options);
    for (std::size_t j = 0; j < out.size(); ++j) {
      // The comparison is on bits, so a lane stays Exact only if all eight runs reproduce it. A
      // change from 0 to -0 makes it Bounded with a spread of 0.
      if (moved.lanes[j] == out[j].bits) continue;
      const float d = std::fabs(bitsFloat(moved.lanes[j]) - bitsFloat(out[j].bits));
      // A change to or from NaN or infinity gives a distance that is not finite. The lane is then
      // Unbounded for good, as the branch below skips such lanes.
      if (!std::isfinite(d)) {
        out[j].kind = ReferenceLane::Unbounded;
      } else if (out[j].kind != ReferenceLane::Unbounded) {
        out[j].kind = ReferenceLane::Bounded;
        out[j].spread = std::fmax(out[j].spread, d);
      }
    }
  }
  return out;
}

namespace {

// How far a target's lane may lie from a bounded reference lane: twice the spread, and a millionth.
float allowance(const ReferenceLane& lane) {
  // The second term still leaves room when the spread is 0. A lane of 3 with a spread of 0.001 may
  // be off by 0.002003.
  return 2 * lane.spread + 1e-6f * std::fmax(1.0f, std::fabs(bitsFloat(lane.bits)));
}

}  // namespace

void expectReferenceLane(const ReferenceLane& want, std::uint32_t got, ReferenceTally& tally,
                         const std::string& shownOnFailure) {
  const float w = bitsFloat(want.bits), g = bitsFloat(got);
  switch (want.kind) {
    case ReferenceLane::Exact:
      ++tally.exact;
      if (std::isnan(w)) {
        EXPECT_TRUE(std::isnan(g)) << g;
      } else {
        EXPECT_EQ(got, want.bits) << g << " for " << w << "\n" << shownOnFailure;
      }
      break;
    case ReferenceLane::Bounded:
      ++tally.bounded;
      // A NaN from the target fails here, because the comparison with NaN is false.
      EXPECT_LE(std::fabs(g - w), allowance(want)) << g << " for " << w;
      break;
    case ReferenceLane::Unbounded:
      ++tally.unbounded;
      break;
  }
}

void expectSameLane(const ReferenceLane& want, std::uint32_t a, std::uint32_t b) {
  const float x = bitsFloat(a), y = bitsFloat(b);
  if (want.kind == ReferenceLane::Unbounded) return;
  // NaN is settled before the bit comparison, since two targets may give NaNs with different bits.
  if (std::isnan(x) || std::isnan(y)) {
    EXPECT_EQ(std::isnan(x), std::isnan(y)) << x << " against " << y;
  } else if (want.kind == ReferenceLane::Exact) {
    EXPECT_EQ(a, b) << x << " against " << y;
  } else {
    // Each target may lie one allowance from the reference, on opposite sides, so the two may be
    // twice that apart.
    EXPECT_LE(std::fabs(x - y), 2 * allowance(want)) << x << " against " << y;
  }
}

}  // namespace talvex::testing
