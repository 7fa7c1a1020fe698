#include "link/functions/variable_access.h"

#include <algorithm>

#include "base/link_message.h"
#include "link/functions/function_cache.h"
#include "link/import/link_builder.h"
#include "link/import/node_reencoder.h"

namespace talvex {
namespace {

constexpr std::uint32_t kConstant = 1;

}  // namespace

const InputEntry* recordInputConsumer(RelinkContext& context, std::uint32_t uid) {
  if (context.link == nullptr || context.link->inputs == nullptr) return nullptr;
  const auto found = context.link->inputs->find(uid);
  if (found == context.link->inputs->end()) return nullptr;
  const std::uint32_t global = context.base + context.local;
  auto& readers = found->second.readers;
  // An input mostly has a few readers: room for them at once rather than by doubling from one.
  if (readers.empty()) readers.reserve(8);
  if (readers.empty() || readers.back() != global) readers.push_back(global);
  return &found->second;
}

std::uint32_t lookupRenamedUid(const RelinkContext& context, std::uint32_t uid) {
  if (context.uidRenames == nullptr || context.uidRenames->empty()) return uid;
  const auto found = context.uidRenames->find(uid);
  return found == context.uidRenames->end() ? uid : found->second;
}

std::uint32_t allocateVariableSlot(LinkBuilder& builder, AccessList& access, std::uint32_t isSet,
                                   std::uint16_t local) {
  access.variables.push_back(VariableAccess{isSet, local});
  // A slot whose count would pass the file's limit marks the link as failing.
  const std::uint32_t slot = builder.slotCounts.file1Base + local;
  raiseSlotCount(builder.slotCounts, 1, std::uint64_t{slot} + 1);
  return slot;
}

const std::uint32_t* resolveInputUse(RelinkContext& context, std::uint32_t uid) {
  if (context.link == nullptr || context.link->inputs == nullptr) return nullptr;
  const auto found = context.link->inputs->find(uid);
  if (found == context.link->inputs->end()) return nullptr;
  InputEntry& entry = found->second;
  if ((entry.flags & kConstant) == 0) return nullptr;
  // Uses of a cached constant are listed in the cache description; the image writer removes repeats.
  if (entry.cacheRecord >= 0) entry.readers.push_back(context.base + context.local);
  return entry.values;
}

void recordAccessList(RelinkContext& context, const AccessList& access) {
  for (std::uint32_t uid : access.inputUids) recordInputConsumer(context, uid);
  for (const VariableAccess& v : access.variables) trackVariableAccess(context, v.isSet, v.local);
}

void trackVariableAccess(RelinkContext& context, std::uint32_t isSet, std::uint16_t local) {
  const std::uint32_t global = context.base + context.local;
  auto* setters = context.setters;
  if (isSet != 0) {
    if (setters == nullptr) return;
    if (setters->size() <= local) setters->resize(std::size_t{local} + 1, kNoneIndex);
    (*setters)[local] = global;
    return;
  }
  if (setters != nullptr && local < setters->size() && (*setters)[local] != kNoneIndex) {
    auto* dependencies = context.dependencies;
    const std::uint32_t setter = (*setters)[local];
    if (dependencies != nullptr && (dependencies->empty() || dependencies->back() != setter))
      dependencies->push_back(setter);
    return;
  }
  if (context.builder != nullptr && context.builder->settings != nullptr)
    pushMessage(context.builder->settings->messages, MessageCode::VariableGetBeforeSet);
}

}  // namespace talvex
