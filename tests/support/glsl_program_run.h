// A decoded program compiled for the OpenGL engines without a link, through glslangValidator and run on
// the GL harness.
#pragma once

#include "codegen/program.h"
#include "support/gl_harness.h"

namespace talvex::testing {

struct GlslProgramRun {
  ShaderBlob blob;
  GlRunResult run;
};

// Reports a fault, a failure, a blob whose framing does not hold, a text glslangValidator refuses and a
// run that does not finish as test failures. The images the blob has textures for are taken from the front
// of input.images.
GlslProgramRun compileAndRunGlsl(const Program& program, GlRunInput input);

}  // namespace talvex::testing
