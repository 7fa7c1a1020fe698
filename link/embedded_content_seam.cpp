#include "link/embedded_content_seam.h"

#include "link/index_fixups.h"
#include "link/node_reencoder.h"
#include "link/value_reencoder.h"

namespace talvex {

EmbeddedContentSeam::~EmbeddedContentSeam() = default;

std::uint8_t EmbeddedContentSeam::translateFunctionOperand(RelinkContext& context, FunctionResult& result,
                                                           BufferView&, BinaryCursor& cursor, std::uint32_t) {
  readCursorU32(cursor);
  result = {};
  clearPendingPrefix(context);
  return 0;
}

std::uint8_t EmbeddedContentSeam::translateConstantOperand(RelinkContext& context, BufferView&, float,
                                                           std::uint32_t) {
  clearPendingPrefix(context);
  return 0;
}

std::uint8_t EmbeddedContentSeam::compilePixelFunction(RelinkContext& context, BufferView&, BinaryCursor& cursor) {
  readCursorU32(cursor);
  clearPendingPrefix(context);
  return 0;
}

DataBlock* EmbeddedContentSeam::reencodeValue(RelinkContext& context, BinaryCursor& cursor, std::uint32_t& denseMode,
                                              ValueRecordMemo& memo) {
  return talvex::reencodeValue(context, cursor, denseMode, memo);
}

void EmbeddedContentSeam::resolveIndexFixups(DataBlock& block, DenseIndexList& list) {
  talvex::resolveIndexFixups(block, list);
}

bool EmbeddedContentSeam::attachBitmapPayload(DataBlock&, const BitmapPayloadRequest&) { return false; }
bool EmbeddedContentSeam::attachBlobPayload(DataBlock&, const BlobPayloadRequest&) { return false; }
bool EmbeddedContentSeam::attachRecordArrayPayload(DataBlock&, const RecordArrayPayloadRequest&) { return false; }

}  // namespace talvex
