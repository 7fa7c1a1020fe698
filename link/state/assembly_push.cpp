#include "link/state/assembly_push.h"

#include <algorithm>

#include "intake/assembly_header.h"
#include "intake/file_cache.h"
#include "link/state/archive_push.h"
#include "link/state/graph_ops.h"
#include "link/state/state_journal.h"

namespace talvex {
namespace {

constexpr std::uint32_t kOutputKind = 0;
constexpr std::uint32_t kInputKind = 1;
constexpr const MessageEntry* kCollisionEntries[2] = {
    findMessage(static_cast<std::uint32_t>(MessageCode::OutputUidCollision)),
    findMessage(static_cast<std::uint32_t>(MessageCode::InputUidCollision))};

struct Renumbering {
  std::uint32_t kind;
  std::uint32_t oldUid;
  std::uint32_t newUid;
};

// Whether the uid was free and is now taken. Uids mostly come in ascending order: the end is tried first.
template <class Map>
bool tryEmplaceAtEnd(Map& owners, std::uint32_t uid, UidOwner owner) {
  const std::size_t before = owners.size();
  owners.try_emplace(owners.end(), uid, owner);
  return owners.size() != before;
}

template <class Vector>
void reserveOneMore(Vector& vector, std::size_t extra) {
  const std::size_t needed = vector.size() + extra;
  if (needed > vector.capacity()) vector.reserve(std::max(needed, vector.capacity() * 2));
}

bool autoFuses(const LinkerState& state, std::uint32_t uid) {
  const std::uint64_t* options = state.settings.options ? state.settings.options : kDefaultOptions;
  const std::uint32_t option = optionWord(options, LinkerOption_AutoFuseSpecialInputs);
  return (uid == kSpecialInputFirst && (option & 1)) || (uid == kSpecialInputSecond && (option & 2));
}

// A renumbered special input joins whatever the first input with that uid has become: the same constant,
// or the group of the input it is fused into.
void bindToSpecialInput(StateJournal& journal, std::uint32_t specialUid, std::uint32_t newUid) {
  LinkerState& state = journal.state();
  journal.insertBound(newUid);
  if (auto constant = state.inputConstants.find(specialUid); constant != state.inputConstants.end()) {
    journal.insertConstant(newUid, constant->second);
    return;
  }
  const std::uint32_t target = fusedInputTarget(state, specialUid);
  journal.addToGroupOf(target != 0 ? target : specialUid, newUid);
}

template <class LoadFile, class Path>
LinkerStatus pushFile(LinkHost& handle, Path path, std::uint32_t cacheIdHigh, LoadFile load) {
  FileCache& cache = handle.fileCache;
  const std::size_t before = cache.size();
  FileCacheEntry entry;
  if (load(cache, path, &entry) != kFileStatusOk) return LinkerStatus_FileNotOpened;
  const bool fresh = cache.size() != before;
  std::uint8_t archive = 0;
  LinkerStatus status;
  try {
    status = pushAssemblyMemory(handle, entry->second.data, entry->second.size, cacheIdHigh, &archive);
  } catch (...) {
    if (fresh) cache.erase(entry);
    throw;
  }
  // An archive's members have entries of their own.
  if (archive) cache.erase(entry);
  return status;
}

}  // namespace

bool pushAssemblyImage(LinkerState& state, MessageQueue& queue, const void* data, std::uint64_t size,
                       std::uint32_t cacheIdHigh, AssemblyPtr& out) {
  const AssemblyHeaderReader reader = readAssemblyHeader(queue, data, size);
  state.lastFormatVersion = reader.formatVersion;
  if (!reader.valid) return false;
  AssemblyPtr assembly(createObject<Assembly>());
  assembly->queue = &queue;
  assembly->cacheIdLow = reader.cacheIdLow;
  assembly->cacheIdHigh = cacheIdHigh;
  assembly->formatVersion = reader.formatVersion;
  if (!parseAssemblyToc(*assembly, reader.dataChunk, reader.tocChunk)) return false;
  out = std::move(assembly);
  return true;
}

bool addAssembly(LinkerState& state, const void* data, std::uint64_t size, std::uint32_t cacheIdHigh) {
  const std::uint32_t previousVersion = state.lastFormatVersion;
  MessageQueue& queue = state.settings.messages;
  AssemblyPtr assembly;
  try {
    if (!pushAssemblyImage(state, queue, data, size, cacheIdHigh, assembly)) return false;

    const auto index = static_cast<std::uint32_t>(state.assemblies.size());
    const std::size_t outputs = assembly->outputUids.size();
    const std::size_t inputs = assembly->inputs.size();
    reserveOneMore(state.assemblies, 1);
    reserveOneMore(state.connections, 1);
    reserveOneMore(state.walkMarks, 1);
    AlignedVector<Renumbering> renumbered;
    renumbered.reserve(outputs + inputs);
    StateJournal journal(state, outputs + inputs * 6);

    // The largest uid counts the uids of this assembly taken so far.
    for (std::uint32_t i = 0; i < outputs; ++i) {
      const std::uint32_t uid = assembly->outputUids[i];
      if (tryEmplaceAtEnd(state.outputUids.owners, uid, UidOwner{index, i})) {
        journal.record(UndoKind::OutputUid, uid);
        continue;
      }
      const UidPick pick = nextFreeUid(state.outputUids);
      if (pick.uid == 0) {
        state.lastFormatVersion = previousVersion;
        return false;
      }
      takeUid(state.outputUids, pick, UidOwner{index, i});
      journal.record(UndoKind::OutputUid, pick.uid);
      setAssemblyOutputUid(*assembly, i, pick.uid);
      renumbered.push_back({kOutputKind, uid, pick.uid});
    }
    for (std::uint32_t i = 0; i < inputs; ++i) {
      AssemblyInput& input = assembly->inputs[i];
      const std::uint32_t uid = input.uid;
      if (tryEmplaceAtEnd(state.inputUids.owners, uid, UidOwner{index, i})) {
        journal.record(UndoKind::InputUid, uid);
        continue;
      }
      const UidPick pick = nextFreeUid(state.inputUids);
      if (pick.uid == 0) {
        state.lastFormatVersion = previousVersion;
        return false;
      }
      takeUid(state.inputUids, pick, UidOwner{index, i});
      journal.record(UndoKind::InputUid, pick.uid);
      if (autoFuses(state, uid))
        bindToSpecialInput(journal, uid, pick.uid);
      else
        renumbered.push_back({kInputKind, uid, pick.uid});
      remapAssemblyUid(*assembly, input, pick.uid);
    }

    // Lines for collisions the host may leave unhandled are made now, so telling it cannot fail.
    AlignedVector<LinkMessage> unhandled;
    unhandled.reserve(renumbered.size());
    for (const Renumbering& r : renumbered) {
      const MessageEntry& entry = *kCollisionEntries[r.kind];
      unhandled.push_back(LinkMessage{entry.level, static_cast<std::uint32_t>(entry.code), entry.text});
    }
    reserveOneMore(queue, renumbered.size());

    state.assemblies.push_back(assembly.release());
    state.connections.emplace_back();
    state.walkMarks.push_back(0);
    journal.commit();

    UidCollisionSink* sink = state.uidSink;
    for (std::size_t k = 0; k < renumbered.size(); ++k) {
      const Renumbering& r = renumbered[k];
      if (!sink || !sink->notifyUidCollision(r.kind, r.oldUid, r.newUid)) queue.push_back(std::move(unhandled[k]));
    }
    return true;
  } catch (...) {
    state.lastFormatVersion = previousVersion;
    throw;
  }
}

LinkerStatus pushAssemblyMemory(LinkHost& handle, const void* data, std::uint64_t size,
                                std::uint32_t cacheIdHigh, std::uint8_t* archiveFlag) {
  const bool created = handle.stateHolder == nullptr;
  LinkerState& state = ensureLinkState(handle);
  AlignedSet<std::uint32_t> savedExceptions;
  const std::uint8_t savedMode = state.selection.mode;
  const bool deselect = handle.deferredDeselectAll != 0;
  if (deselect) {
    savedExceptions.swap(state.selection.exceptions);
    state.selection.mode = 1;
    handle.deferredDeselectAll = 0;
  }
  try {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (size >= 2 && bytes[0] == '7' && bytes[1] == 'z') {
      if (archiveFlag) *archiveFlag = 1;
      return pushArchive(handle, data, size, cacheIdHigh);
    }
    return addAssembly(state, data, size, cacheIdHigh) ? LinkerStatus_Ok : LinkerStatus_AssemblyRejected;
  } catch (...) {
    if (deselect) {
      state.selection.exceptions.swap(savedExceptions);
      state.selection.mode = savedMode;
      handle.deferredDeselectAll = 1;
    }
    if (created) destroyLinkState(handle);
    throw;
  }
}

LinkerStatus pushAssemblyFileA(LinkHost& handle, const char* path, std::uint32_t cacheIdHigh) {
  return pushFile(handle, path, cacheIdHigh, loadNarrowFile);
}

LinkerStatus pushAssemblyFileW(LinkHost& handle, const char16_t* path, std::uint32_t cacheIdHigh) {
  return pushFile(handle, path, cacheIdHigh, loadWideFile);
}

}  // namespace talvex
