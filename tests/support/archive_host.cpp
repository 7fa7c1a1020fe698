/*
 * Routes the linker's archive callbacks to the ArchiveHost registered for their handle and stores
 * what they were given. attach enters the host in a global map and installs the callbacks on the
 * context; each callback works out its data size and passes it to record, which looks the host up
 * again. Mismatches are counted instead of failing at once, so a test checks the counters after
 * the link. The host's destructor takes it out of the map.
 */
#include "support/archive_host.h"

#include <cstring>
#include <map>
#include <mutex>

namespace talvex::testing {
namespace {

std::mutex hostsLock;
std::map<const LinkerHandle*, ArchiveHost*>& hosts() {
  static std::map<const LinkerHandle*, ArchiveHost*> byHandle;
  return byHandle;
}

ArchiveHost* hostOf(LinkerHandle* handle) {
  // The lock covers only the lookup. Holding it through record would deadlock if a re-entrant call
  // led to another callback on this thread, as the mutex is not recursive. The host must therefore
  // outlive any link that uses it.
  std::lock_guard<std::mutex> lock(hostsLock);
  auto it = hosts().find(handle);
  return it == hosts().end() ? nullptr : it->second;
}

void record(LinkerHandle* handle, int callback, const char16_t* name, const void* data, std::uint64_t size) {
  ArchiveHost* host = hostOf(handle);
  if (!host) return;
  // Can differ when one host was attached to a second handle: the older map entry stays, but
  // expectedHandle names the newer one.
  if (handle != host->expectedHandle) ++host->wrongHandle;
  // uselocale(nullptr) only asks for the thread's locale and does not change it.
  if (host->expectedLocale && uselocale(nullptr) != host->expectedLocale) ++host->wrongLocale;
  if (size != 0 && data == nullptr) ++host->wrongSize;
  void* user = nullptr;
  if (talvexLinkerHandleGetUserData(handle, &user) != LinkerStatus_Ok) ++host->userDataFailures;
  host->calls.push_back({callback, name ? std::u16string(name) : std::u16string(u"(null)"),
                         size ? std::string(static_cast<const char*>(data), size) : std::string()});
  if (callback == LinkerCallback_Assembly) host->callbackData.push_back(data);
  if (host->tryReentry) {
    const std::uint8_t* out = nullptr;
    std::uint64_t outSize = 0;
    static const char kArchiveStart[] = "7z";
    // Each callback adds three statuses, in the order link, push, release.
    host->reentryStatuses.push_back(talvexLinkerHandleLink(handle, &out, &outSize));
    host->reentryStatuses.push_back(talvexLinkerHandlePushAssemblyMemory(handle, kArchiveStart, 2));
    host->reentryStatuses.push_back(talvexLinkerHandleRelease(handle));
  }
}

void onDescription(LinkerHandle* handle, const char16_t* baseName, const char* text) {
  record(handle, LinkerCallback_Description, baseName, text, text ? std::strlen(text) : 0);
}
void onAssembly(LinkerHandle* handle, const char16_t* baseName, const void* data, std::uint64_t size) {
  record(handle, LinkerCallback_Assembly, baseName, data, size);
}
void onResourceName(LinkerHandle* handle, const char16_t* baseName, const void* data, std::uint64_t size) {
  record(handle, LinkerCallback_ResourceName, baseName, data, size);
}
void onResourcePath(LinkerHandle* handle, const char16_t* path, const void* data, std::uint64_t size) {
  record(handle, LinkerCallback_ResourcePath, path, data, size);
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ArchiveCall& call) {
  out << call.callback << "(\"";
  for (char16_t unit : call.name) {
    if (unit >= 0x20 && unit < 0x7F) {
      out << static_cast<char>(unit);
    } else {
      // The stream goes back to decimal, or the byte count after the name would print in hex.
      out << "\\u" << std::hex << static_cast<unsigned>(unit) << std::dec;
    }
  }
  return out << "\", " << call.bytes.size() << " bytes)";
}

ArchiveHost::~ArchiveHost() {
  std::lock_guard<std::mutex> lock(hostsLock);
  // One host may be registered under several handles, so the whole map is searched; handles since
  // taken over by another host are left alone.
  for (auto it = hosts().begin(); it != hosts().end();) {
    it = it->second == this ? hosts().erase(it) : std::next(it);
  }
}

void ArchiveHost::attach(LinkerContext* context, LinkerHandle* handle, bool withPath) {
  expectedHandle = handle;
  {
    std::lock_guard<std::mutex> lock(hostsLock);
    hosts()[handle] = this;
  }
  // Callbacks belong to the context, so they also fire for its other handles; record ignores those
  // without a host.
  auto set = [context](int index, auto callback) {
    EXPECT_EQ(talvexLinkerContextSetCallback(context, index, reinterpret_cast<LinkerCallback>(callback)),
              LinkerStatus_Ok);
  };
  set(LinkerCallback_Description, onDescription);
  set(LinkerCallback_Assembly, onAssembly);
  set(LinkerCallback_ResourceName, onResourceName);
  set(LinkerCallback_ResourcePath, withPath ? reinterpret_cast<LinkerCallback>(onResourcePath) : nullptr);
}

}  // namespace talvex::testing
