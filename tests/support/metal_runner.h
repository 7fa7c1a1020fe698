// Runs Metal shader blobs on the CPU: the text is compiled as C++17 against the tests' own metal_stdlib
// by clang++ at run time, with an appended entry that builds the input, texture and uniform arguments,
// calls the fragment function and copies its colour out. The uniform buffer is built from the binding
// table at exactly the size the sub-header names; textures are stand-ins that sample test images by the
// documented address and filter meanings and record every call.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "support/gl_harness.h"
#include "support/shader_ir_builder.h"

namespace talvex::testing {

struct MetalSubHeader {
  std::uint32_t tag = 0;
  std::uint32_t uniformSize = 0;
  std::uint32_t textureCount = 0;
};
MetalSubHeader readMetalSubHeader(const ShaderBlob& blob);
// The Metal text: the body after its sub-header.
std::string metalText(const ShaderBlob& blob);

struct MetalSampleCall {
  std::uint32_t texture = 0;
  std::uint32_t address = 0;  // 0 repeat, 1 clamp to edge
  std::uint32_t filter = 0;   // 0 nearest, 1 linear
};

struct MetalMember {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

struct MetalRunResult {
  bool ok = false;
  std::string error;  // the compiler's log, or what the runner could not do
  std::array<float, 4> colour{};
  std::vector<MetalSampleCall> calls;
  // offsetof and sizeof of each uniform member: the seed first when there is one, then u0000 on.
  std::vector<MetalMember> members;
};

struct MetalRun {
  const ShaderBlob* blob = nullptr;
  GlRunInput input;
};

// All blobs go into one compilation, each in a namespace of its own.
std::vector<MetalRunResult> runMetalBlobs(const std::vector<MetalRun>& runs);
MetalRunResult runMetalBlob(const ShaderBlob& blob, const GlRunInput& input);

// The sample of image at (u, v) as the stand-in takes it.
std::array<float, 4> sampleStandIn(const GlImage& image, std::uint32_t address, std::uint32_t filter, float u, float v);

}  // namespace talvex::testing
