// One whole compile of a decoded program, as the benchmarks time it: lowering, allocation and the writer,
// into a fresh block of the given buffer (or of a test code block, for the shader generators).
#pragma once

#include <cstdint>
#include <vector>

#include "codegen/code_generator.h"
#include "codegen/ir.h"
#include "codegen/program.h"
#include "codegen/x86/code_generator.h"
#include "output/buffer_view.h"
#include "output/byte_buffer.h"
#include "output/byte_writer.h"
#include "output/data_block.h"
#include "support/x86_code_block.h"

namespace talvex {

// The generator's finishCode into a fresh block of buffer; returns the bytes written.
inline std::uint64_t finishIntoBuffer(CodeGenerator& g, ByteBuffer& buffer) {
  ByteWriter writer(buffer);
  DataBlock block;
  BufferView view;
  attachBufferView(view, block, writer);
  g.finishCode(view);
  const std::uint64_t written = view.pos;
  detachBufferView(view);
  return written;
}

inline std::uint64_t compileX86Once(IrModule& module, ByteBuffer& buffer, const Program& program) {
  X86CodeGenerator g(module, GeneratorContext{}, 0x101, 19);
  g.compileGraph(program, 1, 0);
  return finishIntoBuffer(g, buffer);
}

struct CompiledShader {
  std::vector<std::uint8_t> blob;
  bool ok = false;  // neither failed nor faulted into the fallback shader
};

template <class Generator>
CompiledShader compileShaderOnce(IrModule& module, const Program& program, std::uint32_t engine) {
  Generator g(module, GeneratorContext{}, 0, engine);
  g.compileGraph(program, 1, 0);
  testing::X86CodeBlock block;
  g.finishCode(block.view);
  return {block.bytes(), !g.failed() && !g.faulted()};
}

}  // namespace talvex
