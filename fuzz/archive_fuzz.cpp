// "7z" and the input bytes pushed as an archive with every callback set, then Link. The callbacks read every
// byte and unit they are handed, so the sanitizers see any pointer or size that is off.
//
// The archive library and its decoders allocate what a header declares (dictionaries, filter streams): such
// allocations fail instead of ending the run, and the walk must answer 15 for them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "talvex_linker.h"

extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1:max_allocation_size_mb=2000"; }

namespace {

volatile std::uint32_t sink;

void touch(const void* data, std::uint64_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint32_t sum = 0;
  for (std::uint64_t i = 0; i < size; ++i) sum += p[i];
  sink = sum;
}

void touchName(const char16_t* name) {
  std::uint32_t sum = 0;
  for (; *name; ++name) sum += *name;
  sink = sum;
}

void onMessage(LinkerHandle*, std::uint32_t, const char* text) { touch(text, std::strlen(text)); }
void onDescription(LinkerHandle*, const char16_t* baseName, const char* text) {
  touchName(baseName);
  touch(text, std::strlen(text));
}
void onData(LinkerHandle*, const char16_t* name, const void* data, std::uint64_t size) {
  touchName(name);
  touch(data, size);
}
void onCollision(LinkerHandle*, std::uint32_t, std::uint32_t, std::uint32_t) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes = {'7', 'z'};
  bytes.insert(bytes.end(), data, data + size);

  LinkerContext* context = nullptr;
  LinkerHandle* handle = nullptr;
  if (talvexLinkerContextInit(&context, 0x00010000u, 12) != LinkerStatus_Ok) abort();
  auto set = [&](int index, auto callback) {
    talvexLinkerContextSetCallback(context, index, reinterpret_cast<LinkerCallback>(callback));
  };
  set(LinkerCallback_Message, onMessage);
  set(LinkerCallback_Description, onDescription);
  set(LinkerCallback_Assembly, onData);
  set(LinkerCallback_UidCollision, onCollision);
  set(LinkerCallback_ResourceName, onData);
  // Half the inputs leave callback 6 unset, so that callback 5 gets the resources.
  if (size & 1) set(LinkerCallback_ResourcePath, onData);
  if (talvexLinkerHandleInit(&handle, context) != LinkerStatus_Ok) abort();

  LinkerStatus status = talvexLinkerHandlePushAssemblyMemory(handle, bytes.data(), bytes.size());
  // 3 is exhausted memory.
  if (status != LinkerStatus_Ok && status != LinkerStatus_InvalidArgument && status != LinkerStatus_AssemblyRejected &&
      status != LinkerStatus_ArchiveUnreadable && status != LinkerStatus_ArchiveWithoutAssembly) {
    abort();
  }
  const std::uint8_t* out = nullptr;
  std::uint64_t outSize = 0;
  talvexLinkerHandleLink(handle, &out, &outSize);
  talvexLinkerHandleRelease(handle);
  talvexLinkerContextRelease(context);
  return 0;
}
