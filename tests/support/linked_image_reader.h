// Reads a linked image field by field and checks every invariant of its format. It is written on its own,
// from the image format alone, and uses no library code, so that it can judge what the library writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace talvex::testing {

struct LinkedOutput {
  std::uint32_t uid = 0;
  std::uint16_t format = 0;
  std::uint8_t flags = 0;
  std::uint8_t type = 0;
  std::uint32_t node = 0;
};

struct LinkedInput {
  std::uint32_t count = 0;  // distinct reading nodes, 4095 standing for "4095 or more"
  std::uint32_t type = 0;
  std::uint16_t slot = 0;
  std::uint32_t uid = 0;
  std::vector<std::uint32_t> readers;  // listed only when count is below 4095
};

// What the reader makes of one node body. Layouts are known for the opcodes that function-less graphs use;
// for any other (or a body that carries a function) only the header is read.
struct LinkedNode {
  std::uint32_t offset = 0;
  std::uint8_t opcode = 0;  // byte 0 without bit 7
  std::uint8_t header[4] = {};
  std::vector<std::uint32_t> dependencies;
  bool dependencyFlag = false;  // bit 31 of the node's dependency count
  bool layoutKnown = false;
  std::uint64_t bodySize = 0;  // header included; with layoutKnown only
  std::vector<std::uint32_t> nodeReferences;
  std::vector<std::uint32_t> inputReferences;  // the slot fields
  std::vector<std::uint32_t> blockReferences;  // image offsets of sub-blocks
  std::vector<std::uint64_t> blockReferenceSizes;
  std::vector<std::uint32_t> resourceIndices;  // in-place bitmaps
};

struct LinkedImageExpectations {
  std::uint32_t slotFileWords = 0;  // slot files 1 to 3 together
  // Variable tracking adds dependencies that no body names.
  bool allowExtraDependencies = false;
  // A node that reads an input through its slot is among the input's listed readers. (A node that names an
  // input its assembly does not declare, and that a later assembly brings, reads the slot unlisted.)
  bool readersListed = true;
  // When given, one per resource.
  std::vector<std::uint64_t> resourceSizes;
};

struct LinkedImage {
  std::vector<std::string> faults;  // empty when the walk found nothing wrong

  std::uint16_t imageTag = 0;
  std::uint16_t outputCount = 0;
  std::vector<LinkedOutput> outputs;
  std::uint32_t nodeCount = 0;
  std::vector<LinkedNode> nodes;
  std::uint32_t targetWord = 0;
  std::uint32_t variableBlockSize = 0;
  std::uint32_t variableBlockOffset = 0;
  std::uint32_t codeSize = 0;
  std::uint32_t codeOffset = 0;
  std::uint32_t constantBufferSize = 0;
  std::uint32_t constantBufferOffset = 0;
  std::uint32_t resourceCount = 0;
  std::uint32_t resourceTableOffset = 0;
  std::uint32_t resourceAreaOffset = 0;
  std::uint32_t dependencyCount = 0;
  std::uint8_t slotBits = 0;
  std::uint8_t reserved = 0;
  std::uint16_t inputCount = 0;
  std::vector<LinkedInput> inputs;
  std::uint64_t headerSize = 0;
  std::vector<std::uint32_t> variableWords;
  std::vector<std::uint64_t> resourceTable;
  std::uint32_t keyedSlotCount = 0;  // as the input records imply

  const LinkedInput* input(std::uint32_t uid) const;
  const LinkedOutput* output(std::uint32_t uid) const;
};

LinkedImage readLinkedImage(const std::uint8_t* data, std::uint64_t size,
                            const LinkedImageExpectations& expect = {});

// "a; b; c" of the faults, for test messages.
std::string describeFaults(const LinkedImage& image);

}  // namespace talvex::testing
