#include "link/import/payload_factory.h"

#include "link/import/resource_payloads.h"
#include "output/data_block.h"

namespace talvex {

PayloadFactory::~PayloadFactory() = default;

bool PayloadFactory::attachBitmapPayload(DataBlock& block, const BitmapPayloadRequest& request) {
  // Offsets and sizes of the linked image are u32: a larger bitmap is never made.
  if (request.outputSize > kMaxResourceBytes) return false;
  setBlockPayload(block, createObject<BitmapPayload>(request.source, request.sourceFormat, request.targetFormat,
                                                      request.pixelCount));
  return true;
}

bool PayloadFactory::attachBlobPayload(DataBlock& block, const BlobPayloadRequest& request) {
  setBlockPayload(block, createObject<BlobPayload>(request.first, request.length1, request.second, request.length2));
  return true;
}

bool PayloadFactory::attachRecordArrayPayload(DataBlock& block, const RecordArrayPayloadRequest& request) {
  setBlockPayload(block, createObject<RecordArrayPayload>(request.source, request.count, request.form, request.wide));
  return true;
}

}  // namespace talvex
