#include "link/state/link_state.h"

#include "base/allocator.h"

namespace talvex {
namespace {

bool isReservedInput(std::uint32_t uid) { return (uid & kReservedInputMask) == kSpecialInputFirst; }

// First uid from `from` upward that is free, skipping 0 and reserved inputs; 0 when none is left.
std::uint32_t firstFreeFrom(const UidSpace& space, std::uint32_t from) {
  std::uint64_t candidate = from == 0 ? 1 : from;
  auto it = space.owners.lower_bound(static_cast<std::uint32_t>(candidate));
  while (candidate <= 0xFFFFFFFFull) {
    if (space.reservesSpecialInputs && isReservedInput(static_cast<std::uint32_t>(candidate))) {
      candidate = kFirstInputAfterReserved;
      it = space.owners.lower_bound(kFirstInputAfterReserved);
      continue;
    }
    if (it == space.owners.end() || it->first != candidate) return static_cast<std::uint32_t>(candidate);
    ++it;
    ++candidate;
  }
  return 0;
}

}  // namespace

LinkerState::~LinkerState() {
  for (Assembly* assembly : assemblies) destroyAssembly(assembly);
}

UidPick nextFreeUid(const UidSpace& space) {
  std::uint32_t candidate = space.owners.empty() ? 1 : space.owners.rbegin()->first + 1;
  if (space.reservesSpecialInputs && isReservedInput(candidate)) candidate = kFirstInputAfterReserved;
  if (candidate != 0 && !space.owners.contains(candidate)) return {candidate, space.scanFrom};
  // Everything from scanFrom up to the free uid found is taken, so the next search starts past it.
  const std::uint32_t uid = firstFreeFrom(space, space.scanFrom);
  return {uid, uid == 0 || uid == 0xFFFFFFFFu ? space.scanFrom : uid + 1};
}

void takeUid(UidSpace& space, const UidPick& pick, UidOwner owner) {
  space.owners.insert_or_assign(pick.uid, owner);
  space.scanFrom = pick.scanFrom;
}

LinkerState& ensureLinkState(LinkHost& host) {
  if (host.stateHolder) return *host.stateHolder->state;
  LinkStateHolder* holder = createObject<LinkStateHolder>();
  try {
    holder->state = createObject<LinkerState>();
    initTargetSettings(holder->state->settings, host.engineId(), host.options());
    holder->state->uidSink = &host;
  } catch (...) {
    destroyObject(holder->state);
    destroyObject(holder);
    throw;
  }
  host.stateHolder = holder;
  return *holder->state;
}

LinkerState* findLinkState(const LinkHost& host) noexcept {
  return host.stateHolder ? host.stateHolder->state : nullptr;
}

void deselectAllOutputs(LinkerState& state) noexcept {
  state.selection.mode = 1;
  state.selection.exceptions.clear();
}

void destroyLinkState(LinkHost& host) noexcept {
  LinkStateHolder* holder = host.stateHolder;
  if (!holder) return;
  host.stateHolder = nullptr;
  destroyObject(holder->state);
  destroyObject(holder);
}

}  // namespace talvex
