/*
 * Compares the reference sine and cosine, in both the SSE4.1 and the other variant, with known
 * values and with the standard library.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "support/x86_reference_math.h"

namespace talvex {
namespace {

using testing::referenceSinCosX86;

TEST(X86ReferenceMath, SineAndCosineAtTheirEdges) {
  for (bool sse41 : {false, true}) {
    EXPECT_EQ(referenceSinCosX86(0.0f, 1, 0, sse41), 0.0f);
    // Cosine at 0 is held to a tolerance, while sine there must be exactly 0.
    float c0 = referenceSinCosX86(0.0f, 0, 0, sse41);
    EXPECT_NEAR(c0, 1.0f, 2e-5f);
    EXPECT_NEAR(referenceSinCosX86(-1.5707963f, 1, 0, sse41), -1.0f, 2e-5f);
    // Interleaved lanes: cosine in the even ones, sine in the odd ones.
    EXPECT_EQ(referenceSinCosX86(0.7f, 2, 0, sse41), referenceSinCosX86(0.7f, 0, 0, sse41));
    EXPECT_EQ(referenceSinCosX86(0.7f, 2, 3, sse41), referenceSinCosX86(0.7f, 1, 0, sse41));
  }
}

TEST(X86ReferenceMath, WithinBoundsOverTheDomain) {
  double worst = 0;
  // Steps of 0.0005 cover -100 to 100. Sine (selector 1) and cosine (selector 0) share one maximum
  // over both variants.
  for (int i = -200000; i <= 200000; ++i) {
    float x = static_cast<float>(i) * 0.0005f;
    for (bool sse41 : {false, true}) {
      worst = std::max(worst, std::fabs(double(referenceSinCosX86(x, 1, 0, sse41)) - std::sin(double(x))));
      worst = std::max(worst, std::fabs(double(referenceSinCosX86(x, 0, 0, sse41)) - std::cos(double(x))));
    }
  }
  EXPECT_LE(worst, 2e-5);
}

}  // namespace
}  // namespace talvex
