// Stand-in for the message queue routines while the link library does not provide them yet.
#include <array>
#include <utility>

#include "link/link_message.h"

namespace talvex {
namespace {

struct StubText {
  std::uint32_t code;
  std::uint32_t level;
  const char* text;
};

// The code is the lookup key, since texts repeat: 1007 and 1011 read the same. The array size is
// spelled out, so a further entry needs the 15 raised too.
constexpr std::array<StubText, 15> kStubTexts = {{
    {1001, 2, "Truncated assembly file"},
    {1002, 2, "Not an assembly file"},
    {1003, 2, "Assembly file format version not supported"},
    {1004, 2, "Assembly file format version no longer supported"},
    {1005, 2, "Invalid header content in assembly file"},
    {1006, 2, "Malformed TVXAR file (misaligned block data)"},
    {1007, 2, "Malformed TVXAR file (insufficient data)"},
    {1008, 2, "Malformed TVXAR file (invalid block size)"},
    {1009, 2, "Malformed TVXAR file (wrong block flags)"},
    {1010, 2, "Malformed TVXAR file (invalid chunk data)"},
    {1011, 2, "Malformed TVXAR file (insufficient data)"},
    {0x3001, 0, "bitmap compositing node size exceed limit, cannot scale down"},
    {0x3002, 0, "not handled output UID collision"},
    {0x3003, 1, "not handled input UID collision"},
    {0x3004, 0, "variable GET before being SET, possible cache injection issue"},
}};

}  // namespace

// The text is taken by value and moved into the queue entry, so a caller may pass a temporary or a
// literal.
void pushMessage(MessageQueue& queue, std::uint32_t level, std::uint32_t code, std::string text) {
  queue.push_back(LinkMessage{level, code, std::move(text)});
}

// Takes level and text from the table and hands them to the overload above, so 0x3003 is queued
// with level 1. A code without an entry leaves the queue unchanged and reports nothing.
void pushMessage(MessageQueue& queue, MessageCode code) {
  for (const StubText& entry : kStubTexts) {
    if (entry.code == static_cast<std::uint32_t>(code)) {
      pushMessage(queue, entry.level, entry.code, entry.text);
      return;
    }
  }
}

}  // namespace talvex
