// One whole x86 compile of a decoded program, as the benchmarks time it: lowering, allocation and the
// writer, into a block of the given buffer.
#pragma once

#include "codegen/ir.h"
#include "codegen/program.h"
#include "codegen/x86/code_generator.h"
#include "output/buffer_view.h"
#include "output/byte_buffer.h"
#include "output/byte_writer.h"
#include "output/data_block.h"

namespace talvex {

// Returns the bytes written.
inline std::uint64_t compileX86Once(IrModule& module, ByteBuffer& buffer, const Program& program) {
  X86CodeGenerator g(module, GeneratorContext{}, 0x101, 19);
  g.compileGraph(program, 1, 0);
  ByteWriter writer(buffer);
  DataBlock block;
  BufferView view;
  attachBufferView(view, block, writer);
  g.finishCode(view);
  const std::uint64_t written = view.pos;
  detachBufferView(view);
  return written;
}

}  // namespace talvex
