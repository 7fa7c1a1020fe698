// Everything a handle collects between two Links. Created by the first push after a Link (or HandleInit),
// consumed by the next Link, dropped undelivered by HandleRelease.
#pragma once

#include <cstdint>
#include <functional>
#include <set>

#include "base/allocator.h"
#include "base/target_settings.h"
#include "intake/assembly.h"
#include "link/state/link_host.h"
#include "talvex_linker.h"

namespace talvex {

template <class T>
using AlignedSet = std::set<T, std::less<T>, AlignedAllocator<T>>;
using UidSet = AlignedSet<std::uint32_t>;

inline constexpr std::uint32_t kSpecialInputFirst = 0x80000000u;
inline constexpr std::uint32_t kSpecialInputSecond = 0x80000001u;
// Input uids 0x80000000-0x8000000F are reserved; a renumbered input never lands among them.
inline constexpr std::uint32_t kReservedInputMask = 0xFFFFFFF0u;
inline constexpr std::uint32_t kFirstInputAfterReserved = 0x80000010u;

// Which assembly holds a uid, and where: the assembly's push index and the output or input record index.
// Created outputs have no assembly.
struct UidOwner {
  std::uint32_t assembly = kNoIndex;
  std::uint32_t index = kNoIndex;
};

// One uid space (outputs or inputs): every uid known to the state, with its owner.
struct UidSpace {
  AlignedMap<std::uint32_t, UidOwner> owners;
  // Every uid from 1 below this one is taken; where the search for a free uid resumes after a wrap.
  std::uint32_t scanFrom = 1;
  bool reservesSpecialInputs = false;
};

// Which outputs the linked image keeps: mode 0 every output unless listed, mode 1 none unless listed.
struct OutputSelection {
  std::uint8_t mode = 0;
  UidSet exceptions;
};

struct CreatedOutput {
  std::uint32_t uid = 0;
  CreateOutputDesc desc{};
};

// Kept per consumer assembly, in the order made.
struct Connection {
  std::uint32_t inputUid = 0;
  std::uint32_t producer = kNoIndex;  // push index of the producing assembly
  std::uint32_t outputUid = 0;
};

struct InputConstant {
  std::uint32_t useDefault = 0;
  std::uint8_t value[16] = {};
};

// Inputs fused into one kept input. Groups are merged smaller into larger, so fusing stays n log n however
// the host chains its fusions.
struct FusedGroup {
  std::uint32_t kept = 0;
  AlignedVector<std::uint32_t> members;
};

struct LinkerState {
  LinkerState() = default;
  LinkerState(const LinkerState&) = delete;
  LinkerState& operator=(const LinkerState&) = delete;
  ~LinkerState();

  // Owned, in push order; a record's position is its push index.
  AlignedVector<Assembly*> assemblies;
  // Format version of the last image whose header was read; GetLastTVXASMVersion answers it.
  std::uint32_t lastFormatVersion = 0;
  TargetSettings settings;
  // Where renumbered uids are reported; null when nobody listens.
  UidCollisionSink* uidSink = nullptr;
  AlignedMap<std::uint32_t, CreatedOutput> createdOutputs;
  OutputSelection selection;
  // Indexed by the consumer's push index (one list per assembly): its connections in the order made.
  AlignedVector<AlignedVector<Connection>> connections;
  // Fused uid -> index in fusedGroups; read it through fusedInputTarget or forEachFusedInput.
  AlignedMap<std::uint32_t, std::uint32_t> fusedInputs;
  AlignedVector<FusedGroup> fusedGroups;
  // Kept uid -> index of the group fused into it.
  AlignedMap<std::uint32_t, std::uint32_t> keptInputGroups;
  AlignedMap<std::uint32_t, InputConstant> inputConstants;
  // Connected, fused into another input, or constant.
  AlignedSet<std::uint32_t> boundInputs;
  // Scratch of the graph walks, one mark per assembly: an assembly is visited when its mark equals the walk's
  // epoch, so a walk costs what it visits, whatever the number of assemblies.
  mutable AlignedVector<std::uint32_t> walkMarks;
  mutable AlignedVector<std::uint32_t> walkStack;
  mutable std::uint32_t walkEpoch = 0;
  UidSpace outputUids;
  UidSpace inputUids{{}, 1, true};
  LinkMetrics metrics{};
};

struct LinkStateHolder {
  LinkerState* state = nullptr;
  // Filled from the state by Link before the state is destroyed.
  LinkMetrics metrics{};
};

// The handle's link state, created when there is none: settings from the context's engine id and option
// words as they are now. Throws std::bad_alloc with the handle unchanged.
LinkerState& ensureLinkState(LinkHost& host);
// Null while the handle is idle.
LinkerState* findLinkState(const LinkHost& host) noexcept;
// Selection mode 1 with no exceptions: no output is kept unless selected later.
void deselectAllOutputs(LinkerState& state) noexcept;
// Destroys the state, its queued messages undelivered, and the holder; the handle becomes idle.
void destroyLinkState(LinkHost& host) noexcept;

// The uid a new or renumbered uid takes: the largest uid + 1; when that wraps to 0 or is taken, the first
// free uid upward from 1, never 0 and, for inputs, never a reserved one. uid 0 when the space is full.
struct UidPick {
  std::uint32_t uid = 0;
  std::uint32_t scanFrom = 1;  // the space's scanFrom once uid is taken
};
UidPick nextFreeUid(const UidSpace& space);
// Records uid as taken by owner; throws std::bad_alloc with the space unchanged.
void takeUid(UidSpace& space, const UidPick& pick, UidOwner owner);

}  // namespace talvex
