/*
 * Hands out numbered memory regions, each placed at the top of its own mmap block so that its end
 * meets a page without access. Two address views exist for one region: reads and writes by the
 * test go through the host pointer, while address() gives the generated code a host or a guest
 * address by mode. A caller adds regions, fills them, takes snapshot() before the run and passes
 * it to changesSince() afterwards to learn what was written.
 */
#include "support/x86_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace talvex::testing {
namespace {

std::size_t pageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }
std::size_t roundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

}  // namespace

X86TestMemory::X86TestMemory(X86RunMode mode) : mode_(mode), nextGuest_(0x10000000) {}

X86TestMemory::~X86TestMemory() {
  for (Region& r : regions_) munmap(r.mapBase, r.mapBytes);
}

std::uint32_t X86TestMemory::addRegion(std::size_t bytes) {
  const std::size_t page = pageSize();
  // A request for zero bytes still gets 16, so each region has an address of its own.
  const std::size_t size = roundUp(bytes == 0 ? 16 : bytes, 16);
  const std::size_t pages = roundUp(size, page);
  void* base = mmap(nullptr, pages + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
  auto* bytesBase = static_cast<std::uint8_t*>(base);
  mprotect(bytesBase + pages, page, PROT_NONE);
  // The region is pushed up against the guard page: with 4096-byte pages a request for 20 bytes
  // becomes 32, and host lies at mapBase + 4064.
  Region r{bytesBase, pages + page, bytesBase + pages - size, size, nextGuest_};
  // A free page between guest regions, so that running off one faults.
  nextGuest_ += pages + page;
  regions_.push_back(r);
  return static_cast<std::uint32_t>(regions_.size() - 1);
}

std::uint64_t X86TestMemory::address(std::uint32_t region, std::uint64_t offset) const {
  const Region& r = regions_[region];
  if (mode_ == X86RunMode::Native) return reinterpret_cast<std::uintptr_t>(r.host) + offset;
  // Keeps the region's offset within its pages, so guest code also reaches the end of its mapping
  // right after the last byte.
  return r.guest + static_cast<std::uint64_t>(r.host - r.mapBase) + offset;
}

void X86TestMemory::putPointer(std::uint32_t region, std::uint64_t offset, std::uint64_t address) {
  // On 32-bit code this copies the low half of the address, as x86 is little-endian.
  std::memcpy(host(region) + offset, &address, is32() ? 4 : 8);
}
void X86TestMemory::putU32(std::uint32_t region, std::uint64_t offset, std::uint32_t value) {
  std::memcpy(host(region) + offset, &value, 4);
}
void X86TestMemory::putF32(std::uint32_t region, std::uint64_t offset, float value) {
  std::memcpy(host(region) + offset, &value, 4);
}
std::uint32_t X86TestMemory::u32(std::uint32_t region, std::uint64_t offset) const {
  std::uint32_t v;
  std::memcpy(&v, host(region) + offset, 4);
  return v;
}
float X86TestMemory::f32(std::uint32_t region, std::uint64_t offset) const {
  float v;
  std::memcpy(&v, host(region) + offset, 4);
  return v;
}

X86TestMemory::Mapping X86TestMemory::mapping(std::uint32_t region) const {
  const Region& r = regions_[region];
  // The guard page is left out of the length.
  return Mapping{r.mapBase, r.guest, r.mapBytes - pageSize()};
}

std::vector<std::vector<std::uint8_t>> X86TestMemory::snapshot() const {
  std::vector<std::vector<std::uint8_t>> out;
  for (const Region& r : regions_) out.emplace_back(r.host, r.host + r.size);
  return out;
}

std::vector<X86TestMemory::Change> X86TestMemory::changesSince(
    const std::vector<std::vector<std::uint8_t>>& before) const {
  std::vector<Change> out;
  // Regions added after the snapshot have no copy to compare with and are passed over.
  for (std::uint32_t i = 0; i < regions_.size() && i < before.size(); ++i) {
    const Region& r = regions_[i];
    std::size_t j = 0;
    while (j < r.size) {
      if (r.host[j] == before[i][j]) {
        ++j;
        continue;
      }
      // Adjacent differing bytes form one change: if bytes 4, 5 and 7 differ, the result is {4, 2
      // bytes} and {7, 1 byte}.
      std::size_t start = j;
      while (j < r.size && r.host[j] != before[i][j]) ++j;
      out.push_back(Change{i, start, j - start});
    }
  }
  return out;
}

}  // namespace talvex::testing
