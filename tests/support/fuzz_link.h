// What the link fuzzers share: the library's messages for the current input, the check that aborts with
// them, and a push and link whose image must pass the independent reader.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/assembly_writer.h"
#include "support/linked_image_reader.h"
#include "talvex_linker.h"

namespace talvex::fixture {

inline std::string& fuzzMessages() {
  static std::string messages;
  return messages;
}

inline void recordFuzzMessage(LinkerHandle*, std::uint32_t level, const char* text) {
  fuzzMessages() += "[" + std::to_string(level) + "] " + text + "\n";
}

inline void check(bool condition, const std::string& what) {
  if (condition) return;
  std::fprintf(stderr, "%s%s\n", fuzzMessages().c_str(), what.c_str());
  std::abort();
}

struct FuzzLinked {
  LinkerStatus status = 0;
  Bytes bytes;
  testing::LinkedImage image;
};

// The slot files a fuzzed program takes are not known, so the slot count is not checked.
inline FuzzLinked fuzzLink(LinkerHandle* handle, const Bytes& assembly) {
  FuzzLinked r;
  check(talvexLinkerHandlePushAssemblyMemory(handle, assembly.data(), assembly.size()) == LinkerStatus_Ok, "push");
  const std::uint8_t* data = nullptr;
  std::uint64_t size = 0;
  r.status = talvexLinkerHandleLink(handle, &data, &size);
  if (data != nullptr) r.bytes.assign(data, data + size);
  testing::LinkedImageExpectations expect;
  expect.allowExtraDependencies = true;
  if (!r.bytes.empty()) r.image = testing::readLinkedImage(r.bytes.data(), r.bytes.size(), expect);
  std::string faults;
  for (const std::string& f : r.image.faults)
    if (f.rfind("slotBits ", 0) != 0) faults += f + "; ";
  check(faults.empty(), "image faults: " + faults);
  return r;
}

}  // namespace talvex::fixture
