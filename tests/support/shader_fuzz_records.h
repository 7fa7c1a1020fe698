// Allocated IR record sequences shaped by fuzz input, well-formed by construction, for the shader writer
// fuzzers, and the framing every shader blob must have.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/shader_ir_builder.h"

namespace talvex::testing {

struct FuzzShader {
  bool seed = false;
  std::uint32_t textures = 0;
};

// Inputs of every slot file, then up to 400 records of every form the writers take (samples set the
// feature bit of their mode); every loop is closed and the output written last.
FuzzShader buildFuzzShader(const std::uint8_t* data, std::size_t size, ShaderIrBuilder& b);

// Aborts unless the blob frames its body exactly: header, size, one to four zero bytes of padding, the
// hash of body and padding, then tableWords binding words and, when samplerWords, one word per texture,
// with no placeholder left; and unless the text balances its braces and parentheses.
void checkShaderBlobFraming(const ShaderBlob& blob, std::uint32_t tableWords, bool samplerWords);

// Aborts when ok is false.
void fuzzCheck(bool ok);

}  // namespace talvex::testing
