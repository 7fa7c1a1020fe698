// What every function compiler asks of the link while it compiles one function, whatever it compiles to:
// renamed and constant inputs, the function's access list, link-wide slots of variable file 1, the node's
// images and texture numbers. The link implements it once, for the node being re-encoded.
#pragma once

#include <cstdint>

#include "codegen/program.h"

namespace talvex {

class LinkQueries {
 public:
  // The uid the source assembly gave this input at push time, or uid itself.
  virtual std::uint32_t renamedInputUid(std::uint32_t uid) = 0;
  // The link's four value words for an input made constant, or null when the input is read from its slot.
  virtual const std::uint32_t* constantInput(std::uint32_t uid) = 0;
  // Appends uid to the function's access list unless it is already the last entry.
  virtual void recordInputRead(std::uint32_t uid) = 0;
  // Slot of variable `local` of file 1 (the assembly's base added), recorded in the access list; kNone when
  // it lies beyond the file's limit.
  virtual std::uint32_t allocateVariableSlot(bool isSet, std::uint32_t local) = 0;
  // The header word of the image node a reference index names; 0 when it names none.
  virtual std::uint32_t imageHeaderWord(std::uint32_t referenceIndex) = 0;
  // The texture number of a reference index: numbers in first-use order, a new one for a first use; kNone
  // for an index outside the node's references, which then samples as 0.
  virtual std::uint32_t textureNumber(std::uint32_t referenceIndex) = 0;
  virtual std::uint32_t textureCount() const = 0;
  // Whether an output function ends flagged (the node's prefix flag).
  virtual bool outputFlag() = 0;

  struct Image {
    bool known = false;  // inside the node's reference table
    bool fourChannel = false;
    std::uint32_t dense = 0;  // the texture number
  };
  // The image a sample names by its reference index, from the two image queries above.
  Image sampleImage(std::uint32_t referenceIndex) {
    const std::uint32_t header = imageHeaderWord(referenceIndex);
    const std::uint32_t number = textureNumber(referenceIndex);
    if (number == kNone) return {};
    return {true, (header & 1) != 0, number};
  }

 protected:
  ~LinkQueries() = default;
};

}  // namespace talvex
