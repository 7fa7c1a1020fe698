#include "link/state/graph_ops.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "link/state/state_journal.h"

namespace talvex {
namespace {

const AssemblyInput* findInput(const LinkerState& state, std::uint32_t uid) {
  auto found = state.inputUids.owners.find(uid);
  if (found == state.inputUids.owners.end() || found->second.assembly == kNoIndex) return nullptr;
  return &state.assemblies[found->second.assembly]->inputs[found->second.index];
}

std::uint32_t outputAssembly(const LinkerState& state, std::uint32_t uid) {
  auto found = state.outputUids.owners.find(uid);
  return found == state.outputUids.owners.end() ? kNoIndex : found->second.assembly;
}

bool knownOutput(const LinkerState& state, std::uint32_t uid) { return state.outputUids.owners.contains(uid); }

}  // namespace

bool selectOutput(LinkerState& state, std::uint8_t select, std::uint32_t uid) {
  OutputSelection& selection = state.selection;
  if (select == 0 && uid == 0) {
    deselectAllOutputs(state);
    return true;
  }
  if (select != selection.mode) return selection.exceptions.erase(uid) != 0;
  if (outputAssembly(state, uid) == kNoIndex) return false;
  selection.exceptions.insert(uid);
  return true;
}

CreateOutputDesc makeCreateOutputDesc(std::int32_t format, std::int32_t formatLow, std::uint32_t mode,
                                      const CreateOutputChannels& channels) {
  CreateOutputDesc desc{};
  desc.format = format;
  desc.formatLow = formatLow;
  desc.mode = mode;
  desc.width = -1;
  desc.height = -1;
  desc.useChannels = 1;
  desc.baseOutputUid = 0;
  std::memcpy(desc.channels, channels.channels, sizeof desc.channels);
  desc.rangesEnabled = channels.rangesEnabled;
  return desc;
}

bool createOutput(LinkerState& state, std::uint32_t* outUid, const CreateOutputDesc& desc) {
  if ((desc.useChannels == 0 || desc.format < 0 || desc.formatLow < 0) && !knownOutput(state, desc.baseOutputUid))
    return false;
  if (desc.useChannels != 0) {
    bool anySource = false;
    for (const OutputChannel& channel : desc.channels) {
      if (channel.sourceUid == 0) continue;
      if (!knownOutput(state, channel.sourceUid)) return false;
      anySource = true;
    }
    if (!anySource) return false;
  }
  const UidPick pick = nextFreeUid(state.outputUids);
  if (pick.uid == 0) return false;

  CreatedOutput created{pick.uid, desc};
  if (desc.useChannels == 0) {
    for (std::uint32_t k = 0; k < 4; ++k) {
      created.desc.channels[k].sourceUid = desc.baseOutputUid;
      created.desc.channels[k].component = k;
    }
    created.desc.rangesEnabled = 0;
  }
  auto [entry, inserted] = state.createdOutputs.try_emplace(pick.uid, created);
  try {
    takeUid(state.outputUids, pick, UidOwner{});
  } catch (...) {
    if (inserted) state.createdOutputs.erase(entry);
    throw;
  }
  *outUid = pick.uid;
  return true;
}

bool setOutputFormat(LinkerState& state, std::uint32_t uid, std::uint32_t format, std::int32_t formatLow) {
  const std::uint32_t owner = outputAssembly(state, uid);
  if (owner == kNoIndex) return false;
  return setImageOutputFormat(*state.assemblies[owner], uid, format, formatLow);
}

LinkerStatus connectOutputToInput(LinkerState& state, std::uint32_t inputUid, std::uint32_t outputUid) {
  const std::uint32_t producer = outputAssembly(state, outputUid);
  auto input = state.inputUids.owners.find(inputUid);
  if (producer == kNoIndex || input == state.inputUids.owners.end()) return LinkerStatus_NotFoundOrRefused;
  const std::uint32_t consumer = input->second.assembly;
  if (producer == consumer) return LinkerStatus_SameAssembly;
  if (state.boundInputs.contains(inputUid)) return LinkerStatus_InputAlreadyBound;
  if (dependsOnAssembly(state, producer, consumer)) return LinkerStatus_WouldCreateCycle;

  AlignedVector<Connection>& list = state.connections[consumer];
  list.push_back({inputUid, producer, outputUid});
  try {
    state.boundInputs.insert(inputUid);
  } catch (...) {
    list.pop_back();
    throw;
  }
  return LinkerStatus_Ok;
}

bool dependsOnAssembly(const LinkerState& state, std::uint32_t a, std::uint32_t b) {
  if (a == b) return true;
  // The common case, a producer fed by nothing, needs no walk.
  if (state.connections[a].empty()) return false;
  if (++state.walkEpoch == 0) {
    std::fill(state.walkMarks.begin(), state.walkMarks.end(), 0);
    state.walkEpoch = 1;
  }
  const std::uint32_t epoch = state.walkEpoch;
  AlignedVector<std::uint32_t>& pending = state.walkStack;
  pending.clear();
  pending.push_back(a);
  state.walkMarks[a] = epoch;
  while (!pending.empty()) {
    const std::uint32_t current = pending.back();
    pending.pop_back();
    for (const Connection& connection : state.connections[current]) {
      if (connection.producer == b) return true;
      if (state.walkMarks[connection.producer] != epoch) {
        state.walkMarks[connection.producer] = epoch;
        pending.push_back(connection.producer);
      }
    }
  }
  return false;
}

LinkerStatus fuseInputs(LinkerState& state, std::uint32_t keptUid, std::uint32_t fusedUid) {
  if (state.boundInputs.contains(keptUid) || state.boundInputs.contains(fusedUid))
    return LinkerStatus_InputAlreadyBound;
  const AssemblyInput* kept = findInput(state, keptUid);
  const AssemblyInput* fused = findInput(state, fusedUid);
  if (!kept || !fused || kept->type == kUnknownIoType || fused->type == kUnknownIoType)
    return LinkerStatus_NotFoundOrRefused;
  if (kept->type != fused->type) return LinkerStatus_FusedTypeMismatch;

  // Both are free, so neither is a fused member; either may already be the kept input of a group.
  auto fusedGroupEntry = state.keptInputGroups.find(fusedUid);
  if (fusedGroupEntry == state.keptInputGroups.end()) {
    StateJournal journal(state, 5);
    journal.insertBound(fusedUid);
    journal.addToGroupOf(keptUid, fusedUid);
    journal.commit();
    return LinkerStatus_Ok;
  }

  // Merge the fused input's group into the kept input's, moving the smaller member list.
  const std::uint32_t fromGroup = fusedGroupEntry->second;
  auto keptGroupEntry = state.keptInputGroups.find(keptUid);
  StateJournal journal(state, 5);
  journal.insertBound(fusedUid);
  std::uint32_t target = fromGroup;
  std::uint32_t source = kNoIndex;
  if (keptGroupEntry == state.keptInputGroups.end()) {
    keptGroupEntry = state.keptInputGroups.emplace(keptUid, fromGroup).first;
    journal.record(UndoKind::KeptGroup, keptUid);
  } else {
    target = keptGroupEntry->second;
    source = fromGroup;
    if (state.fusedGroups[target].members.size() < state.fusedGroups[source].members.size()) std::swap(target, source);
  }
  FusedGroup& into = state.fusedGroups[target];
  const std::size_t moved = source == kNoIndex ? 0 : state.fusedGroups[source].members.size();
  into.members.reserve(into.members.size() + moved + 1);
  if (state.fusedInputs.try_emplace(fusedUid, target).second) journal.record(UndoKind::FusedInput, fusedUid);
  journal.commit();

  // Nothing below allocates.
  if (source != kNoIndex) {
    FusedGroup& from = state.fusedGroups[source];
    for (std::uint32_t member : from.members) {
      state.fusedInputs.find(member)->second = target;
      into.members.push_back(member);
    }
    from.members.clear();
  }
  into.members.push_back(fusedUid);
  into.kept = keptUid;
  keptGroupEntry->second = target;
  state.keptInputGroups.erase(fusedUid);
  return LinkerStatus_Ok;
}

void setInputConstant(LinkerState& state, std::uint32_t uid, const InputConstant& constant) {
  StateJournal journal(state, 2);
  journal.insertConstant(uid, constant);
  journal.insertBound(uid);
  journal.commit();
}

LinkerStatus constifyInput(LinkerState& state, std::uint32_t inputUid, const std::uint8_t* value) {
  if (state.boundInputs.contains(inputUid)) return LinkerStatus_InputAlreadyBound;
  const AssemblyInput* input = findInput(state, inputUid);
  if (!input) return LinkerStatus_NotFoundOrRefused;
  if (!isNumericIoType(input->type)) return LinkerStatus_TypeNotConstifiable;

  InputConstant constant;
  constant.useDefault = value == nullptr ? 1 : 0;
  if (value) std::memcpy(constant.value, value, sizeof constant.value);
  auto groupEntry = state.keptInputGroups.find(inputUid);
  FusedGroup* group = groupEntry == state.keptInputGroups.end() ? nullptr : &state.fusedGroups[groupEntry->second];
  const std::size_t members = group ? group->members.size() : 0;

  // The inputs fused into this one become the same constant and are no longer fused.
  StateJournal journal(state, 2 + members);
  journal.insertConstant(inputUid, constant);
  journal.insertBound(inputUid);
  if (group) {
    for (std::uint32_t member : group->members) journal.insertConstant(member, constant);
  }
  journal.commit();
  if (group) {
    for (std::uint32_t member : group->members) state.fusedInputs.erase(member);
    group->members.clear();
    state.keptInputGroups.erase(groupEntry);
  }
  return LinkerStatus_Ok;
}

std::uint32_t fusedInputTarget(const LinkerState& state, std::uint32_t uid) {
  auto found = state.fusedInputs.find(uid);
  return found == state.fusedInputs.end() ? 0 : state.fusedGroups[found->second].kept;
}

AlignedVector<std::uint32_t> orderAssemblies(const LinkerState& state) {
  const std::size_t count = state.assemblies.size();
  AlignedVector<std::uint8_t> isProducer(count, 0);
  for (const AlignedVector<Connection>& list : state.connections) {
    for (const Connection& connection : list) isProducer[connection.producer] = 1;
  }

  AlignedVector<std::uint32_t> order;
  order.reserve(count);
  AlignedVector<std::uint8_t> visited(count, 0);
  // Each frame: an assembly and how many of its connections have been followed.
  struct Frame {
    std::uint32_t assembly;
    std::uint32_t next;
    const AlignedVector<Connection>& connections;
  };
  AlignedVector<Frame> stack;
  auto enter = [&](std::uint32_t assembly) {
    visited[assembly] = 1;
    stack.push_back({assembly, 0, state.connections[assembly]});
  };
  for (std::uint32_t root = 0; root < count; ++root) {
    if (isProducer[root] || visited[root]) continue;
    enter(root);
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next < top.connections.size()) {
        const std::uint32_t producer = top.connections[top.next++].producer;
        if (!visited[producer]) enter(producer);
        continue;
      }
      order.push_back(top.assembly);
      stack.pop_back();
    }
  }
  return order;
}

}  // namespace talvex
