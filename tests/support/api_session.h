// A context and a handle made through the C interface, released at the end of the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "talvex_linker.h"

namespace talvex::testing {

struct ApiSession {
  LinkerContext* context = nullptr;
  LinkerHandle* handle = nullptr;

  explicit ApiSession(std::uint32_t engineId = 12) {
    EXPECT_EQ(talvexLinkerContextInit(&context, 0x00010000u, engineId), LinkerStatus_Ok);
    EXPECT_EQ(talvexLinkerHandleInit(&handle, context), LinkerStatus_Ok);
  }
  ApiSession(const ApiSession&) = delete;
  ApiSession& operator=(const ApiSession&) = delete;
  ~ApiSession() {
    if (handle) {
      EXPECT_EQ(talvexLinkerHandleRelease(handle), LinkerStatus_Ok);
    }
    if (context) {
      EXPECT_EQ(talvexLinkerContextRelease(context), LinkerStatus_Ok);
    }
  }

  template <class Callback>
  void setCallback(int index, Callback callback) {
    ASSERT_EQ(talvexLinkerContextSetCallback(context, index, reinterpret_cast<LinkerCallback>(callback)),
              LinkerStatus_Ok);
  }
};

}  // namespace talvex::testing
