#include "link/state/message_delivery.h"

namespace talvex {

void deliverMessageLines(const MessageQueue& queue, const MessageLines& lines, LinkHost& host) {
  const char* line = lines.data();
  for (const LinkMessage& message : queue) {
    // Read per message: the host may clear or replace the callback while it runs.
    host.invokeCallback<LinkerMessageCallback>(LinkerCallback_Message, message.level, line);
    line += messageLineLength(message) + 1;  // texts may hold NULs, so the length is computed, not searched
  }
}

void deliverMessages(const MessageQueue& queue, LinkHost& host) {
  if (queue.empty() || !host.callback(LinkerCallback_Message)) return;
  MessageLines lines = prepareMessageLines(queue);
  deliverMessageLines(queue, lines, host);
}

}  // namespace talvex
