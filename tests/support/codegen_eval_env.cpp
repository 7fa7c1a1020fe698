/*
 * Gives the evaluators shared slot and image behaviour, so that a difference in results comes from
 * elsewhere. Argument slots have a fixed size and drop writes past it; the other files grow.
 */
#include "support/codegen_eval_env.h"

#include <cmath>

namespace talvex::testing {

std::uint32_t readSlot(EvalEnvironment& env, std::uint32_t file, std::uint32_t word) {
  if (file == 0) return word < env.arguments.size() ? env.arguments[word] : 0;
  auto& words = env.files[file & 3];
  return word < words.size() ? words[word] : 0;
}

void writeSlot(EvalEnvironment& env, std::uint32_t file, std::uint32_t word, std::uint32_t value) {
  if (file == 0) {
    if (word < env.arguments.size()) env.arguments[word] = value;
    return;
  }
  auto& words = env.files[file & 3];
  if (words.size() <= word) words.resize(static_cast<std::size_t>(word) + 1, 0);
  words[word] = value;
}

std::array<float, 4> sampleTestImage(std::uint32_t image, std::uint32_t mode, float x, float y) {
  // Mode bit 1 clamps and otherwise the coordinate wraps: -0.25 becomes 0 or 0.75.
  float u = (mode & 2) ? std::fmin(std::fmax(x, 0.0f), 1.0f) : x - std::floor(x);
  float v = (mode & 2) ? std::fmin(std::fmax(y, 0.0f), 1.0f) : y - std::floor(y);
  if ((mode & 1) == 0) {  // nearest: an 8 x 8 grid
    u = std::floor(u * 8.0f) / 8.0f;
    v = std::floor(v * 8.0f) / 8.0f;
  }
  // The image number shifts the last two channels, so a wrong image shows.
  float k = static_cast<float>(image + 1);
  return {u, v, u * v + k, 0.25f * k};
}

}  // namespace talvex::testing
