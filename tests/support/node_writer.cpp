/*
 * Appends values to a byte vector and reads them back low byte first, by shifting, so the layout
 * does not depend on the host's byte order. Floats take the same 32-bit path as bit patterns. A
 * value not known yet is written as a hole, whose returned position is later given to patch.
 */
#include "support/node_writer.h"

namespace talvex::testing {

Bits& Bits::set(unsigned lo, unsigned width, std::uint32_t value) {
  // A full-width field needs its own case, since shifting a 32-bit value by 32 is undefined.
  // Surplus value bits are cut off: set(8, 4, 0x1F) on 0 gives 0xF00, leaving the neighbouring
  // fields alone.
  const std::uint32_t mask = width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1u);
  word = (word & ~(mask << lo)) | ((value & mask) << lo);
  return *this;
}

Bits nodeHeaderWord(std::uint8_t opcode, unsigned sizeX, unsigned sizeY) {
  Bits b;
  b.set(0, 8, opcode).set(8, 4, sizeX).set(12, 4, sizeY);
  return b;
}

ChunkWriter& ChunkWriter::u8(std::uint8_t v) {
  bytes_.push_back(v);
  return *this;
}

ChunkWriter& ChunkWriter::u16(std::uint16_t v) {
  bytes_.push_back(static_cast<std::uint8_t>(v));
  bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
  return *this;
}

ChunkWriter& ChunkWriter::u32(std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return *this;
}

ChunkWriter& ChunkWriter::f32(float v) { return u32(f32Bits(v)); }

ChunkWriter& ChunkWriter::raw(std::initializer_list<std::uint8_t> v) {
  bytes_.insert(bytes_.end(), v.begin(), v.end());
  return *this;
}

ChunkWriter& ChunkWriter::raw(const std::vector<std::uint8_t>& v) {
  bytes_.insert(bytes_.end(), v.begin(), v.end());
  return *this;
}

ChunkWriter& ChunkWriter::zeros(std::size_t n) {
  bytes_.insert(bytes_.end(), n, 0);
  return *this;
}

std::uint32_t ChunkWriter::hole() {
  const std::uint32_t at = offset();
  u32(0);
  return at;
}

void ChunkWriter::patch(std::uint32_t position, std::uint32_t value) {
  // Overwrites in place and never grows the vector, so the four bytes must already exist.
  for (int i = 0; i < 4; ++i) bytes_[position + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

BinaryCursor ChunkWriter::cursorAt(std::uint32_t offset) const {
  // An offset at or past the end gives a default cursor. The cursor points into the vector, so
  // later appends may invalidate it.
  if (offset >= bytes_.size()) return {};
  return {bytes_.data() + offset, bytes_.size() - offset};
}

std::uint32_t loadU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint16_t loadU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

float loadF32(const std::uint8_t* p) {
  const std::uint32_t bits = loadU32(p);
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}

}  // namespace talvex::testing
