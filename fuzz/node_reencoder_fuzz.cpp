// Node bytes through the re-encoder: engine, format version and node offsets from the first bytes, the rest is
// the data chunk. Checks that bodies stay inside their reservation, in-place blocks inside the chunk and
// fixups inside their blocks.
#include <cstdint>
#include <cstdlib>

#include "link/import/node_reencoder.h"
#include "link/import/payload_factory.h"
#include "link/import/value_record_seam.h"
#include "output/block_pool.h"
#include "output/buffer_view.h"
#include "output/byte_writer.h"
#include "output/data_block.h"
#include "support/word_seam.h"

namespace {

using namespace talvex;

// Turns each input into a small link of one to eight nodes sharing one block pool, one writer and
// one set of relink tables. The nodes run in index order, because a later node may refer to
// earlier ones. Each gets its own body block, which is re-encoded, detached and then measured
// against a bound taken from a separate decode of the same bytes. The pool is walked once, after
// the last node, to check the blocks that refer to chunk bytes in place.
constexpr std::uint32_t kEngines[] = {12, 16, 1, 7, 22, 27, 999};

using fixture::WordSeam;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 3) return 0;
  // This byte is used twice: modulo 7 it picks the engine, and its top bit picks the function seam
  // below. 0x85 is 133, so it gives index 0, engine 12, with the default functions.
  const std::uint32_t engine = kEngines[bytes[0] % std::size(kEngines)];
  const std::uint32_t version = bytes[1] % 10;
  const unsigned nodeCount = 1 + bytes[2] % 8;
  if (size < 3 + 2 * nodeCount) return 0;
  std::uint32_t offsets[8];
  // Offsets are little-endian 16-bit values and are not clamped, so they may point past the end of
  // the chunk.
  for (unsigned i = 0; i < nodeCount; ++i) offsets[i] = bytes[3 + 2 * i] | (bytes[4 + 2 * i] << 8);
  const std::uint8_t* chunk = bytes + 3 + 2 * nodeCount;
  const std::uint64_t chunkSize = size - 3 - 2 * nodeCount;

  BlockPool pool;
  ByteBuffer buffer;
  ByteWriter writer(buffer);
  BuilderVector<DataBlock*> resources;
  InputMap inputs;
  inputs[1].uid = 1;
  SharedRecordMap shared;
  BuilderVector<NodeRecord> nodes(nodeCount);
  DenseIndexMap dense;
  WordSeam wordSeam;
  FunctionCompilerSeam defaultFunctions;
  PayloadFactory payloads;
  ValueRecordSeam values;
  UidRenameMap renames;
  renames[0x80000000u] = 0x80000010u;
  LinkMetrics metrics{};
  RelinkTables tables;
  tables.pool = &pool;
  tables.dataWriter = &writer;
  tables.resources = &resources;
  tables.inputs = &inputs;
  tables.sharedRecords = &shared;
  tables.nodes = &nodes;
  tables.seams = {(bytes[0] & 0x80) ? &defaultFunctions : static_cast<FunctionCompilerSeam*>(&wordSeam), &payloads,
                  &values};
  tables.engine = engine;
  const BinaryCursor data{chunkSize ? chunk : nullptr, chunkSize};

  for (unsigned j = 0; j < nodeCount; ++j) {
    BinaryCursor span = dataSpanAt(data, offsets[j]);
    // A tail of one to three bytes cannot hold a header, so it becomes an empty span and the
    // header reads as zero.
    if (span.remaining < 4) span = {};
    const std::uint32_t header = readCursorU32(span);
    NodeRecord& record = nodes[j];
    record.header = header;
    DataBlock& body = *allocBlock(pool, 4);
    record.body = &body;
    BufferView view;
    attachBufferView(view, body, writer);
    ensureViewCapacity(view, 4);
    // This leading word is the 4 added to the body bound below.
    appendU32(view, 0);
    RelinkContext context;
    context.node = &record;
    context.denseMap = &dense;
    context.view = &view;
    context.data = data;
    context.formatVersion = version;
    context.link = &tables;
    context.local = j;
    context.uidRenames = &renames;
    const DecodedNode decoded = decodeNode(dataSpanAt(data, offsets[j]), version);
    reencodeNode(context, span, metrics);
    // Detaching settles body.size, so the size checks have to come after it.
    detachBufferView(view);
    check(body.size <= 4 + maxNodeBodyBytes(decoded.opcode, decoded.referenceCount));
    for (const Fixup& fixup : body.fixups) {
      check(fixup.offset + 4 <= body.size);
      // A node may refer to itself or to an earlier node, never to a later one.
      if (fixup.kind == fixupkind::kNodeIndex) check(fixup.value <= j);
    }
    for (std::uint32_t dependency : record.dependencies) check(dependency <= j);
  }
  forEachBlock(pool, [&](DataBlock& block) {
    // Payload blocks write themselves; only bytes referred to in place must lie in the chunk.
    if (block.writer != nullptr || blockPayload(block) != nullptr || block.size == 0) return;
    const std::uint8_t* at = blockDataAddress(block);
    check(at >= chunk && at + block.size <= chunk + chunkSize);
  });
  return 0;
}
