// Cache descriptions written from their word table, and cache mapping blobs decoded from theirs, for tests
// that check the library's words against an independent reading.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace talvex::fixture {

using Words = std::vector<std::uint32_t>;

struct TestSlot {
  bool constant = false;
  std::uint32_t position = 0;  // value position of an input that is not constant
  Words values;                // a constant's value words
  Words users;                 // a constant's listed users
  std::uint32_t useCount = 0;  // a constant's use count; at 4095 and above users are not written
};

TestSlot positionSlot(std::uint32_t position);
TestSlot constantSlot(Words values, Words users);
// A constant used by more nodes than a slot lists.
TestSlot unlistedConstantSlot(Words values, std::uint32_t useCount);

struct TestEntry {
  std::uint32_t cacheIdLow = 0;
  std::uint32_t cacheIdHigh = 0;
  Words nodeMap;  // 0xFFFFFFFF for a node without a linked index
  std::vector<TestSlot> slots;
};

std::uint32_t testSlotWord(const TestSlot& slot);
// The entries in the order given (callers sort them as the library does).
std::vector<std::uint8_t> writeTestDescription(const std::vector<TestEntry>& entries);
Words bytesToWords(const std::vector<std::uint8_t>& bytes);

using Pair = std::pair<std::uint32_t, std::uint32_t>;  // new, old

struct ConstantRecord {
  std::uint32_t word = 0;
  Words extras;
  bool operator==(const ConstantRecord&) const = default;
};

struct DecodedBlob {
  std::uint32_t magic = 0, version = 0, mappingBytes = 0, descriptionBytes = 0;
  std::vector<Pair> nodePairs;
  std::vector<Pair> positionPairs;
  Words changedNodes;
  std::vector<ConstantRecord> became;   // word, then the new slot's value words and listed users
  std::vector<ConstantRecord> stopped;  // word, then the old slot's value words
  std::vector<std::uint8_t> description;
};

// Nothing when the sizes in the blob do not agree with its length or with one another.
std::optional<DecodedBlob> decodeCacheMappingBlob(const std::uint8_t* data, std::uint64_t size);

}  // namespace talvex::fixture
