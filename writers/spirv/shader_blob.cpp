#include "writers/spirv/shader_blob.h"

#include <xxhash.h>

namespace talvex {

namespace {
constexpr std::uint32_t kHashPlaceholders[4] = {0xBADF00D0u, 0xBADF00D1u, 0xBADF00D2u, 0xBADF00D3u};
constexpr std::uint32_t kSizePlaceholder = 0xBADF00DFu;

void patchU32(BufferView& view, std::uint64_t at, std::uint32_t word) {
  for (unsigned i = 0; i < 4; ++i) view.data[at + i] = static_cast<std::uint8_t>(word >> (8 * i));
}
}  // namespace

void beginShaderBlob(BufferView& view, const ShaderBlobHeader& header) {
  ensureViewCapacity(view, kShaderBlobHeaderBytes);
  appendU32(view, header.usesSeed);
  appendU32(view, header.uniformCount);
  appendU32(view, header.textureCount);
  for (std::uint32_t w : kHashPlaceholders) appendU32(view, w);
  appendU32(view, kSizePlaceholder);
}

void finishShaderBlob(BufferView& view, const BindingTables& tables, const CodegenVector<std::uint32_t>& textureFlags,
                      std::uint32_t textureCount, bool samplerWords) {
  const std::uint64_t end = view.pos;
  const std::uint64_t bodySize = end - kShaderBlobHeaderBytes;
  // One to four zero bytes: an aligned body still gets a whole word.
  const std::uint64_t pad = 4 - (end & 3);
  ensureViewCapacity(view, pad);
  for (std::uint64_t i = 0; i < pad; ++i) appendU8(view, 0);
  const std::uint64_t padded = view.pos;
  const XXH128_hash_t hash =
      XXH3_128bits(view.data + kShaderBlobHeaderBytes, static_cast<std::size_t>(padded - kShaderBlobHeaderBytes));
  patchU32(view, 12, static_cast<std::uint32_t>(hash.low64));
  patchU32(view, 16, static_cast<std::uint32_t>(hash.low64 >> 32));
  patchU32(view, 20, static_cast<std::uint32_t>(hash.high64));
  patchU32(view, 24, static_cast<std::uint32_t>(hash.high64 >> 32));
  patchU32(view, 28, static_cast<std::uint32_t>(bodySize));
  writeBindingTables(tables, view);
  if (!samplerWords) return;
  ensureViewCapacity(view, 4ull * textureCount);
  for (std::uint32_t t = 0; t < textureCount; ++t) {
    const std::uint32_t flags = t < textureFlags.size() ? textureFlags[t] : 0;
    appendU32(view, (flags >> 1) & 0x1F);
  }
}

}  // namespace talvex
