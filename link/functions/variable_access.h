// What compiled functions read and write, turned into graph facts: the node becomes a reader of each input
// it uses (under its renumbered uid), a variable read depends on the node that last wrote the variable in
// the same assembly, and variables get their slots in slot file 1.
#pragma once

#include <cstdint>

namespace talvex {

struct AccessList;
struct InputEntry;
struct LinkBuilder;
struct RelinkContext;

// Appends the current node to the input's readers unless it is already the last one. Returns the input's
// entry, none for an unknown uid.
const InputEntry* recordInputConsumer(RelinkContext& context, std::uint32_t uid);
// The uid the source assembly's renumbering gives uid, or uid itself.
std::uint32_t lookupRenamedUid(const RelinkContext& context, std::uint32_t uid);

// The slot in file 1 of the assembly's variable `local` (file1Base + local), recorded in the function's
// access list; raises file 1's count. A slot past 65535 marks the builder's format limit as exceeded.
std::uint32_t allocateVariableSlot(LinkBuilder& builder, AccessList& access, std::uint32_t isSet,
                                   std::uint16_t local);

// The four value words of a constant input, for the caller to inline; none when the uid is unknown or the
// input is read through its keyed slot. A cached assembly's constant counts the current node as a user.
const std::uint32_t* resolveInputUse(RelinkContext& context, std::uint32_t uid);

// Replays a function's reads on the current node: every input uid, then every variable access in order.
void recordAccessList(RelinkContext& context, const AccessList& access);

// A write makes the current node the variable's setter; a read depends on the setter, or queues 0x3004
// when the assembly has not written the variable yet.
void trackVariableAccess(RelinkContext& context, std::uint32_t isSet, std::uint16_t local);

}  // namespace talvex
