#include "support/import_fixture.h"

namespace talvex::testing {

Assembly chunkAssembly(const ChunkWriter& chunk, const std::vector<std::uint32_t>& offsets,
                       std::uint32_t formatVersion) {
  Assembly assembly;
  assembly.dataChunk = {chunk.data(), chunk.size()};
  assembly.nodeOffsets.assign(offsets.begin(), offsets.end());
  assembly.formatVersion = formatVersion;
  return assembly;
}

ImportFixture::ImportFixture(std::uint32_t engine, ContentSeams seams) {
  settings.engineId = engine;
  settings.options = options;
  builder = std::make_unique<LinkBuilder>(settings, &constants, seams);
}

std::vector<std::uint8_t> blockBytes(const DataBlock& block) {
  const std::uint8_t* at = blockDataAddress(block);
  if (at == nullptr) return {};
  return {at, at + block.size};
}

std::vector<std::uint8_t> ImportFixture::bytesOf(std::uint32_t node) const {
  return blockBytes(*builder->nodes[node].body);
}

std::uint64_t ImportFixture::blockCount() const {
  std::uint64_t n = 0;
  forEachBlock(builder->pool, [&n](DataBlock&) { ++n; });
  return n;
}

}  // namespace talvex::testing
