// Whole links through the C interface: assemblies built from fuzzed fields (node shapes, references, inputs,
// outputs), now and then raw fuzzed bytes, fuzzed graph operations, then Link, several times on one handle.
// Every image of built assemblies must pass the independent reader; every status must be one Link gives.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "support/assembly_writer.h"
#include "support/linked_image_reader.h"
#include "talvex_linker.h"

namespace {

using namespace talvex::fixture;

constexpr std::uint32_t kEngines[] = {12, 16, 19, 27, 1};

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Cursor over the input. Once it is exhausted, reads give 0, so builders finish with zero fields
// instead of stopping halfway.
struct Input {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  // Never a placeholder word, so that one left in an image is the library's.
  std::uint32_t u32() {
    const std::uint32_t v = u8() | (u8() << 8) | (u8() << 16) | (std::uint32_t{u8()} << 24);
    // The mask ignores the low four bits, so all sixteen words from 0xBADF00D0 to 0xBADF00DF are
    // moved away: 0xBADF00D5 becomes 0xBADF01D5.
    return (v & ~15u) == 0xBADF00D0u ? v ^ 0x100u : v;
  }
  bool done() const { return n == 0; }
};

Bytes word(std::uint32_t header, std::vector<std::uint32_t> words) {
  Bytes b;
  appendU32(b, header);
  for (std::uint32_t w : words) appendU32(b, w);
  return b;
}

// Shapes whose linked layout the reader knows; local references may point anywhere.
Bytes fuzzNode(Input& in, std::uint32_t inputBase) {
  // The remainder by 6 picks the shape, and for the first four shapes the top bit also becomes the
  // header's lowest bit, turning 12 into 13 for example.
  const std::uint8_t shape = in.u8();
  // The mask keeps two three-bit fields, moved to bits 8 to 10 and 12 to 14: 0xFF gives 0x7700.
  const std::uint32_t size = (in.u8() & 0x77u) << 8;
  // An assembly has at most 47 nodes, so values up to 79 include references past its end.
  const std::uint32_t a = in.u8() % 80, b = in.u8() % 80;
  switch (shape % 6) {
    case 0: return word((12 | (shape >> 7)) | size, {});
    case 1: return word((20 | (shape >> 7)) | size, {a});
    case 2: return word((38 | (shape >> 7)) | size, {a, b});
    case 3: return word((32 | (shape >> 7)) | size, {inputBase + a % 8});
    case 4: return word(6 | size, {a});
    default: return word(7 | size, {in.u32(), a, b});
  }
}

Bytes fuzzAssembly(Input& in, std::uint32_t index) {
  AssemblyLayout layout;
  layout.cacheIdLow = in.u8();
  const unsigned nodes = in.u8() % 48;
  // Bases are 4 apart while nodes and inputs use 8 uids from the base, so neighbours overlap:
  // index 0 covers 100 to 107 and index 1 covers 104 to 111. Assemblies can thus share input uids.
  const std::uint32_t inputBase = 100 + 4 * index;
  for (unsigned i = 0; i < nodes; ++i) layout.nodes.push_back(fuzzNode(in, inputBase));
  const unsigned outputs = in.u8() % 6;
  for (unsigned k = 0; k < outputs; ++k) {
    layout.outputUids.push_back(1 + (in.u8() % 24));
    layout.outputDescriptors.push_back(in.u8() & 1 ? 0x10017u : 0x17u);
    // May reach 55, beyond the last node, so an output can name a node that does not exist.
    layout.outputNodes.push_back(in.u8() % 56);
  }
  const unsigned inputs = in.u8() % 6;
  for (unsigned k = 0; k < inputs; ++k) {
    const std::uint32_t type = in.u8() % 12;
    const std::uint8_t pick = in.u8();
    // The top bit selects one of two special uids, 0x80000000 or 0x80000001; otherwise the uid
    // falls in this assembly's range of eight.
    layout.inputs.push_back({type, pick & 0x80 ? 0x80000000u + (pick & 1) : inputBase + pick % 8});
    // Four default words go in per input, which keeps inputDefaults in step with inputs.
    for (int w = 0; w < 4; ++w) layout.inputDefaults.push_back(in.u32());
  }
  return writeAssembly(layout);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  LinkerContext* context = nullptr;
  check(talvexLinkerContextInit(&context, 0x00010000, kEngines[in.u8() % std::size(kEngines)]) == 0, "context");
  talvexLinkerContextSetOption(context, 1, in.u8() & 3);
  talvexLinkerContextSetOption(context, 3, in.u8() & 3);
  LinkerHandle* handle = nullptr;
  check(talvexLinkerHandleInit(&handle, context) == 0, "handle");

  // Growing this vector moves the inner buffers without reallocating them, so pointers already
  // handed to a push still point at live bytes.
  std::vector<Bytes> kept;  // memory pushes stay valid until Link
  for (int round = 0; round < 3 && !in.done(); ++round) {
    // Raw bytes that were accepted may link into an image the reader cannot judge, so its faults
    // are not fatal in that round.
    bool rawAccepted = false;
    const unsigned steps = 1 + in.u8() % 12;
    for (unsigned s = 0; s < steps; ++s) {
      const std::uint8_t op = in.u8();
      const std::uint8_t u1 = in.u8(), u2 = in.u8();
      switch (op % 8) {
        case 0:
        case 1:
          // The index is taken from the count before this push and wraps at 8, which bounds the
          // input bases to 100 through 128.
          kept.push_back(fuzzAssembly(in, static_cast<std::uint32_t>(kept.size() % 8)));
          talvexLinkerHandlePushAssemblyMemory(handle, kept.back().data(), kept.back().size());
          break;
        case 2: {
          const std::size_t n = in.u8();
          kept.emplace_back(in.p, in.p + std::min(n, in.n));
          // Advances by what was actually taken, which is less than n near the end of the input.
          in.p += kept.back().size(), in.n -= kept.back().size();
          PushAssemblyDesc desc{0, kept.back().data(), kept.back().size(), std::uint32_t{u1} & 1u};
          if (!kept.back().empty() && talvexLinkerHandlePushAssemblyEx(handle, &desc) == 0) rawAccepted = true;
          break;
        }
        case 3:
          talvexLinkerHandleSelectOutputs(handle, u1 % 3, u2 % 24);
          break;
        case 4: {
          CreateOutputDesc d{};
          d.format = static_cast<std::int32_t>(u1 % 4) - 1;
          d.formatLow = static_cast<std::int32_t>(u2 % 4) - 1;
          d.mode = u1 % 4;
          // An odd u2 gives a square size of up to 255 * 130 = 33150; an even one gives -1 for
          // both sides.
          d.width = d.height = (u2 & 1) ? static_cast<std::int32_t>(u1 * 130) : -1;
          d.useChannels = u2 & 2;
          d.baseOutputUid = 1 + u1 % 24;
          d.rangesEnabled = u2 & 4;
          for (int c = 0; c < 4; ++c) {
            const std::uint8_t x = in.u8();
            // One byte fills the whole channel. For x = 106 the fields are 1 + 106 % 24 = 11, 106
            // % 5 = 1, 0.25 and 0.75; an odd x makes the first field 0.
            d.channels[c] = OutputChannel{x & 1 ? 0u : 1u + x % 24, x % 5u, (x >> 3 & 3) * 0.25f, (x >> 5 & 3) * 0.25f};
          }
          std::uint32_t uid = 0;
          talvexLinkerHandleCreateOutputEx(handle, &uid, &d);
          break;
        }
        case 5:
          // The ranges follow the builders: outputs are declared with uids 1 to 24 and ordinary
          // inputs from 100 up, so many connections hit a real pair.
          talvexLinkerConnectOutputToInput(handle, 100 + u1 % 32, 1 + u2 % 24);
          break;
        case 6:
          talvexLinkerFuseInputs(handle, 100 + u1 % 32, 100 + u2 % 32);
          break;
        default: {
          const std::uint8_t value[16] = {u1, u2};
          // An even u2 passes null instead of a value, which exercises the other form of the call.
          talvexLinkerConstifyInput(handle, 100 + u1 % 32, (u2 & 1) ? value : nullptr);
          break;
        }
      }
    }
    const std::uint8_t* out = nullptr;
    std::uint64_t outSize = 0;
    const LinkerStatus status = talvexLinkerHandleLink(handle, &out, &outSize);
    // Fuzzed graphs may fail to link, but just with status 10 or 11; anything else aborts.
    check(status == 0 || status == 10 || status == 11, "Link status");
    if (status == 0) {
      check(out != nullptr && outSize >= 56, "Link result");
      talvex::testing::LinkedImageExpectations expect;
      expect.readersListed = false;  // nodes here may name inputs that only later assemblies declare
      const talvex::testing::LinkedImage image = talvex::testing::readLinkedImage(out, outSize, expect);
      if (!rawAccepted && !image.faults.empty()) {
        std::fprintf(stderr, "%s\n", talvex::testing::describeFaults(image).c_str());
        std::abort();
      }
    } else {
      // A failed Link has to leave both results empty, so a caller cannot pick up an image by
      // mistake.
      check(out == nullptr && outSize == 0, "failed Link result");
    }
    // Pushed memory is dropped after Link has run, not before; the next round starts with new
    // assemblies on the same handle.
    kept.clear();
  }
  check(talvexLinkerHandleRelease(handle) == 0, "release");
  check(talvexLinkerContextRelease(context) == 0, "context release");
  return 0;
}
