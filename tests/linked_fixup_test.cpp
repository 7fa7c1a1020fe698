// Patches of the linked image after placement: each kind's lookup, and the refusals that fail a link.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "link/image/linked_image.h"

namespace talvex {
namespace {

// Runs single patches against small byte buffers and checks both the returned verdict and the
// bytes left behind. The fixture builds a context of inputs, slot file starts, a node remap and
// constant positions. applyFixup looks a kind and value up in that context and patches the image,
// while fixupDelta gives the looked-up number alone.
struct FixupCase {
  const char* name;
  std::uint32_t kind;
  std::uint64_t value;
  std::uint32_t field;  // little-endian bytes at the fixup, before
  bool ok;
  std::uint32_t expected;  // the field after, when ok
};

class FixupLookups : public ::testing::Test {
 protected:
  void SetUp() override {
    InputEntry slotted;
    slotted.uid = 7;
    slotted.keyedSlot = 21;
    inputs[7] = slotted;
    InputEntry constant;  // never given a slot
    constant.uid = 9;
    constant.flags = 1;
    inputs[9] = constant;
    // Indexed by the old node, giving the new one: old node 0 becomes 2, and old node 1 was
    // dropped.
    remap = {2, kNoneIndex, 0, 1};
    constants = {0, 4, 12};
    // The context points at the fixture's own members, so they must live as long as it does. Each
    // test gets a new fixture, so clearing a pointer in one does not reach the next.
    context.inputs = &inputs;
    context.f1 = 100;
    context.f2 = 300;
    // Close to both limits: value 49166 gives 65536, one past 16 bits, and value 14 gives slot
    // 16384, whose byte offset 65536 no longer fits the arm64 field.
    context.f3 = 16370;
    context.remap = &remap;
    context.nodeCount = 4;
    context.constantPositions = &constants;
  }

  InputMap inputs;
  BuilderVector<std::uint32_t> remap;
  BuilderVector<std::uint32_t> constants;
  FixupContext context;
};

TEST_F(FixupLookups, EachKindPatchesItsFieldOrRefuses) {
  const FixupCase cases[] = {
      {"node index through remap", 2, 0, 0, true, 2},
      {"dropped node", 2, 1, 0, false, 0},
      {"node index past the nodes", 2, 4, 0, false, 0},
      {"keyed slot added to the field", 3, 7, 2, true, 23},
      {"uid missing from the table counts 0", 3, 8, 5, true, 5},
      {"input without a slot of its own", 3, 9, 0, true, 0xFFFF},
      {"slot file 1", 4, 5, 0xAAAA, true, 105},
      {"slot file 2", 5, 5, 0, true, 305},
      {"slot file 3 past 16 bits", 6, 65535 - 16369, 0, false, 0},
      {"keyed slot bytes keep the lane", 7, 7, 2, true, (21 + 2) * 4},
      {"slot file 1 bytes", 8, 1, 0, true, 404},
      {"constant bytes", 11, 2, 0, true, 48},
      {"constant outside the pool", 11, 3, 0, false, 0},
      {"arm64 slot file 1", 13, 0, 0xF2800000u, true, 0xF2800000u | ((100u * 4) << 5)},
      // The arm64 slot fields hold (imm + slot) * 4 below 65536: slot 16384 is out of reach.
      {"arm64 slot file 3 at slot 16384", 15, 14, 0xF2800000u, false, 0},
      {"arm64 slot file 3 at slot 16383", 15, 13, 0xF2800000u, true, 0xF2800000u | ((16383u * 4) << 5)},
      {"bytecode label untouched", 17, 3, 0x1234, true, 0x1234},
  };
  for (const FixupCase& c : cases) {
    std::vector<std::uint8_t> image(16, 0);
    for (int k = 0; k < 4; ++k) image[8 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(c.field >> (8 * k));
    const Fixup fixup{8, c.kind, c.value};
    const bool ok = applyFixup(context, fixup, image.data(), image.size());
    EXPECT_EQ(ok, c.ok) << c.name;
    std::uint32_t after = 0;
    for (int k = 3; k >= 0; --k) after = (after << 8) | image[8 + static_cast<std::size_t>(k)];
    // A refused fixup must leave the four bytes as they were, so the old field is expected then.
    EXPECT_EQ(after, c.ok ? c.expected : c.field) << c.name;
  }
}

TEST_F(FixupLookups, WithoutRemapNodeIndicesStayAndAreBounded) {
  context.remap = nullptr;
  EXPECT_EQ(fixupDelta(context, Fixup{0, 2, 3}), std::optional<std::uint64_t>(3));
  EXPECT_EQ(fixupDelta(context, Fixup{0, 2, 4}), std::nullopt);
}

TEST_F(FixupLookups, FieldOutsideTheImageIsRefused) {
  std::vector<std::uint8_t> image(10, 0);
  // Node 0 maps to 2, so the lookup succeeds; the refusal comes from the two bytes left after
  // offset 8, too few for this kind.
  EXPECT_FALSE(applyFixup(context, Fixup{8, 2, 0}, image.data(), image.size()));
  EXPECT_FALSE(applyFixup(context, Fixup{11, 4, 0}, image.data(), image.size()));
  // A 16-bit slot ends exactly at byte 10, so it fits.
  EXPECT_TRUE(applyFixup(context, Fixup{8, 4, 0}, image.data(), image.size()));
  EXPECT_EQ(image[8], 100);
}

}  // namespace
}  // namespace talvex
