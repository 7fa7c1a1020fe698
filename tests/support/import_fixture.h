// A link builder with its settings for import tests, and assembly records over test data chunks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "intake/assembly.h"
#include "link/import/link_builder.h"
#include "link/state/link_state.h"
#include "support/node_writer.h"

namespace talvex::testing {

// An assembly whose node j starts at offsets[j] of the chunk; tables are filled by the test.
Assembly chunkAssembly(const ChunkWriter& chunk, const std::vector<std::uint32_t>& offsets,
                       std::uint32_t formatVersion = 9);

// A node body as the image writer sees it before it patches, whether it is held plain or not: the node
// index words read 0 (they are replaced) and are listed as fixups.
struct BodyContents {
  std::vector<std::uint8_t> bytes;
  std::vector<Fixup> fixups;
  std::uint64_t alignment = 4;
  bool plain = false;
};
BodyContents bodyContents(const LinkBuilder& builder, BodyRef body);

class ImportFixture {
 public:
  explicit ImportFixture(std::uint32_t engine = 12, ContentSeams seams = {});

  void import(const Assembly& assembly) { importAssembly(*builder, assembly, metrics); }
  // Header and body of a node as imported.
  std::vector<std::uint8_t> bytesOf(std::uint32_t node) const;
  const NodeRecord& node(std::uint32_t index) const { return builder->nodes[index]; }
  BodyContents contents(std::uint32_t node) const { return bodyContents(*builder, builder->nodes[node].body); }
  FunctionResult tail(std::uint32_t node) const { return tailFunctionOf(*builder, node); }
  // Where a de-duplication of the builder's records reads their plain bodies.
  PlainBodies plainBodies() const { return PlainBodies{builder->dataBuffer.data}; }
  std::uint64_t blockCount() const;

  std::uint64_t options[5] = {0, 3, 0, 3, 0x10000};
  TargetSettings settings;
  InputConstantMap constants;
  std::unique_ptr<LinkBuilder> builder;
  LinkMetrics metrics{};
};

std::vector<std::uint8_t> blockBytes(const DataBlock& block);

}  // namespace talvex::testing
