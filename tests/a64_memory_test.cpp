/*
 * Builds short IR record lists, has writeA64Records turn them into A64 code, and checks how that
 * code reaches memory. A64Records collects the loads, stores and image operations,
 * GeneratorSummary describes their needs, and A64Harness owns the memory blocks in which the
 * finished A64Function runs. Inputs must be in the harness before run, and results are read
 * afterwards from sixteen output words or from a diff against a snapshot. Where llvm-mc is
 * available, some tests also compare decoded instructions, since a correct result alone would not
 * show which addressing form was chosen.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/a64_ir_records.h"
#include "support/llvm_mc.h"

namespace talvex {
namespace {

using testing::A64Function;
using testing::A64Harness;
using testing::A64Records;

constexpr std::uint32_t kAllFrames = kFeatureConstantBuffer | kFeatureSlots | 0x1000;
constexpr std::uint32_t kPattern = 0xAAAAAAAAu;

// Gives all sixteen output words a known non-zero value, so a word the generated code leaves alone
// can be told from one it wrote as zero. Call it before run, as it overwrites results.
void fillOutputs(A64Harness& h) {
  for (std::uint32_t w = 0; w < 16; ++w) h.blocks.setPixelWord(w, kPattern);
}

// Reads the sixteen output words in order, so one vector comparison covers both the written words
// and the untouched ones.
std::vector<std::uint32_t> outputs(const A64Harness& h) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t w = 0; w < 16; ++w) out.push_back(h.output(w));
  return out;
}

// Every load kind, read into V3 and stored to output words 0 onwards with the same lane count.
TEST(A64Memory, EveryLoadKindReadsItsElement) {
  struct Case {
    const char* name;
    // For the slot files the immediate is 4 * slot + lane, while in memory a slot advances one
    // word and lanes are consecutive words. The word is therefore base + immediate / 4 + immediate
    // % 4: immediate 9 in file 1 gives 32 + 2 + 1 = 35. The keyed load takes its lane from bits 8
    // and up of flags instead.
    std::uint32_t kind, immediate, lanes, flags;
    // Puts the source data in place for one case; it runs after fillOutputs and before the
    // generated code.
    std::function<void(A64Harness&)> setup;
    // Holds just the lanes that are loaded; the loop pads it to sixteen words.
    std::vector<std::uint32_t> expected;
  };
  const std::uint32_t row7[4] = {10, 11, 12, 13};
  const Case cases[] = {
      {"table row 7", kAccessSimdTable, 7, 4, 0, [&](A64Harness& h) { h.blocks.setTableRow(7, row7); }, {10, 11, 12, 13}},
      {"pool constant 2 (words 8 to 11)", kAccessPool, 2, 4, 0,
       [](A64Harness& h) { for (std::uint32_t w = 0; w < 4; ++w) h.blocks.setConstantWord(8 + w, 50 + w); },
       {50, 51, 52, 53}},
      {"slot file 0, slot 2", kAccessSlotFile0, 8, 2, 0, [](A64Harness& h) { h.blocks.setSlotWord(2, 7); h.blocks.setSlotWord(3, 8); },
       {7, 8}},
      {"slot file 0, slot 1 lane 0, four lanes", kAccessSlotFile0, 4, 4, 0,
       [](A64Harness& h) { for (std::uint32_t w = 1; w < 5; ++w) h.blocks.setSlotWord(w, 20 + w); }, {21, 22, 23, 24}},
      {"keyed uid 3, lane 2 (word 24 + 3 + 2)", kAccessKeyed, 3, 1, 2u << 8, [](A64Harness& h) { h.blocks.setSlotWord(29, 77); },
       {77}},
      {"file 1, slot 2 lane 1 (word 32 + 3)", kAccessSlotFile1, 9, 4, 0,
       [](A64Harness& h) { for (std::uint32_t w = 0; w < 4; ++w) h.blocks.setSlotWord(35 + w, 60 + w); }, {60, 61, 62, 63}},
      {"file 2, slot 1 (word 48 + 1)", kAccessSlotFile2, 4, 2, 0,
       [](A64Harness& h) { h.blocks.setSlotWord(49, 5); h.blocks.setSlotWord(50, 6); }, {5, 6}},
      {"file 3, slot 0 (word 64)", kAccessSlotFile3, 0, 1, 0, [](A64Harness& h) { h.blocks.setSlotWord(64, 99); }, {99}},
      {"seed", kAccessSeed, 0, 1, 0, [](A64Harness& h) { h.blocks.memory.putU32(h.blocks.arguments, 16, 0x5EED); }, {0x5EED}},
      {"random word 5", kAccessRandomTable, 5, 4, 0, [](A64Harness& h) { h.blocks.setRandomWord(5, 0x1234); },
       {0x1234, 0x1234, 0x1234, 0x1234}},
      {"descriptor byte 8", kAccessTextureByte, 8, 1, 0,
       [](A64Harness& h) { const std::uint32_t v = 640; std::memcpy(h.blocks.descriptor(0) + 8, &v, 4); }, {640}},
      {"descriptor byte 2, unaligned", kAccessTextureByte, 2, 1, 0,
       [](A64Harness& h) { const std::uint32_t v = 0x01020304; std::memcpy(h.blocks.descriptor(0) + 2, &v, 4); },
       {0x01020304}},
  };
  for (const Case& c : cases) {
    // Names the failing case in the report. An ASSERT that fails leaves the whole test, so later
    // cases are not tried.
    SCOPED_TRACE(c.name);
    A64Records r;
    r.load(c.kind, c.immediate, 3, c.lanes, c.flags).store(kAccessOutput, 0, 3, c.lanes);
    A64Function fn = writeA64Records(r, GeneratorSummary{4, kAllFrames, 1});
    ASSERT_EQ(fn.status, A64WriteStatus::Written);
    ASSERT_FALSE(fn.code.empty());
    // A new harness for each case keeps data set up by an earlier case from satisfying a later
    // one.
    A64Harness h;
    fillOutputs(h);
    c.setup(h);
    testing::A64RunResult run = h.run(fn);
    ASSERT_TRUE(run.ok()) << run.describe();
    std::vector<std::uint32_t> want = c.expected;
    // Words past the stored lanes must still hold the pattern. With two lanes, words 2 to 15 are
    // compared with 0xAAAAAAAA, so a store that is too wide fails here.
    want.resize(16, kPattern);
    EXPECT_EQ(outputs(h), want);
  }
}

// Stores of every writable kind land in exactly their words.
TEST(A64Memory, StoresFillExactlyTheirWords) {
  struct Case {
    const char* name;
    std::uint32_t kind, immediate, lanes;
    std::uint32_t firstWord;  // in the slot data, or the pixel vector for kind 1, the seed for kind 10
  };
  const Case cases[] = {
      {"output offset 2, four lanes", kAccessOutput, 2, 4, 2},
      {"output offset 1, two lanes", kAccessOutput, 1, 2, 1},
      {"output offset 4, two lanes", kAccessOutput, 4, 2, 4},
      {"output offset 15, one lane", kAccessOutput, 15, 1, 15},
      {"output offset 12, four lanes", kAccessOutput, 12, 4, 12},
      {"file 1, slot 1 lane 0", kAccessSlotFile1, 4, 4, 33},
      {"file 2, slot 0 lane 3", kAccessSlotFile2, 3, 2, 51},
      {"file 3, slot 5", kAccessSlotFile3, 20, 1, 69},
      {"seed", kAccessSeed, 0, 1, 0},
  };
  const std::uint32_t values[4] = {0x11, 0x22, 0x33, 0x44};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    A64Records r;
    // V6 is loaded from slot words 0 to 3, and the store under test then writes its first one, two
    // or four lanes.
    r.load(kAccessSlotFile0, 0, 6).store(c.kind, c.immediate, 6, c.lanes);
    A64Function fn = writeA64Records(r, GeneratorSummary{7, kFeatureSlots, 0});
    ASSERT_EQ(fn.status, A64WriteStatus::Written);
    A64Harness h;
    fillOutputs(h);
    h.setSlotLanes(0, values);
    // Starts at word 16 to leave the source lanes in words 0 to 3 intact, while covering the
    // target words of files 1 to 3.
    for (std::uint32_t w = 16; w < 128; ++w) h.blocks.setSlotWord(w, kPattern);
    h.blocks.memory.putU32(h.blocks.arguments, 16, kPattern);
    // The snapshot must follow all the fills, otherwise they would be counted as changes made by
    // the generated code. No byte of the stored values equals 0xAA, so each stored byte differs
    // from the pattern beneath it.
    const auto before = h.blocks.memory.snapshot();
    testing::A64RunResult run = h.run(fn);
    ASSERT_TRUE(run.ok()) << run.describe();
    const std::uint32_t width = c.lanes == 1 ? 4 : c.lanes == 2 ? 8 : 16;
    // Outputs and the seed both live in the arguments block; the other kinds in the table write to
    // the slot block.
    const std::uint32_t region = c.kind == kAccessOutput || c.kind == kAccessSeed ? h.blocks.arguments : h.blocks.slots;
    // Output words begin 32 bytes into the arguments and the seed sits at byte 16. Output offset
    // 15 thus lands at 32 + 60 = 92, and file 3, slot 5 at 4 * 69 = 276 in the slots.
    const std::size_t offset = c.kind == kAccessOutput ? 32 + 4 * c.firstWord : c.kind == kAccessSeed ? 16 : 4 * c.firstWord;
    const auto changes = h.blocks.memory.changesSince(before);
    std::size_t inRegion = 0;
    for (const auto& change : changes) {
      // Changes in other regions are left out of the count.
      if (change.region != region) continue;
      ++inRegion;
      EXPECT_GE(change.offset, offset);
      EXPECT_LE(change.offset + change.bytes, offset + width);
    }
    // Exactly one change is expected, which rules out both a missing store and a second one
    // elsewhere in the block. The bounds above keep it inside the target, and the loop below
    // checks its contents.
    EXPECT_EQ(inRegion, 1u);
    for (std::uint32_t j = 0; j < width / 4; ++j) EXPECT_EQ(h.blocks.memory.u32(region, offset + 4 * j), values[j]);
  }
}

// A patched offset is a 16-bit byte offset: the last slot it reaches is word 16383; one more and the patch
// is refused (the word stays as it was and the link reports the format limit).
TEST(A64Memory, PatchedSlotOffsetsReachWord16383) {
  struct Case {
    std::uint32_t file2;  // first word of slot file 2
    bool links;
  };
  // The load uses slot 7 of file 2. With the file at word 16376 it reaches word 16383, byte 65532,
  // which fits in 16 bits; one word further on is byte 65536, which does not.
  const Case cases[] = {{16383 - 7, true}, {16384 - 7, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file2);
    testing::A64SlotLayout layout;
    layout.file2 = c.file2;
    layout.file3 = c.file2 + 8;
    A64Records r;
    r.load(kAccessSlotFile2, 4 * 7, 3, 1).store(kAccessOutput, 0, 3, 1);
    A64Function fn = writeA64Records(r, GeneratorSummary{4, kFeatureSlots, 0}, layout);
    ASSERT_EQ(fn.status, A64WriteStatus::Written);
    // The fixup is recorded whether or not the link succeeds. Its value is the slot, 28 / 4 = 7,
    // without the file's base, which comes from the layout.
    ASSERT_EQ(fn.fixups.size(), 1u);
    EXPECT_EQ(fn.fixups[0].kind, fixupkind::kSlotFile2A64);
    EXPECT_EQ(fn.fixups[0].value, 7u);
    // A refused patch shows as empty code while status is still Written, so status alone does not
    // tell whether there is something to run.
    EXPECT_EQ(!fn.code.empty(), c.links);
    if (!c.links) continue;
    // The harness needs the same layout as the writer, and slot data long enough to contain word
    // 16383.
    A64Harness h(1, 4096, layout, 16384 + 16);
    h.blocks.setSlotWord(16383, 0xC0FFEE);
    testing::A64RunResult run = h.run(fn);
    ASSERT_TRUE(run.ok()) << run.describe();
    EXPECT_EQ(h.output(0), 0xC0FFEEu);
  }
}

// A scaled field holds a spill slot up to 4095; past it, and for the saves past 32760 bytes, the offset
// goes through X2.
TEST(A64Memory, FarSpillSlotsAndSavesGoThroughX2) {
  // The first 32 values stay in registers and the other 4200 get 16-byte spill slots, hence 4200 *
  // 16 = 67200.
  const std::uint32_t used = 32 + 4200;  // 67200 spill bytes, D8 saved at 67200
  A64Records r;
  const std::uint32_t values[4] = {3, 1, 4, 1};
  // The value travels through slots 4168, 4095 and 4096, changing register at each step. V5 is
  // zeroed after the first store, so the right result can come only from the spilled copy, and the
  // zero itself ends up in words 4 to 7.
  r.load(kAccessSlotFile0, 0, 5)
      .store(kAccessSpill, 4168, 5)
      .op(kIrZero, 5)
      .load(kAccessSpill, 4168, 6)
      .store(kAccessSpill, 4095, 6)
      .load(kAccessSpill, 4095, 7)
      .store(kAccessSpill, 4096, 7)
      .load(kAccessSpill, 4096, 8)
      .store(kAccessOutput, 0, 8)
      .store(kAccessOutput, 4, 5);
  A64Function fn = writeA64Records(r, GeneratorSummary{used, kFeatureSlots, 0});
  ASSERT_EQ(fn.status, A64WriteStatus::Written);
  if (testing::haveLlvmMc()) {
    // The frame is 65536 + 1728 = 67264 bytes, taken in two steps because an immediate here is 12
    // bits, optionally shifted by 12. The D8 offset 67200 is split the same way for X2, as 65536 +
    // 1664.
    const std::vector<std::string> text = testing::decodeA64(fn.code, 0, fn.code.size());
    const std::vector<std::string> head(text.begin(), text.begin() + 5);
    EXPECT_EQ(head, (std::vector<std::string>{"sub sp, sp, #16, lsl #12", "sub sp, sp, #1728", "mov x2, #1664",
                                              "movk x2, #1, lsl #16", "str d8, [sp, w2, uxtw]"}));
    const std::vector<std::string> body = testing::decodeA64(fn.code, fn.bodyBegin, fn.bodyEnd);
    // Slot 4095 is byte 65520, the largest scaled offset of a Q access, so it needs no X2. Slot
    // 4096 is byte 65536 and slot 4168 is 66688 = 65536 + 1152; both are built in X2 by mov and
    // movk.
    EXPECT_EQ(body, (std::vector<std::string>{
                        "ldr q5, [x10]", "mov x2, #1152", "movk x2, #1, lsl #16", "str q5, [sp, w2, uxtw]",
                        "movi v5.2d, #0000000000000000", "mov x2, #1152", "movk x2, #1, lsl #16",
                        "ldr q6, [sp, w2, uxtw]", "str q6, [sp, #65520]", "ldr q7, [sp, #65520]", "mov x2, #0",
                        "movk x2, #1, lsl #16", "str q7, [sp, w2, uxtw]", "mov x2, #0", "movk x2, #1, lsl #16",
                        "ldr q8, [sp, w2, uxtw]", "str q8, [x1, #32]", "str q5, [x1, #48]"}));
  }
  A64Harness h;
  h.setSlotLanes(0, values);
  testing::A64RunResult run = h.run(fn);
  ASSERT_TRUE(run.ok()) << run.describe();
  EXPECT_EQ(outputs(h), (std::vector<std::uint32_t>{3, 1, 4, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// Texels come from the selected texture's data: byte k of texture t holds k + 16 t.
TEST(A64Memory, TexturesSelectedInAnyOrderReadTheirOwnTexels) {
  A64Harness h(3);
  for (std::uint32_t t = 0; t < 3; ++t) {
    std::uint8_t* texels = h.blocks.memory.host(h.blocks.texels[t]);
    // Neighbouring textures differ by 16 at the same byte, so a fetch from the wrong texture gives
    // a different value.
    for (std::uint32_t k = 0; k < 256; ++k) texels[k] = static_cast<std::uint8_t>(k + 16 * t);
  }
  // Lanes of V1 serve as element indices, and the byte offset is the index times the fetch size.
  const std::uint32_t indices[4] = {3, 1, 2, 0};
  h.setSlotLanes(0, indices);
  // Packs the index lane above bit 8 and the element size in bytes below it; fetch(2, 8) reads
  // eight bytes at 2 * 8 = 16.
  auto fetch = [](std::uint32_t lane, std::uint32_t size) { return lane << 8 | size; };
  A64Records r;
  r.load(kAccessSlotFile0, 0, 1)
      .op(kIrSelectImage, kNone, kNone, kNone, kNone, 0)
      .op(kIrFetchImage, 2, 1, kNone, kNone, fetch(0, 4))  // texture 0, element 3
      .store(kAccessOutput, 0, 2, 1)
      .op(kIrSelectImage, kNone, kNone, kNone, kNone, 2)
      .op(kIrFetchImage, 2, 1, kNone, kNone, fetch(1, 4))  // texture 2, element 1
      .store(kAccessOutput, 1, 2, 1)
      .op(kIrSelectImage, kNone, kNone, kNone, kNone, 1)
      .op(kIrFetchImage, 2, 1, kNone, kNone, fetch(2, 4))  // texture 1, element 2
      .store(kAccessOutput, 2, 2, 1)
      .op(kIrFetchImage, 2, 1, kNone, kNone, fetch(0, 1))  // texture 1, byte 3
      .store(kAccessOutput, 3, 2, 1)
      .op(kIrFetchImage, 2, 1, kNone, kNone, fetch(1, 2))  // texture 1, half 1
      .store(kAccessOutput, 4, 2, 1)
      .op(kIrSelectImage, kNone, kNone, kNone, kNone, 2)
      .op(kIrFetchImage, 2, 1, kNone, kNone, fetch(2, 8))  // texture 2, eight bytes at 16
      .store(kAccessOutput, 6, 2, 2)
      .op(kIrSelectImage, kNone, kNone, kNone, kNone, 0)
      .op(kIrFetchImage, 2, 1, kNone, kNone, fetch(0, 16))  // texture 0, sixteen bytes at 48
      .store(kAccessOutput, 8, 2, 4);
  A64Function fn = writeA64Records(r, GeneratorSummary{3, kFeatureSlots | 0x2000, 3});
  ASSERT_EQ(fn.status, A64WriteStatus::Written);
  fillOutputs(h);
  testing::A64RunResult run = h.run(fn);
  ASSERT_TRUE(run.ok()) << run.describe();
  // Bytes are little-endian: texture 0, element 3 covers bytes 12 to 15, giving 0x0F0E0D0C. Word 5
  // keeps the pattern because the eight-byte result goes to word 6.
  EXPECT_EQ(outputs(h), (std::vector<std::uint32_t>{0x0F0E0D0C, 0x27262524, 0x1B1A1918, 0x13, 0x1312, kPattern,
                                                    0x33323130, 0x37363534, 0x33323130, 0x37363534, 0x3B3A3938,
                                                    0x3F3E3D3C, kPattern, kPattern, kPattern, kPattern}));
  if (testing::haveLlvmMc()) {
    const std::vector<std::string> body = testing::decodeA64(fn.code, fn.bodyBegin, fn.bodyEnd);
    const std::vector<std::string> head(body.begin(), body.begin() + 5);
    EXPECT_EQ(head, (std::vector<std::string>{"ldr q1, [x10]", "sub x11, x11, #0", "ldr x12, [x11]",
                                              "mov w13, v1.s[0]", "ldr s2, [x12, x13, lsl #2]"}));
    // X11 moves by the distance between descriptors, 64 bytes apart: texture 0 to 2 adds 128, and
    // 2 to 1 subtracts 64. The loads cover the fetch sizes that the head does not.
    const std::vector<std::string> fetches = {
        "ldr b2, [x12, w13, uxtw]", "ldr h2, [x12, x13, lsl #1]", "ldr d2, [x12, x13, lsl #3]",
        "ldr q2, [x12, x13, lsl #4]", "add x11, x11, #128", "sub x11, x11, #64"};
    for (const std::string& line : fetches) EXPECT_NE(std::find(body.begin(), body.end(), line), body.end()) << line;
  }
}

// The texel pointer is reloaded only when the texture changes, and after a loop, which may have moved it.
TEST(A64Memory, TexelPointerReloadsOnlyWhenTheTextureMayHaveChanged) {
  if (!testing::haveLlvmMc()) GTEST_SKIP() << "no llvm-mc";
  // Counts loads of the texel pointer by their exact decoded text, within the body alone. Nothing
  // is run, which is why the test needs llvm-mc.
  auto count = [](const A64Records& r) {
    A64Function fn = writeA64Records(r, GeneratorSummary{3, kFeatureSlots | 0x1000, 1});
    const std::vector<std::string> body = testing::decodeA64(fn.code, fn.bodyBegin, fn.bodyEnd);
    return std::count(body.begin(), body.end(), std::string("ldr x12, [x11]"));
  };
  A64Records straight;
  straight.op(kIrSelectImage, kNone, kNone, kNone, kNone, 0)
      .op(kIrFetchImage, 2, 1, kNone, kNone, 4)
      .op(kIrSelectImage, kNone, kNone, kNone, kNone, 0)
      .op(kIrFetchImage, 2, 1, kNone, kNone, 4);
  A64Records withLoop;
  // The loop is empty and the same texture is selected again, yet a second load is expected: the
  // loop's presence is enough to drop what was known about X12.
  withLoop.op(kIrSelectImage, kNone, kNone, kNone, kNone, 0)
      .op(kIrFetchImage, 2, 1, kNone, kNone, 4)
      .loop(5)
      .endLoop(5)
      .op(kIrSelectImage, kNone, kNone, kNone, kNone, 0)
      .op(kIrFetchImage, 2, 1, kNone, kNone, 4);
  EXPECT_EQ(count(straight), 1);
  EXPECT_EQ(count(withLoop), 2);
}

}  // namespace
}  // namespace talvex
