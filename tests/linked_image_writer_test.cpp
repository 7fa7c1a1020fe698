// The image writer on a builder made by hand: limits that fail the link, and the opcode classes.
#include <gtest/gtest.h>

#include "link/image/linked_image.h"
#include "link/import/link_builder.h"
#include "support/block_fixtures.h"
#include "support/linked_image_reader.h"

namespace talvex {
namespace {

struct HandBuilder {
  std::uint64_t options[5] = {0, 255, 0, 255, 0x10000};
  TargetSettings settings;
  LinkBuilder builder;
  HandBuilder() : builder(initialized(settings, options), nullptr) {}
  static TargetSettings& initialized(TargetSettings& s, std::uint64_t* o) {
    s.engineId = 12;
    s.options = o;
    return s;
  }
};

TEST(LinkedImageWriter, AResourcePastFourGibibytesFailsWithNothingWritten) {
  HandBuilder h;
  DataBlock* huge = allocBlock(h.builder.pool, 64);
  setBlockPayload(*huge, createObject<testing_support::FakePayload>(std::uint64_t{1} << 32, 1, 1, false, nullptr));
  h.builder.resources.push_back(huge);
  ByteBuffer result;
  EXPECT_FALSE(serializeLinkedAssembly(h.builder, result));
  EXPECT_EQ(result.size, 0u);
  EXPECT_EQ(result.data, nullptr);
}

TEST(LinkedImageWriter, AFormatLimitMetEarlierFailsTheImage) {
  HandBuilder h;
  h.builder.slotCounts.limitExceeded = true;
  ByteBuffer result;
  EXPECT_FALSE(serializeLinkedAssembly(h.builder, result));
  EXPECT_EQ(result.size, 0u);
}

TEST(LinkedImageWriter, SlotFilesPastSixteenBitsFailTheImage) {
  HandBuilder h;
  h.builder.slotCounts.files[3] = 65536 - 16 + 1;
  ByteBuffer result;
  EXPECT_FALSE(serializeLinkedAssembly(h.builder, result));
  h.builder.slotCounts.files[3] = 65536 - 16;
  EXPECT_TRUE(serializeLinkedAssembly(h.builder, result));
  testing::LinkedImageExpectations expect;
  expect.slotFileWords = 65536 - 16;
  const auto image = testing::readLinkedImage(result.data, result.size, expect);
  EXPECT_TRUE(image.faults.empty()) << testing::describeFaults(image);
  EXPECT_EQ(image.slotBits, 16);
}

TEST(LinkedImageWriter, OpcodeClasses) {
  struct Case {
    std::uint8_t opcode;
    OpcodeClass c;
  };
  const Case cases[] = {{0, OpcodeClass::Free},          {35, OpcodeClass::Free},          {45, OpcodeClass::Free},
                        {2, OpcodeClass::ForcingInputs}, {39, OpcodeClass::ForcingInputs}, {8, OpcodeClass::ForcingAll},
                        {43, OpcodeClass::ForcingAll},   {46, OpcodeClass::ForcingAll},    {255, OpcodeClass::ForcingAll}};
  for (const Case& c : cases) EXPECT_EQ(opcodeClass(c.opcode), c.c) << int{c.opcode};
}

}  // namespace
}  // namespace talvex
