// Inputs read by the node being re-encoded: the node becomes a reader of each, under its renumbered uid.
#pragma once

#include <cstdint>

namespace talvex {

struct RelinkContext;

// Appends the current node to the input's readers unless it is already the last one; false when nothing
// was appended (also for an unknown uid).
bool recordInputConsumer(RelinkContext& context, std::uint32_t uid);
// The uid the source assembly's renumbering gives uid, or uid itself.
std::uint32_t lookupRenamedUid(const RelinkContext& context, std::uint32_t uid);

}  // namespace talvex
