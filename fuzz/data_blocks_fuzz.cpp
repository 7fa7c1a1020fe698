// Random block graphs (cycles, duplicates, payloads, external bytes) through de-duplication and layout,
// checking every reference, alignment, padding and the merge table.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/allocator.h"
#include "output/block_dedup.h"
#include "output/block_layout.h"
#include "output/block_pool.h"
#include "output/buffer_view.h"
#include "output/resource_payload.h"
#include "support/block_fixtures.h"

namespace talvex {
namespace {

// Builds up to 48 blocks that may refer to one another, hands the first of them to nodes and runs
// de-duplication over those nodes. After checking the remap table, it lays out what a new root
// block reaches and compares the image byte by byte with the source blocks. The blocks must be
// filled and their views detached before de-duplication, and the layout then works on the merged
// bodies. A failed check aborts.
void require(bool condition) {
  if (!condition) std::abort();
}

// Mergeable payloads compare equal when their size and fill agree.
testing_support::FakePayload* makeFillPayload(std::uint64_t size, std::uint8_t fill, bool mergeable) {
  // The third argument packs size and fill into one number: size 3 with fill 0x12 gives 0x312, and
  // no other pair gives the same.
  return createObject<testing_support::FakePayload>(size, fill, (size << 8) | fill, mergeable, nullptr);
}

using testing_support::DedupNode;

void run(FuzzedDataProvider& in) {
  BlockPool pool;
  ByteBuffer dataBuffer;
  ByteWriter dataWriter(dataBuffer);
  const std::uint32_t option1 = in.ConsumeIntegralInRange<std::uint32_t>(0, 3);
  const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(1, 48);
  const std::size_t nodeCount = in.ConsumeIntegralInRange<std::size_t>(1, count);
  static const std::uint64_t kAlignments[] = {4, 8, 16, 64};
  std::vector<DataBlock*> blocks(count);
  // Every block exists before any is filled, so a reference can name a later block or its own,
  // which is how cycles arise.
  for (auto& b : blocks) b = allocBlock(pool, kAlignments[in.ConsumeIntegralInRange<int>(0, 3)]);
  // Blocks point straight into this vector, so it must not be resized afterwards.
  std::vector<std::uint8_t> external = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 16));

  for (std::size_t i = 0; i < count; ++i) {
    DataBlock& b = *blocks[i];
    int form = in.ConsumeIntegralInRange<int>(0, 9);
    if (form == 0) {  // bytes owned elsewhere
      std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, external.size());
      setBlockBytes(b, external.empty() ? nullptr : external.data(), n);
      continue;
    }
    if (form == 1) {  // a payload
      setBlockPayload(b, makeFillPayload(in.ConsumeIntegralInRange<std::uint64_t>(0, 40),
                                         in.ConsumeIntegral<std::uint8_t>(), in.ConsumeBool()));
      continue;
    }
    BufferView view;
    attachBufferView(view, b, dataWriter);
    std::size_t items = in.ConsumeIntegralInRange<std::size_t>(0, 6);
    // Room for 4 bytes an item and a tail of up to 3: six items need at most 27.
    ensureViewCapacity(view, 4 * items + 3);
    for (std::size_t k = 0; k < items; ++k) {
      switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: emitBlockReference(view, *blocks[in.ConsumeIntegralInRange<std::size_t>(0, count - 1)]); break;
        case 1: appendFixupU32(view, fixupkind::kNodeIndex, in.ConsumeIntegralInRange<std::uint32_t>(0, 63), 0); break;
        default: appendU32(view, in.ConsumeIntegralInRange<std::uint32_t>(0, 3));  // few values: duplicates
      }
    }
    // The odd bytes give sizes that are not multiples of four, so the layout has to pad before an
    // aligned block.
    for (int tail = in.ConsumeIntegralInRange<int>(0, 3); tail > 0; --tail) appendU8(view, 0x5A);
    detachBufferView(view);
  }

  std::vector<DedupNode> nodes(nodeCount);
  for (std::size_t i = 0; i < nodeCount; ++i) {
    // Nodes take the first blocks in order; the rest are reached only through references.
    nodes[i].body = blocks[i];
    nodes[i].flags = in.ConsumeBool() ? kNodeFlagBit6 : 0;
    // Dependencies name earlier nodes only, so they form no cycle even when the blocks do. Node 0
    // has none, as i - 1 would wrap.
    if (i > 0)
      for (int d = in.ConsumeIntegralInRange<int>(0, 2); d > 0; --d)
        nodes[i].dependencies.push_back(in.ConsumeIntegralInRange<std::uint32_t>(0, static_cast<std::uint32_t>(i - 1)));
    if (in.ConsumeBool()) nodes[i].tailFunction.block = blocks[in.ConsumeIntegralInRange<std::size_t>(0, count - 1)];
  }

  BlockDedupTable table(option1);
  bool merged = dedupeBlocks(table, nodes);
  if (merged) {
    require(table.remap.size() == nodeCount);
    for (std::size_t i = 0; i < nodeCount; ++i) {
      std::uint32_t j = table.remap[i];
      // A node maps to itself or directly to an earlier survivor: 5 to 3 to 1 fails, 5 to 1
      // passes.
      require(j <= i && table.remap[j] == j);
      // Merged nodes must share the body pointer itself, not just equal bytes.
      if (j != i) require(nodes[i].body == nodes[j].body && nodes[i].dependencies == nodes[j].dependencies);
    }
  } else {
    require(table.remap.empty());
  }
  // With option 0, de-duplication must leave no link on any block.
  if (option1 == 0)
    for (DataBlock* b : blocks) require(blockLink(*b) == nullptr);

  // Layout from a root that names every node body and, in the input's order, some other blocks.
  ByteBuffer out;
  resizeByteBuffer(out, kWriterInitialSize);
  // The fill makes padding that the layout failed to clear show up in the final zero check.
  std::memset(out.data, 0xEE, kWriterInitialSize);
  ByteWriter outWriter(out);
  DataBlock* root = allocBlock(pool, 4);
  BufferView view;
  attachBufferView(view, *root, outWriter);
  // Room for every node and the 8 extra references at most: 48 nodes need 224 bytes.
  ensureViewCapacity(view, 4 * (nodeCount + 8));
  for (DedupNode& n : nodes) emitBlockReference(view, *n.body);
  for (int extra = in.ConsumeIntegralInRange<int>(0, 8); extra > 0; --extra)
    emitBlockReference(view, *blocks[in.ConsumeIntegralInRange<std::size_t>(0, count - 1)]);
  // Taken before the layout appends to the view, so it covers only the root's own references.
  const std::uint64_t rootBytes = view.pos;
  require(writeAllBlocks(pool, view));
  detachBufferView(view);
  // Worked out after the layout, because a buffer that grew may have moved.
  const std::uint8_t* image = out.data + root->data;
  // No block reference may be left unresolved in the root.
  for (const Fixup& f : root->fixups) require(f.kind != fixupkind::kBlockOffset);

  std::vector<bool> covered(root->size, false);
  for (std::uint64_t i = 0; i < rootBytes; ++i) covered[i] = true;
  forEachBlock(pool, [&](DataBlock& b) {
    // Blocks that the root does not reach, such as bodies merged away, have no place to check.
    if (&b == root || blockOffset(b) == kUnplaced) return;
    require(blockOffset(b) % b.alignment == 0 && blockOffset(b) + b.size <= root->size);
    // Marks the bytes that hold a resolved offset, which differ from the block's own bytes by
    // design.
    std::vector<bool> patched(b.size, false);
    if (ResourcePayload* payload = blockPayload(b)) {
      auto* p = static_cast<testing_support::FakePayload*>(payload);
      for (std::uint64_t i = 0; i < b.size; ++i) require(image[blockOffset(b) + i] == p->fill());
    } else {
      for (const Fixup& f : b.fixups) {
        // Other fixups are not resolved here, so their bytes are compared as plain data below.
        if (f.kind != fixupkind::kBlockOffset) continue;
        const DataBlock* t = fixupTargetBlock(f);
        require(blockOffset(*t) != kUnplaced);
        std::uint32_t field;
        std::memcpy(&field, image + blockOffset(b) + f.offset, 4);
        require(field == blockOffset(*t));
        for (int k = 0; k < 4; ++k) patched[f.offset + k] = true;
      }
      // A block without an address must appear as zeros.
      const std::uint8_t* bytes = blockDataAddress(b);
      for (std::uint64_t i = 0; i < b.size; ++i)
        if (!patched[i]) require(image[blockOffset(b) + i] == (bytes ? bytes[i] : 0));
    }
    for (std::uint64_t i = 0; i < b.size; ++i) {
      require(!covered[blockOffset(b) + i]);  // blocks never overlap
      covered[blockOffset(b) + i] = true;
    }
  });
  // What no block covers is padding and must be zero.
  for (std::uint64_t i = 0; i < root->size; ++i)
    if (!covered[i]) require(image[i] == 0);
  // Every node body is placed and the root names it.
  for (std::size_t i = 0; i < nodeCount; ++i) {
    std::uint32_t field;
    // The root named the node bodies first and in order, so word i belongs to node i.
    std::memcpy(&field, image + 4 * i, 4);
    require(field == blockOffset(*nodes[i].body));
  }
}

}  // namespace
}  // namespace talvex

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  talvex::run(in);
  return 0;
}
