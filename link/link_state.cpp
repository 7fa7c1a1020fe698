#include "link/link_state.h"

#include "api/linker_handle.h"
#include "output/allocator.h"

namespace talvex {

LinkerState& ensureLinkState(LinkerHandle& handle) {
  if (handle.stateHolder) return *handle.stateHolder->state;
  LinkStateHolder* holder = createObject<LinkStateHolder>();
  try {
    holder->state = createObject<LinkerState>();
    initTargetSettings(holder->state->settings, handle.context->engineId, handle.context->options, &handle);
  } catch (...) {
    destroyObject(holder->state);
    destroyObject(holder);
    throw;
  }
  handle.stateHolder = holder;
  return *holder->state;
}

LinkerState* findLinkState(const LinkerHandle& handle) noexcept {
  return handle.stateHolder ? handle.stateHolder->state : nullptr;
}

void destroyLinkState(LinkerHandle& handle) noexcept {
  LinkStateHolder* holder = handle.stateHolder;
  if (!holder) return;
  handle.stateHolder = nullptr;
  destroyObject(holder->state);
  destroyObject(holder);
}

}  // namespace talvex
