/*
 * Builds cache descriptions from test entries and takes cache mapping blobs apart again. The slot
 * helpers make the slots, testSlotWord packs each into one word, and writeTestDescription lays the
 * entries out as little-endian words, with the extras of all slots after the slot words. Decoding
 * goes the other way for a blob: it checks the section sizes first, then reads the sections in
 * order with one word cursor.
 */
#include "support/cache_mapping_codec.h"

#include <algorithm>
#include <cstring>

namespace talvex::fixture {
namespace {

void put(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

// Gives the number of user words that follow the values. It must stay the one test for both the
// extras count and the writing of users, or the count would not match the words written; 4095 and
// above give 0.
std::uint32_t listedUses(const TestSlot& slot) {
  return slot.constant && slot.useCount >= 1 && slot.useCount < 4095 ? slot.useCount : 0;
}

}  // namespace

TestSlot positionSlot(std::uint32_t position) {
  TestSlot s;
  s.position = position;
  return s;
}

TestSlot constantSlot(Words values, Words users) {
  TestSlot s;
  s.constant = true;
  s.values = std::move(values);
  s.useCount = static_cast<std::uint32_t>(users.size());
  s.users = std::move(users);
  return s;
}

TestSlot unlistedConstantSlot(Words values, std::uint32_t useCount) {
  TestSlot s;
  s.constant = true;
  s.values = std::move(values);
  s.useCount = useCount;
  return s;
}

// Packs uses from bit 20, the value count from bit 16 and 0xFFFF in place of a position. Two
// values with three users give 0x0032FFFF. A constant may hold at most 15 values, since a larger
// count would run into the use bits.
std::uint32_t testSlotWord(const TestSlot& slot) {
  if (!slot.constant) return slot.position & 0xFFFF;
  const std::uint32_t uses = std::min<std::uint32_t>(slot.useCount, 4095);
  return (uses << 20) | (static_cast<std::uint32_t>(slot.values.size()) << 16) | 0xFFFF;
}

std::vector<std::uint8_t> writeTestDescription(const std::vector<TestEntry>& entries) {
  std::vector<std::uint8_t> out;
  put(out, static_cast<std::uint32_t>(entries.size()));
  for (const TestEntry& e : entries) {
    put(out, e.cacheIdLow);
    put(out, e.cacheIdHigh);
    put(out, static_cast<std::uint32_t>(e.nodeMap.size()));
    put(out, static_cast<std::uint32_t>(e.slots.size()));
    for (std::uint32_t n : e.nodeMap) put(out, n);
    std::uint32_t extras = 0;
    for (const TestSlot& s : e.slots) {
      put(out, testSlotWord(s));
      extras += static_cast<std::uint32_t>(s.values.size()) + listedUses(s);
    }
    put(out, extras);
    for (const TestSlot& s : e.slots) {
      if (!s.constant) continue;
      for (std::uint32_t v : s.values) put(out, v);
      if (listedUses(s) != 0)
        for (std::uint32_t u : s.users) put(out, u);
    }
  }
  return out;
}

Words bytesToWords(const std::vector<std::uint8_t>& bytes) {
  // Up to three trailing bytes that do not fill a word are dropped.
  Words words(bytes.size() / 4);
  if (!words.empty()) std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

std::optional<DecodedBlob> decodeCacheMappingBlob(const std::uint8_t* data, std::uint64_t size) {
  if (!data || size < 16) return std::nullopt;
  std::uint64_t at = 0;
  auto word = [&](std::uint64_t i) {
    std::uint32_t v;
    std::memcpy(&v, data + i * 4, 4);
    return v;
  };
  DecodedBlob blob;
  blob.magic = word(0);
  blob.version = word(1);
  blob.mappingBytes = word(2);
  blob.descriptionBytes = word(3);
  // The 16 header bytes and both sections must fill the blob exactly; the 64-bit sum keeps large
  // sizes from wrapping into a match.
  if (16 + std::uint64_t{blob.mappingBytes} + blob.descriptionBytes != size) return std::nullopt;
  if (blob.mappingBytes != 0) {
    if (blob.mappingBytes < 20) return std::nullopt;
    const std::uint32_t pairs = word(4), positions = word(5), changed = word(6), became = word(7),
                        stopped = word(8);
    // The last two counts are bytes, not items, so they are added unscaled. One node pair, one
    // position pair, two changed nodes, 12 and 8 bytes make 20 + 8 + 8 + 8 + 12 + 8 = 64.
    if (20 + 8ull * pairs + 8ull * positions + 4ull * changed + became + stopped != blob.mappingBytes)
      return std::nullopt;
    // Four header words and five counts come before the first pair.
    at = 9;
    for (std::uint32_t i = 0; i < pairs; ++i, at += 2) blob.nodePairs.emplace_back(word(at), word(at + 1));
    for (std::uint32_t i = 0; i < positions; ++i, at += 2) blob.positionPairs.emplace_back(word(at), word(at + 1));
    for (std::uint32_t i = 0; i < changed; ++i) blob.changedNodes.push_back(word(at++));
    // Became: use and component fields over the old position; extras are the values, then the users
    // unless the use field says they were left out.
    for (std::uint64_t end = at + became / 4; at < end;) {
      ConstantRecord r{word(at++), {}};
      const std::uint32_t uses = r.word >> 20;
      std::uint32_t length = ((r.word >> 16) & 15) + (uses < 4095 ? uses : 0);
      // A record may not reach past its own section, even where the blob has more words.
      if (at + length > end) return std::nullopt;
      while (length-- != 0) r.extras.push_back(word(at++));
      blob.became.push_back(std::move(r));
    }
    for (std::uint64_t end = at + stopped / 4; at < end;) {
      ConstantRecord r{word(at++), {}};
      std::uint32_t length = (r.word >> 16) & 15;
      if (at + length > end) return std::nullopt;
      while (length-- != 0) r.extras.push_back(word(at++));
      blob.stopped.push_back(std::move(r));
    }
  }
  blob.description.assign(data + 16 + blob.mappingBytes, data + size);
  return blob;
}

}  // namespace talvex::fixture
