/*
 * Builds assembly records and a LinkBuilder for import tests, and reads imported node bodies back
 * in one form. bodyContents hides whether a body is a pooled block or lies plain in the builder's
 * data buffer, and bytesOf goes through it.
 */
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

// settings is filled before the builder is made from it. The builder receives the address of
// `constants`, which is declared ahead of it and so outlives it.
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

BodyContents bodyContents(const LinkBuilder& builder, BodyRef body) {
  BodyContents c;
  if (!body.isPlain()) {
    // A null body yields the defaults: no bytes, no fixups, alignment 4.
    if (!body) return c;
    c.bytes = blockBytes(*body);
    c.fixups.assign(body->fixups.begin(), body->fixups.end());
    c.alignment = body->alignment;
    for (const Fixup& f : c.fixups)
      if (f.kind == fixupkind::kNodeIndex && f.offset + 4 <= c.bytes.size())
        for (int k = 0; k < 4; ++k) c.bytes[f.offset + k] = 0;
    return c;
  }
  const PlainBodies plain{builder.dataBuffer.data};
  const PlainBodyPrefix p = plain.prefix(body.prefixAt());
  const std::uint8_t* bytes = plain.bytes(body.prefixAt());
  c.bytes.assign(bytes, bytes + p.size);
  c.plain = true;
  // Bit k of refMask marks word k as a node index, so a mask of 0b101 gives fixups at offsets 0
  // and 8. The index is kept in the fixup while the copied word is zeroed; marked words have to
  // lie within p.size.
  for (std::uint32_t k = 0; k < kPlainRefWords; ++k) {
    if ((p.refMask >> k & 1) == 0) continue;
    c.fixups.push_back(Fixup{4 * k, fixupkind::kNodeIndex, loadWordAt(bytes + 4 * k)});
    for (int b = 0; b < 4; ++b) c.bytes[4 * k + b] = 0;
  }
  return c;
}

std::vector<std::uint8_t> ImportFixture::bytesOf(std::uint32_t node) const { return contents(node).bytes; }

std::uint64_t ImportFixture::blockCount() const {
  std::uint64_t n = 0;
  forEachBlock(builder->pool, [&n](DataBlock&) { ++n; });
  return n;
}

}  // namespace talvex::testing
