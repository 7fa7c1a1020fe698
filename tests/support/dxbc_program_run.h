// A decoded program compiled for the Direct3D 11 engines without a link, its blob checked on the
// consumers and drawn on lavapipe with the binding values the GLSL harness takes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codegen/program.h"
#include "support/gl_harness.h"
#include "support/lavapipe_pixel.h"

namespace talvex::testing {

struct DxbcProgramRun {
  std::vector<std::uint8_t> blob;
  PixelResult pixel;  // error "not drawn" when draw was false
};

// Reports a fault, a failure and a blob a consumer refuses as test failures. cb0[i] gets the value binding
// entry i names in input.values (entry 0 the seed when the blob reads it), s# the blob's #-th mode and t#
// input.images[#].
DxbcProgramRun compileAndDrawDxbc(const Program& program, const GlRunInput& input, bool draw = true);

}  // namespace talvex::testing
