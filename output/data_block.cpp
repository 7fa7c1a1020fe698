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

DataBlock::~DataBlock() { releasePayload(blockPayload(*this)); }

void dropBlockPayload(DataBlock& block) noexcept {
  releasePayload(blockPayload(block));
  block.ownsPayload = false;
  block.data = 0;
}

void setBlockPayload(DataBlock& block, ResourcePayload* payload) noexcept {
  if (blockPayload(block) != payload) releasePayload(blockPayload(block));
  block.ownsPayload = payload != nullptr;
  block.writer = nullptr;
  block.data = payload ? std::bit_cast<std::uintptr_t>(payload) : 0;
  block.size = payload ? payload->size() : 0;
}

}  // namespace talvex
