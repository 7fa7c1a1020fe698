// Graph operations: decisions the host records between pushes and Link (selection, created outputs,
// connections, fused and constant inputs), and the order in which Link visits the assemblies.
#pragma once

#include <cstdint>

#include "link/state/link_state.h"
#include "talvex_linker.h"

namespace talvex {

// Sides of a created output above this cannot be packed into the size nibbles of its node.
inline constexpr std::int32_t kMaxCreatedOutputSide = 32768;

// select 0 with uid 0 deselects all. False when there is nothing to change or the uid is unknown.
bool selectOutput(LinkerState& state, std::uint8_t select, std::uint32_t uid);

// False (status 12) for unknown sources or base, no source at all, or a full uid space.
bool createOutput(LinkerState& state, std::uint32_t* outUid, const CreateOutputDesc& desc);
// The descriptor that CreateOutput's arguments stand for.
CreateOutputDesc makeCreateOutputDesc(std::int32_t format, std::int32_t formatLow, std::uint32_t mode,
                                      const CreateOutputChannels& channels);

// True when an image output of a pushed assembly has the uid and took the format.
bool setOutputFormat(LinkerState& state, std::uint32_t uid, std::uint32_t format, std::int32_t formatLow);

LinkerStatus connectOutputToInput(LinkerState& state, std::uint32_t inputUid, std::uint32_t outputUid);
// Whether assembly a (push index) is b or is fed, through connections, by b. Iterative; each assembly is
// visited once.
bool dependsOnAssembly(const LinkerState& state, std::uint32_t a, std::uint32_t b);

LinkerStatus fuseInputs(LinkerState& state, std::uint32_t keptUid, std::uint32_t fusedUid);
// value: 16 bytes, or null for the input's default.
LinkerStatus constifyInput(LinkerState& state, std::uint32_t inputUid, const std::uint8_t* value);
// Makes the uid constant (unless it already is) and bound. Throws std::bad_alloc with the state unchanged.
void setInputConstant(LinkerState& state, std::uint32_t uid, const InputConstant& constant);

// The input a fused uid was merged into, or 0 when the uid is not fused.
std::uint32_t fusedInputTarget(const LinkerState& state, std::uint32_t uid);
// fn(fusedUid, keptUid) for every fused input, in uid order.
template <class Fn>
void forEachFusedInput(const LinkerState& state, Fn&& fn) {
  for (const auto& [fused, group] : state.fusedInputs) fn(fused, state.fusedGroups[group].kept);
}

// Push indices, producers before their consumers, unrelated assemblies in push order. Iterative.
AlignedVector<std::uint32_t> orderAssemblies(const LinkerState& state);

}  // namespace talvex
