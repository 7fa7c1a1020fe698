// The wrapper around every GLSL, Metal and SPIR-V shader: a 32-byte header, the body, its zero padding,
// the binding tables and, for GLSL and SPIR-V, one sampler word per texture.
#pragma once

#include <cstdint>

namespace talvex {

struct BindingTables;
struct BufferView;

inline constexpr std::uint32_t kShaderBlobHeaderSize = 32;
inline constexpr std::uint32_t kShaderBlobHashOffset = 12;
inline constexpr std::uint32_t kShaderBlobSizeOffset = 28;
// Words that stand in the hash and size fields until the blob is finished.
inline constexpr std::uint32_t kShaderBlobPlaceholders[5] = {0xBADF00D0u, 0xBADF00D1u, 0xBADF00D2u, 0xBADF00D3u,
                                                             0xBADF00DFu};

struct ShaderBlobHeader {
  std::uint32_t usesSeed = 0;
  std::uint32_t uniformCount = 0;
  std::uint32_t textureCount = 0;
};

// Texture flag word f to its sampler word: nearest, linear, repeat, clamp, channel weights in bits 0 to 4.
constexpr std::uint32_t samplerWord(std::uint32_t flags) { return (flags >> 1) & 0x1F; }

// Writes the header at position 0 of the view's empty block; the body follows at position 32.
// Throws std::bad_alloc (nothing written).
void beginShaderBlob(BufferView& view, const ShaderBlobHeader& header);

// Pads the body (one to four zero bytes), hashes body and padding into the header, records the body size
// and appends the binding tables and the sampler words of the first samplerWords textures (0 for a blob
// without them; a texture past the flag list has flag word 0). The view ends at the end of the blob.
void finishShaderBlob(BufferView& view, const BindingTables& bindings, const std::uint32_t* textureFlags,
                      std::uint32_t textureFlagCount, std::uint32_t samplerWords);

}  // namespace talvex
