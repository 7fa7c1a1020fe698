// A stand-in for the compilers: every function writes one word, so the records around it are what a bench
// or fuzz run measures while the reservations are still exercised.
#pragma once

#include <cstdint>

#include "link/functions/function_compiler_seam.h"
#include "link/import/node_reencoder.h"
#include "output/buffer_view.h"

namespace talvex::fixture {

struct WordSeam : FunctionCompilerSeam {
  std::uint8_t translateFunctionOperand(RelinkContext& context, FunctionResult& result, BufferView& view,
                                        BinaryCursor& cursor, std::uint32_t selector) override {
    readCursorU32(cursor);
    result = {};
    clearPendingPrefix(context);
    appendU32(view, selector);
    return 2;
  }
  std::uint8_t translateConstantOperand(RelinkContext& context, BufferView& view, float, std::uint32_t) override {
    clearPendingPrefix(context);
    appendU32(view, 0);
    return 2;
  }
  std::uint8_t compilePixelFunction(RelinkContext& context, BufferView& view, BinaryCursor& cursor) override {
    readCursorU32(cursor);
    clearPendingPrefix(context);
    appendU32(view, 0);
    return 2;
  }
};

}  // namespace talvex::fixture
