/*
 * Checks the byte layout of a shader blob by writing one into a code block and reading its words
 * back at fixed offsets. A blob is a 32-byte head, the body, zero padding, one word per binding
 * table entry and then the sampler words. The head holds three caller words, a 128-bit hash at
 * byte 12 and the body length at byte 28. Writing goes in order: begin, append the body, then
 * finish with the binding tables, which the tests finalize first when they hold slots.
 */
#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstring>
#include <string>
#include <vector>

#include "codegen/binding_tables.h"
#include "support/x86_code_block.h"
#include "writers/shader_blob.h"

namespace talvex {
namespace {

std::uint32_t wordAt(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t w = 0;
  // The copy works at offsets that are not aligned for the type. Nothing checks the range, so
  // callers establish the blob's size first.
  std::memcpy(&w, b.data() + at, 4);
  return w;
}

std::uint64_t quadAt(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint64_t w = 0;
  // The hash halves are read at 12 and 20, neither a multiple of 8, so a direct 64-bit load could
  // be misaligned.
  std::memcpy(&w, b.data() + at, 8);
  return w;
}

// A blob of the given body, written through begin and finish.
std::vector<std::uint8_t> blobOf(const std::string& body, const BindingTables& tables,
                                 const std::vector<std::uint32_t>& flags, std::uint32_t samplerWords,
                                 ShaderBlobHeader header = {1, 0, 0}) {
  testing::X86CodeBlock block;
  beginShaderBlob(block.view, header);
  ensureViewCapacity(block.view, body.size());
  appendBytes(block.view, reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  finishShaderBlob(block.view, tables, flags.data(), static_cast<std::uint32_t>(flags.size()), samplerWords);
  return block.bytes();
}

bool hasPlaceholder(const std::vector<std::uint8_t>& b) {
  // Adding 4 to the offset, rather than subtracting it from the size, keeps the test from wrapping
  // on a blob shorter than one word.
  for (std::size_t at = 0; at + 4 <= b.size(); at += 4) {
    // The mask drops the low four bits, so 0xBADF00D0 to 0xBADF00DF all count.
    if ((wordAt(b, at) & 0xFFFFFFF0u) == 0xBADF00D0u) return true;
  }
  return false;
}

TEST(ShaderBlob, BodyIsPaddedHashedAndSized) {
  struct Case {
    std::uint32_t length;
    std::uint32_t pad;
  };
  // Padding is 4 - length % 4, never zero: 9 bytes take 3, while 8 and even an empty body take a
  // full 4.
  const Case cases[] = {{8, 4}, {9, 3}, {10, 2}, {11, 1}, {0, 4}};
  const BindingTables none;
  for (const Case& c : cases) {
    const std::string body(c.length, 'a');
    const std::vector<std::uint8_t> b = blobOf(body, none, {}, 0, {1, 7, 0});
    ASSERT_EQ(b.size(), 32u + c.length + c.pad) << c.length;
    EXPECT_EQ(wordAt(b, 0), 1u);
    EXPECT_EQ(wordAt(b, 4), 7u);
    EXPECT_EQ(wordAt(b, 8), 0u);
    // The stored length leaves the padding out: 9 for a 9-byte body that occupies 12.
    EXPECT_EQ(wordAt(b, 28), c.length);
    for (std::uint32_t k = 0; k < c.pad; ++k) EXPECT_EQ(b[32 + c.length + k], 0u);
    // The hash covers the padding too: the body's bytes followed by pad zeros.
    std::vector<std::uint8_t> hashed(body.begin(), body.end());
    hashed.resize(c.length + c.pad, 0);
    const XXH128_hash_t h = XXH3_128bits(hashed.data(), hashed.size());
    EXPECT_EQ(quadAt(b, 12), h.low64) << c.length;
    EXPECT_EQ(quadAt(b, 20), h.high64) << c.length;
    EXPECT_FALSE(hasPlaceholder(b));
  }
}

TEST(ShaderBlob, TablesAndSamplerWordsFollowThePadding) {
  BindingTables t;
  markSlot(t, 0, 3, 2, 1, kSlotRead);
  addKeyedSlot(t, 0x500, 1, 2);
  markSlot(t, 1, 6, 4, 1, kSlotRead);
  markSlot(t, 2, 2, 1, 3, kSlotRead);
  std::uint32_t counter = 0;
  finalizeSlotTable(t, counter);
  // Flag words: every bit; nearest and repeat; none; the fourth texture is past the list.
  const std::vector<std::uint32_t> flags = {0x3E, 0x0A, 0x00};
  testing::X86CodeBlock block;
  beginShaderBlob(block.view, {0, 4, 4});
  ensureViewCapacity(block.view, 5);
  appendBytes(block.view, reinterpret_cast<const std::uint8_t*>("main("), 5);
  finishShaderBlob(block.view, t, flags.data(), 3, 4);
  const std::vector<std::uint8_t> b = block.bytes();
  const std::size_t table = 40;  // 32 + 5 body bytes + 3 pad bytes
  ASSERT_EQ(b.size(), table + 4 * 4 + 4 * 4);
  // The low half of an entry is the slot, byte 2 the lane count and byte 3 the type.
  EXPECT_EQ(wordAt(b, table), 3u | (0x0102u << 16));      // file 0: slot 3, float x 2
  EXPECT_EQ(wordAt(b, table + 4), 0x0201u << 16);         // keyed: fixed up, uint x 1
  EXPECT_EQ(wordAt(b, table + 8), 0x0104u << 16);         // file 1
  EXPECT_EQ(wordAt(b, table + 12), 0x0301u << 16);        // file 2
  // Each word is its flag word shifted right by one: 0x3E gives 0x1F and 0x0A gives 0x05. The
  // missing fourth flag gives 0.
  const std::uint32_t sampler[] = {0x1F, 0x05, 0x00, 0x00};
  for (std::uint32_t k = 0; k < 4; ++k) EXPECT_EQ(wordAt(b, table + 16 + 4 * k), sampler[k]) << k;
  struct Expected {
    std::uint64_t offset;
    std::uint32_t kind;
    std::uint64_t value;
  };
  // File 0 has its slot in the entry already. The other three leave the low half zero and carry
  // the id or slot in a fixup.
  const Expected fixups[] = {{table + 4, 3, 0x500}, {table + 8, 4, 6}, {table + 12, 5, 2}};
  ASSERT_EQ(block.block.fixups.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(block.block.fixups[k].offset, fixups[k].offset);
    EXPECT_EQ(block.block.fixups[k].kind, fixups[k].kind);
    EXPECT_EQ(block.block.fixups[k].value, fixups[k].value);
  }
  EXPECT_FALSE(hasPlaceholder(b));
}

TEST(ShaderBlob, EqualBodiesHashAlikeWhateverFollows) {
  BindingTables t;
  markSlot(t, 0, 1, 4, 1, kSlotRead);
  std::uint32_t counter = 0;
  finalizeSlotTable(t, counter);
  const BindingTables none;
  const auto a = blobOf("void main(){}\n", t, {0x0A}, 1);
  const auto b = blobOf("void main(){}\n", none, {}, 0);
  const auto c = blobOf("void main(){}\r", none, {}, 0);
  EXPECT_NE(a.size(), b.size());
  // Bytes 12 to 27 are the hash alone, so the table entry and sampler word that make the first
  // blob 8 bytes longer must not change it.
  EXPECT_EQ(std::vector<std::uint8_t>(a.begin() + 12, a.begin() + 28),
            std::vector<std::uint8_t>(b.begin() + 12, b.begin() + 28));
  EXPECT_NE(std::vector<std::uint8_t>(b.begin() + 12, b.begin() + 28),
            std::vector<std::uint8_t>(c.begin() + 12, c.begin() + 28));
}

}  // namespace
}  // namespace talvex
