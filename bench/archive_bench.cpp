#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/linker_handle.h"
#include "intake/archive_intake.h"
#include "link/state/archive_push.h"
#include "talvex_linker.h"

namespace talvex {
namespace {

using Bytes = std::vector<std::uint8_t>;

la_ssize_t appendOut(struct archive*, void* out, const void* data, std::size_t size) {
  auto* bytes = static_cast<Bytes*>(out);
  bytes->insert(bytes->end(), static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
  return static_cast<la_ssize_t>(size);
}

// One solid LZMA2 block: every other member an assembly, the rest resources, each memberSize bytes.
Bytes solidArchive(int members, std::size_t memberSize, bool alternate) {
  Bytes out;
  struct archive* writer = archive_write_new();
  archive_write_set_format_7zip(writer);
  archive_write_set_format_option(writer, "7zip", "compression", "lzma2");
  archive_write_set_format_option(writer, "7zip", "compression-level", "1");
  archive_write_open(writer, &out, nullptr, appendOut, nullptr);
  std::string data(memberSize, '\0');
  for (int i = 0; i < members; ++i) {
    bool assembly = alternate ? (i % 2 == 0) : i == 0;
    std::string name = "assemblies/content/0000/m" + std::to_string(i) + (assembly ? ".tvxasm" : ".bin");
    for (std::size_t k = 0; k < memberSize; ++k) data[k] = static_cast<char>((k * 31 + static_cast<std::size_t>(i)) >> 3);
    if (assembly) std::memcpy(data.data(), "TVAM", 4);
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(memberSize));
    archive_write_header(writer, entry);
    archive_write_data(writer, data.data(), data.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  return out;
}

const Bytes& cachedArchive(int members, std::size_t memberSize, bool alternate) {
  static std::map<std::pair<int, std::size_t>, Bytes> archives;
  auto key = std::make_pair(alternate ? members : -members, memberSize);
  auto it = archives.find(key);
  if (it == archives.end()) it = archives.emplace(key, solidArchive(members, memberSize, alternate)).first;
  return it->second;
}

std::uint64_t heapInUse() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Heap in use, sampled in every callback: what the walk holds while it hands a member over.
struct HeapSampler {
  std::uint64_t start = 0;
  std::uint64_t peak = 0;
  void sample() {
    std::uint64_t now = heapInUse();
    if (now > peak) peak = now;
  }
};
HeapSampler* sampler = nullptr;

void onData(LinkerHandle*, const char16_t*, const void* data, std::uint64_t size) {
  benchmark::DoNotOptimize(data);
  benchmark::DoNotOptimize(size);
  if (sampler) sampler->sample();
}

class KeepingSink final : public ArchiveMemberSink {
 public:
  bool pushAssemblyMember(LinkHost&, ByteBuffer&& bytes, std::uint32_t, const ByteBuffer** kept) override {
    buffers.push_back(std::make_unique<ByteBuffer>(std::move(bytes)));
    *kept = buffers.back().get();
    return true;
  }
  std::vector<std::unique_ptr<ByteBuffer>> buffers;
};

void pushArchiveBench(benchmark::State& state, const Bytes& archive) {
  LinkerContext* context = nullptr;
  LinkerHandle* handle = nullptr;
  talvexLinkerContextInit(&context, 0x00010000u, 12);
  talvexLinkerContextSetCallback(context, LinkerCallback_Assembly, reinterpret_cast<LinkerCallback>(onData));
  talvexLinkerContextSetCallback(context, LinkerCallback_ResourcePath, reinterpret_cast<LinkerCallback>(onData));
  talvexLinkerHandleInit(&handle, context);
  HeapSampler heap;
  for (auto _ : state) {
    KeepingSink keeping;
    heap.start = heapInUse();
    heap.peak = heap.start;
    sampler = &heap;
    LinkerStatus status = pushArchive(*handle, archive.data(), archive.size(), 0, keeping);
    sampler = nullptr;
    if (status != LinkerStatus_Ok) state.SkipWithError("push failed");
  }
  state.counters["peak_heap_bytes"] = static_cast<double>(heap.peak - heap.start);
  state.counters["archive_bytes"] = static_cast<double>(archive.size());
  talvexLinkerHandleRelease(handle);
  talvexLinkerContextRelease(context);
}

// Members of one solid block are decoded once: time and heap grow with the member count.
void pushSolidArchive(benchmark::State& state) {
  pushArchiveBench(state, cachedArchive(static_cast<int>(state.range(0)), 4096, true));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(pushSolidArchive)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// One resource is held at a time: the peak stays that of the largest member, however many there are.
void pushLargeResources(benchmark::State& state) {
  pushArchiveBench(state, cachedArchive(static_cast<int>(state.range(0)), std::size_t{1} << 20, false));
}
BENCHMARK(pushLargeResources)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvex
