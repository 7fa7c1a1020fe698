#include "link/functions/host_link_adapter.h"

#include "link/functions/function_operands.h"
#include "link/import/builder_records.h"
#include "link/import/node_reencoder.h"

namespace talvex {

std::uint32_t HostLinkAdapter::renamedInputUid(std::uint32_t uid) { return host_.renameInputUid(uid); }

const std::uint32_t* HostLinkAdapter::constantInput(std::uint32_t uid) { return host_.constantInput(uid); }

void HostLinkAdapter::recordInputRead(std::uint32_t uid) { host_.recordInputRead(uid); }

std::uint32_t HostLinkAdapter::allocateVariableSlot(bool isSet, std::uint32_t local) {
  return host_.allocateVariableSlot(isSet, local);
}

std::uint32_t HostLinkAdapter::imageHeaderWord(std::uint32_t referenceIndex) {
  RelinkContext& context = host_.context();
  if (referenceIndex >= context.referenceCount || context.builder == nullptr) return 0;
  const NodeRecord* record = resolveNodeReference(context, referenceIndex);
  return record != nullptr ? record->header : 0;
}

std::uint32_t HostLinkAdapter::textureNumber(std::uint32_t referenceIndex) {
  RelinkContext& context = host_.context();
  if (context.denseMap == nullptr || referenceIndex >= context.referenceCount) return kNone;
  // The node's sampled references are listed in this order after its body, so the numbers are the
  // dense indices of the reference slots.
  const std::uint32_t number = denseIndexOf(*context.denseMap, referenceIndex);
  return number == kNoneIndex ? kNone : number;
}

std::uint32_t HostLinkAdapter::textureCount() const {
  const RelinkContext& context = host_.context();
  return context.denseMap ? static_cast<std::uint32_t>(context.denseMap->slotsInOrder.size()) : 0;
}

}  // namespace talvex
