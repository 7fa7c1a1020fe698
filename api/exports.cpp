// The C interface. Each export makes its checks in a fixed order (the first failing one decides the status,
// and nothing has changed then), and no exception leaves it: anything thrown inside becomes 3, with the
// handle as it was, since every operation below does its allocations before its first change.
#include <cstdint>

#include "api/linker_context.h"
#include "api/linker_handle.h"
#include "api/version.h"
#include "base/allocator.h"
#include "base/engine_table.h"
#include "link/image/cache_mapping.h"
#include "link/link_driver.h"
#include "link/state/assembly_push.h"
#include "link/state/graph_ops.h"
#include "link/state/link_state.h"
#include "talvex_linker.h"

namespace talvex {
namespace {

constexpr std::uint32_t kSupportedApiMajor = 0x00010000;
constexpr std::uint32_t kMaxSelectMode = 2;
constexpr std::uint32_t kMaxOutputMode = 3;

template <class Body>
LinkerStatus guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return LinkerStatus_InvalidArgument;
  }
}

// A handle whose callback is running must not be changed from inside it: the caller is in the middle of
// an operation on it.
bool busy(const LinkerHandle* handle) { return handle->inCallback(); }

constexpr int signOf(std::int32_t v) { return (v > 0) - (v < 0); }

// Frees the bytes, as the host's pointer to them is allowed to end here.
void releaseCacheMapping(LinkerHandle& handle) noexcept { ByteString().swap(handle.cacheMapping); }

constexpr std::uint32_t kPushMemory = 0;
constexpr std::uint32_t kPushNarrowPath = 1;

}  // namespace
}  // namespace talvex

using namespace talvex;

TALVEX_API LinkerStatus talvexLinkerContextInit(LinkerContext** outContext, std::uint32_t apiVersion,
                                                std::uint32_t engineId) {
  return guarded([&]() -> LinkerStatus {
    if (!outContext) return LinkerStatus_InvalidArgument;
    if ((apiVersion & 0xFFFF0000u) > kSupportedApiMajor) return LinkerStatus_UnsupportedApiVersion;
    LinkerContext* context = createObject<LinkerContext>();
    context->apiVersion = apiVersion;
    context->engineId = engineId;
    *outContext = context;
    return LinkerStatus_Ok;
  });
}

TALVEX_API LinkerStatus talvexLinkerContextRelease(LinkerContext* context) {
  return guarded([&]() -> LinkerStatus {
    if (!context) return LinkerStatus_InvalidArgument;
    // Handles point into the context; freeing it under them would leave them dangling.
    if (context->handleCount.load() != 0) return LinkerStatus_InvalidArgument;
    destroyObject(context);
    return LinkerStatus_Ok;
  });
}

TALVEX_API LinkerStatus talvexLinkerContextSetOption(LinkerContext* context, std::int32_t index,
                                                     std::uint64_t value) {
  return guarded([&]() -> LinkerStatus {
    if (!context || index < 0 || index >= kOptionCount) return LinkerStatus_InvalidArgument;
    context->options[index] = value;
    return LinkerStatus_Ok;
  });
}

TALVEX_API LinkerStatus talvexLinkerContextSetCallback(LinkerContext* context, std::int32_t index,
                                                       LinkerCallback callback) {
  return guarded([&]() -> LinkerStatus {
    if (!context || index < 0 || index >= kCallbackCount) return LinkerStatus_InvalidArgument;
    context->callbacks[index] = callback;
    return LinkerStatus_Ok;
  });
}

TALVEX_API LinkerStatus talvexLinkerHandleInit(LinkerHandle** outHandle, LinkerContext* context) {
  return guarded([&]() -> LinkerStatus {
    if (!outHandle || !context) return LinkerStatus_InvalidArgument;
    LinkerHandle* handle = createObject<LinkerHandle>(context);
    ++context->handleCount;
    *outHandle = handle;
    return LinkerStatus_Ok;
  });
}

TALVEX_API LinkerStatus talvexLinkerHandleRelease(LinkerHandle* handle) {
  return guarded([&]() -> LinkerStatus {
    if (!handle) return LinkerStatus_InvalidArgument;
    if (busy(handle)) return LinkerStatus_InvalidArgument;
    LinkerContext* context = handle->context;
    destroyObject(handle);  // the link state goes with it, its messages undelivered
    --context->handleCount;
    return LinkerStatus_Ok;
  });
}

TALVEX_API LinkerStatus talvexLinkerHandlePushAssemblyFileA(LinkerHandle* handle, const char* path) {
  return guarded([&]() -> LinkerStatus {
    if (!handle || !path) return LinkerStatus_InvalidArgument;
    if (busy(handle)) return LinkerStatus_InvalidArgument;
    return pushAssemblyFileA(*handle, path, 0);
  });
}

TALVEX_API LinkerStatus talvexLinkerHandlePushAssemblyFileW(LinkerHandle* handle, const char16_t* path) {
  return guarded([&]() -> LinkerStatus {
    if (!handle || !path) return LinkerStatus_InvalidArgument;
    if (busy(handle)) return LinkerStatus_InvalidArgument;
    return pushAssemblyFileW(*handle, path, 0);
  });
}

TALVEX_API LinkerStatus talvexLinkerHandlePushAssemblyMemory(LinkerHandle* handle, const void* data,
                                                             std::uint64_t size) {
  return guarded([&]() -> LinkerStatus {
    if (!handle || !data) return LinkerStatus_InvalidArgument;
    if (busy(handle)) return LinkerStatus_InvalidArgument;
    return pushAssemblyMemory(*handle, data, size, 0, nullptr);
  });
}

TALVEX_API LinkerStatus talvexLinkerHandlePushAssemblyEx(LinkerHandle* handle, const PushAssemblyDesc* desc) {
  return guarded([&]() -> LinkerStatus {
    if (!handle || !desc) return LinkerStatus_InvalidArgument;
    if (busy(handle)) return LinkerStatus_InvalidArgument;
    if (desc->kind > 2) return LinkerStatus_InvalidArgument;
    if (!desc->data) return LinkerStatus_InvalidArgument;
    if (desc->kind == kPushMemory) return pushAssemblyMemory(*handle, desc->data, desc->size, desc->cacheIdHigh, nullptr);
    if (desc->kind == kPushNarrowPath)
      return pushAssemblyFileA(*handle, static_cast<const char*>(desc->data), desc->cacheIdHigh);
    return pushAssemblyFileW(*handle, static_cast<const char16_t*>(desc->data), desc->cacheIdHigh);
  });
}

TALVEX_API LinkerStatus talvexLinkerHandleSelectOutputs(LinkerHandle* handle, std::uint32_t mode,
                                                        std::uint32_t uid) {
  return guarded([&]() -> LinkerStatus {
    if (!handle) return LinkerStatus_InvalidArgument;
    if (busy(handle)) return LinkerStatus_InvalidArgument;
    if (mode > kMaxSelectMode) return LinkerStatus_InvalidArgument;
    bool deselectAll = mode == 2 || (mode == 0 && uid == 0);
    LinkerState* state = findLinkState(*handle);
    if (!state) {
      // Kept for the next push, which creates the state.
      if (!deselectAll) return LinkerStatus_NotFoundOrRefused;
      handle->deferredDeselectAll = 1;
      return LinkerStatus_Ok;
    }
    if (deselectAll) {
      deselectAllOutputs(*state);
      return LinkerStatus_Ok;
    }
    return selectOutput(*state, static_cast<std::uint8_t>(mode), uid) ? LinkerStatus_Ok
                                                                       : LinkerStatus_NotFoundOrRefused;
  });
}

TALVEX_API LinkerStatus talvexLinkerHandleCreateOutput(LinkerHandle* handle, std::uint32_t* outUid,
                                                       std::int32_t format, std::int32_t formatLow,
                                                       std::uint32_t mode, const CreateOutputChannels* channels) {
  return guarded([&]() -> LinkerStatus {
    if (!channels) return LinkerStatus_InvalidArgument;
    if (!handle || !outUid) return LinkerStatus_InvalidArgument;
    if (busy(handle)) return LinkerStatus_InvalidArgument;
    if (mode > kMaxOutputMode) return LinkerStatus_InvalidArgument;
    // The descriptor built from these arguments names no base output.
    if (format < 0 || formatLow < 0) return LinkerStatus_IncompleteOutputDesc;
    LinkerState* state = findLinkState(*handle);
    if (!state) return LinkerStatus_NotFoundOrRefused;
    const CreateOutputDesc desc = makeCreateOutputDesc(format, formatLow, mode, *channels);
    return createOutput(*state, outUid, desc) ? LinkerStatus_Ok : LinkerStatus_NotFoundOrRefused;
  });
}

TALVEX_API LinkerStatus talvexLinkerHandleCreateOutputEx(LinkerHandle* handle, std::uint32_t* outUid,
                                                         const CreateOutputDesc* desc) {
  return guarded([&]() -> LinkerStatus {
    if (!handle || !desc || !outUid) return LinkerStatus_InvalidArgument;
    if (busy(handle)) return LinkerStatus_InvalidArgument;
    if (desc->mode > kMaxOutputMode) return LinkerStatus_InvalidArgument;
    // Zero is a sign of its own: (64, 0) would leave one side of an explicit size empty.
    if (signOf(desc->width) != signOf(desc->height)) return LinkerStatus_InvalidArgument;
    if (desc->width > kMaxCreatedOutputSide || desc->height > kMaxCreatedOutputSide)
      return LinkerStatus_InvalidArgument;
    if (desc->baseOutputUid == 0 && (desc->format < 0 || desc->formatLow < 0 || desc->useChannels == 0)) {
      return LinkerStatus_IncompleteOutputDesc;
    }
    LinkerState* state = findLinkState(*handle);
    if (!state) return LinkerStatus_NotFoundOrRefused;
    return createOutput(*state, outUid, *desc) ? LinkerStatus_Ok : LinkerStatus_NotFoundOrRefused;
  });
}

TALVEX_API LinkerStatus talvexLinkerHandleSetOutputFormat(LinkerHandle* handle, std::uint32_t uid,
                                                          std::uint32_t format, std::int32_t formatLow) {
  return guarded([&]() -> LinkerStatus {
    if (!handle || uid == 0) return LinkerStatus_InvalidArgument;
    if (busy(handle)) return LinkerStatus_InvalidArgument;
    LinkerState* state = findLinkState(*handle);
    if (!state) return LinkerStatus_NotFoundOrRefused;
    return setOutputFormat(*state, uid, format, formatLow) ? LinkerStatus_Ok : LinkerStatus_NotFoundOrRefused;
  });
}

TALVEX_API LinkerStatus talvexLinkerConnectOutputToInput(LinkerHandle* handle, std::uint32_t inputUid,
                                                         std::uint32_t outputUid) {
  return guarded([&]() -> LinkerStatus {
    if (!handle || inputUid == 0 || outputUid == 0) return LinkerStatus_InvalidArgument;
    if (busy(handle)) return LinkerStatus_InvalidArgument;
    LinkerState* state = findLinkState(*handle);
    if (!state) return LinkerStatus_NotFoundOrRefused;
    return connectOutputToInput(*state, inputUid, outputUid);
  });
}

TALVEX_API LinkerStatus talvexLinkerFuseInputs(LinkerHandle* handle, std::uint32_t keptUid,
                                               std::uint32_t fusedUid) {
  return guarded([&]() -> LinkerStatus {
    if (!handle || keptUid == 0 || fusedUid == 0 || keptUid == fusedUid) return LinkerStatus_InvalidArgument;
    if (busy(handle)) return LinkerStatus_InvalidArgument;
    LinkerState* state = findLinkState(*handle);
    if (!state) return LinkerStatus_NotFoundOrRefused;
    return fuseInputs(*state, keptUid, fusedUid);
  });
}

TALVEX_API LinkerStatus talvexLinkerConstifyInput(LinkerHandle* handle, std::uint32_t inputUid,
                                                  const std::uint8_t* value) {
  return guarded([&]() -> LinkerStatus {
    if (!handle || inputUid == 0) return LinkerStatus_InvalidArgument;
    if (busy(handle)) return LinkerStatus_InvalidArgument;
    LinkerState* state = findLinkState(*handle);
    if (!state) return LinkerStatus_NotFoundOrRefused;
    return constifyInput(*state, inputUid, value);
  });
}

TALVEX_API LinkerStatus talvexLinkerHandleLink(LinkerHandle* handle, const std::uint8_t** outData,
                                               std::uint64_t* outSize) {
  return guarded([&]() -> LinkerStatus {
    if (!handle || !outData) return LinkerStatus_InvalidArgument;
    if (busy(handle)) return LinkerStatus_InvalidArgument;
    return linkAndReport(*handle, outData, outSize);
  });
}

TALVEX_API LinkerStatus talvexLinkerHandleGetCacheMapping(LinkerHandle* handle, const std::uint8_t** outData,
                                                          std::uint64_t* outSize, const std::uint32_t* previous) {
  return guarded([&]() -> LinkerStatus {
    if (!handle || !outData) return LinkerStatus_InvalidArgument;
    if (busy(handle)) return LinkerStatus_InvalidArgument;
    *outData = nullptr;
    if (outSize) *outSize = 0;
    if (handle->result.size == 0) return LinkerStatus_NoLinkResult;
    if (!handle->mappingBuilt) {
      if (handle->cacheDescription.empty()) return LinkerStatus_NoCacheDescription;
      CacheDescriptionView before;
      if (previous && !validateCacheMappingHeader(previous, before)) {
        releaseCacheMapping(*handle);
        return LinkerStatus_BadPreviousMapping;
      }
      // previous may be the stored mapping itself: it is read completely before the new one replaces it.
      CacheMappingBytes blob;
      writeCacheMapping(CacheDescriptionView{handle->cacheDescription.data(), handle->cacheDescription.size()},
                        previous ? &before : nullptr, blob);
      handle->cacheMapping.swap(blob);
      handle->mappingBuilt = 1;
    }
    if (!handle->cacheMapping.empty()) {
      *outData = handle->cacheMapping.data();
      if (outSize) *outSize = handle->cacheMapping.size();
    }
    return LinkerStatus_Ok;
  });
}

TALVEX_API LinkerStatus talvexLinkerHandleGetMetrics(LinkerHandle* handle, LinkMetrics* out) {
  return guarded([&]() -> LinkerStatus {
    if (!handle || !out) return LinkerStatus_InvalidArgument;
    *out = handle->metrics;
    return LinkerStatus_Ok;
  });
}

TALVEX_API LinkerStatus talvexLinkerHandleGetLastTVXASMVersion(LinkerHandle* handle, std::uint32_t* outVersion) {
  return guarded([&]() -> LinkerStatus {
    if (!handle || !outVersion) return LinkerStatus_InvalidArgument;
    const LinkerState* state = findLinkState(*handle);
    *outVersion = state ? state->lastFormatVersion : 0;
    return LinkerStatus_Ok;
  });
}

TALVEX_API LinkerStatus talvexLinkerHandleSetUserData(LinkerHandle* handle, void* userData) {
  return guarded([&]() -> LinkerStatus {
    if (!handle) return LinkerStatus_InvalidArgument;
    handle->userData = userData;
    return LinkerStatus_Ok;
  });
}

TALVEX_API LinkerStatus talvexLinkerHandleGetUserData(LinkerHandle* handle, void** outUserData) {
  return guarded([&]() -> LinkerStatus {
    if (!handle || !outUserData) return LinkerStatus_InvalidArgument;
    *outUserData = handle->userData;
    return LinkerStatus_Ok;
  });
}

TALVEX_API void talvexLinkerGetCurrentVersion(VersionInfo* out) {
  if (out) *out = kVersionInfo;
}

TALVEX_API const EngineInfo* talvexLinkerGetEnginesList(void) { return kEngineTable; }
