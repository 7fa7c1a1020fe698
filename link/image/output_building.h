// The graph decisions of the link state carried out on the builder once every assembly is imported: the
// output selection, created outputs, connections and fused inputs. They flip flags and add or rewrite node
// bodies; the image writer's pruning drops what they disconnect.
#pragma once

#include <cstdint>

#include "link/import/link_builder.h"
#include "link/state/link_state.h"

namespace talvex {

// Mode 0 deselects the listed outputs, mode 1 every output not listed; either sets prune. Mode 0 with
// nothing listed changes nothing.
void applySelection(LinkBuilder& builder, std::uint8_t mode, const AlignedSet<std::uint32_t>& exceptions);

// Appends the merge chain, range and size nodes of one created output and its output entry. A channel
// whose source has no imported output counts as unsourced; without any sourced channel nothing is built.
void emitOutput(LinkBuilder& builder, const CreatedOutput& created);

// Rewrites the first reader of the input to read the output's node; the input becomes bound and the
// output stops being one of the image. Nothing happens when either is missing or the input has no reader.
void emitConnection(LinkBuilder& builder, std::uint32_t inputUid, std::uint32_t outputUid);

// The fused input's readers join the kept input's and it takes the kept input's slot; skipped when either
// input was not imported.
void mergeFusedInput(LinkBuilder& builder, std::uint32_t keptUid, std::uint32_t fusedUid);

// Size byte, nibble field and tail bit of a node's input header word.
constexpr std::uint8_t headerSizeByte(std::uint32_t h) {
  return static_cast<std::uint8_t>(((h >> 12) & 15) | (((h >> 8) & 15) << 4));
}
constexpr std::uint32_t headerDepthField(std::uint32_t h) { return (h >> 20) & 3; }
constexpr std::uint32_t headerTailBit(std::uint32_t h) { return (h >> 16) & 1; }

// Bits needed for a created output's side: ceil(log2(side)), at most 15.
std::uint32_t sideExponent(std::int32_t side);

}  // namespace talvex
