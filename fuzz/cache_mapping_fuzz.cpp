// Untrusted bytes handed back to GetCacheMapping as the previous blob, after a link of one fixed cached
// assembly. Each blob is copied into a block of exactly its declared size, so any read past the declared end
// is caught; inputs shorter than they declare are skipped, since the export has no length to check them by.
// A blob that is accepted must give a blob that is itself accepted; a refused one leaves the handle usable.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "link/image/cache_mapping.h"
#include "support/assembly_writer.h"
#include "support/fuzz_seeds.h"
#include "talvex_linker.h"

namespace {

using talvex::fixture::Bytes;

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

std::uint32_t wordOf(const std::uint8_t* p, std::size_t index) {
  std::uint32_t v;
  std::memcpy(&v, p + index * 4, 4);
  return v;
}

Bytes node(std::uint32_t header, std::vector<std::uint32_t> words) {
  Bytes b;
  talvex::fixture::appendU32(b, header);
  for (std::uint32_t w : words) talvex::fixture::appendU32(b, w);
  return b;
}

// Four nodes reading inputs, a leaf; a float4 and a float constant, two inputs that are not.
Bytes fixedAssembly() {
  talvex::fixture::AssemblyLayout layout;
  layout.cacheIdLow = 12;
  constexpr std::uint32_t kSize = (3u << 8) | (3u << 12);
  for (std::uint32_t uid : {300u, 300u, 301u, 302u}) layout.nodes.push_back(node(32 | kSize, {uid}));
  layout.nodes.push_back(node(12 | kSize, {}));
  layout.outputUids = {10};
  layout.outputNodes = {2};
  layout.inputs = {{3, 300}, {0, 301}, {3, 302}, {3, 303}};
  layout.inputDefaults.assign(16, 7);
  return talvex::fixture::writeAssembly(layout);
}

class FixedLink {
 public:
  FixedLink() : image_(fixedAssembly()) {
    check(talvexLinkerContextInit(&context_, 0x00010000, 12) == LinkerStatus_Ok, "context");
    check(talvexLinkerContextSetOption(context_, 1, 0) == LinkerStatus_Ok, "option");
    check(talvexLinkerHandleInit(&handle_, context_) == LinkerStatus_Ok, "handle");
  }
  ~FixedLink() {
    talvexLinkerHandleRelease(handle_);
    talvexLinkerContextRelease(context_);
  }

  void link(std::uint32_t constant) {
    PushAssemblyDesc desc{0, image_.data(), image_.size(), 3};
    check(talvexLinkerHandlePushAssemblyEx(handle_, &desc) == LinkerStatus_Ok, "push");
    const std::uint32_t value[4] = {constant, 1, 2, 3};
    check(talvexLinkerConstifyInput(handle_, 300, reinterpret_cast<const std::uint8_t*>(value)) == 0, "constify");
    check(talvexLinkerConstifyInput(handle_, 301, nullptr) == 0, "constify");
    const std::uint8_t* out = nullptr;
    check(talvexLinkerHandleLink(handle_, &out, nullptr) == LinkerStatus_Ok, "link");
  }

  LinkerStatus mapping(const std::uint32_t* previous, Bytes& blob) {
    const std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
    const LinkerStatus status = talvexLinkerHandleGetCacheMapping(handle_, &data, &size, previous);
    blob.assign(data, data + (data ? size : 0));
    return status;
  }

 private:
  Bytes image_;
  LinkerContext* context_ = nullptr;
  LinkerHandle* handle_ = nullptr;
};

FixedLink& fixedLink() {
  static FixedLink* link = new FixedLink();  // lives for the process, as libFuzzer never returns
  return *link;
}

// A blob of the fixed link without a mapping, and one with a mapping against it.
std::vector<Bytes> goodBlobs() {
  FixedLink& f = fixedLink();
  Bytes first, second;
  f.link(40);
  f.mapping(nullptr, first);
  f.link(41);
  f.mapping(reinterpret_cast<const std::uint32_t*>(first.data()), second);
  return {first, second};
}

void checkBlob(const Bytes& blob) {
  check(blob.size() >= 16, "short blob");
  check(16 + std::uint64_t{wordOf(blob.data(), 2)} + wordOf(blob.data(), 3) == blob.size(), "blob size");
  // What the library writes, it accepts back.
  std::unique_ptr<std::uint32_t[]> copy(new std::uint32_t[blob.size() / 4]);
  std::memcpy(copy.get(), blob.data(), blob.size());
  talvex::CacheDescriptionView previous;
  check(talvex::validateCacheMappingHeader(copy.get(), previous), "own blob refused");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  talvex::fixture::seedEmptyCorpus(*argc, *argv, goodBlobs);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 16) return -1;
  const std::uint64_t declared = 16 + std::uint64_t{wordOf(data, 2)} + wordOf(data, 3);
  if (declared > size) return -1;
  static const std::vector<Bytes> good = goodBlobs();

  // Exactly the declared bytes, in a block of their own.
  std::unique_ptr<std::uint8_t[]> previous(new std::uint8_t[declared]);
  std::memcpy(previous.get(), data, declared);
  FixedLink& f = fixedLink();
  f.link(data[size - 1]);
  Bytes blob;
  const LinkerStatus status = f.mapping(reinterpret_cast<const std::uint32_t*>(previous.get()), blob);
  check(status == LinkerStatus_Ok || status == LinkerStatus_BadPreviousMapping, "status");
  if (status == LinkerStatus_Ok) {
    checkBlob(blob);
    check(wordOf(blob.data(), 2) != 0, "mapping left out");
  } else {
    check(blob.empty(), "bytes after a refusal");
    check(f.mapping(reinterpret_cast<const std::uint32_t*>(good[0].data()), blob) == LinkerStatus_Ok, "retry");
    checkBlob(blob);
  }
  return 0;
}
