#include "link/functions/function_compiler_seam.h"

#include "link/functions/function_operands.h"
#include "link/import/node_reencoder.h"

namespace talvex {

FunctionCompilerSeam::~FunctionCompilerSeam() = default;

std::uint8_t FunctionCompilerSeam::translateFunctionOperand(RelinkContext& context, FunctionResult& result,
                                                            BufferView& view, BinaryCursor& cursor,
                                                            std::uint32_t selector) {
  return talvex::translateFunctionOperand(context, result, view, cursor, selector);
}

std::uint8_t FunctionCompilerSeam::translateConstantOperand(RelinkContext& context, BufferView& view, float value,
                                                            std::uint32_t selector) {
  return talvex::translateConstantOperand(context, view, value, selector);
}

// Engines whose target has no GPU generator in this build consume the pixel function and write nothing.
std::uint8_t FunctionCompilerSeam::compilePixelFunction(RelinkContext& context, BufferView& view, BinaryCursor& cursor) {
  if (compileGpuPixelFunction(context, view, cursor)) return 2;
  clearPendingPrefix(context);
  return 0;
}

}  // namespace talvex
