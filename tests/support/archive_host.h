// A host that records every archive callback (2, 3, 5, 6) with all its arguments. It finds itself by the
// handle, leaving the handle's user data to other test hosts.
#pragma once

#include <locale.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "support/api_session.h"
#include "talvex_linker.h"

namespace talvex::testing {

struct ArchiveCall {
  int callback = 0;
  std::u16string name;  // base name or path
  std::string bytes;    // the text of 2, the data of 3, 5 and 6
  bool operator==(const ArchiveCall& o) const {
    return callback == o.callback && name == o.name && bytes == o.bytes;
  }
};
std::ostream& operator<<(std::ostream& out, const ArchiveCall& call);

struct ArchiveHost {
  std::vector<ArchiveCall> calls;
  std::vector<const void*> callbackData;  // callback 3's data pointers
  LinkerHandle* expectedHandle = nullptr;
  locale_t expectedLocale = nullptr;  // the calling thread's locale, as a callback must see it
  std::uint32_t wrongHandle = 0;
  std::uint32_t wrongLocale = 0;
  std::uint32_t wrongSize = 0;
  std::uint32_t userDataFailures = 0;  // user-data reads inside callbacks that did not answer 0
  // When set, every callback tries calls that would change the handle under the walk, and records what
  // they answered.
  bool tryReentry = false;
  std::vector<LinkerStatus> reentryStatuses;

  ArchiveHost() = default;
  ArchiveHost(const ArchiveHost&) = delete;
  ArchiveHost& operator=(const ArchiveHost&) = delete;
  ~ArchiveHost();
  // Sets the context's callbacks 2, 3, 5, 6 (6 only when withPath) and records for this handle.
  void attach(LinkerContext* context, LinkerHandle* handle, bool withPath = true);
  void attach(ApiSession& session, bool withPath = true) { attach(session.context, session.handle, withPath); }
};

}  // namespace talvex::testing
