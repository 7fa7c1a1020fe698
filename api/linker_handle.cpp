#include "api/linker_handle.h"

#include "link/state/link_state.h"

LinkerHandle::~LinkerHandle() { talvex::destroyLinkState(*this); }

bool LinkerHandle::notifyUidCollision(std::uint32_t kind, std::uint32_t oldUid, std::uint32_t newUid) {
  return invokeCallback<LinkerUidCollisionCallback>(LinkerCallback_UidCollision, kind, oldUid, newUid);
}
