// The shader blob framing every GPU blob writer shares: the 32-byte header, the padded and hashed body,
// the binding tables and one sampler word per texture. The SPIR-V writer calls only these two.
#pragma once

#include <cstdint>

#include "codegen/ir.h"
#include "output/buffer_view.h"

namespace talvex {

inline constexpr std::uint32_t kShaderBlobHeaderBytes = 32;

struct ShaderBlobHeader {
  std::uint32_t usesSeed = 0;
  std::uint32_t uniformCount = 0;
  std::uint32_t textureCount = 0;
};

// The view stands at position 0 of an empty block; leaves it at 32, where the body starts.
void beginShaderBlob(BufferView& view, const ShaderBlobHeader& header);

// The body ends at the view's position: pads it, hashes body and padding, fills the hash and size words,
// appends the binding tables and, when samplerWords, one word per texture from its flag word (a texture
// past the flag list has flags 0).
void finishShaderBlob(BufferView& view, const BindingTables& tables, const CodegenVector<std::uint32_t>& textureFlags,
                      std::uint32_t textureCount, bool samplerWords);

}  // namespace talvex
