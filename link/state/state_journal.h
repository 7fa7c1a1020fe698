// Undo records for multi-step changes of the link state: every insertion that can throw is journalled, so a
// failure part-way puts the state back exactly as it was.
#pragma once

#include <cstdint>

#include "link/state/link_state.h"

namespace talvex {

enum class UndoKind : std::uint8_t {
  OutputUid,    // erase key from outputUids
  InputUid,     // erase key from inputUids
  FusedInput,   // erase key from fusedInputs
  BoundInput,   // erase key from boundInputs
  KeptGroup,    // erase key from keptInputGroups
  NewGroup,     // pop the last fused group
  GroupMember,  // pop the last member of group key
  Constant,     // erase key from inputConstants
};

struct UndoEntry {
  UndoKind kind;
  std::uint32_t key;
};

class StateJournal {
 public:
  // Reserves room for `capacity` records up front so that recording never throws.
  StateJournal(LinkerState& state, std::size_t capacity);
  StateJournal(const StateJournal&) = delete;
  StateJournal& operator=(const StateJournal&) = delete;
  // Rolls back unless committed.
  ~StateJournal();

  void record(UndoKind kind, std::uint32_t key) noexcept;
  void commit() noexcept { committed_ = true; }
  LinkerState& state() noexcept { return state_; }

  // Journalled insertions; each throws std::bad_alloc with nothing recorded.
  void insertBound(std::uint32_t uid);
  void insertConstant(std::uint32_t uid, const InputConstant& constant);
  // Adds fusedUid to the group fused into keptUid, creating the group when keptUid has none.
  void addToGroupOf(std::uint32_t keptUid, std::uint32_t fusedUid);

 private:
  LinkerState& state_;
  AlignedVector<UndoEntry> entries_;
  std::uint32_t outputScanFrom_;
  std::uint32_t inputScanFrom_;
  bool committed_ = false;
};

}  // namespace talvex
