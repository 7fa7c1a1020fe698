/*
 * Sums lanes times loop passes over the instructions in one sweep, then scales the sum into an
 * instruction cap. The sweep keeps a stack of the loops open at the current instruction, each
 * entry already holding the product of its own limit and those around it. Sums and products stick
 * at kUnbounded instead of wrapping, so the cap function can test for that one value.
 */
#include "support/x86_program_bounds.h"

#include <algorithm>
#include <vector>

namespace talvex::testing {
namespace {

std::uint64_t times(std::uint64_t a, std::uint64_t b) {
  if (a == kUnbounded || b == kUnbounded) return kUnbounded;
  if (a != 0 && b > kUnbounded / a) return kUnbounded;
  return a * b;
}

std::uint64_t plus(std::uint64_t a, std::uint64_t b) { return a > kUnbounded - b ? kUnbounded : a + b; }

}  // namespace

std::uint64_t programWorkBound(const Program& program) {
  const auto n = static_cast<std::uint32_t>(program.instructions.size());
  std::vector<LoopPair> ranges(program.loops.begin(), program.loops.end());
  // Ranges nest: by start, the enclosing one (the later end) first.
  std::sort(ranges.begin(), ranges.end(), [](const LoopPair& x, const LoopPair& y) {
    return x.bodyStart != y.bodyStart ? x.bodyStart < y.bodyStart : x.loopIndex > y.loopIndex;
  });
  struct Open {
    std::uint32_t end;
    std::uint64_t passes;  // of every instruction in it
  };
  std::vector<Open> open;
  std::size_t next = 0;
  std::uint64_t work = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    while (!open.empty() && open.back().end < i) open.pop_back();
    for (; next < ranges.size() && ranges[next].bodyStart <= i; ++next) {
      const LoopPair& r = ranges[next];
      // A pair that ends past the program or before its own start is dropped.
      if (r.loopIndex >= n || r.loopIndex < i) continue;
      const std::uint32_t limit = program.instructions[r.loopIndex].words[0];
      const std::uint64_t outer = open.empty() ? 1 : open.back().passes;
      // With limit 4 outside and 3 inside, the inner entry holds 12 passes, so a three-lane
      // instruction there adds 36. A limit of 0 means no limit.
      open.push_back({r.loopIndex, limit == 0 ? kUnbounded : times(outer, limit)});
    }
    const std::uint64_t lanes = std::max<std::uint32_t>(1, valueTypeComponentCount(program.instructions[i].type));
    work = plus(work, times(lanes, open.empty() ? 1 : open.back().passes));
  }
  return work;
}

std::uint64_t x86InstructionCapFor(std::uint64_t workBound) {
  constexpr std::uint64_t kPerLane = 512, kBase = 100000, kMost = 16000000;
  // Dividing first keeps the product below from overflowing. The largest bound that gets a cap is
  // 31054, giving 15999648; 31055 gives 0.
  if (workBound == kUnbounded || workBound > (kMost - kBase) / kPerLane) return 0;
  return kBase + kPerLane * workBound;
}

}  // namespace talvex::testing
