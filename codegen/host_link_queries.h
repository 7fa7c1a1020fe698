// What the host code generators ask of the link while they lower a function: constant and renumbered
// inputs, the function's access list, link-wide slots of variable file 1, image nodes and texture numbers.
// The link builder implements it for the node being re-encoded.
#pragma once

#include <cstdint>

namespace talvex {

class HostLinkQueries {
 public:
  virtual ~HostLinkQueries() = default;

  // The uid the source assembly gave this input at push time, or uid itself.
  virtual std::uint32_t renamedInputUid(std::uint32_t uid) = 0;
  // The link's four value words for an input made constant, or null when the input is read from its slot.
  virtual const std::uint32_t* constantInput(std::uint32_t uid) = 0;
  // Appends uid to the function's access list unless it is already the last entry.
  virtual void recordInputRead(std::uint32_t uid) = 0;
  // Maps the function's file-1 variable to its link-wide slot and records the access.
  virtual std::uint32_t allocateVariableSlot(bool isSet, std::uint32_t local) = 0;
  // The header word of the image node a reference index names; 0 when it names none.
  virtual std::uint32_t imageHeaderWord(std::uint32_t referenceIndex) = 0;
  // The texture number of a reference index: numbers in first-use order, a new one for a first use; kNone
  // for an index outside the node's references, which then samples as 0.
  virtual std::uint32_t textureNumber(std::uint32_t referenceIndex) = 0;
  virtual std::uint32_t textureCount() const = 0;
};

}  // namespace talvex
