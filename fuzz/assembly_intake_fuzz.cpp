// Untrusted image bytes through validation and the table of contents, aligned and 2 bytes off.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "intake/assembly.h"
#include "intake/assembly_header.h"
#include "support/assembly_writer.h"
#include "support/fuzz_seeds.h"

namespace {

using talvex::fixture::Bytes;

// Copies each input to a chosen alignment, reads its header and, when that is valid, parses the
// table of contents and walks the result. Each input is run four times, at offsets 0 and 2, with
// its size words as given and rewritten. A trap fires when a refused header leaves other than one
// message, or when the parsed lists disagree.
std::vector<Bytes> makeSeeds() {
  namespace fx = talvex::fixture;
  std::vector<Bytes> seeds;
  seeds.push_back(fx::writeImage({}));
  fx::AssemblyLayout layout;
  layout.outputUids = {5, 9};
  layout.outputDescriptors = {0x00010123, 0x00020003};
  layout.outputNodes = {1, 7};
  layout.inputs = {{0x4, 3}, {0x25, 0x80000000}, {11, 6}};
  layout.nodes = {Bytes{1, 2, 3, 4}, Bytes(9, 5)};
  layout.inputDefaults = {0x3F800000, 2};
  seeds.push_back(fx::writeAssembly(layout));
  layout.nodes.clear();
  seeds.push_back(fx::writeAssembly(layout));
  return seeds;
}

// Reading both ends lets the sanitizer catch a span that leaves its buffer. The empty case returns
// first because size - 1 would wrap.
std::uint64_t touch(talvex::ByteSpan span) {
  if (span.size == 0) return 0;
  return span.ptr[0] + span.ptr[span.size - 1];
}

void parseAt(const std::uint8_t* data, std::size_t size, std::size_t misalign, bool repair) {
  // Rounding up to 64 skips at most 63 bytes and the misalignment adds 2, so 72 spare bytes are
  // enough.
  std::vector<std::uint8_t> storage(size + 64 + 8);
  auto base = reinterpret_cast<std::uintptr_t>(storage.data());
  std::uint8_t* image = storage.data() + (((base + 63) & ~std::uintptr_t{63}) - base) + misalign;
  if (size) std::memcpy(image, data, size);
  // Fixing the two size words lets mutations reach the table of contents more often.
  if (repair && size >= 52) {
    const auto total = static_cast<std::uint32_t>(size);
    // The bound of 52 keeps this from wrapping: a 52-byte image gets 52 and 24.
    const std::uint32_t block = total - 28;
    std::memcpy(image + 16, &total, 4);
    std::memcpy(image + 28, &block, 4);
  }
  talvex::MessageQueue queue;
  const talvex::AssemblyHeaderReader reader = talvex::readAssemblyHeader(queue, image, size);
  if (!reader.valid) {
    if (queue.size() != 1) __builtin_trap();
    return;
  }
  talvex::Assembly assembly;
  assembly.queue = &queue;
  if (!talvex::parseAssemblyToc(assembly, reader.dataChunk, reader.tocChunk)) return;
  // Volatile, so the reads cannot be optimised away.
  volatile std::uint64_t sink = touch(assembly.inputDefaults);
  for (std::size_t j = 0; j < assembly.nodeOffsets.size(); ++j) sink = sink + touch(talvex::nodeSpan(assembly, j));
  for (const talvex::OutputDesc& desc : assembly.outputDescs) {
    // An output may have no node, but an index it does have must be in range.
    if (desc.nodeIndex != talvex::kNoIndex && desc.nodeIndex >= assembly.nodeOffsets.size()) __builtin_trap();
  }
  if (assembly.outputDescs.size() != assembly.outputUids.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  talvex::fixture::seedEmptyCorpus(*argc, *argv, makeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (bool repair : {false, true}) {
    parseAt(data, size, 0, repair);
    parseAt(data, size, 2, repair);
  }
  return 0;
}
