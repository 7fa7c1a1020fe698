#include "link/import/link_builder.h"

#include <algorithm>
#include <bit>

namespace talvex {

LinkBuilder::LinkBuilder(TargetSettings& targetSettings, const InputConstantMap* constants,
                         ContentSeams contentSeams)
    : settings(&targetSettings), inputConstants(constants), seams(contentSeams) {
  if (seams.functions == nullptr) seams.functions = &ownFunctions;
  if (seams.payloads == nullptr) seams.payloads = &ownPayloads;
  if (seams.values == nullptr) seams.values = &ownValues;
  codeBlock = allocBlock(pool, 16);
  attachBufferView(codeView, *codeBlock, codeWriter);
  initFunctionCache(functionCache);
  tables.pool = &pool;
  tables.dataWriter = &dataWriter;
  tables.resources = &resources;
  tables.inputs = &inputs;
  tables.sharedRecords = &sharedRecords;
  tables.nodes = &nodes;
  tables.seams = seams;
  tables.engine = targetSettings.engineId;
}

void syncCodeBlockSize(LinkBuilder& builder) noexcept {
  DataBlock& block = *builder.codeBlock;
  block.size = std::max({block.size, builder.codeView.pos, builder.codeView.furthest});
}

std::uint32_t sizeLimitExponent(std::uint64_t option2) noexcept {
  const auto limit = static_cast<std::uint32_t>(option2);
  if (limit == 0) return kNoSizeLimit;
  return static_cast<std::uint32_t>(31 - std::countl_zero(limit));
}

ClampedHeader clampNodeHeader(std::uint32_t header, std::uint32_t limit) noexcept {
  if (limit == kNoSizeLimit) return {header, false};
  const std::uint32_t a = (header >> 8) & 15;
  const std::uint32_t b = (header >> 12) & 15;
  if (a <= limit && b <= limit) return {header, false};
  const bool bitmapWithSource = (header & 0xFE) == 32 && ((header >> 24) & 63) != 0;
  if (bitmapWithSource) return {header, true};
  const std::uint32_t size = (std::min(b, limit) << 4) | std::min(a, limit);
  return {(header & ~0xFF00u) | (size << 8), false};
}

}  // namespace talvex
