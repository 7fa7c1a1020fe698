#include "link/link_driver.h"

#include <utility>

#include "api/linker_handle.h"
#include "link/cache_description.h"
#include "link/graph_ops.h"
#include "link/link_builder.h"
#include "link/linked_image.h"
#include "link/output_building.h"

namespace talvex {
namespace {

EmbeddedContentSeam* gContentSeam = nullptr;

struct ConnectionPair {
  std::uint32_t inputUid;
  std::uint32_t outputUid;
};

// What import no longer needs: the record keeps only its identity.
void releaseAssemblyTables(Assembly& assembly) noexcept {
  assembly.uidRenames = {};
  assembly.outputUids = {};
  assembly.inputs = {};
  assembly.nodeSpans = {};
  assembly.outputDescs = {};
}

bool failLink(LinkerState& state, ByteBuffer& result, CacheDescriptionBytes& description) {
  releaseByteBuffer(result);
  description.clear();
  pushMessage(state.settings.messages, MessageCode::FormatLimitExceeded);
  return false;
}

}  // namespace

namespace testhooks {
void setLinkContentSeam(EmbeddedContentSeam* seam) noexcept { gContentSeam = seam; }
}  // namespace testhooks

bool linkAssemblies(LinkerState& state, ByteBuffer& result, CacheDescriptionBytes& description) {
  LinkBuilder builder(state.settings, &state.inputConstants, gContentSeam);

  // Consumers are visited in push order, each one's connections in the order made. A consumer takes no
  // part in the cache description.
  BuilderVector<ConnectionPair> pairs;
  for (std::size_t consumer = 0; consumer < state.connections.size(); ++consumer) {
    const auto& list = state.connections[consumer];
    for (const Connection& c : list) pairs.push_back(ConnectionPair{c.inputUid, c.outputUid});
    if (!list.empty() && consumer < state.assemblies.size()) state.assemblies[consumer]->cacheIdHigh = 0;
  }

  for (std::uint32_t index : orderAssemblies(state)) {
    Assembly& assembly = *state.assemblies[index];
    importAssembly(builder, assembly, state.metrics);
    releaseAssemblyTables(assembly);
  }

  applySelection(builder, state.selection.mode, state.selection.exceptions);
  for (const auto& [uid, created] : state.createdOutputs) emitOutput(builder, created);
  for (const ConnectionPair& p : pairs) emitConnection(builder, p.inputUid, p.outputUid);
  forEachFusedInput(state, [&builder](std::uint32_t fused, std::uint32_t kept) { mergeFusedInput(builder, kept, fused); });

  if (!serializeLinkedAssembly(builder, result)) return failLink(state, result, description);
  writeCacheDescription(builder, description);
  return true;
}

LinkerStatus linkAndReport(LinkerHandle& handle, const std::uint8_t** outData, std::uint64_t* outSize) {
  *outData = nullptr;
  if (outSize) *outSize = 0;
  releaseByteBuffer(handle.result);
  LinkerState* state = findLinkState(handle);
  // The description, mapping and metrics of the previous Link stay readable.
  if (!state) return LinkerStatus_NothingPushed;

  // Everything that can fail comes first, so a failure leaves the handle collecting as it was.
  ByteBuffer result;
  CacheDescriptionBytes description;
  const bool linked = linkAssemblies(*state, result, description);
  MessageQueue queue;
  MessageLines lines;
  const bool deliver = !state->settings.messages.empty() && handle.context->callbacks[LinkerCallback_Message];
  if (deliver) lines = prepareMessageLines(state->settings.messages);

  handle.result = std::move(result);
  handle.cacheDescription = std::move(description);
  handle.stateHolder->metrics = state->metrics;
  handle.metrics = handle.stateHolder->metrics;
  // The state is gone before the host hears of it, so a callback finds the handle idle and consistent.
  queue = std::move(state->settings.messages);
  destroyLinkState(handle);
  handle.fileCache.clear();
  handle.mappingBuilt = 0;
  if (deliver) deliverMessageLines(queue, lines, handle);
  if (handle.result.size != 0) {
    *outData = handle.result.data;
    if (outSize) *outSize = handle.result.size;
  }
  return linked ? LinkerStatus_Ok : LinkerStatus_LinkFailed;
}

}  // namespace talvex
