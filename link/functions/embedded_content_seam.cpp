#include "link/functions/embedded_content_seam.h"

#include "link/functions/function_operands.h"
#include "link/import/index_fixups.h"
#include "link/import/node_reencoder.h"
#include "link/import/resource_payloads.h"
#include "link/import/value_reencoder.h"
#include "output/data_block.h"

namespace talvex {

EmbeddedContentSeam::~EmbeddedContentSeam() = default;

std::uint8_t EmbeddedContentSeam::translateFunctionOperand(RelinkContext& context, FunctionResult& result,
                                                           BufferView& view, BinaryCursor& cursor,
                                                           std::uint32_t selector) {
  return talvex::translateFunctionOperand(context, result, view, cursor, selector);
}

std::uint8_t EmbeddedContentSeam::translateConstantOperand(RelinkContext& context, BufferView& view, float value,
                                                           std::uint32_t selector) {
  return talvex::translateConstantOperand(context, view, value, selector);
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

bool EmbeddedContentSeam::attachBitmapPayload(DataBlock& block, const BitmapPayloadRequest& request) {
  // Offsets and sizes of the linked image are u32: a larger bitmap is never made.
  if (request.outputSize > kMaxResourceBytes) return false;
  setBlockPayload(block, createObject<BitmapPayload>(request.source, request.sourceFormat, request.targetFormat,
                                                      request.pixelCount));
  return true;
}

bool EmbeddedContentSeam::attachBlobPayload(DataBlock& block, const BlobPayloadRequest& request) {
  setBlockPayload(block, createObject<BlobPayload>(request.first, request.length1, request.second, request.length2));
  return true;
}

bool EmbeddedContentSeam::attachRecordArrayPayload(DataBlock& block, const RecordArrayPayloadRequest& request) {
  setBlockPayload(block, createObject<RecordArrayPayload>(request.source, request.count, request.form, request.wide));
  return true;
}

}  // namespace talvex
