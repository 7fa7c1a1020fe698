// The loop table: programs whose lanes and variables are worked out by hand from what a loop means (each
// pass computes the break condition, leaves when it holds, and only then computes the rest of the body; a
// limit counts the passes that got past the test; a loop that leaves at its first test is 0; a loop on a
// side of a select that is not taken runs no pass). Every target that runs loops runs this table. File-0
// slot 1 holds 1.0 in every case.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "support/codegen_program_writer.h"

namespace talvex::testing::loop_table {

inline constexpr std::uint32_t kCounter = 1;  // file-1 variables
inline constexpr std::uint32_t kSum = 0;
inline constexpr std::uint32_t kInner = 2;
inline constexpr float kSlotOneValue = 1.0f;

std::uint32_t addOne(ProgramWriter& w, std::uint32_t variable);
// counter = 0; loop until counter >= n { sum += 1; counter += 1 }: its value is the counter of the last
// pass that got past the test.
std::uint32_t counterLoop(ProgramWriter& w, float n, std::uint32_t limit = 0, std::uint32_t type = kTypeFloat);
// The loop's value, then the variable read after it.
void valueAndVariable(ProgramWriter& w, std::uint32_t loop, std::uint32_t variable);

struct Case {
  const char* name;
  std::function<void(ProgramWriter&)> build;
  std::vector<float> file1;   // variables before the run
  std::vector<float> lanes;   // the root's lanes
  std::vector<float> after;   // variables after the run
};

std::vector<Case> cases();

// The case behind writes of its variables' first values, for targets whose variables start undefined:
// sequence(writes, the case's root), of the root's type.
ProgramWriter behindFirstValues(const Case& c);

}  // namespace talvex::testing::loop_table
