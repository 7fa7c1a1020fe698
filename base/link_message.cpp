#include "base/link_message.h"

#include <utility>

#include "api/linker_handle.h"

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

// "L", code, space, text, full stop.
std::size_t lineLength(const LinkMessage& message) { return decimalDigits(message.code) + message.text.size() + 3; }

void appendLine(LineBuffer& out, const LinkMessage& message) {
  out += 'L';
  out += std::to_string(message.code);
  out += ' ';
  out += message.text;
  out += '.';
}

}  // namespace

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
  for (const LinkMessage& message : queue) total += lineLength(message) + 1;
  MessageLines lines;
  lines.reserve(total);
  for (const LinkMessage& message : queue) {
    appendLine(lines, message);
    lines += '\0';
  }
  return lines;
}

void deliverMessageLines(const MessageQueue& queue, const MessageLines& lines, LinkerHandle& handle) {
  const char* line = lines.data();
  for (const LinkMessage& message : queue) {
    // Read per message: the host may clear or replace the callback while it runs.
    handle.invokeCallback<LinkerMessageCallback>(LinkerCallback_Message, message.level, line);
    line += lineLength(message) + 1;  // texts may hold NULs, so the length is computed, not searched
  }
}

void deliverMessages(const MessageQueue& queue, LinkerHandle& handle) {
  if (queue.empty() || !handle.context->callbacks[LinkerCallback_Message]) return;
  MessageLines lines = prepareMessageLines(queue);
  deliverMessageLines(queue, lines, handle);
}

}  // namespace talvex
