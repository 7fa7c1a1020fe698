/*
 * Adds the current node to an input's reader list and maps uids through an optional rename table.
 */
#include "link/variable_access.h"

#include "link/node_reencoder.h"

namespace talvex {

bool recordInputConsumer(RelinkContext& context, std::uint32_t uid) {
  if (context.link == nullptr || context.link->inputs == nullptr) return false;
  const auto found = context.link->inputs->find(uid);
  if (found == context.link->inputs->end()) return false;
  const std::uint32_t global = context.base + context.local;
  auto& readers = found->second.readers;
  // The last entry alone is compared, so repeated reads by one node add it once as long as no
  // other node's read comes between.
  if (!readers.empty() && readers.back() == global) return false;
  readers.push_back(global);
  return true;
}

std::uint32_t lookupRenamedUid(const RelinkContext& context, std::uint32_t uid) {
  if (context.uidRenames == nullptr) return uid;
  const auto found = context.uidRenames->find(uid);
  return found == context.uidRenames->end() ? uid : found->second;
}

}  // namespace talvex
