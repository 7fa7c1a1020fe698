#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <unistd.h>

#include "output/fixup.h"

namespace talvex {
namespace {

TEST(FixupKinds, TableGivesEachKindItsWidthAndRule) {
  struct Row {
    std::uint32_t kind;
    std::uint8_t width;
    FixupRule rule;
  };
  const Row rows[] = {
      {1, 4, FixupRule::None},         {2, 4, FixupRule::Replace32},    {3, 2, FixupRule::AddTo16},
      {4, 2, FixupRule::Replace16},    {6, 2, FixupRule::Replace16},    {7, 4, FixupRule::SlotBytes32},
      {8, 4, FixupRule::Scaled32},     {11, 4, FixupRule::Scaled32},    {12, 4, FixupRule::Arm64Imm16},
      {16, 4, FixupRule::Arm64Imm16},  {17, 0, FixupRule::None},        {19, 1, FixupRule::None},
      {20, 0, FixupRule::None},        {0xFFFFFFFF, 0, FixupRule::None},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.kind);
    EXPECT_EQ(fixupKindInfo(r.kind).width, r.width);
    EXPECT_EQ(fixupKindInfo(r.kind).rule, r.rule);
  }
}

TEST(FixupKinds, PackedFixupsReadAsTheirFields) {
  struct Case {
    std::uint64_t offset;
    std::uint32_t kind;
    std::uint64_t value;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{4, 2, 7}, Case{kFixupOffsetLimit - 1, 0xFFFFFF, ~std::uint64_t{0}},
                        Case{0x123456789A, 19, 0x8000000000000001u}}) {
    const Fixup f = packFixup(c.offset, c.kind, c.value);
    EXPECT_EQ(f.offset, c.offset);
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.value, c.value);
  }
}

TEST(FixupPatch, RulesComputeOrRefuse) {
  struct Case {
    FixupRule rule;
    std::uint64_t field;
    std::uint64_t delta;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {FixupRule::None, 0x1234, 99, 0x1234},
      {FixupRule::Replace32, 5, 3, 3},
      {FixupRule::Replace32, 5, 0xFFFFFFFF, 0xFFFFFFFF},
      {FixupRule::Replace32, 5, 0x100000000, std::nullopt},
      {FixupRule::AddTo16, 10, 7, 17},
      {FixupRule::AddTo16, 0xFFF0, 0xF, 0xFFFF},
      {FixupRule::AddTo16, 0xFFF0, 0x10, std::nullopt},
      {FixupRule::AddTo16, 1, UINT64_MAX, std::nullopt},
      {FixupRule::Replace16, 0xAAAA, 0xFFFF, 0xFFFF},
      {FixupRule::Replace16, 0xAAAA, 0x10000, std::nullopt},
      {FixupRule::SlotBytes32, 0xFFFFFF02, 10, 48},  // (10 + 2) * 4: only the low two bits count
      {FixupRule::SlotBytes32, 3, 0x3FFFFFFC, 0xFFFFFFFC},
      {FixupRule::SlotBytes32, 3, 0x3FFFFFFD, std::nullopt},
      {FixupRule::SlotBytes32, 0, UINT64_MAX, std::nullopt},
      {FixupRule::Scaled32, 0x12345678, 9, 36},
      {FixupRule::Scaled32, 0, 0x3FFFFFFF, 0xFFFFFFFC},
      {FixupRule::Scaled32, 0, 0x40000000, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.rule) << " " << c.field << " " << c.delta);
    EXPECT_EQ(patchFixupField(c.rule, c.field, c.delta), c.expected);
  }
}

constexpr std::uint32_t withImm16(std::uint32_t word, std::uint32_t imm) {
  return (word & 0xFFE0001Fu) | (imm << 5);
}

TEST(FixupPatch, Arm64ImmediateKeepsEveryOtherBit) {
  struct Case {
    std::uint32_t field;
    std::uint64_t delta;
    std::optional<std::uint32_t> imm;
  };
  const Case cases[] = {
      {1, 3, 16},          // (1 + 3) * 4
      {0, 0, 0},
      {16380, 3, 65532},   // the largest immediate that fits
      {16380, 4, std::nullopt},
      {0, 16384, std::nullopt},
      {0xFFFF, 0, std::nullopt},  // an immediate already too large to scale
      {0, UINT64_MAX, std::nullopt},
  };
  // Every bit outside 5..20 set, then every one clear.
  for (std::uint32_t outside : {0xFFE0001Fu, 0u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << outside << " " << c.field << " + " << c.delta);
      std::uint32_t word = withImm16(outside, c.field);
      std::optional<std::uint64_t> patched = patchFixupField(FixupRule::Arm64Imm16, word, c.delta);
      if (!c.imm) {
        EXPECT_EQ(patched, std::nullopt);
        continue;
      }
      ASSERT_TRUE(patched.has_value());
      EXPECT_EQ(*patched, withImm16(outside, *c.imm));
    }
  }
  EXPECT_EQ(patchFixupField(FixupRule::Arm64Imm16, 0x100000000ull, 0), std::nullopt);
}

TEST(FixupPatch, BytesArePatchedInPlaceOrLeftAlone) {
  struct Case {
    std::uint32_t kind;
    std::array<std::uint8_t, 4> before;
    std::uint64_t delta;
    bool ok;
    std::array<std::uint8_t, 4> after;
  };
  const Case cases[] = {
      {2, {9, 9, 9, 9}, 0x01020304, true, {4, 3, 2, 1}},
      {3, {0x10, 0x00, 0xAA, 0xAA}, 0x20, true, {0x30, 0x00, 0xAA, 0xAA}},  // u16 only
      {3, {0xFF, 0xFF, 0, 0}, 1, false, {0xFF, 0xFF, 0, 0}},
      {5, {1, 2, 3, 4}, 0x1234, true, {0x34, 0x12, 3, 4}},
      {6, {1, 2, 3, 4}, 0x10000, false, {1, 2, 3, 4}},
      {7, {0x01, 0, 0, 0}, 5, true, {24, 0, 0, 0}},
      {10, {0, 0, 0, 0}, 0x40000000, false, {0, 0, 0, 0}},
      {12, {0x29, 0x00, 0x80, 0x52}, 3, true, {0x09, 0x02, 0x80, 0x52}},
      {1, {1, 2, 3, 4}, 7, true, {1, 2, 3, 4}},   // layout's kind: ignored here
      {17, {1, 2, 3, 4}, 7, true, {1, 2, 3, 4}},
      {19, {1, 2, 3, 4}, 7, true, {1, 2, 3, 4}},
      {99, {1, 2, 3, 4}, 7, true, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::array<std::uint8_t, 4> bytes = c.before;
    EXPECT_EQ(patchFixupBytes(bytes.data(), bytes.size(), c.kind, c.delta), c.ok);
    EXPECT_EQ(bytes, c.after);
  }
}

TEST(FixupPatch, FieldOutsideTheRoomIsRefused) {
  std::array<std::uint8_t, 4> bytes = {1, 2, 3, 4};
  EXPECT_FALSE(patchFixupBytes(bytes.data(), 3, 2, 0));
  EXPECT_FALSE(patchFixupBytes(bytes.data(), 1, 4, 0));
  EXPECT_TRUE(patchFixupBytes(bytes.data(), 2, 4, 0x0605));
  EXPECT_EQ(bytes, (std::array<std::uint8_t, 4>{5, 6, 3, 4}));
}

// Move-wide immediate: sf(31) opc(30..29) 100101(28..23) hw(22..21) imm16(20..5) Rd(4..0).
constexpr std::uint32_t kMovz = 2;
constexpr std::uint32_t kMovk = 3;
constexpr std::uint32_t encodeMoveWide(std::uint32_t sf, std::uint32_t opc, std::uint32_t hw, std::uint32_t imm16,
                                       std::uint32_t rd) {
  return (sf << 31) | (opc << 29) | (0x25u << 23) | (hw << 21) | (imm16 << 5) | rd;
}

std::string trim(const std::string& s) {
  std::string out;
  bool space = false;
  for (char ch : s) {
    if (ch == '\t' || ch == ' ') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += ch;
  }
  return out;
}

// The text llvm-mc gives for one little-endian instruction word.
std::string disassembleArm64(std::uint32_t word) {
  char path[] = "/tmp/talvex_a64_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  char line[64];
  int n = std::snprintf(line, sizeof line, "0x%02x 0x%02x 0x%02x 0x%02x\n", word & 0xFF, (word >> 8) & 0xFF,
                        (word >> 16) & 0xFF, word >> 24);
  if (write(fd, line, static_cast<std::size_t>(n)) != n) return "write failed";
  close(fd);
  std::string command = std::string(TALVEX_LLVM_MC) + " --disassemble -triple=aarch64 < " + path + " 2>&1";
  std::string result;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe)) {
      std::string text = trim(buf);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      if (!text.empty() && text[0] != '.') result += text;  // skips the section directive
    }
    pclose(pipe);
  }
  unlink(path);
  return result;
}

TEST(FixupPatch, PatchedArm64WordsDisassembleAsTheNewImmediate) {
  if (std::string(TALVEX_LLVM_MC).empty()) GTEST_SKIP() << "llvm-mc not found";
  struct Case {
    std::uint32_t word;
    std::uint64_t delta;
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {encodeMoveWide(0, kMovz, 0, 1, 9), 3, "mov w9, #1", "mov w9, #16"},
      {encodeMoveWide(1, kMovk, 2, 1, 9), 3, "movk x9, #1, lsl #32", "movk x9, #16, lsl #32"},
      {encodeMoveWide(1, kMovz, 0, 16380, 17), 3, "mov x17, #16380", "mov x17, #65532"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    EXPECT_EQ(disassembleArm64(c.word), c.before);
    std::array<std::uint8_t, 4> bytes = {static_cast<std::uint8_t>(c.word), static_cast<std::uint8_t>(c.word >> 8),
                                         static_cast<std::uint8_t>(c.word >> 16),
                                         static_cast<std::uint8_t>(c.word >> 24)};
    ASSERT_TRUE(patchFixupBytes(bytes.data(), 4, fixupkind::kKeyedSlotA64, c.delta));
    std::uint32_t patched = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (std::uint32_t{bytes[3]} << 24);
    EXPECT_EQ(disassembleArm64(patched), c.after);
  }
}

}  // namespace
}  // namespace talvex
