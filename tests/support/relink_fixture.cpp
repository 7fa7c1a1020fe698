#include "support/relink_fixture.h"

#include <cstring>

namespace talvex::testing {

std::uint8_t RecordingSeam::record(RelinkContext& context, BufferView& view, const char* entry,
                                   std::uint32_t offset, std::uint32_t selector, float value) {
  // The prefix is logged before it is cleared; in the other order the log would lose what was
  // pending when the call came.
  calls.push_back({entry, offset, selector, context.prefixLiteral, context.prefixProgram.ptr != nullptr, value});
  clearPendingPrefix(context);
  // The marker tells a test which selector was served at this place in the body: selector 3 writes
  // 0xF0000003.
  appendU32(view, 0xF0000000u + selector);
  return 2;
}

std::uint8_t RecordingSeam::translateFunctionOperand(RelinkContext& context, FunctionResult& result,
                                                     BufferView& view, BinaryCursor& cursor, std::uint32_t selector) {
  // Reading the offset also moves the cursor past the operand, so the re-encoder goes on at the
  // next word.
  const std::uint32_t offset = readCursorU32(cursor);
  // A recognisable result with no pointer: selector 2 gives 0x102, which a test can look for
  // wherever the result is kept.
  result = {nullptr, 0x100 + selector};
  return record(context, view, "function", offset, selector, 0);
}

std::uint8_t RecordingSeam::translateConstantOperand(RelinkContext& context, BufferView& view, float value,
                                                     std::uint32_t selector) {
  return record(context, view, "constant", 0, selector, value);
}

std::uint8_t RecordingSeam::compilePixelFunction(RelinkContext& context, BufferView& view, BinaryCursor& cursor) {
  const std::uint32_t offset = readCursorU32(cursor);
  return record(context, view, "gpu", offset, 0, 0);
}

DataBlock* RecordingSeam::reencodeValue(RelinkContext& context, BinaryCursor& cursor, std::uint32_t& denseMode,
                                        ValueRecordMemo&) {
  const std::uint32_t offset = readCursorU32(cursor);
  calls.push_back({"value", offset, 0, context.prefixLiteral, false, 0});
  // The returned index is dropped; the call matters for what it does to the map, standing in for a
  // value record that samples these slots.
  for (std::uint32_t slot : sampledSlots) denseIndexOf(*context.denseMap, slot);
  // The mode is only ever raised, so a higher one set earlier by the caller survives.
  if (raiseDenseMode > denseMode) denseMode = raiseDenseMode;
  // Offset 0 gives no block even when valueBlock is set.
  return offset == 0 ? nullptr : valueBlock;
}

bool RecordingSeam::attachBitmapPayload(DataBlock&, const BitmapPayloadRequest& request) {
  bitmaps.push_back(request);
  return false;
}

bool RecordingSeam::attachBlobPayload(DataBlock&, const BlobPayloadRequest& request) {
  blobs.push_back(request);
  return false;
}

bool RecordingSeam::attachRecordArrayPayload(DataBlock&, const RecordArrayPayloadRequest& request) {
  recordArrays.push_back(request);
  return false;
}

RelinkFixture::RelinkFixture(std::uint32_t engine) {
  // The tables hold the addresses of this object's own members, which is why the fixture cannot be
  // copied. The seams are not set here: relink fetches them on each call, so a test may change
  // `seam` after construction.
  tables.pool = &pool;
  tables.dataWriter = &dataWriter;
  tables.resources = &resources;
  tables.inputs = &inputs;
  tables.sharedRecords = &sharedRecords;
  tables.nodes = &nodes;
  tables.engine = engine;
}

DataBlock* RelinkFixture::newBlock(std::uint64_t alignment) { return allocBlock(pool, alignment); }

std::uint64_t RelinkFixture::blockCount() {
  std::uint64_t n = 0;
  forEachBlock(pool, [&n](DataBlock&) { ++n; });
  return n;
}

std::vector<std::uint8_t> RelinkFixture::bytesOf(const DataBlock& block) const {
  // A block without data gives an empty vector, not a copy from a null address.
  const std::uint8_t* at = blockDataAddress(block);
  if (at == nullptr) return {};
  std::vector<std::uint8_t> bytes(at, at + block.size);
  // A node index word is replaced when the image is written: it reads 0, whatever it holds until then.
  for (const Fixup& f : block.fixups)
    if (f.kind == fixupkind::kNodeIndex && f.offset + 4 <= bytes.size())
      for (int k = 0; k < 4; ++k) bytes[f.offset + k] = 0;
  return bytes;
}

std::vector<RelinkedNode> RelinkFixture::relink(const ChunkWriter& chunk, const std::vector<std::uint32_t>& offsets,
                                                std::uint32_t formatVersion) {
  tables.seams = seam->seams();
  const auto base = static_cast<std::uint32_t>(nodes.size());
  // Both lists reach their full size before the loop, because the context keeps pointers to their
  // elements while a node is re-encoded. With three records already present, two new nodes become
  // 3 and 4.
  nodes.resize(base + offsets.size());
  tails.resize(nodes.size());
  const BinaryCursor data{chunk.data(), chunk.size()};
  std::vector<RelinkedNode> out;
  for (std::uint32_t j = 0; j < offsets.size(); ++j) {
    BinaryCursor span = dataSpanAt(data, offsets[j]);
    // A span too short for a header is swapped for an empty cursor, so no partial header is passed
    // on.
    if (span.remaining < 4) span = {};
    const std::uint32_t header = readCursorU32(span);
    NodeRecord& record = nodes[base + j];
    record.header = header;
    record.newIndex = base + j;
    DataBlock& body = *newBlock(4);
    record.body = &body;
    BufferView view;
    attachBufferView(view, body, dataWriter);
    ensureViewCapacity(view, 4);
    // Holds the place of the four header bytes so that the body starts at byte 4. They are filled
    // in after re-encoding, from the header in the context, which the re-encoder can change.
    appendU32(view, 0);

    RelinkContext context;
    context.node = &record;
    context.denseMap = &denseMap;
    context.view = &view;
    context.data = data;
    context.header = OutputNodeHeader::of(static_cast<std::uint8_t>(header & 0xFF), swappedSizeByte(header));
    context.formatVersion = formatVersion;
    context.link = &tables;
    context.base = base;
    context.local = j;
    context.uidRenames = &renames;
    context.tail = &tails[base + j];
    reencodeNode(context, span, metrics);

    // bytesOf copies body.size bytes, so the size must cover all that the view wrote.
    body.size = std::max(body.size, view.pos);
    // The address is taken after the last append, so it is right even if the buffer has moved
    // while growing.
    std::uint8_t* at = view.data;
    at[0] = context.header.opcode();
    at[1] = context.header.size();
    at[2] = context.header.f2();
    at[3] = context.header.f3();
    detachBufferView(view);
    out.push_back({&body, bytesOf(body), base + j});
  }
  return out;
}

RelinkedNode RelinkFixture::relinkOne(const ChunkWriter& chunk, std::uint32_t formatVersion) {
  return relink(chunk, {0}, formatVersion).front();
}

}  // namespace talvex::testing
