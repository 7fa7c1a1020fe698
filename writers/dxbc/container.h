// The DXBC blob around one pixel shader: the blob head, the container with its two signatures and the
// program chunk head, the declarations, and the sealing of sizes and checksum once the program is written.
#pragma once

#include <cstdint>

namespace talvex {

struct BufferView;

// Blob offsets.
inline constexpr std::uint64_t kDxbcBlobFlagsAt = 0;
inline constexpr std::uint64_t kDxbcBlobConstantCountAt = 4;
inline constexpr std::uint64_t kDxbcBlobContainerSizeAt = 8;
inline constexpr std::uint64_t kDxbcContainerAt = 12;
// Container offsets.
inline constexpr std::uint64_t kDxbcChecksumAt = 4;
inline constexpr std::uint64_t kDxbcHashedFrom = 20;
inline constexpr std::uint64_t kDxbcContainerSizeAt = 24;
inline constexpr std::uint64_t kDxbcProgramChunkSizeAt = 152;
inline constexpr std::uint64_t kDxbcProgramLengthAt = 160;
inline constexpr std::uint64_t kDxbcDeclarationsAt = 164;

inline constexpr std::uint32_t kDxbcSeedFlag = 16;
inline constexpr std::uint32_t kDxbcSeedEntry = 0x0001FFFF;  // one lane, base 0: the seed register
inline constexpr std::uint32_t kDxbcSamplerModes = 4;

// What the declarations declare.
struct DxbcShaderShape {
  std::uint32_t blobFlags = 0;          // 16 with the seed, OR the sampler-mode bits
  std::uint32_t constantRegisters = 0;  // cb0 size
  std::uint32_t temps = 0;
  std::uint32_t textures = 0;
};

inline std::uint32_t dxbcSamplerCount(std::uint32_t blobFlags) {
  std::uint32_t n = 0;
  for (std::uint32_t m = 0; m < kDxbcSamplerModes; ++m) n += (blobFlags >> m) & 1;
  return n;
}

// Writes everything up to the last declaration at the view's position, reserving it in one step; the
// sizes and the checksum are placeholders.
void writeDxbcFixedPart(BufferView& view, const DxbcShaderShape& shape);
// Appends ret, patches the three sizes and writes the checksum; the view stands after ret.
void sealDxbcContainer(BufferView& view, std::uint64_t blobStart);
// The shader of a damaged function, o0.x = 0, written over whatever stands from blobStart on.
void writeDxbcFallbackShader(BufferView& view, std::uint64_t blobStart);

}  // namespace talvex
