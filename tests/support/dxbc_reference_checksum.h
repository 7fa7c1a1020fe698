// A second container checksum, written apart from the library's: the RFC 1321 transform with its sine
// table computed, and the container's own finish built as whole byte blocks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace talvex::testing {

std::array<std::uint8_t, 16> referenceDxbcChecksum(const std::uint8_t* data, std::size_t length);
// How many 64-byte blocks the checksum of length bytes transforms.
std::size_t referenceDxbcChecksumBlocks(std::size_t length);

}  // namespace talvex::testing
