#include "link/state/state_journal.h"

namespace talvex {

StateJournal::StateJournal(LinkerState& state, std::size_t capacity)
    : state_(state), outputScanFrom_(state.outputUids.scanFrom), inputScanFrom_(state.inputUids.scanFrom) {
  entries_.reserve(capacity);
}

StateJournal::~StateJournal() {
  if (committed_) return;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    switch (it->kind) {
      case UndoKind::OutputUid: state_.outputUids.owners.erase(it->key); break;
      case UndoKind::InputUid: state_.inputUids.owners.erase(it->key); break;
      case UndoKind::FusedInput: state_.fusedInputs.erase(it->key); break;
      case UndoKind::BoundInput: state_.boundInputs.erase(it->key); break;
      case UndoKind::KeptGroup: state_.keptInputGroups.erase(it->key); break;
      case UndoKind::NewGroup: state_.fusedGroups.pop_back(); break;
      case UndoKind::GroupMember: state_.fusedGroups[it->key].members.pop_back(); break;
      case UndoKind::Constant: state_.inputConstants.erase(it->key); break;
    }
  }
  state_.outputUids.scanFrom = outputScanFrom_;
  state_.inputUids.scanFrom = inputScanFrom_;
}

void StateJournal::record(UndoKind kind, std::uint32_t key) noexcept {
#if defined(TALVEX_CHECKED)
  if (entries_.size() == entries_.capacity()) __builtin_trap();
#endif
  entries_.push_back({kind, key});
}

void StateJournal::insertBound(std::uint32_t uid) {
  if (state_.boundInputs.insert(uid).second) record(UndoKind::BoundInput, uid);
}

void StateJournal::insertConstant(std::uint32_t uid, const InputConstant& constant) {
  if (state_.inputConstants.try_emplace(uid, constant).second) record(UndoKind::Constant, uid);
}

void StateJournal::addToGroupOf(std::uint32_t keptUid, std::uint32_t fusedUid) {
  std::uint32_t group;
  if (auto found = state_.keptInputGroups.find(keptUid); found != state_.keptInputGroups.end()) {
    group = found->second;
  } else {
    group = static_cast<std::uint32_t>(state_.fusedGroups.size());
    state_.fusedGroups.emplace_back();
    record(UndoKind::NewGroup, group);
    state_.fusedGroups.back().kept = keptUid;
    state_.keptInputGroups.emplace(keptUid, group);
    record(UndoKind::KeptGroup, keptUid);
  }
  state_.fusedGroups[group].members.push_back(fusedUid);
  record(UndoKind::GroupMember, group);
  if (state_.fusedInputs.try_emplace(fusedUid, group).second) record(UndoKind::FusedInput, fusedUid);
}

}  // namespace talvex
