/* talvex_linker: links compiled image-processing graph assemblies into one linked image for an engine.
 * Plain C interface: opaque contexts and handles, status codes, host callbacks. */
#ifndef TALVEX_LINKER_H
#define TALVEX_LINKER_H

#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#if defined(TALVEX_BUILDING_LIBRARY)
/* Keeps the exports visible when the library itself is compiled with hidden default visibility; a
   host, which does not define TALVEX_BUILDING_LIBRARY, gets plain declarations. */
#define TALVEX_API __attribute__((visibility("default")))
#else
#define TALVEX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result of every export except GetCurrentVersion and GetEnginesList. */
typedef uint32_t LinkerStatus;
/* The values cross the library boundary as a plain uint32_t, so each constant must keep its
   number. They have gaps (1, 2, 4, 5, 7, 13 and 14 are unused), so they cannot index a dense
   table. */
enum {
  LinkerStatus_Ok = 0,
  LinkerStatus_InvalidArgument = 3,
  LinkerStatus_UnsupportedApiVersion = 6,
  LinkerStatus_FileNotOpened = 8,
  LinkerStatus_AssemblyRejected = 9,
  LinkerStatus_NothingPushed = 10,
  LinkerStatus_LinkFailed = 11,
  LinkerStatus_NotFoundOrRefused = 12,
  LinkerStatus_ArchiveUnreadable = 15,
  LinkerStatus_ArchiveWithoutAssembly = 16,
  LinkerStatus_SameAssembly = 17,
  LinkerStatus_WouldCreateCycle = 18,
  LinkerStatus_InputAlreadyBound = 19,
  LinkerStatus_FusedTypeMismatch = 20,
  LinkerStatus_TypeNotConstifiable = 21,
  LinkerStatus_NoLinkResult = 22,
  LinkerStatus_NoCacheDescription = 23,
  LinkerStatus_BadPreviousMapping = 24,
  LinkerStatus_IncompleteOutputDesc = 25
};

/* Left incomplete, so a host can hold only pointers to them and their layout can change without
   recompiling the host. */
typedef struct LinkerContext LinkerContext;
typedef struct LinkerHandle LinkerHandle;

/* Context option indices (SetOption). Only the low 32 bits of each word are read. */
enum {
  LinkerOption_Unused = 0,
  LinkerOption_BlockDedupMode = 1,       /* bit 0: de-duplicate node data blocks, bit 1: merge identical nodes */
  LinkerOption_CompositingSizeLimit = 2, /* pixels; 0 = no limit */
  LinkerOption_AutoFuseSpecialInputs = 3,/* bit 0: input 0x80000000, bit 1: input 0x80000001 */
  /* The mask 0x1103 is 0x1000, 0x100 and the two low bits. The value 0x101 stays within it and
     names a target directly, while 0x10000 has a bit outside it and asks for detection. */
  LinkerOption_RuntimeCodeTarget = 4     /* 0x1000: no run-time code; bits outside 0x1103: detect */
};

/* Callback indices (SetCallback) and their signatures; every callback gets the calling handle first.
 * Wide texts are NUL-terminated UTF-16. */
enum {
  LinkerCallback_Reserved = 0,
  LinkerCallback_Message = 1,
  LinkerCallback_Description = 2,
  LinkerCallback_Assembly = 3,
  LinkerCallback_UidCollision = 4,
  LinkerCallback_ResourceName = 5,
  LinkerCallback_ResourcePath = 6
};
/* The one type SetCallback takes for every index. A host casts its function to it, so the compiler
   cannot check the signature against the index; calling through a different signature is undefined
   behaviour, so the two must be matched by hand. */
typedef void (*LinkerCallback)(void);
typedef void (*LinkerMessageCallback)(LinkerHandle* handle, uint32_t level, const char* text);
typedef void (*LinkerDescriptionCallback)(LinkerHandle* handle, const char16_t* baseName, const char* text);
typedef void (*LinkerAssemblyCallback)(LinkerHandle* handle, const char16_t* baseName, const void* data,
                                       uint64_t size);
typedef void (*LinkerUidCollisionCallback)(LinkerHandle* handle, uint32_t kind, uint32_t oldUid,
                                           uint32_t newUid);
typedef void (*LinkerResourceNameCallback)(LinkerHandle* handle, const char16_t* baseName, const void* data,
                                           uint64_t size);
typedef void (*LinkerResourcePathCallback)(LinkerHandle* handle, const char16_t* path, const void* data,
                                           uint64_t size);

/* kind: 0 memory (data, size), 1 narrow path, 2 wide (UTF-16) path. cacheIdHigh 0: not cached. */
typedef struct PushAssemblyDesc {
  /* Changes what data points to: assembly bytes for 0, char text for 1, char16_t text for 2. As
     data is a void pointer, a wrong kind still compiles. */
  uint32_t kind;
  const void* data;
  uint64_t size;
  uint32_t cacheIdHigh;
} PushAssemblyDesc;

typedef struct VersionInfo {
  uint32_t major;
  uint32_t minor;
  uint32_t patch;
  const char* tag;
  const char* buildDate;
  uint32_t buildWord;
} VersionInfo;

typedef struct EngineInfo {
  uint32_t id;
  const char* shortName;
  const char* longName;
  uint32_t engineWord;
} EngineInfo;

/* The caller supplies this memory and no size or version field goes with it, so a host built
   against a shorter struct would pass too small a buffer for counters added later. */
typedef struct LinkMetrics {
  uint32_t nodeCount;
  uint32_t functionNodeCount;
  uint32_t bitmapNodeCount;
  uint32_t bitmapPixelCount;
  uint32_t convertedValueCount;
  uint32_t sizedNodeCount;
  uint32_t largeNodeCount;
  uint32_t foreignOperandNodeCount; /* opcode 20/21 nodes whose first operand is not a value node */
} LinkMetrics;

typedef struct OutputChannel {
  uint32_t sourceUid;
  uint32_t component;
  float low;
  float high;
} OutputChannel;

typedef struct CreateOutputChannels {
  OutputChannel channels[4];
  uint32_t rangesEnabled;
} CreateOutputChannels;

/* Ends with the same two members as CreateOutputChannels, after seven 32-bit fields: 28 + 4 * 16 +
   4 = 96 bytes. */
typedef struct CreateOutputDesc {
  int32_t format;
  int32_t formatLow;
  uint32_t mode;
  int32_t width;
  int32_t height;
  uint32_t useChannels;
  uint32_t baseOutputUid;
  OutputChannel channels[4];
  uint32_t rangesEnabled;
} CreateOutputDesc;

/* The working order is context, options and callbacks, handle, pushes, link, then release of the
   handle before the context it was made from. */
TALVEX_API LinkerStatus talvexLinkerContextInit(LinkerContext** outContext, uint32_t apiVersion,
                                                uint32_t engineId);
TALVEX_API LinkerStatus talvexLinkerContextRelease(LinkerContext* context);
TALVEX_API LinkerStatus talvexLinkerContextSetOption(LinkerContext* context, int32_t index, uint64_t value);
TALVEX_API LinkerStatus talvexLinkerContextSetCallback(LinkerContext* context, int32_t index,
                                                       LinkerCallback callback);

TALVEX_API LinkerStatus talvexLinkerHandleInit(LinkerHandle** outHandle, LinkerContext* context);
TALVEX_API LinkerStatus talvexLinkerHandleRelease(LinkerHandle* handle);
TALVEX_API LinkerStatus talvexLinkerHandlePushAssemblyFileA(LinkerHandle* handle, const char* path);
TALVEX_API LinkerStatus talvexLinkerHandlePushAssemblyFileW(LinkerHandle* handle, const char16_t* path);
TALVEX_API LinkerStatus talvexLinkerHandlePushAssemblyMemory(LinkerHandle* handle, const void* data,
                                                             uint64_t size);
TALVEX_API LinkerStatus talvexLinkerHandlePushAssemblyEx(LinkerHandle* handle, const PushAssemblyDesc* desc);
TALVEX_API LinkerStatus talvexLinkerHandleSelectOutputs(LinkerHandle* handle, uint32_t mode, uint32_t uid);
TALVEX_API LinkerStatus talvexLinkerHandleCreateOutput(LinkerHandle* handle, uint32_t* outUid, int32_t format,
                                                       int32_t formatLow, uint32_t mode,
                                                       const CreateOutputChannels* channels);
TALVEX_API LinkerStatus talvexLinkerHandleCreateOutputEx(LinkerHandle* handle, uint32_t* outUid,
                                                         const CreateOutputDesc* desc);
/* Here format is unsigned, while the CreateOutput calls take it signed: a -1 passed here arrives
   as 0xFFFFFFFF. */
TALVEX_API LinkerStatus talvexLinkerHandleSetOutputFormat(LinkerHandle* handle, uint32_t uid, uint32_t format,
                                                          int32_t formatLow);
/* The input comes first, although the name reads output to input. Both are uint32_t, so swapped
   arguments compile without a warning. */
TALVEX_API LinkerStatus talvexLinkerConnectOutputToInput(LinkerHandle* handle, uint32_t inputUid,
                                                         uint32_t outputUid);
TALVEX_API LinkerStatus talvexLinkerFuseInputs(LinkerHandle* handle, uint32_t keptUid, uint32_t fusedUid);
/* No length goes with value, so the call cannot tell a short buffer from a full one. */
TALVEX_API LinkerStatus talvexLinkerConstifyInput(LinkerHandle* handle, uint32_t inputUid, const uint8_t* value);
/* A link can be refused with LinkerStatus_LinkFailed and a text to the message callback, and the
   same handle can then link another assembly. The interface has no call that frees the bytes
   behind outData, so the host must not free them either. */
TALVEX_API LinkerStatus talvexLinkerHandleLink(LinkerHandle* handle, const uint8_t** outData, uint64_t* outSize);
TALVEX_API LinkerStatus talvexLinkerHandleGetCacheMapping(LinkerHandle* handle, const uint8_t** outData,
                                                          uint64_t* outSize, const uint32_t* previous);
TALVEX_API LinkerStatus talvexLinkerHandleGetMetrics(LinkerHandle* handle, LinkMetrics* out);
TALVEX_API LinkerStatus talvexLinkerHandleGetLastTVXASMVersion(LinkerHandle* handle, uint32_t* outVersion);
/* The callback signatures carry the handle but no host pointer, so a callback reaches the host's
   own state by reading this one back from the handle. */
TALVEX_API LinkerStatus talvexLinkerHandleSetUserData(LinkerHandle* handle, void* userData);
TALVEX_API LinkerStatus talvexLinkerHandleGetUserData(LinkerHandle* handle, void** outUserData);

TALVEX_API void talvexLinkerGetCurrentVersion(VersionInfo* out);
TALVEX_API const EngineInfo* talvexLinkerGetEnginesList(void);

#ifdef __cplusplus
}
#endif

#endif
