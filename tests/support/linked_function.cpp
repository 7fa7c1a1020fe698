#include "support/linked_function.h"

#include <gtest/gtest.h>

namespace talvex::testing {

LinkedFunction linkedFunction(const fixture::LinkResult& r, std::uint32_t node) {
  LinkedFunction f;
  const LinkedImage& image = r.image;
  EXPECT_LE(std::uint64_t{image.codeOffset} + image.codeSize, r.bytes.size());
  EXPECT_LE(std::uint64_t{image.constantBufferOffset} + image.constantBufferSize, r.bytes.size());
  if (std::uint64_t{image.codeOffset} + image.codeSize <= r.bytes.size()) {
    f.code.assign(r.bytes.begin() + image.codeOffset, r.bytes.begin() + image.codeOffset + image.codeSize);
  }
  f.entry = fixture::u32At(r.bytes, image.nodes.at(node).offset + 4);
  EXPECT_LT(f.entry, f.code.size());
  EXPECT_EQ(f.entry % 16, 0u);
  for (std::uint32_t i = 0; i + 4 <= image.constantBufferSize; i += 4)
    f.constantBuffer.push_back(fixture::u32At(r.bytes, std::size_t{image.constantBufferOffset} + i));
  f.variables = image.variableWords;
  f.slotBits = image.slotBits;
  f.firstVariableWord = 16 + image.keyedSlotCount;
  return f;
}

}  // namespace talvex::testing
