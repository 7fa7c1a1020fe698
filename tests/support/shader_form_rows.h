// The forms both shader text writers share, as tables of small programs and the values they mean, worked
// out by hand: each writer's test runs them on its own consumer.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "support/shader_programs.h"

namespace talvex::testing {

struct ScalarRow {
  const char* name;
  std::function<std::uint32_t(Program&)> build;
  std::uint32_t expected;  // bits of the float in x (and, copied, in y, z, w)
};

struct VectorRow {
  const char* name;
  std::function<std::uint32_t(Program&)> build;
  std::array<std::uint32_t, 4> expected;  // bits of each lane the value has
};

std::vector<ScalarRow> scalarFormRows();
std::vector<VectorRow> vectorFormRows();

}  // namespace talvex::testing
