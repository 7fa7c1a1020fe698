// A code block in its own writer, as the link builder keeps it, for tests that write x86 code.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "output/buffer_view.h"
#include "output/byte_buffer.h"
#include "output/byte_writer.h"
#include "output/data_block.h"
#include "output/fixup.h"

namespace talvex::testing {

struct X86CodeBlock {
  ByteBuffer buffer;
  ByteWriter writer{buffer};
  DataBlock block;
  BufferView view;

  X86CodeBlock() { attachBufferView(view, block, writer); }

  std::vector<std::uint8_t> bytes() const {
    const std::uint8_t* p = view.data;
    return std::vector<std::uint8_t>(p, p + view.pos);
  }
  // The bytes with every fixup patched by its kind's rule, the delta given per fixup.
  std::vector<std::uint8_t> linked(const std::function<std::uint64_t(const Fixup&)>& delta) const {
    std::vector<std::uint8_t> out = bytes();
    for (const Fixup& f : block.fixups) {
      if (!patchFixupBytes(out.data() + f.offset, out.size() - f.offset, f.kind, delta(f))) out.clear();
    }
    return out;
  }
};

}  // namespace talvex::testing
