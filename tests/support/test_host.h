// A host for tests of the C interface: one context and handle, recording what callbacks 1 and 4 receive.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/assembly_writer.h"
#include "talvex_linker.h"

namespace talvex::fixture {

struct MessageLine {
  std::uint32_t level;
  std::string text;
  bool operator==(const MessageLine&) const = default;
};

using Collision = std::array<std::uint32_t, 3>;  // kind, old uid, new uid

class TestHost {
 public:
  // Callback 4 is set when handleCollisions is true; callback 1 always records.
  explicit TestHost(bool handleCollisions = true, std::uint32_t engineId = 16);
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  LinkerContext* context = nullptr;
  LinkerHandle* handle = nullptr;
  std::vector<MessageLine> lines;
  std::vector<Collision> collisions;
  // Runs inside callback 4, after the collision is recorded.
  std::function<void()> onCollision;

  // Memory pushes keep their bytes alive in the host until it is destroyed, as the library asks.
  LinkerStatus pushMemory(const Bytes& image, std::size_t misalign = 0);
  LinkerStatus pushEx(std::uint32_t kind, const void* data, std::uint64_t size, std::uint32_t cacheIdHigh);
  LinkerStatus link();
  std::uint32_t lastVersion() const;
  void setOption(int index, std::uint64_t value);

 private:
  std::vector<std::unique_ptr<PlacedBytes>> kept_;
};

}  // namespace talvex::fixture
