/*
 * Frames a shader body: beginShaderBlob writes the counts and placeholder words, the caller
 * appends the body, and finishShaderBlob pads it, fills in hash and size and appends the tables.
 * The two must run in that order on one block that starts empty.
 */
#include "writers/shader_blob.h"

#include <xxhash.h>

#include "codegen/ir.h"
#include "output/buffer_view.h"
#include "output/checks.h"

namespace talvex {

void beginShaderBlob(BufferView& view, const ShaderBlobHeader& header) {
  TALVEX_CHECK(view.pos == 0, "a shader blob starts at the beginning of its block");
  ensureViewCapacity(view, kShaderBlobHeaderSize);
  appendU32(view, header.usesSeed);
  appendU32(view, header.uniformCount);
  appendU32(view, header.textureCount);
  for (std::uint32_t word : kShaderBlobPlaceholders) appendU32(view, word);
}

void finishShaderBlob(BufferView& view, const BindingTables& bindings, const std::uint32_t* textureFlags,
                      std::uint32_t textureFlagCount, std::uint32_t samplerWords) {
  const std::uint64_t end = view.pos;
  // An end at 45 gets 3 bytes, an end at 48 gets 4.
  TALVEX_CHECK(end >= kShaderBlobHeaderSize, "a shader blob finished before its header");
  // At least one zero byte, so an aligned body gets four.
  const std::uint32_t pad = 4 - static_cast<std::uint32_t>(end & 3);
  ensureViewCapacity(view, pad);
  for (std::uint32_t k = 0; k < pad; ++k) appendU8(view, 0);
  const std::uint64_t padded = view.pos;

  const XXH128_hash_t hash =
      XXH3_128bits(view.data + kShaderBlobHeaderSize, static_cast<std::size_t>(padded - kShaderBlobHeaderSize));
  // Sixteen hash bytes from 12 lead straight to the size field at 28. The size leaves out the
  // padding the hash covers: an end at 45 stores 13.
  view.pos = kShaderBlobHashOffset;
  appendU64(view, hash.low64);
  appendU64(view, hash.high64);
  appendU32(view, static_cast<std::uint32_t>(end - kShaderBlobHeaderSize));
  // Without this the binding tables would overwrite the body.
  view.pos = padded;

  writeBindingTables(bindings, view);
  if (samplerWords == 0) return;
  ensureViewCapacity(view, 4ull * samplerWords);
  for (std::uint32_t t = 0; t < samplerWords; ++t) {
    appendU32(view, samplerWord(t < textureFlagCount ? textureFlags[t] : 0));
  }
}

}  // namespace talvex
