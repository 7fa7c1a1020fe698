// A whole session from untrusted bytes: images cut from the front are pushed, the rest drives graph
// operations, then Link and HandleRelease.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "api/linker_handle.h"
#include "link/state/graph_ops.h"
#include "link/state/link_state.h"
#include "support/assembly_writer.h"
#include "support/fuzz_seeds.h"
#include "talvex_linker.h"

namespace {

using talvex::fixture::Bytes;

// Cursor over the session bytes. Reads past the end give 0, so a cut-off header or operation is
// completed with zeros.
struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::uint8_t u8() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    // Bytes are combined low first, one per iteration, which fixes the order they are consumed in:
    // 01 02 00 00 reads as 0x201.
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(u8()) << (8 * i);
    return v;
  }
};

// Layout: flags, image count, then per image a u16 length and its bytes, then 9-byte operations.
void appendSession(Bytes& out, const std::vector<Bytes>& images, const Bytes& operations) {
  out.push_back(0x01);
  out.push_back(static_cast<std::uint8_t>(images.size()));
  for (const Bytes& image : images) {
    // The length field has 16 bits, so a seed image must stay below 65536 bytes or the reader
    // would split the session at the wrong place.
    talvex::fixture::appendU16(out, static_cast<std::uint16_t>(image.size()));
    out.insert(out.end(), image.begin(), image.end());
  }
  out.insert(out.end(), operations.begin(), operations.end());
}

// Builds one session that reaches several operations with uids that exist, something random bytes
// rarely do.
std::vector<Bytes> makeSeeds() {
  namespace fx = talvex::fixture;
  fx::AssemblyLayout a;
  a.outputUids = {5, 9};
  a.outputDescriptors = {0x00010123, 0x00020003};
  a.inputs = {{1, 1}, {1, 2}, {5, 3}, {1, 0x80000000}};
  a.nodes = {Bytes{1, 2, 3, 4}};
  fx::AssemblyLayout b;
  b.outputUids = {20};
  b.inputs = {{1, 21}, {1, 0x80000000}};
  b.nodes = {Bytes{4, 3, 2, 1}};
  Bytes ops;
  // Writes the nine bytes the main loop reads back: a code, then x and y.
  auto op = [&](std::uint8_t code, std::uint32_t x, std::uint32_t y) {
    ops.push_back(code);
    fx::appendU32(ops, x);
    fx::appendU32(ops, y);
  };
  // Connects input 21 of the second layout to output 5 of the first, so the order check has a real
  // producer and consumer. The following operations fuse inputs 1 and 2, pass null for input 1,
  // create an output from 20, set a format on output 5 and select 9.
  op(4, 21, 5);
  op(5, 1, 2);
  op(6, 1, 0);
  op(1, 0, 20);
  op(3, 5, 7);
  op(0, 0, 9);
  Bytes seed;
  // The first layout is pushed twice, so its uids occur in two images while the collision callback
  // is installed by the flags byte.
  appendSession(seed, {fx::writeAssembly(a), fx::writeAssembly(b), fx::writeAssembly(a)}, ops);
  return {seed};
}

void noMessage(LinkerHandle*, std::uint32_t, const char*) {}
void noCollision(LinkerHandle*, std::uint32_t, std::uint32_t, std::uint32_t) {}

// Producers must come before their consumers, and every assembly exactly once.
void checkOrder(const LinkerHandle& handle) {
  const talvex::LinkerState* state = talvex::findLinkState(handle);
  if (!state) return;
  const auto order = talvex::orderAssemblies(*state);
  // Equal sizes together with the duplicate test below make the order a permutation: with n slots
  // and no repeat, no assembly can be left out.
  if (order.size() != state->assemblies.size()) __builtin_trap();
  // Inverse of order, with 0xFFFFFFFF for a place not yet filled. An order of 2, 0, 1 gives
  // assembly 2 position 0, assembly 0 position 1 and assembly 1 position 2.
  std::vector<std::uint32_t> position(order.size(), 0xFFFFFFFFu);
  for (std::uint32_t i = 0; i < order.size(); ++i) {
    if (position[order[i]] != 0xFFFFFFFFu) __builtin_trap();
    position[order[i]] = i;
  }
  for (std::uint32_t consumer = 0; consumer < state->connections.size(); ++consumer) {
    for (const auto& c : state->connections[consumer]) {
      // Equality traps as well, so an assembly listed as its own producer counts as a broken
      // order.
      if (position[c.producer] >= position[consumer]) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  talvex::fixture::seedEmptyCorpus(*argc, *argv, makeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  // Bit 0 installs the collision callback, bits 1 and 2 are the value of option 3, and bit 3 moves
  // the images two bytes off their alignment.
  const std::uint8_t flags = in.u8();
  LinkerContext* context = nullptr;
  if (talvexLinkerContextInit(&context, 0x00010000, 16) != 0) __builtin_trap();
  talvexLinkerContextSetCallback(context, 1, reinterpret_cast<LinkerCallback>(&noMessage));
  if (flags & 1) talvexLinkerContextSetCallback(context, 4, reinterpret_cast<LinkerCallback>(&noCollision));
  talvexLinkerContextSetOption(context, 3, (flags >> 1) & 3);
  LinkerHandle* handle = nullptr;
  talvexLinkerHandleInit(&handle, context);

  // The images stay alive until the handle is released, as memory pushes require.
  std::vector<std::vector<std::uint8_t>> storage;
  std::vector<const std::uint8_t*> images;
  std::vector<std::size_t> sizes;
  const std::uint32_t count = in.u8() % 5;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::size_t length = in.u8();
    length |= static_cast<std::size_t>(in.u8()) << 8;
    // A length beyond the remaining input is cut to what is left, so the copy below stays inside
    // the data.
    if (length > in.size) length = in.size;
    // Reserves up to 63 bytes for rounding up to a 64-byte boundary, plus the two bytes of the
    // optional shift.
    storage.emplace_back(length + 64 + 2);
    auto base = reinterpret_cast<std::uintptr_t>(storage.back().data());
    // Rounds the start up to a multiple of 64: an address ending in 0x10 moves forward by 48. With
    // bit 3 set the image then starts two bytes later, which leaves it aligned to 2 only.
    std::uint8_t* image = storage.back().data() + (((base + 63) & ~std::uintptr_t{63}) - base) + ((flags & 8) ? 2 : 0);
    // A zero length skips the copy, because memcpy requires valid pointers even for no bytes and
    // the input pointer may be null.
    if (length) std::memcpy(image, in.data, length);
    in.data += length;
    in.size -= length;
    // Kept for operation 7, which pushes the same address again. The pointers survive growth of
    // storage, since the inner buffers are moved and not reallocated.
    images.push_back(image);
    sizes.push_back(length);
    talvexLinkerHandlePushAssemblyMemory(handle, image, length);
  }

  // An iteration consumes at least its code byte, so the loop ends; a short last operation gets
  // zeros for the rest of x and y.
  while (in.size > 0) {
    const std::uint8_t code = in.u8();
    const std::uint32_t x = in.u32();
    const std::uint32_t y = in.u32();
    std::uint32_t uid = 0;
    switch (code % 11) {
      case 0: talvexLinkerHandleSelectOutputs(handle, x % 4, y); break;
      case 1: {
        CreateOutputChannels channels{};
        channels.channels[x % 4].sourceUid = y;
        channels.channels[x % 4].component = x >> 8;
        // All arguments are cut from x and overlap. For x = 0x50102 the channel is 2, the
        // component 0x501, and the three numbers passed are 1, 0 and 3.
        talvexLinkerHandleCreateOutput(handle, &uid, static_cast<std::int32_t>(x >> 16) - 4, static_cast<std::int32_t>(x & 31) - 2, x % 5, &channels);
        break;
      }
      case 2: {
        CreateOutputDesc desc{};
        desc.format = static_cast<std::int32_t>(x % 7) - 1;
        desc.formatLow = static_cast<std::int32_t>(x % 19) - 1;
        desc.mode = x % 5;
        // Subtracting 16 lets small values go negative: x below 0x100 gives a width of -16.
        desc.width = static_cast<std::int32_t>(x >> 8) - 16;
        desc.height = static_cast<std::int32_t>(y >> 8) - 16;
        desc.useChannels = x & 0x100;
        desc.baseOutputUid = y & 0xFF;
        desc.channels[1].sourceUid = y >> 24;
        talvexLinkerHandleCreateOutputEx(handle, &uid, &desc);
        break;
      }
      // The signed shift keeps the sign, so the last argument runs from -8 to 7; y = 0xF0000000
      // gives -1.
      case 3: talvexLinkerHandleSetOutputFormat(handle, x, y, static_cast<std::int32_t>(y) >> 28); break;
      case 4: talvexLinkerConnectOutputToInput(handle, x, y); break;
      case 5: talvexLinkerFuseInputs(handle, x, y); break;
      case 6: {
        const std::uint8_t value[16] = {static_cast<std::uint8_t>(y)};
        talvexLinkerConstifyInput(handle, x, (y & 1) ? value : nullptr);
        break;
      }
      case 7:
        // Without the empty test the remainder would divide by zero when the session has no
        // images.
        if (!images.empty()) talvexLinkerHandlePushAssemblyMemory(handle, images[x % images.size()], sizes[x % images.size()]);
        break;
      case 8: talvexLinkerContextSetOption(context, 3, y); break;
      case 9: {
        // The order is checked before Link, while the state still holds the graph built by the
        // operations so far. The session goes on with the same handle afterwards.
        checkOrder(*handle);
        const std::uint8_t* out = nullptr;
        talvexLinkerHandleLink(handle, &out, nullptr);
        break;
      }
      default: {
        std::uint32_t version = 0;
        talvexLinkerHandleGetLastTVXASMVersion(handle, &version);
        break;
      }
    }
  }
  checkOrder(*handle);
  const std::uint8_t* out = nullptr;
  std::uint64_t outSize = 0;
  talvexLinkerHandleLink(handle, &out, &outSize);
  // The handle goes before the context it was created from, and both before storage is destroyed
  // at return.
  if (talvexLinkerHandleRelease(handle) != 0) __builtin_trap();
  if (talvexLinkerContextRelease(context) != 0) __builtin_trap();
  return 0;
}
