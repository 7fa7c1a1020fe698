// Rows of small pixel functions and the values they mean, worked out by hand, shared by the shader
// generators' tests: each test links them on its own engine and runs them on its own consumer.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "support/codegen_program_writer.h"
#include "support/pixel_functions.h"

namespace talvex::fixture {

struct PixelRow {
  const char* name;
  std::function<void(testing::ProgramWriter&)> build;
  std::vector<float> lanes;  // the written lanes, from x
  std::vector<KeyedInput> inputs = {};
  float tolerance = 0.0f;  // 0: bit for bit; else absolute, or relative where `relative`
  bool relative = false;
  bool manyLoops = false;  // 16 or more loops in sequence
};

// Seeds and texture coordinates at which the random rows are drawn: zero, all bits, the corners and
// points between.
struct RandomPixel {
  std::uint32_t seed;
  float u, v;
};
inline constexpr RandomPixel kRandomPixels[] = {
    {0, 0.0f, 0.0f},           {1, 0.0f, 0.0f},       {0, 0.5f, 0.25f},          {7, 0.125f, 0.75f},
    {0xDEADBEEFu, 1.0f, 1.0f}, {12345, 0.375f, 0.0f}, {0xFFFFFFFFu, 0.25f, 0.5f}, {99, 0.0625f, 0.9375f}};

// File-1 variables of the loop rows.
inline constexpr std::uint32_t kSum = 0;
inline constexpr std::uint32_t kCounter = 1;

// The loop's value, then the variable read after it, behind the variables' first values: a shader
// variable starts undefined.
void valueAndSum(testing::ProgramWriter& w, std::uint32_t start, std::uint32_t loop);
// counter = 0; until counter >= n { sum += 1; counter += 1 }, at most `limit` passes when it is not 0.
std::uint32_t counterLoop(testing::ProgramWriter& w, float n, std::uint32_t limit = 0);

// pow of keyed inputs 60 and 62 at its edges, within a relative tolerance.
std::vector<PixelRow> powRows();
// atan2 of the point (keyed 60, keyed 62) on the axes and diagonals.
std::vector<PixelRow> atan2Rows();
// Counts, breaks, nesting, shared starts, a select's sides, values from before a loop, lanes of a loop,
// chained loops.
std::vector<PixelRow> loopRows();

}  // namespace talvex::fixture
