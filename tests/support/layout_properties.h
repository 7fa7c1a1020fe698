// De-duplicates an imported link the way the linked image does, lays out a root that refers to every kept
// node body, and checks the image: references hold their targets' offsets, blocks sit at their alignment
// with their own bytes, padding is zero, and identical blocks appear once exactly when option 1 bit 0 asks.
// Header-only so that the fuzz targets share it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "link/import/link_builder.h"
#include "output/block_dedup.h"
#include "output/block_layout.h"

namespace talvex::testing {

struct LayoutCheck {
  bool laidOut = false;
  bool merged = false;
  std::uint32_t keptNodes = 0;
  std::uint64_t placedBlocks = 0;
  std::uint64_t imageSize = 0;
  std::vector<std::string> faults;  // empty when every property holds
};

inline std::uint32_t imageU32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}

inline LayoutCheck dedupeAndCheckLayout(LinkBuilder& builder, std::uint32_t option1) {
  LayoutCheck check;
  auto fault = [&check](std::string text) { check.faults.push_back(std::move(text)); };

  BlockDedupTable table(option1, PlainBodies{builder.dataBuffer.data});
  check.merged = dedupeBlocks(table, builder.nodes);
  // Plain bodies name no block: the layout is checked on the bodies that have one.
  std::vector<DataBlock*> kept;
  for (std::uint32_t i = 0; i < builder.nodes.size(); ++i) {
    if (!table.remap.empty() && table.remap[i] != i) continue;
    if (!builder.nodes[i].body) continue;
    ++check.keptNodes;
    if (!builder.nodes[i].body.isPlain()) kept.push_back(builder.nodes[i].body.block());
  }

  ByteBuffer out;
  ByteWriter writer(out);
  DataBlock* root = allocBlock(builder.pool, 4);
  BufferView view;
  attachBufferView(view, *root, writer);
  ensureViewCapacity(view, 4 * kept.size());
  for (DataBlock* body : kept) emitBlockReference(view, *body);
  check.laidOut = writeAllBlocks(builder.pool, view);
  detachBufferView(view);
  if (!check.laidOut) return check;
  const std::uint8_t* image = out.data + root->data;
  check.imageSize = root->size;

  std::vector<bool> covered(check.imageSize, false);
  for (std::uint64_t i = 0; i < 4 * kept.size() && i < check.imageSize; ++i) covered[i] = true;
  for (std::size_t k = 0; k < kept.size(); ++k)
    if (imageU32(image + 4 * k) != blockOffset(*kept[k])) fault("root field " + std::to_string(k));

  CanonicalBlockSet distinct;
  forEachBlock(builder.pool, [&](DataBlock& b) {
    if (&b == root || blockOffset(b) == kUnplaced) return;
    ++check.placedBlocks;
    if (blockOffset(b) % b.alignment != 0) fault("misaligned block at " + std::to_string(blockOffset(b)));
    if (blockOffset(b) + b.size > check.imageSize) {
      fault("block past the image end at " + std::to_string(blockOffset(b)));
      return;
    }
    for (std::uint64_t i = 0; i < b.size; ++i) covered[blockOffset(b) + i] = true;
    std::vector<bool> patched(b.size, false);
    for (const Fixup& f : b.fixups) {
      if (f.kind != fixupkind::kBlockOffset || f.offset + 4 > b.size) continue;
      for (int i = 0; i < 4; ++i) patched[f.offset + i] = true;
      DataBlock* target = fixupTargetBlock(f);
      if (target && blockLink(*target)) target = blockLink(*target);
      const std::uint32_t expected = target ? static_cast<std::uint32_t>(blockOffset(*target)) : 0;
      if (imageU32(image + blockOffset(b) + f.offset) != expected)
        fault("reference at " + std::to_string(blockOffset(b) + f.offset));
    }
    const std::uint8_t* source = blockPayload(b) ? nullptr : blockDataAddress(b);
    if (source)
      for (std::uint64_t i = 0; i < b.size; ++i)
        if (!patched[i] && image[blockOffset(b) + i] != source[i]) {
          fault("copied byte at " + std::to_string(blockOffset(b) + i));
          break;
        }
    if ((option1 & kDedupReferencesBit) && distinct.findOrInsert(hashBlock(b), &b) != &b)
      fault("identical blocks placed twice at " + std::to_string(blockOffset(b)));
    if (option1 == 0 && blockLink(b) != nullptr) fault("a block was interned with de-duplication off");
  });
  for (std::uint64_t i = 0; i < check.imageSize; ++i)
    if (!covered[i] && image[i] != 0) {
      fault("padding byte at " + std::to_string(i));
      break;
    }
  return check;
}

}  // namespace talvex::testing
