// Peak heap of the whole process (the archive library's own allocations included) over a stretch of a test.
#pragma once

#include <cstdint>

namespace talvex::testing {

// False in builds whose sanitizer keeps the heap to itself (thread, memory).
bool heapMeterAvailable();
// Counting starts; the peak is measured from the bytes in use now.
void startHeapMeter();
// Most bytes in use above the starting level since startHeapMeter; counting stops.
std::uint64_t stopHeapMeter();

}  // namespace talvex::testing
