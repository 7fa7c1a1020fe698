#include "link/link_driver.h"

#include <utility>

#include "link/image/cache_description.h"
#include "link/image/linked_image.h"
#include "link/image/output_building.h"
#include "link/import/link_builder.h"
#include "link/state/graph_ops.h"
#include "link/state/message_delivery.h"

namespace talvex {
namespace {

struct ConnectionPair {
  std::uint32_t inputUid;
  std::uint32_t outputUid;
};

// Puts back what a Link changes in the state before it is known to complete, so that a Link which throws
// (out of memory) leaves the handle collecting for the next one.
class LinkRollback {
 public:
  explicit LinkRollback(LinkerState& state)
      : state_(state), queued_(state.settings.messages.size()), metrics_(state.metrics) {}
  LinkRollback(const LinkRollback&) = delete;
  LinkRollback& operator=(const LinkRollback&) = delete;
  ~LinkRollback() {
    if (committed_) return;
    for (const auto& [assembly, cacheIdHigh] : cleared_) state_.assemblies[assembly]->cacheIdHigh = cacheIdHigh;
    MessageQueue& queue = state_.settings.messages;
    while (queue.size() > queued_) queue.pop_back();
    state_.metrics = metrics_;
  }
  // A consumer takes no part in the cache description.
  void clearCacheId(std::uint32_t assembly) {
    cleared_.push_back({assembly, state_.assemblies[assembly]->cacheIdHigh});
    state_.assemblies[assembly]->cacheIdHigh = 0;
  }
  void commit() noexcept { committed_ = true; }

 private:
  LinkerState& state_;
  const std::size_t queued_;
  const LinkMetrics metrics_;
  BuilderVector<std::pair<std::uint32_t, std::uint32_t>> cleared_;
  bool committed_ = false;
};

bool failLink(LinkerState& state, ByteBuffer& result, CacheDescriptionBytes& description) {
  releaseByteBuffer(result);
  description.clear();
  pushMessage(state.settings.messages, MessageCode::FormatLimitExceeded);
  return false;
}

}  // namespace

bool linkAssemblies(LinkerState& state, ContentSeams seams, ByteBuffer& result, CacheDescriptionBytes& description,
                    MessageLines* lines) {
  LinkBuilder builder(state.settings, &state.inputConstants, seams);
  LinkRollback rollback(state);

  // Consumers are visited in push order, each one's connections in the order made.
  BuilderVector<ConnectionPair> pairs;
  for (std::size_t consumer = 0; consumer < state.connections.size(); ++consumer) {
    const auto& list = state.connections[consumer];
    for (const Connection& c : list) pairs.push_back(ConnectionPair{c.inputUid, c.outputUid});
    if (!list.empty() && consumer < state.assemblies.size()) rollback.clearCacheId(static_cast<std::uint32_t>(consumer));
  }

  for (std::uint32_t index : orderAssemblies(state)) importAssembly(builder, *state.assemblies[index], state.metrics);

  applySelection(builder, state.selection.mode, state.selection.exceptions);
  for (const auto& [uid, created] : state.createdOutputs) emitOutput(builder, created);
  for (const ConnectionPair& p : pairs) emitConnection(builder, p.inputUid, p.outputUid);
  forEachFusedInput(state, [&builder](std::uint32_t fused, std::uint32_t kept) { mergeFusedInput(builder, kept, fused); });

  const bool written = serializeLinkedAssembly(builder, result);
  if (written)
    writeCacheDescription(builder, description);
  else
    failLink(state, result, description);
  if (lines) *lines = prepareMessageLines(state.settings.messages);
  rollback.commit();
  return written;
}

LinkerStatus linkAndReport(LinkHost& handle, const std::uint8_t** outData, std::uint64_t* outSize) {
  *outData = nullptr;
  if (outSize) *outSize = 0;
  releaseByteBuffer(handle.result);
  LinkerState* state = findLinkState(handle);
  // The description, mapping and metrics of the previous Link stay readable.
  if (!state) return LinkerStatus_NothingPushed;

  // Everything that can fail comes first, so a failure leaves the handle collecting as it was.
  ByteBuffer result;
  CacheDescriptionBytes description;
  MessageLines lines;
  const bool deliver = handle.callback(LinkerCallback_Message) != nullptr;
  const bool linked = linkAssemblies(*state, handle.contentSeams, result, description, deliver ? &lines : nullptr);
  MessageQueue queue;

  handle.result = std::move(result);
  handle.cacheDescription = std::move(description);
  handle.stateHolder->metrics = state->metrics;
  handle.metrics = handle.stateHolder->metrics;
  // The state is gone before the host hears of it, so a callback finds the handle idle and consistent.
  queue = std::move(state->settings.messages);
  destroyLinkState(handle);
  handle.fileCache.clear();
  handle.mappingBuilt = 0;
  if (deliver && !queue.empty()) deliverMessageLines(queue, lines, handle);
  if (handle.result.size != 0) {
    *outData = handle.result.data;
    if (outSize) *outSize = handle.result.size;
  }
  return linked ? LinkerStatus_Ok : LinkerStatus_LinkFailed;
}

}  // namespace talvex
