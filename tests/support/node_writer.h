// Builds the bytes of an assembly data chunk for tests: node headers and body words from named bit fields, and the
// data that nodes point at, with offsets to patch in once it is placed.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "intake/binary_cursor.h"

namespace talvex::testing {

// A word assembled from bit fields: Bits().set(24, 2, 1).set(16, 1, 1).
struct Bits {
  std::uint32_t word = 0;
  Bits() = default;
  explicit Bits(std::uint32_t initial) : word(initial) {}
  Bits& set(unsigned lo, unsigned width, std::uint32_t value);
  Bits& on(unsigned bit) { return set(bit, 1, 1); }
  operator std::uint32_t() const { return word; }
};

// A node header word: opcode, size nibbles and the named fields; high bits through set().
Bits nodeHeaderWord(std::uint8_t opcode, unsigned sizeX = 0, unsigned sizeY = 0);

class ChunkWriter {
 public:
  std::uint32_t offset() const { return static_cast<std::uint32_t>(bytes_.size()); }
  ChunkWriter& u8(std::uint8_t v);
  ChunkWriter& u16(std::uint16_t v);
  ChunkWriter& u32(std::uint32_t v);
  ChunkWriter& f32(float v);
  ChunkWriter& raw(std::initializer_list<std::uint8_t> v);
  ChunkWriter& raw(const std::vector<std::uint8_t>& v);
  ChunkWriter& zeros(std::size_t n);
  // Appends a placeholder u32 and returns its position, for patch().
  std::uint32_t hole();
  void patch(std::uint32_t position, std::uint32_t value);

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint64_t size() const { return bytes_.size(); }
  // From an offset to the end of the chunk, as node spans are.
  BinaryCursor cursorAt(std::uint32_t offset) const;

 private:
  std::vector<std::uint8_t> bytes_;
};

inline std::uint32_t f32Bits(float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return bits;
}

// Little-endian readers over written output, for comparisons.
std::uint32_t loadU32(const std::uint8_t* p);
std::uint16_t loadU16(const std::uint8_t* p);
float loadF32(const std::uint8_t* p);

}  // namespace talvex::testing
