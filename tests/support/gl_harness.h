// Runs a GLSL shader blob as an engine would: one pixel of a 1x1 RGBA32F target on a surfaceless EGL
// display (a pbuffer one where that is missing), an OpenGL 3.3 core context, the uniforms bound from the
// blob's binding table and the textures from its sampler words. Every shader also goes through
// glslangValidator.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/shader_ir_builder.h"

namespace talvex::testing {

// Where a binding table word takes its value from.
enum class BindingSource : std::uint32_t { File0 = 0, Keyed = 3, File1 = 4, File2 = 5 };

struct GlImage {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  bool grey = false;             // one float per texel, else four
  std::vector<float> texels;     // rows from the bottom (texture coordinate y = 0)
};

struct GlRunInput {
  float uv[2] = {0.0f, 0.0f};
  std::uint32_t seed = 0;
  // The four lane words of each slot or input a binding word names.
  std::map<std::pair<BindingSource, std::uint32_t>, std::array<std::uint32_t, 4>> values;
  std::vector<GlImage> images;  // texture t of the blob
};

struct GlRunResult {
  bool ok = false;
  std::string error;  // compile or link log, or what the harness could not do
  std::array<float, 4> colour{};
};

// The blob's binding words, each with its source and id, in table order.
std::vector<std::pair<BindingSource, std::uint32_t>> bindingWords(const ShaderBlob& blob);

GlRunResult runGlslBlob(const ShaderBlob& blob, const GlRunInput& input);

struct GlslangResult {
  bool ok = false;
  std::string log;
};
// glslangValidator -S frag on a copy of the text whose first line is "#version 400".
GlslangResult validateGlslText(const std::string& text);

}  // namespace talvex::testing
