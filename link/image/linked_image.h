// The linked image: the header with its tables, every block reached from it, the resource area; and the
// patches of node indices, slots and constants once every block is placed.
#pragma once

#include <cstdint>
#include <optional>

#include "link/import/link_builder.h"
#include "output/fixup.h"

namespace talvex {

// What the patches look up.
struct FixupContext {
  const InputMap* inputs = nullptr;  // keyed slots by input uid
  // First slot of slot files 1, 2 and 3.
  std::uint64_t f1 = 0;
  std::uint64_t f2 = 0;
  std::uint64_t f3 = 0;
  // Old node index -> new; none when every node kept its index. A node that was dropped maps to none.
  const BuilderVector<std::uint32_t>* remap = nullptr;
  std::uint32_t nodeCount = 0;  // old indices below this are valid
  // Word position of each pooled constant in the constant buffer.
  const BuilderVector<std::uint32_t>* constantPositions = nullptr;
};

// An input that has no slot of its own (constant or bound) is read through this "no slot" value.
inline constexpr std::uint64_t kNoKeyedSlot = 0xFFFF;

// The keyed slot of uid: 0 when the table lacks the uid, kNoKeyedSlot when the input has none.
std::uint64_t keyedSlotOf(const InputMap* inputs, std::uint32_t uid);

// What kind's lookup gives for the fixup's value, or nothing when the value names nothing (a node index
// past the nodes or of a dropped node, a constant outside the pool).
std::optional<std::uint64_t> fixupDelta(const FixupContext& context, const Fixup& fixup);

// Patches one fixup of kind 2 to 16 at image + fixup.offset. False, with nothing written, when the value
// names nothing, the field lies outside the image or the result does not fit the field.
bool applyFixup(const FixupContext& context, const Fixup& fixup, std::uint8_t* image, std::uint64_t imageSize);

}  // namespace talvex

namespace talvex {

// Writes the linked image of the builder into result (exact size): de-duplication, pruning and renumbering,
// keyed slots and the variable block, the header, every reachable block, the resources, then the patches.
// False, with result empty, when the image would pass a limit of its format (a count or slot past 16 bits,
// 4 GiB, a patch that does not fit): the link fails. Throws std::bad_alloc.
bool serializeLinkedAssembly(LinkBuilder& builder, ByteBuffer& result);

// Marks the node and everything it depends on as kept (flag bit 0). Keeps its own stack: any depth.
void markReachable(LinkBuilder& builder, std::uint32_t node);

// How a node's opcode asks for results to be stored.
enum class OpcodeClass : std::uint8_t { Free, ForcingInputs, ForcingAll };
OpcodeClass opcodeClass(std::uint8_t opcode);

}  // namespace talvex
