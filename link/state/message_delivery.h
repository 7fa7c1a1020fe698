// Delivery of the queued messages to the host's message callback.
#pragma once

#include "base/link_message.h"
#include "link/state/link_host.h"

namespace talvex {

// Hands every message, in queue order, to the host's callback 1 as (handle, level, line); without the
// callback the messages are dropped. Allocates nothing. The handle counts as inside a callback during each
// call.
void deliverMessageLines(const MessageQueue& queue, const MessageLines& lines, LinkHost& host);
// Both steps: a failed allocation delivers nothing.
void deliverMessages(const MessageQueue& queue, LinkHost& host);

}  // namespace talvex
