// Bytes drive calls of the C interface on one context and handle: any index, mode, uid, kind and null
// pointers. Every status must be one the interface defines, and the sanitizers watch the rest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "api/linker_handle.h"
#include "base/link_message.h"
#include "link/state/link_state.h"
#include "talvex_linker.h"

namespace {

// Decodes a byte string into a sequence of calls on the C interface. The entry point creates one
// context and one handle, then step() runs one call at a time from a shared cursor until the input
// ends or 256 calls are made. Most statuses go through check(), which aborts on a value outside a
// fixed table, so a wrong status becomes a crash. The message callback also aborts if a link
// started from inside it is not refused.
struct Bytes {
  const std::uint8_t* p;
  std::size_t n;
  // Past the end this gives 0 and leaves the cursor alone, so a step begun on the last byte still
  // gets all its operands.
  std::uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  // Lowest byte first: the bytes 01 02 00 00 give 0x201, or 513.
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(u8()) << (8 * i);
    return v;
  }
  std::uint64_t u64() { return u32() | (static_cast<std::uint64_t>(u32()) << 32); }
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  // Small values are the interesting ones most of the time.
  std::uint32_t smallOrAny() { return (u8() & 1) ? u32() : u8() % 12; }
  // An exhausted input answers false, which turns the optional pointers in step() into null.
  bool flag() { return (u8() & 1) != 0; }
};

// The table is indexed by the status number. The gaps are 1, 2, 4, 5, 7, 13 and 14; the bound is
// tested first, so 26 and above never index it.
bool knownStatus(LinkerStatus st) {
  static const bool known[26] = {true,  false, false, true,  false, false, true, false, true,
                                 true,  true,  true,  true,  false, false, true, true,  true,
                                 true,  true,  true,  true,  true,  true,  true, true};
  return st < 26 && known[st];
}

void check(LinkerStatus st) {
  if (!knownStatus(st)) std::abort();
}

// The link attempted here must be refused because the handle is in the middle of a call. It passes
// a real out pointer, so a missing one cannot be the reason for the refusal.
void onMessage(LinkerHandle* handle, std::uint32_t level, const char* line) {
  if (level > 2 || !line || line[0] != 'L') std::abort();
  const std::uint8_t* out = nullptr;
  if (talvexLinkerHandleLink(handle, &out, nullptr) != LinkerStatus_InvalidArgument) std::abort();
}
void onDescription(LinkerHandle*, const char16_t*, const char*) {}
void onAssembly(LinkerHandle*, const char16_t*, const void*, std::uint64_t) {}
void onCollision(LinkerHandle*, std::uint32_t, std::uint32_t, std::uint32_t) {}
void onResourceName(LinkerHandle*, const char16_t*, const void*, std::uint64_t) {}
void onResourcePath(LinkerHandle*, const char16_t*, const void*, std::uint64_t) {}
void onReserved() { std::abort(); }  // never called

// Indexed by callback number. The casts hide the real signatures, so each entry must stay at the
// index whose arguments it takes. Entry 0 only fills its place: step() picks from 1 to 6.
const LinkerCallback kCallbacks[7] = {
    onReserved,
    reinterpret_cast<LinkerCallback>(onMessage),
    reinterpret_cast<LinkerCallback>(onDescription),
    reinterpret_cast<LinkerCallback>(onAssembly),
    reinterpret_cast<LinkerCallback>(onCollision),
    reinterpret_cast<LinkerCallback>(onResourceName),
    reinterpret_cast<LinkerCallback>(onResourcePath),
};

// Paths that never name a real file, so a push cannot read anything outside the test.
const char* const kPaths[] = {"", "/nonexistent-talvex/a.tvxasm", "/nonexistent-talvex/b.7z"};
const char16_t* const kWidePaths[] = {u"", u"/nonexistent-talvex/a.tvxasm", u"/nonexistent-talvex/b.7z"};

// Each channel takes 3 or 6 input bytes, since smallOrAny() reads 2 or 5. The range stays 0 to 1
// and costs no input.
void fillChannels(Bytes& in, OutputChannel* channels) {
  for (int k = 0; k < 4; ++k) {
    channels[k].sourceUid = in.smallOrAny();
    channels[k].component = in.u8() % 5;
    channels[k].low = 0.0f;
    channels[k].high = 1.0f;
  }
}

// Of the 22 op values, 0 to 20 have a case and 21 goes to the default: a first byte of 43 gives
// 21. The handle comes by reference because one case replaces it.
void step(Bytes& in, LinkerContext* context, LinkerHandle*& handle) {
  std::uint8_t op = in.u8() % 22;
  LinkerHandle* h = in.u8() == 0xFF ? nullptr : handle;  // now and then a null handle
  switch (op) {
    case 0:
      // The remainder keeps its sign, so the option index runs from -7 to 7 and negative ones are
      // tried too.
      check(talvexLinkerContextSetOption(context, in.i32() % 8, in.u64()));
      break;
    case 1: {
      // Gives -1 to 7, one step outside the callback table at both ends. The range test on the
      // next line comes before the table lookup, so those indexes are sent with a null callback.
      std::int32_t index = static_cast<std::int32_t>(in.u8() % 9) - 1;
      LinkerCallback cb = (index >= 1 && index < 7 && in.flag()) ? kCallbacks[index] : nullptr;
      check(talvexLinkerContextSetCallback(context, index, cb));
      break;
    }
    case 2:
      check(talvexLinkerHandleSelectOutputs(h, in.u8() % 5, in.smallOrAny()));
      break;
    case 3: {
      CreateOutputChannels channels{};
      fillChannels(in, channels.channels);
      channels.rangesEnabled = in.u8();
      std::uint32_t uid = 0;
      check(talvexLinkerHandleCreateOutput(h, in.flag() ? &uid : nullptr, in.i32() % 40, in.i32() % 20,
                                           in.u8() % 6, in.flag() ? &channels : nullptr));
      break;
    }
    case 4: {
      CreateOutputDesc desc{};
      desc.format = in.i32() % 40;
      desc.formatLow = in.i32() % 20;
      desc.mode = in.u8() % 6;
      // Maps a byte to -128 to 127, so negative sizes and zero (byte 128) come up as well.
      desc.width = static_cast<std::int32_t>(in.u8()) - 128;
      desc.height = static_cast<std::int32_t>(in.u8()) - 128;
      desc.useChannels = in.u8() % 2;
      desc.baseOutputUid = in.smallOrAny();
      fillChannels(in, desc.channels);
      std::uint32_t uid = 0;
      check(talvexLinkerHandleCreateOutputEx(h, in.flag() ? &uid : nullptr, in.flag() ? &desc : nullptr));
      break;
    }
    case 5:
      check(talvexLinkerHandleSetOutputFormat(h, in.smallOrAny(), in.u32(), in.i32()));
      break;
    case 6:
      check(talvexLinkerConnectOutputToInput(h, in.smallOrAny(), in.smallOrAny()));
      break;
    case 7:
      check(talvexLinkerFuseInputs(h, in.smallOrAny(), in.smallOrAny()));
      break;
    case 8: {
      std::uint8_t value[16];
      // The value is read before the flag that may replace it with null, so both choices use the
      // same number of bytes here.
      for (std::uint8_t& b : value) b = in.u8();
      check(talvexLinkerConstifyInput(h, in.smallOrAny(), in.flag() ? value : nullptr));
      break;
    }
    case 9: {
      // The pushed bytes are the rest of the input, which lives until the run ends.
      const bool withData = in.flag();
      // The flag was read beforehand, so pointer and size describe the same remaining bytes. The
      // cursor does not move: later steps decode these bytes as calls.
      check(talvexLinkerHandlePushAssemblyMemory(h, withData ? in.p : nullptr, in.n));
      break;
    }
    case 10:
      check(talvexLinkerHandlePushAssemblyFileA(h, in.flag() ? kPaths[in.u8() % 3] : nullptr));
      break;
    case 11:
      check(talvexLinkerHandlePushAssemblyFileW(h, in.flag() ? kWidePaths[in.u8() % 3] : nullptr));
      break;
    case 12: {
      PushAssemblyDesc desc{};
      desc.kind = in.u8() % 5;
      std::uint8_t which = in.u8() % 3;
      // Zero means null, so the two path kinds use entries 1 and 2 and never the empty path.
      desc.data = which == 0 ? nullptr
                             : desc.kind == 1 ? static_cast<const void*>(kPaths[which])
                             : desc.kind == 2 ? static_cast<const void*>(kWidePaths[which])
                                              : static_cast<const void*>(in.p);
      // For kind 0 nothing may be read between taking in.p and in.n, or the size would not match
      // the pointer. Other kinds get an arbitrary size.
      desc.size = desc.kind == 0 ? in.n : in.u64();
      desc.cacheIdHigh = in.u32();
      check(talvexLinkerHandlePushAssemblyEx(h, in.flag() ? &desc : nullptr));
      break;
    }
    case 13: {
      // Both results start out non-empty, so a link that clears only one of them is caught below.
      const std::uint8_t* out = reinterpret_cast<const std::uint8_t*>(&in);
      std::uint64_t size = 1;
      bool withOut = in.flag(), withSize = in.flag();
      LinkerStatus st = talvexLinkerHandleLink(h, withOut ? &out : nullptr, withSize ? &size : nullptr);
      check(st);
      // Outside an invalid argument, a null pointer and a zero size must come together.
      if (st != LinkerStatus_InvalidArgument && withOut && withSize && (out == nullptr) != (size == 0)) {
        std::abort();
      }
      break;
    }
    case 14: {
      const std::uint8_t* out = nullptr;
      std::uint64_t size = 0;
      check(talvexLinkerHandleGetCacheMapping(h, in.flag() ? &out : nullptr, in.flag() ? &size : nullptr,
                                              nullptr));
      break;
    }
    case 15: {
      LinkMetrics m{};
      check(talvexLinkerHandleGetMetrics(h, in.flag() ? &m : nullptr));
      break;
    }
    case 16: {
      std::uint32_t v = 0;
      check(talvexLinkerHandleGetLastTVXASMVersion(h, in.flag() ? &v : nullptr));
      break;
    }
    case 17: {
      void* data = nullptr;
      check(talvexLinkerHandleSetUserData(h, in.flag() ? &data : nullptr));
      check(talvexLinkerHandleGetUserData(h, in.flag() ? &data : nullptr));
      break;
    }
    case 18:
      // A fresh handle on the same context.
      check(talvexLinkerHandleRelease(handle));
      // Cleared first, so the test below sees only what the init call wrote.
      handle = nullptr;
      check(talvexLinkerHandleInit(&handle, context));
      if (!handle) std::abort();
      break;
    case 19: {
      // A collecting handle with queued messages, as pushes will leave it.
      talvex::LinkerState& state = talvex::ensureLinkState(*handle);
      std::uint8_t pick = in.u8();
      // Picks below 200 queue a message from the table; 200 to 255 queue one with an arbitrary
      // code.
      if (pick < 200) {
        talvex::pushMessage(state.settings.messages, talvex::kMessageTable[pick % std::size(talvex::kMessageTable)].code);
      } else {
        talvex::pushMessage(state.settings.messages, in.u8() % 3, in.u32(), "fuzz");
      }
      break;
    }
    case 20: {
      // Stays null when no out pointer is passed, so only a context that was really created is
      // released.
      LinkerContext* other = nullptr;
      LinkerStatus st = talvexLinkerContextInit(in.flag() ? &other : nullptr, in.u32(), in.u32());
      check(st);
      if (other) check(talvexLinkerContextRelease(other));
      break;
    }
    default:
      // The context has a live handle, so it must refuse to go.
      if (talvexLinkerContextRelease(context) != LinkerStatus_InvalidArgument) std::abort();
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  LinkerContext* context = nullptr;
  // The first byte sets the third argument: 52 gives 12, the same as an empty input.
  if (talvexLinkerContextInit(&context, 0x00010000u, data && size ? data[0] % 40 : 12) != 0) std::abort();
  LinkerHandle* handle = nullptr;
  if (talvexLinkerHandleInit(&handle, context) != 0) std::abort();
  Bytes in{data, size};
  // Skips the byte used above, so it is not decoded again as an op.
  in.u8();
  for (int i = 0; i < 256 && in.n > 0; ++i) step(in, context, handle);
  // The handle goes first, since a context with a live handle refuses its release.
  if (talvexLinkerHandleRelease(handle) != 0 || talvexLinkerContextRelease(context) != 0) std::abort();
  return 0;
}
