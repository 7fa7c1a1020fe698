/*
 * Drives the linker's C interface for a test and keeps what its callbacks report. The constructor
 * registers the callbacks on the context, then creates the handle and stores this host as its user
 * data; the callbacks come back through that pointer to append to the host's vectors. The
 * destructor releases the handle before the context it was made from.
 */
#include "support/test_host.h"

#include <stdexcept>

namespace talvex::fixture {
namespace {

TestHost* hostOf(LinkerHandle* handle) {
  void* data = nullptr;
  talvexLinkerHandleGetUserData(handle, &data);
  return static_cast<TestHost*>(data);
}

void recordMessage(LinkerHandle* handle, std::uint32_t level, const char* text) {
  hostOf(handle)->lines.push_back({level, text});
}

void recordCollision(LinkerHandle* handle, std::uint32_t kind, std::uint32_t oldUid, std::uint32_t newUid) {
  TestHost* host = hostOf(handle);
  host->collisions.push_back({kind, oldUid, newUid});
  if (host->onCollision) host->onCollision();
}

}  // namespace

TestHost::TestHost(bool handleCollisions, std::uint32_t engineId) {
  if (talvexLinkerContextInit(&context, 0x00010000, engineId) != 0) throw std::runtime_error("context");
  talvexLinkerContextSetCallback(context, LinkerCallback_Message, reinterpret_cast<LinkerCallback>(&recordMessage));
  if (handleCollisions) {
    talvexLinkerContextSetCallback(context, LinkerCallback_UidCollision,
                                   reinterpret_cast<LinkerCallback>(&recordCollision));
  }
  if (talvexLinkerHandleInit(&handle, context) != 0) throw std::runtime_error("handle");
  // The callbacks dereference this pointer, so it is set before any push or link can report.
  talvexLinkerHandleSetUserData(handle, this);
}

TestHost::~TestHost() {
  if (handle) talvexLinkerHandleRelease(handle);
  talvexLinkerContextRelease(context);
}

LinkerStatus TestHost::pushMemory(const Bytes& image, std::size_t misalign) {
  // Held through unique_ptr, each PlacedBytes keeps its address when the vector grows, so pointers
  // given to earlier pushes stay valid.
  kept_.push_back(std::make_unique<PlacedBytes>(image, misalign));
  return talvexLinkerHandlePushAssemblyMemory(handle, kept_.back()->data(), kept_.back()->size());
}

LinkerStatus TestHost::pushEx(std::uint32_t kind, const void* data, std::uint64_t size, std::uint32_t cacheIdHigh) {
  PushAssemblyDesc desc{kind, data, size, cacheIdHigh};
  return talvexLinkerHandlePushAssemblyEx(handle, &desc);
}

LinkerStatus TestHost::link() {
  const std::uint8_t* data = nullptr;
  std::uint64_t size = 0;
  return talvexLinkerHandleLink(handle, &data, &size);
}

std::uint32_t TestHost::lastVersion() const {
  // The preset shows through if the call leaves version unwritten.
  std::uint32_t version = 0xDEAD;
  talvexLinkerHandleGetLastTVXASMVersion(handle, &version);
  return version;
}

void TestHost::setOption(int index, std::uint64_t value) { talvexLinkerContextSetOption(context, index, value); }

}  // namespace talvex::fixture
