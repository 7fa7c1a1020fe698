#include "writers/x86/emitter.h"

namespace talvex {

std::uint64_t appendX64Code(BufferView& view, const X64Code& code) {
  ensureViewCapacity(view, code.size);
  const std::uint64_t start = view.pos;
  std::uint32_t written = 0;
  for (std::uint32_t f = 0; f < code.fixupCount; ++f) {
    const X64CodeFixup& fixup = code.fixups[f];
    for (; written < fixup.at; ++written) appendU8(view, code.bytes[written]);
    addFixup(view, fixup.kind, fixup.value);
  }
  for (; written < code.size; ++written) appendU8(view, code.bytes[written]);
  return start;
}

}  // namespace talvex
