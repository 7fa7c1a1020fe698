// Function-less assemblies for link tests, node by node in the input encoding, and a link that hands back
// the image read by the independent reader.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/assembly_writer.h"
#include "support/linked_image_reader.h"
#include "support/test_host.h"

namespace talvex::fixture {

// Input-encoded nodes. Local indices name earlier nodes of the same assembly.
Bytes leafNode(std::uint8_t opcode = 12, unsigned sizeX = 3, unsigned sizeY = 3);
Bytes pairNode(std::uint32_t a, std::uint32_t b, std::uint8_t opcode = 38);  // reads two nodes
Bytes unaryNode(std::uint32_t a, std::uint8_t opcode = 20);                  // reads one node
Bytes bitmapInputNode(std::uint32_t inputUid, std::uint8_t opcode = 32);     // reads an input
// Source format 1, in place on engines with a GPU generator: 2^(sizeX + sizeY) bytes at `offset` in the chunk.
Bytes bitmapDataNode(std::uint32_t dataOffset, unsigned sizeX = 3, unsigned sizeY = 3);
Bytes withHeaderBits(Bytes node, std::uint32_t bits);

// Image output descriptor (format word low 16 bits) and a numeric output of IO type t.
inline std::uint32_t imageOutput(std::uint32_t format = 0x17, bool flag = false) {
  return (format & 0xFFFF) | (flag ? 0x10000u : 0);
}

struct LinkResult {
  LinkerStatus status = 0;
  Bytes bytes;
  testing::LinkedImage image;
  const std::uint8_t* data = nullptr;
};

// Links the host's handle and reads the image (when there is one).
LinkResult linkHost(TestHost& host, const testing::LinkedImageExpectations& expect = {});

// A node's body in the image, header included, as far as the reader knows its size (else 64 bytes or less).
Bytes nodeBytes(const LinkResult& result, std::uint32_t node);
std::uint32_t u32At(const Bytes& bytes, std::size_t at);
float f32At(const Bytes& bytes, std::size_t at);

// The handle's cache description.
Bytes cacheDescriptionOf(const TestHost& host);

}  // namespace talvex::fixture
