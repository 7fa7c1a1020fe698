/* The public header compiled as a C11 host compiles it: record layouts and a few calls. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "talvex_linker.h"

_Static_assert(sizeof(PushAssemblyDesc) == 32, "PushAssemblyDesc size");
_Static_assert(offsetof(PushAssemblyDesc, data) == 8, "PushAssemblyDesc.data");
_Static_assert(offsetof(PushAssemblyDesc, size) == 16, "PushAssemblyDesc.size");
_Static_assert(offsetof(PushAssemblyDesc, cacheIdHigh) == 24, "PushAssemblyDesc.cacheIdHigh");
_Static_assert(sizeof(VersionInfo) == 40, "VersionInfo size");
_Static_assert(offsetof(VersionInfo, tag) == 16, "VersionInfo.tag");
_Static_assert(offsetof(VersionInfo, buildDate) == 24, "VersionInfo.buildDate");
_Static_assert(offsetof(VersionInfo, buildWord) == 32, "VersionInfo.buildWord");
_Static_assert(sizeof(EngineInfo) == 32, "EngineInfo size");
_Static_assert(offsetof(EngineInfo, shortName) == 8, "EngineInfo.shortName");
_Static_assert(offsetof(EngineInfo, longName) == 16, "EngineInfo.longName");
_Static_assert(offsetof(EngineInfo, engineWord) == 24, "EngineInfo.engineWord");
_Static_assert(sizeof(LinkMetrics) == 32, "LinkMetrics size");
_Static_assert(sizeof(OutputChannel) == 16, "OutputChannel size");
_Static_assert(sizeof(CreateOutputChannels) == 68, "CreateOutputChannels size");
_Static_assert(offsetof(CreateOutputChannels, rangesEnabled) == 64, "CreateOutputChannels.rangesEnabled");
_Static_assert(sizeof(CreateOutputDesc) == 96, "CreateOutputDesc size");
_Static_assert(offsetof(CreateOutputDesc, channels) == 28, "CreateOutputDesc.channels");
_Static_assert(offsetof(CreateOutputDesc, rangesEnabled) == 92, "CreateOutputDesc.rangesEnabled");

static int failures = 0;
#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                \
    }                                                            \
  } while (0)

int main(void) {
  VersionInfo version;
  memset(&version, 0, sizeof version);
  talvexLinkerGetCurrentVersion(&version);
  CHECK(version.major == 9 && version.minor == 6 && version.patch == 1);
  CHECK(strcmp(version.tag, "") == 0 && strcmp(version.buildDate, "Sep 18 2026") == 0);
  CHECK(version.buildWord == 0xa9a9d007u);
  talvexLinkerGetCurrentVersion(NULL);

  const EngineInfo* engines = talvexLinkerGetEnginesList();
  int rows = 0;
  while (engines[rows].id != 0) ++rows;
  CHECK(rows == 16);
  CHECK(engines[16].shortName == NULL && engines[16].longName == NULL && engines[16].engineWord == 0);

  LinkerContext* context = NULL;
  CHECK(talvexLinkerContextInit(&context, 0x00010000u, 12) == LinkerStatus_Ok);
  LinkerHandle* handle = NULL;
  CHECK(talvexLinkerHandleInit(&handle, context) == LinkerStatus_Ok);
  const uint8_t* out = (const uint8_t*)1;
  uint64_t size = 7;
  CHECK(talvexLinkerHandleLink(handle, &out, &size) == LinkerStatus_NothingPushed);
  CHECK(out == NULL && size == 0);
  CHECK(talvexLinkerHandleRelease(handle) == LinkerStatus_Ok);
  CHECK(talvexLinkerContextRelease(context) == LinkerStatus_Ok);

  if (failures == 0) puts("c abi: ok");
  return failures == 0 ? 0 : 1;
}
