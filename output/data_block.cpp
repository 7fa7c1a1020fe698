#include "output/data_block.h"

#include "base/allocator.h"
#include "output/resource_payload.h"

namespace talvex {

void ResourcePayload::destroy(std::uint32_t flags) noexcept {
  this->~ResourcePayload();
  if (flags & 1) freeAligned(this);
}

namespace {
void releasePayload(ResourcePayload* payload) noexcept {
  if (!payload) return;
  // The block frees the memory itself, so the payload is destroyed with flag 0.
  payload->destroy(0);
  freeAligned(payload);
}
}  // namespace

DataBlock::~DataBlock() { releasePayload(payload); }

void setBlockPayload(DataBlock& block, ResourcePayload* payload) noexcept {
  if (block.payload != payload) releasePayload(block.payload);
  block.payload = payload;
  block.size = payload ? payload->size() : 0;
}

}  // namespace talvex
