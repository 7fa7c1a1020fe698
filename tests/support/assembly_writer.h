// Builds assembly images for tests and fuzz seeds, field by field, so each case shows what it changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace talvex::fixture {

using Bytes = std::vector<std::uint8_t>;

void putU16(Bytes& bytes, std::size_t offset, std::uint16_t value);
void putU32(Bytes& bytes, std::size_t offset, std::uint32_t value);
std::uint32_t getU32(const Bytes& bytes, std::size_t offset);
void appendU16(Bytes& bytes, std::uint16_t value);
void appendU32(Bytes& bytes, std::uint32_t value);

// Header, block and chunk table around the two given chunks; every field as a valid image has it.
struct ImageParts {
  std::uint16_t version = 2;
  std::uint32_t cacheIdLow = 0;
  Bytes dataChunk;
  Bytes toc;
};
Bytes writeImage(const ImageParts& parts);

struct FixtureInput {
  std::uint32_t typeWord = 0;
  std::uint32_t uid = 0;
};

// An image with real tables: nodes first in the data chunk, then the node offset table, the output table and
// the input defaults. Missing descriptors are image outputs (0); missing node indices are 0.
struct AssemblyLayout {
  std::uint16_t version = 2;
  std::uint32_t cacheIdLow = 0;
  std::vector<std::uint32_t> outputUids;
  std::vector<std::uint32_t> outputDescriptors;
  std::vector<std::uint32_t> outputNodes;
  std::vector<FixtureInput> inputs;
  std::vector<Bytes> nodes;
  std::vector<std::uint32_t> inputDefaults;
};
ImageParts assemblyParts(const AssemblyLayout& layout);  // the chunks writeAssembly puts in its image
Bytes writeAssembly(const AssemblyLayout& layout);

// Bytes copied to an address that is `misalign` past a multiple of 64, kept alive with the object.
class PlacedBytes {
 public:
  explicit PlacedBytes(const Bytes& bytes, std::size_t misalign = 0);
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  Bytes storage_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace talvex::fixture
