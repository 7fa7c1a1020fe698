/*
 * Builds assembly images as little-endian byte vectors. assemblyParts lays out the data chunk and
 * then a toc that holds the counts and the offsets of the tables in that chunk; writeImage puts
 * the fixed 52 bytes in front of both, and writeAssembly chains the two. A test can change the
 * parts in between, or patch the finished image with putU16 and putU32. PlacedBytes then gives the
 * bytes a chosen alignment in memory.
 */
#include "support/assembly_writer.h"

#include <cstring>

namespace talvex::fixture {

void putU16(Bytes& bytes, std::size_t offset, std::uint16_t value) {
  // A write past the end grows the vector, with zeros in any gap; this is also what makes the
  // append functions work.
  if (bytes.size() < offset + 2) bytes.resize(offset + 2);
  bytes[offset] = static_cast<std::uint8_t>(value);
  bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

void putU32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
  if (bytes.size() < offset + 4) bytes.resize(offset + 4);
  for (int i = 0; i < 4; ++i) bytes[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t getU32(const Bytes& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  // Reads from the highest byte down, so 78 56 34 12 gives 0x12345678. at() throws when the four
  // bytes are not all there.
  for (int i = 3; i >= 0; --i) value = (value << 8) | bytes.at(offset + static_cast<std::size_t>(i));
  return value;
}

void appendU16(Bytes& bytes, std::uint16_t value) { putU16(bytes, bytes.size(), value); }
void appendU32(Bytes& bytes, std::uint32_t value) { putU32(bytes, bytes.size(), value); }

Bytes writeImage(const ImageParts& parts) {
  Bytes image{'T', 'V', 'A', 'M'};
  image.reserve(52 + parts.dataChunk.size() + parts.toc.size());
  appendU16(image, 0);
  appendU16(image, parts.version);
  appendU32(image, 0);
  appendU32(image, parts.cacheIdLow);
  // The fixed part is 28 bytes plus 24, so a field added here must change 52 too. A 16-byte data
  // chunk and a 20-byte toc give a total of 88, with 60 after the first 28.
  const auto total = static_cast<std::uint32_t>(52 + parts.dataChunk.size() + parts.toc.size());
  appendU32(image, total);
  appendU32(image, 28);
  appendU32(image, 0);
  appendU32(image, total - 28);
  appendU32(image, 0x00010002);
  appendU32(image, 0);
  appendU32(image, 1);
  appendU32(image, static_cast<std::uint32_t>(parts.dataChunk.size()));
  appendU32(image, 2);
  image.insert(image.end(), parts.dataChunk.begin(), parts.dataChunk.end());
  image.insert(image.end(), parts.toc.begin(), parts.toc.end());
  return image;
}

ImageParts assemblyParts(const AssemblyLayout& layout) {
  ImageParts parts;
  parts.version = layout.version;
  parts.cacheIdLow = layout.cacheIdLow;
  Bytes& data = parts.dataChunk;
  std::vector<std::uint32_t> nodeOffsets;
  for (const Bytes& node : layout.nodes) {
    // Offsets count from the start of the data chunk, and padding keeps every node and table on a
    // multiple of four. Nodes of 5 and 8 bytes lie at 0 and 8, so the node table starts at 16 and
    // the output table at 24.
    nodeOffsets.push_back(static_cast<std::uint32_t>(data.size()));
    data.insert(data.end(), node.begin(), node.end());
    while (data.size() % 4) data.push_back(0);
  }
  const auto nodeTable = static_cast<std::uint32_t>(data.size());
  for (std::uint32_t offset : nodeOffsets) appendU32(data, offset);
  const auto outputTable = static_cast<std::uint32_t>(data.size());
  // outputUids alone sets the number of rows; surplus descriptors or node indices are ignored.
  for (std::size_t i = 0; i < layout.outputUids.size(); ++i) {
    appendU32(data, i < layout.outputDescriptors.size() ? layout.outputDescriptors[i] : 0);
    appendU32(data, i < layout.outputNodes.size() ? layout.outputNodes[i] : 0);
  }
  const auto defaults = static_cast<std::uint32_t>(data.size());
  for (std::uint32_t word : layout.inputDefaults) appendU32(data, word);

  Bytes& toc = parts.toc;
  // Both counts are stored in 16 bits, so a layout can have at most 65535 outputs and as many
  // inputs.
  appendU16(toc, static_cast<std::uint16_t>(layout.outputUids.size()));
  appendU16(toc, static_cast<std::uint16_t>(layout.inputs.size()));
  for (std::uint32_t uid : layout.outputUids) appendU32(toc, uid);
  for (const FixtureInput& input : layout.inputs) {
    appendU32(toc, input.typeWord);
    appendU32(toc, input.uid);
  }
  appendU32(toc, static_cast<std::uint32_t>(layout.nodes.size()));
  appendU32(toc, nodeTable);
  appendU32(toc, outputTable);
  appendU32(toc, defaults);
  return parts;
}

Bytes writeAssembly(const AssemblyLayout& layout) { return writeImage(assemblyParts(layout)); }

// Reaching a multiple of 64 takes up to 63 of the 128 spare bytes, which leaves room for a
// misalign of up to 65.
PlacedBytes::PlacedBytes(const Bytes& bytes, std::size_t misalign) : storage_(bytes.size() + 128), size_(bytes.size()) {
  auto base = reinterpret_cast<std::uintptr_t>(storage_.data());
  const std::uintptr_t aligned = (base + 63) & ~std::uintptr_t{63};
  auto* dst = storage_.data() + (aligned - base) + misalign;
  if (!bytes.empty()) std::memcpy(dst, bytes.data(), bytes.size());
  data_ = dst;
}

}  // namespace talvex::fixture
