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

}  // namespace talvex
