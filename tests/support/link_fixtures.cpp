/*
 * Packs input nodes into bytes, a header word followed by operand words, and links a host's handle
 * into an image that tests can inspect. linkHost copies the linker's bytes and has readLinkedImage
 * check that copy. nodeBytes then uses the offsets and sizes the reader found to cut out one body,
 * which u32At and f32At can read word by word.
 */
#include "support/link_fixtures.h"

#include <cstring>

#include "api/linker_handle.h"

namespace talvex::fixture {
namespace {

Bytes nodeWith(std::uint32_t header, std::initializer_list<std::uint32_t> words) {
  Bytes bytes;
  appendU32(bytes, header);
  for (std::uint32_t w : words) appendU32(bytes, w);
  return bytes;
}

// The opcode takes bits 0 to 7 and the sizes four bits each above it, so header(20, 3, 3) gives
// 0x3314 and a size past 15 loses its high bits.
std::uint32_t header(std::uint8_t opcode, unsigned sizeX, unsigned sizeY) {
  return opcode | (sizeX & 15) << 8 | (sizeY & 15) << 12;
}

}  // namespace

Bytes leafNode(std::uint8_t opcode, unsigned sizeX, unsigned sizeY) { return nodeWith(header(opcode, sizeX, sizeY), {}); }
Bytes pairNode(std::uint32_t a, std::uint32_t b, std::uint8_t opcode) { return nodeWith(header(opcode, 3, 3), {a, b}); }
Bytes unaryNode(std::uint32_t a, std::uint8_t opcode) { return nodeWith(header(opcode, 3, 3), {a}); }
Bytes bitmapInputNode(std::uint32_t inputUid, std::uint8_t opcode) {
  return nodeWith(header(opcode, 3, 3), {inputUid});
}
Bytes bitmapDataNode(std::uint32_t dataOffset, unsigned sizeX, unsigned sizeY) {
  return nodeWith(header(32, sizeX, sizeY) | (1u << 24), {dataOffset});
}
Bytes withHeaderBits(Bytes node, std::uint32_t bits) {
  putU32(node, 0, getU32(node, 0) | bits);
  return node;
}

LinkResult linkHost(TestHost& host, const testing::LinkedImageExpectations& expect) {
  LinkResult r;
  std::uint64_t size = 0;
  r.status = talvexLinkerHandleLink(host.handle, &r.data, &size);
  if (r.data) r.bytes.assign(r.data, r.data + size);
  if (!r.bytes.empty()) r.image = testing::readLinkedImage(r.bytes.data(), r.bytes.size(), expect);
  return r;
}

// A node index past the image throws from at(). Where the body size is unknown, 64 bytes are
// taken, cut at the image end: offset 100 in a 140-byte image yields 40 bytes.
Bytes nodeBytes(const LinkResult& result, std::uint32_t node) {
  const testing::LinkedNode& n = result.image.nodes.at(node);
  std::uint64_t size = n.layoutKnown ? n.bodySize : 64;
  size = std::min<std::uint64_t>(size, result.bytes.size() - n.offset);
  return Bytes(result.bytes.begin() + n.offset, result.bytes.begin() + static_cast<std::ptrdiff_t>(n.offset + size));
}

std::uint32_t u32At(const Bytes& bytes, std::size_t at) { return getU32(bytes, at); }
float f32At(const Bytes& bytes, std::size_t at) {
  const std::uint32_t bits = getU32(bytes, at);
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}

Bytes cacheDescriptionOf(const TestHost& host) {
  return Bytes(host.handle->cacheDescription.begin(), host.handle->cacheDescription.end());
}

}  // namespace talvex::fixture
