#include "link/link_driver.h"

#include <utility>

#include "api/linker_handle.h"
#include "link/link_state.h"

namespace talvex {
namespace {

// Joins the assemblies of the state into result and description. Assemblies cannot be imported yet, so a
// link of a collecting handle reports failure rather than an image that leaves its pushes out.
bool linkAssemblies(LinkerState&, ByteBuffer&, ByteString&) { return false; }

}  // namespace

LinkerStatus linkAndReport(LinkerHandle& handle, const std::uint8_t** outData, std::uint64_t* outSize) {
  *outData = nullptr;
  if (outSize) *outSize = 0;
  LinkerState* state = findLinkState(handle);
  if (!state) {
    // The description, mapping and metrics of the previous Link stay readable.
    releaseByteBuffer(handle.result);
    return LinkerStatus_NothingPushed;
  }

  // Everything that can fail comes first, so a failure leaves the handle as it was.
  ByteBuffer result;
  ByteString description;
  bool linked = linkAssemblies(*state, result, description);
  MessageLines lines;
  bool deliver = !state->settings.messages.empty() && handle.context->callbacks[LinkerCallback_Message];
  if (deliver) lines = prepareMessageLines(state->settings.messages);

  handle.result = std::move(result);
  handle.stateHolder->metrics = state->metrics;
  handle.cacheDescription = std::move(description);
  if (deliver) deliverMessageLines(state->settings.messages, lines, handle);
  if (handle.result.size != 0) {
    *outData = handle.result.data;
    if (outSize) *outSize = handle.result.size;
  }
  handle.metrics = handle.stateHolder->metrics;
  destroyLinkState(handle);
  handle.fileCache.clear();
  handle.mappingBuilt = 0;
  return linked ? LinkerStatus_Ok : LinkerStatus_LinkFailed;
}

}  // namespace talvex
