// Re-encodes the nodes of a test data chunk the way assembly import does: a body block per node with its
// header reserved, the re-encoder run over the body, the header bytes written back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "link/functions/function_compiler_seam.h"
#include "link/import/node_reencoder.h"
#include "link/import/payload_factory.h"
#include "link/import/value_record_seam.h"
#include "output/block_pool.h"
#include "output/buffer_view.h"
#include "output/byte_writer.h"
#include "output/data_block.h"
#include "support/node_writer.h"

namespace talvex::testing {

// The three content seams in one object, each entry the link's own until a stand-in overrides it.
struct ContentStandIn : FunctionCompilerSeam, PayloadFactory, ValueRecordSeam {
  ContentSeams seams() { return {this, this, this}; }
};

// Logs every embedded function and writes 0xF0000000 + selector for it, returning code 2.
struct RecordingSeam : ContentStandIn {
  struct Call {
    std::string entry;
    std::uint32_t offset = 0;
    std::uint32_t selector = 0;
    std::uint32_t prefixLiteral = 0;
    bool prefixProgram = false;
    float value = 0;
  };
  std::vector<Call> calls;
  std::vector<BitmapPayloadRequest> bitmaps;
  std::vector<BlobPayloadRequest> blobs;
  std::vector<RecordArrayPayloadRequest> recordArrays;
  // Reference slots each value record samples, and the value block it gives (none when null).
  std::vector<std::uint32_t> sampledSlots;
  DataBlock* valueBlock = nullptr;
  std::uint32_t raiseDenseMode = 0;

  std::uint8_t translateFunctionOperand(RelinkContext& context, FunctionResult& result, BufferView& view,
                                        BinaryCursor& cursor, std::uint32_t selector) override;
  std::uint8_t translateConstantOperand(RelinkContext& context, BufferView& view, float value,
                                        std::uint32_t selector) override;
  std::uint8_t compilePixelFunction(RelinkContext& context, BufferView& view, BinaryCursor& cursor) override;
  DataBlock* reencodeValue(RelinkContext& context, BinaryCursor& cursor, std::uint32_t& denseMode,
                           ValueRecordMemo& memo) override;
  bool attachBitmapPayload(DataBlock& block, const BitmapPayloadRequest& request) override;
  bool attachBlobPayload(DataBlock& block, const BlobPayloadRequest& request) override;
  bool attachRecordArrayPayload(DataBlock& block, const RecordArrayPayloadRequest& request) override;

 private:
  std::uint8_t record(RelinkContext& context, BufferView& view, const char* entry, std::uint32_t offset,
                      std::uint32_t selector, float value);
};

struct RelinkedNode {
  DataBlock* body = nullptr;
  std::vector<std::uint8_t> bytes;  // header and body
  std::uint32_t record = 0;         // global index
};

class RelinkFixture {
 public:
  explicit RelinkFixture(std::uint32_t engine = 12);
  RelinkFixture(const RelinkFixture&) = delete;
  RelinkFixture& operator=(const RelinkFixture&) = delete;

  // Imports every node of the chunk (node i at offsets[i]), appending to the records.
  std::vector<RelinkedNode> relink(const ChunkWriter& chunk, const std::vector<std::uint32_t>& offsets,
                                   std::uint32_t formatVersion = 9);
  // A single node at offset 0.
  RelinkedNode relinkOne(const ChunkWriter& chunk, std::uint32_t formatVersion = 9);

  DataBlock* newBlock(std::uint64_t alignment);
  std::uint64_t blockCount();
  std::vector<std::uint8_t> bytesOf(const DataBlock& block) const;

  BlockPool pool;
  ByteBuffer dataBuffer;
  ByteWriter dataWriter{dataBuffer};
  BuilderVector<DataBlock*> resources;
  InputMap inputs;
  SharedRecordMap sharedRecords;
  BuilderVector<NodeRecord> nodes;
  BuilderVector<FunctionResult> tails;  // each node's tail function result, as import keeps it
  DenseIndexMap denseMap;
  ContentStandIn defaultSeam;
  ContentStandIn* seam = &defaultSeam;
  UidRenameMap renames;
  LinkMetrics metrics{};
  RelinkTables tables;
};

}  // namespace talvex::testing
