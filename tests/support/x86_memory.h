// Memory that generated x86 functions run against in tests: each region is 16-aligned and ends at an
// inaccessible page on the host, and is mapped on its own (with unmapped pages around it) in the emulator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace talvex::testing {

enum class X86RunMode : std::uint8_t {
  Native,      // the host runs the code; addresses are host addresses
  Emulated32,  // unicorn, 32-bit; addresses are guest addresses below 4 GiB
  Emulated64,  // unicorn, 64-bit
};

class X86TestMemory {
 public:
  explicit X86TestMemory(X86RunMode mode);
  ~X86TestMemory();
  X86TestMemory(const X86TestMemory&) = delete;
  X86TestMemory& operator=(const X86TestMemory&) = delete;

  // A zeroed region of at least `bytes` (rounded up to 16); returns its number.
  std::uint32_t addRegion(std::size_t bytes);
  std::uint8_t* host(std::uint32_t region) const { return regions_[region].host; }
  std::size_t size(std::uint32_t region) const { return regions_[region].size; }
  // The address the generated code sees.
  std::uint64_t address(std::uint32_t region, std::uint64_t offset = 0) const;
  // A pointer field as the code reads it: 4 bytes on 32-bit code, 8 on 64-bit.
  void putPointer(std::uint32_t region, std::uint64_t offset, std::uint64_t address);
  void putU32(std::uint32_t region, std::uint64_t offset, std::uint32_t value);
  void putF32(std::uint32_t region, std::uint64_t offset, float value);
  std::uint32_t u32(std::uint32_t region, std::uint64_t offset) const;
  float f32(std::uint32_t region, std::uint64_t offset) const;

  X86RunMode mode() const { return mode_; }
  bool is32() const { return mode_ == X86RunMode::Emulated32; }
  std::uint32_t regionCount() const { return static_cast<std::uint32_t>(regions_.size()); }

  // For the emulator: the page-aligned host range and guest address that hold a region.
  struct Mapping {
    std::uint8_t* hostPages;
    std::uint64_t guestPages;
    std::size_t pageBytes;
  };
  Mapping mapping(std::uint32_t region) const;

  // Copies of every region's bytes, and the byte ranges of one region that differ from a copy.
  std::vector<std::vector<std::uint8_t>> snapshot() const;
  struct Change {
    std::uint32_t region;
    std::size_t offset;
    std::size_t bytes;
  };
  std::vector<Change> changesSince(const std::vector<std::vector<std::uint8_t>>& before) const;

 private:
  struct Region {
    std::uint8_t* mapBase;  // mmap'd: pages, then the guard page
    std::size_t mapBytes;
    std::uint8_t* host;
    std::size_t size;
    std::uint64_t guest;    // guest address of the first page (emulated modes)
  };
  X86RunMode mode_;
  std::vector<Region> regions_;
  std::uint64_t nextGuest_;
};

}  // namespace talvex::testing
