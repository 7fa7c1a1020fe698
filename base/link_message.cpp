#include "base/link_message.h"

#include <utility>

namespace talvex {
namespace {

using LineBuffer = MessageLines;

std::size_t decimalDigits(std::uint32_t value) {
  std::size_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

void appendLine(LineBuffer& out, const LinkMessage& message) {
  out += 'L';
  out += std::to_string(message.code);
  out += ' ';
  out += message.text;
  out += '.';
}

}  // namespace

// "L", code, space, text, full stop.
std::size_t messageLineLength(const LinkMessage& message) {
  return decimalDigits(message.code) + message.text.size() + 3;
}

void pushMessage(MessageQueue& queue, std::uint32_t level, std::uint32_t code, std::string text) {
  queue.push_back(LinkMessage{level, code, std::move(text)});
}

void pushMessage(MessageQueue& queue, MessageCode code) {
  const MessageEntry* entry = findMessage(static_cast<std::uint32_t>(code));
  if (!entry) return;
  pushMessage(queue, entry->level, static_cast<std::uint32_t>(code), entry->text);
}

std::string formatMessageLine(const LinkMessage& message) {
  LineBuffer line;
  appendLine(line, message);
  return std::string(line.data(), line.size());
}

MessageLines prepareMessageLines(const MessageQueue& queue) {
  std::size_t total = 0;
  for (const LinkMessage& message : queue) total += messageLineLength(message) + 1;
  MessageLines lines;
  lines.reserve(total);
  for (const LinkMessage& message : queue) {
    appendLine(lines, message);
    lines += '\0';
  }
  return lines;
}

}  // namespace talvex
