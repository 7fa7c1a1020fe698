// The SPIR-V writer's module structure, read back word by word; every module goes through spirv-val.
#include <gtest/gtest.h>

#include <bit>

#include "support/spirv_ir_builder.h"
#include "support/spirv_reader.h"
#include "writers/spirv/opcodes.h"

namespace talvex::testing {
namespace {

// The checks are non-fatal, since a gtest ASSERT needs a function that returns void. A bad module
// is therefore still returned, and callers have to test the pointers they look up in it.
SpirvModuleView readValid(const SpirvBlob& blob) {
  EXPECT_EQ(blob.status, SpirvStatus::Ok);
  SpirvModuleView v = readSpirvBlob(blob.bytes);
  EXPECT_TRUE(v.whole);
  EXPECT_EQ(validateSpirv(v.words), "");
  return v;
}

// The last OpStore of the function: the output colour.
const SpirvInstructionView* finalStore(const SpirvModuleView& v) {
  auto stores = v.all(spv::Store);
  return stores.empty() ? nullptr : stores.back();
}

// Gives an instruction's position in module order by pointer subtraction, so ins must point into
// the instructions of this same v; a pointer from another view has no meaningful distance.
std::size_t indexOf(const SpirvModuleView& v, const SpirvInstructionView* ins) {
  return static_cast<std::size_t>(ins - v.instructions.data());
}

TEST(SpirvWriter, BlobFramingAndModuleHeader) {
  SpirvIrBuilder b;
  b.output(0, b.coordinate(0));
  b.output(1, b.coordinate(1));
  const SpirvBlob blob = b.write();
  const SpirvModuleView v = readValid(blob);
  // Checked as a word and as text: 0x44594E53 stored low byte first is 53 4E 59 44, which reads
  // SNYD. It sits at byte 32, after eight blob header words.
  EXPECT_EQ(v.subHeader[0], 0x44594E53u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(blob.bytes.data() + 32), 4), "SNYD");
  EXPECT_EQ(v.subHeader[1], 0u);  // no uniforms
  EXPECT_EQ(v.subHeader[2], 0u);
  EXPECT_EQ(v.subHeader[3], 0x4444u);
  EXPECT_EQ(v.subHeader[4], 1u);
  EXPECT_EQ(v.subHeader[5], 0u);
  EXPECT_EQ(v.subHeader[6], 4 * v.words.size());
  ASSERT_GE(v.words.size(), 5u);
  EXPECT_EQ(v.words[0], 0x07230203u);
  EXPECT_EQ(v.words[1], 0x00010200u);
  EXPECT_EQ(v.words[2], 0x00C0FFEEu);
  EXPECT_EQ(v.words[4], 0u);
  // The bound is one past the largest id the module uses.
  std::uint32_t largest = 0;
  // The result id is a label's first operand but a variable's second, after its type. Only these
  // two kinds are looked at, so the largest found is a lower limit for the bound.
  for (const SpirvInstructionView& i : v.instructions) {
    if (i.opcode == spv::Label || i.opcode == spv::Variable) {
      largest = std::max(largest, i.operands[i.opcode == spv::Label ? 0 : 1]);
    }
  }
  EXPECT_GT(v.bound(), largest);
  EXPECT_EQ(v.instructions.back().opcode, spv::FunctionEnd);
  EXPECT_EQ(std::string(v.afterModule.begin(), v.afterModule.end()), "main");
  // The body ends on a word: four zero bytes of padding, then nothing (no binding tables, no textures).
  ASSERT_EQ(v.tail.size(), 4u);
  EXPECT_EQ(v.tail, std::vector<std::uint8_t>(4, 0));
  EXPECT_EQ(v.blobWords[7], 28 + 4 * v.words.size() + 4);
  for (std::size_t at = 0; at + 4 <= blob.bytes.size(); at += 4) {
    const std::uint32_t w = blob.bytes[at] | blob.bytes[at + 1] << 8 | blob.bytes[at + 2] << 16 |
                            static_cast<std::uint32_t>(blob.bytes[at + 3]) << 24;
    // The mask clears the low four bits, so all sixteen values from 0xBADF00D0 to 0xBADF00DF count
    // as a placeholder.
    EXPECT_NE(w & 0xFFFFFFF0u, 0xBADF00D0u) << "placeholder left at " << at;
  }
  // Entry point, modes and interface.
  const auto entry = v.all(spv::EntryPoint);
  ASSERT_EQ(entry.size(), 1u);
  EXPECT_EQ(entry[0]->operands[0], 4u);
  EXPECT_EQ(spirvString(entry[0]->operands, 2), "main");
  // The name starts at operand 2 and takes two words, four letters and then a terminating zero, so
  // the interface ids begin at operand 4. The two outputs must come first, in order.
  const std::uint32_t output = entry[0]->operands[4];
  EXPECT_EQ(v.name(output), "ocolor0");
  EXPECT_EQ(v.decoration(output, 30), std::vector<std::uint32_t>{0});
  EXPECT_EQ(v.decoration(entry[0]->operands[5], 30), std::vector<std::uint32_t>{1});
}

TEST(SpirvWriter, UniformBlockOnlyWhenThereAreUniforms) {
  {
    SpirvIrBuilder b;
    b.output(0, b.constant(0.5f));
    const SpirvModuleView v = readValid(b.write());
    EXPECT_EQ(v.definition(35), nullptr);
    EXPECT_EQ(v.definition(36), nullptr);
    EXPECT_EQ(v.name(35), "");
    EXPECT_TRUE(v.decoration(35, 2).empty());
    EXPECT_EQ(v.subHeader[1], 0u);
    EXPECT_EQ(v.blobWords[0], 0u);
    EXPECT_EQ(v.blobWords[1], 0u);
  }
  {
    SpirvIrBuilder b;
    b.output(0, b.op(kIrUintBitsToFloat, 1, kF, b.seed(1)));
    const SpirvModuleView v = readValid(b.write());
    ASSERT_NE(v.definition(35), nullptr);
    EXPECT_EQ(v.definition(35)->operands, (std::vector<std::uint32_t>{35, 14}));  // {uint}
    EXPECT_EQ(v.memberOffsets(35), (std::map<std::uint32_t, std::uint32_t>{{0, 0}}));
    EXPECT_EQ(v.name(35), "pfx_sl_ubo");
    EXPECT_EQ(v.subHeader[1], 4u);
    EXPECT_EQ(v.blobWords[0], 1u);  // usesSeed
    EXPECT_EQ(v.blobWords[1], 0u);  // uniformCount leaves the seed out
  }
}

TEST(SpirvWriter, Std140OffsetsFollowTheLanes) {
  // Offsets are in bytes, and size is the end of the last member, unrounded. In the third row four
  // lanes fill 0 to 16, the scalar 16 to 20, the pair aligns up to 24 and ends at 32, and three
  // lanes run from 32 to 44.
  struct Row {
    std::vector<std::uint32_t> lanes;
    std::vector<std::uint32_t> offsets;
    std::uint32_t size;
  };
  // A scalar after a three-lane member fills its fourth lane.
  const Row rows[] = {{{1, 3, 1}, {0, 16, 28}, 32}, {{1, 2}, {0, 8}, 16}, {{4, 1, 2, 3}, {0, 16, 24, 32}, 44}};
  for (const Row& row : rows) {
    SpirvIrBuilder b;
    SpirvOperand sum = b.constant(0.0f);
    for (std::uint32_t s = 0; s < row.lanes.size(); ++s) {
      sum = b.op(kIrFadd, 1, kF, sum, b.argument(s, 0, row.lanes[s], 1));
    }
    b.output(0, sum);
    const SpirvModuleView v = readValid(b.write());
    std::map<std::uint32_t, std::uint32_t> expected;
    for (std::uint32_t m = 0; m < row.offsets.size(); ++m) expected[m] = row.offsets[m];
    EXPECT_EQ(v.memberOffsets(35), expected);
    EXPECT_EQ(v.subHeader[1], row.size);
    EXPECT_EQ(v.blobWords[1], row.lanes.size());
    EXPECT_EQ(v.decoration(35, 2), std::vector<std::uint32_t>{});  // Block has no words, but is there:
    EXPECT_EQ(v.count(spv::Decorate) > 0, true);
    // A missing decoration also gives an empty list, so the check above cannot tell it from Block
    // without words. Only this scan for id 35 with decoration 2 shows that it is there.
    bool block = false;
    for (const auto* d : v.all(spv::Decorate)) block |= d->operands[0] == 35 && d->operands[1] == 2;
    EXPECT_TRUE(block);
  }
}

TEST(SpirvWriter, TexturesAndSamplersBindInSetZero) {
  SpirvIrBuilder b;
  const SpirvOperand uv = b.op(kIrInterleaveLow32, 2, kF, b.coordinate(0), b.coordinate(1));
  const SpirvOperand t0 = b.sample(0, uv, 0);  // repeat, nearest
  const SpirvOperand t1 = b.sample(1, uv, 3);  // clamp-to-edge, linear
  b.output(0, b.op(kIrFadd, 1, kF, t0, t1));
  const SpirvBlob blob = b.write();
  const SpirvModuleView v = readValid(blob);
  EXPECT_EQ(v.blobWords[2], 2u);
  EXPECT_EQ(v.subHeader[2], 2u);
  std::vector<std::uint32_t> textureBindings, samplerBindings;
  for (const auto* var : v.all(spv::Variable)) {
    const std::uint32_t id = var->operands[1];
    if (var->operands[0] == 31 || var->operands[0] == 33) {
      EXPECT_EQ(v.decoration(id, 34), std::vector<std::uint32_t>{0});
      auto binding = v.decoration(id, 33);
      ASSERT_EQ(binding.size(), 1u);
      (var->operands[0] == 31 ? textureBindings : samplerBindings).push_back(binding[0]);
    }
  }
  EXPECT_EQ(textureBindings, (std::vector<std::uint32_t>{0, 1}));
  // Samplers come after the textures. The numbers equal the texture count plus the last argument
  // given to sample, 2 + 0 and 2 + 3, so they need not be consecutive.
  EXPECT_EQ(samplerBindings, (std::vector<std::uint32_t>{2, 5}));
  // Flag words 0x0A (nearest, repeat) and 0x14 (linear, clamp): sampler words 0x05 and 0x0A.
  EXPECT_EQ(v.lastWords(2), (std::vector<std::uint32_t>{0x05, 0x0A}));
}

TEST(SpirvWriter, OnlyXStoredIsCopiedToEveryLane) {
  SpirvIrBuilder b;
  b.output(0, b.coordinate(0));
  const SpirvModuleView v = readValid(b.write());
  const SpirvInstructionView* store = finalStore(v);
  ASSERT_NE(store, nullptr);
  const SpirvInstructionView* shuffle = v.definition(store->operands[1]);
  ASSERT_NE(shuffle, nullptr);
  EXPECT_EQ(shuffle->opcode, spv::VectorShuffle);
  // Type, result id and two source vectors take four operands, and the four lane picks follow. All
  // picks being 0 repeats lane 0.
  ASSERT_EQ(shuffle->operands.size(), 8u);
  EXPECT_EQ(std::vector<std::uint32_t>(shuffle->operands.begin() + 4, shuffle->operands.end()),
            (std::vector<std::uint32_t>{0, 0, 0, 0}));
}

TEST(SpirvWriter, RegisterCacheLoadsOnlyAcrossLoops) {
  {
    SpirvIrBuilder b;
    const SpirvOperand x = b.op(kIrFmul, 1, kF, b.coordinate(0), b.constant(3.0f));
    b.output(0, b.op(kIrFadd, 1, kF, x, x));
    b.output(1, x);
    const SpirvModuleView v = readValid(b.write());
    // x is used three times, yet no load is made for it: without a loop its id is reused directly.
    EXPECT_EQ(v.count(spv::Load), 1u);  // the coordinate only
  }
  {
    SpirvIrBuilder b;
    const SpirvOperand x = b.op(kIrFmul, 1, kF, b.coordinate(0), b.constant(3.0f));
    b.loop(7);
    b.output(0, b.op(kIrFadd, 1, kF, x, x));
    b.output(1, b.op(kIrFmul, 1, kF, x, x));
    b.breakIf(b.folded(kIrAllOnes, 1, kB), 7);
    b.endLoop(7);
    const SpirvModuleView v = readValid(b.write());
    const auto merges = v.all(spv::LoopMerge);
    ASSERT_EQ(merges.size(), 1u);
    const std::uint32_t header = merges[0]->block;
    const std::size_t headerAt = indexOf(v, merges[0]);
    // x's variable: stored once before the header, loaded once inside the loop.
    std::uint32_t xVariable = 0;
    for (const auto* s : v.all(spv::Store)) {
      // headerAt is the place of the merge instruction, which comes late in the header block.
      // Stores in that block itself also lie before it, so the block test is needed to exclude
      // them.
      if (indexOf(v, s) < headerAt && s->block != header) {
        // x is widened to four lanes for its variable.
        const auto* value = v.definition(s->operands[1]);
        const auto* lane = value ? v.definition(value->operands[2]) : nullptr;
        if (lane && lane->opcode == spv::FMul) xVariable = s->operands[0];
      }
    }
    ASSERT_NE(xVariable, 0u);
    std::size_t storesBefore = 0, loadsInside = 0;
    for (const auto* s : v.all(spv::Store)) storesBefore += s->operands[0] == xVariable && indexOf(v, s) < headerAt;
    // x is read four times in the loop, twice by the add and twice by the multiply, and one load
    // must serve them all. The index test would also count a load after the loop.
    for (const auto* l : v.all(spv::Load)) loadsInside += l->operands[2] == xVariable && indexOf(v, l) > headerAt;
    EXPECT_EQ(storesBefore, 1u);
    EXPECT_EQ(loadsInside, 1u);
  }
}

TEST(SpirvWriter, UnreadVariablesAreDropped) {
  SpirvIrBuilder b;
  const SpirvOperand unused = b.op(kIrFmul, 1, kF, b.coordinate(0), b.constant(3.0f));
  (void)unused;
  b.loop(1);
  b.breakIf(b.folded(kIrAllOnes, 1, kB), 1);
  b.endLoop(1);
  b.output(0, b.constant(0.25f));
  const SpirvBlob blob = b.write();
  const SpirvModuleView v = readValid(blob);
  // Only the output colour's variable is read after the loop; the product's variable and store are gone.
  std::size_t functionVariables = 0;
  for (const auto* var : v.all(spv::Variable)) functionVariables += var->operands[2] == spv::kStorageFunction;
  EXPECT_EQ(functionVariables, 1u);
  for (const auto* s : v.all(spv::Store)) {
    const auto* var = v.definition(s->operands[0]);
    ASSERT_NE(var, nullptr) << "a store into a dropped variable";
  }
  // Dropping instructions shortens the module, so both sizes must match what remains, not what was
  // there before: header 32, sub-header 28, the module, entry name 4, padding 4.
  EXPECT_EQ(v.subHeader[6], 4 * v.words.size());
  EXPECT_EQ(blob.bytes.size(), 32 + 28 + 4 * v.words.size() + 4 + 4);
}

TEST(SpirvWriter, FoldedOperandsAndOperandOrder) {
  SpirvIrBuilder b;
  // One folded zero, typed uint, feeds both an integer add and a boolean and. The writer must pick
  // the constant by the type each use needs: uint 0 for the first, false for the second.
  const SpirvOperand zeroU = b.folded(kIrZero, 4, kU);
  const SpirvOperand sum = b.op(kIrIadd, 1, kU, b.op(kIrFloatBitsToUint, 1, kU, b.coordinate(0)), zeroU);
  const SpirvOperand both = b.op(kIrAnd, 1, kB, b.op(kIrFle, 1, kB, b.coordinate(0), b.coordinate(1)), zeroU);
  b.loop(3);
  b.breakIf(both, 3);
  const SpirvOperand after = b.op(kIrUintBitsToFloat, 1, kF, sum);
  b.output(0, after);
  b.endLoop(3);
  const SpirvModuleView v = readValid(b.write());
  const std::uint32_t uintZero = v.constant(14, 0);
  ASSERT_NE(uintZero, 0u);
  const auto adds = v.all(spv::IAdd);
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0]->operands[3], uintZero);
  const auto falses = v.all(spv::ConstantFalse);
  ASSERT_EQ(falses.size(), 1u);
  const auto ands = v.all(spv::LogicalAnd);
  ASSERT_EQ(ands.size(), 1u);
  EXPECT_EQ(ands[0]->operands[3], falses[0]->operands[1]);
  // fle(a, b) keeps its operands in order.
  const auto le = v.all(spv::FOrdLessThanEqual);
  ASSERT_EQ(le.size(), 1u);
  const auto* a = v.definition(le[0]->operands[2]);
  const auto* c = v.definition(le[0]->operands[3]);
  ASSERT_TRUE(a && c);
  EXPECT_EQ(a->opcode, spv::CompositeExtract);
  // Operand 3 of the extract is the lane index, so 0 then 1 means coordinate 0 was compared with
  // coordinate 1; swapped operands would give 1 then 0.
  EXPECT_EQ(a->operands[3], 0u);
  EXPECT_EQ(c->operands[3], 1u);
  // The code after the break sits in the block the break falls through to.
  const auto branches = v.all(spv::BranchConditional);
  ASSERT_EQ(branches.size(), 1u);
  // Operands are the condition, the label taken when true and the label taken when false. A true
  // condition breaks, so the false label is where the loop body goes on.
  const std::uint32_t next = branches[0]->operands[2];
  const auto bitcasts = v.all(spv::Bitcast);
  ASSERT_FALSE(bitcasts.empty());
  EXPECT_EQ(bitcasts.back()->block, next);
}

// Opcode choices where the other targets' meaning decides.
TEST(SpirvWriter, SignedConversionsAndUnorderedNotEqual) {
  struct Row {
    std::uint32_t irOpcode;
    std::uint32_t base;
    std::uint32_t spirvOpcode;
  };
  // kIrFloatToInt gives a uint result but converts as signed: -1.5 becomes 0xFFFFFFFF, where the
  // unsigned conversion has no defined result. The unordered comparison is true when an operand is
  // NaN, as != is in C; the ordered one would be false.
  const Row rows[] = {{kIrIntToFloat, kF, spv::ConvertSToF}, {kIrFloatToInt, kU, spv::ConvertFToS},
                      {kIrFne, kB, spv::FUnordNotEqual}};
  for (const Row& row : rows) {
    SpirvIrBuilder b;
    const SpirvOperand x = b.coordinate(0);
    const SpirvOperand r = row.irOpcode == kIrFne ? b.op(kIrFne, 1, kB, x, b.coordinate(1)) : b.op(row.irOpcode, 1, row.base, x);
    b.output(0, r);
    const SpirvModuleView v = readValid(b.write());
    EXPECT_EQ(v.count(row.spirvOpcode), 1u) << row.irOpcode;
  }
}

TEST(SpirvWriter, ManyUniformMembersValidate) {
  SpirvIrBuilder b;
  SpirvOperand sum = b.constant(0.0f);
  for (std::uint32_t uid = 1; uid <= 40; ++uid) sum = b.op(kIrFadd, 1, kF, sum, b.keyed(uid, 0, 1 + uid % 4, 1));
  b.output(0, sum);
  const SpirvModuleView v = readValid(b.write());
  ASSERT_NE(v.definition(35), nullptr);
  // The result id and 40 member types make 41 operands. Lane counts cycle through 2, 3, 4, 1, so
  // members of every width follow one another.
  EXPECT_EQ(v.definition(35)->operands.size(), 41u);
  EXPECT_EQ(v.memberOffsets(35).size(), 40u);
}

TEST(SpirvWriter, AStructPastTheWordCountFailsWithTheFormatLimit) {
  SpirvIrBuilder b;
  // An instruction's word count is a 16-bit field, at most 65535, and a struct of 70000 members
  // needs 70002 words. The slots go straight into the binding table, so only one has to be loaded.
  for (std::uint32_t uid = 1; uid <= 70000; ++uid) addKeyedSlot(b.module().bindings, uid, 1, 1);
  b.output(0, b.keyed(1, 0, 1, 1));
  const SpirvBlob blob = b.write();
  EXPECT_EQ(blob.status, SpirvStatus::FormatLimit);
}

// Records the writer cannot write give the constant-0 shader, which validates and binds nothing.
TEST(SpirvWriter, UnwritableRecordsGiveTheZeroShader) {
  struct Row {
    const char* what;
    void (*build)(SpirvIrBuilder&);
  };
  const Row rows[] = {
      {"an opcode without a form", [](SpirvIrBuilder& b) { b.output(0, b.op(kIrCopy, 1, kF, b.coordinate(0))); }},
      {"a break of no loop", [](SpirvIrBuilder& b) { b.breakIf(b.folded(kIrAllOnes, 1, kB), 5); }},
      {"a loop never closed", [](SpirvIrBuilder& b) { b.loop(5); }},
      {"loops closed out of order",
       [](SpirvIrBuilder& b) {
         b.loop(1);
         b.loop(2);
         b.endLoop(1);
         b.endLoop(2);
       }},
      {"a slot past its table", [](SpirvIrBuilder& b) { b.output(0, b.load(kAccessSlotFile1, 12 * 4, 1, kF)); }},
      {"a texture past the count",
       [](SpirvIrBuilder& b) {
         const SpirvOperand uv = b.op(kIrInterleaveLow32, 2, kF, b.coordinate(0), b.coordinate(1));
         b.sample(0, uv, 0);
         // The sample is recorded normally and then spoiled by hand: the count becomes 0 and the
         // last record's immediate becomes 3. The sample must therefore still be the last record
         // here.
         b.summary().textureCount = 0;
         b.module().instructions.back().immediate = 3;
       }},
      {"a spill load", [](SpirvIrBuilder& b) { b.output(0, b.load(kAccessSpill, 0, 1, kF)); }},
  };
  for (const Row& row : rows) {
    SpirvIrBuilder b;
    // Every row begins with a uniform in use, so the zero counts and the absent struct below show
    // that the fallback discards it, not that there was none.
    const SpirvOperand arg = b.argument(0, 0, 1, 1);
    b.output(1, arg);
    row.build(b);
    const SpirvBlob blob = b.write();
    EXPECT_EQ(blob.status, SpirvStatus::Malformed) << row.what;
    const SpirvModuleView v = readSpirvBlob(blob.bytes);
    ASSERT_TRUE(v.whole) << row.what;
    EXPECT_EQ(validateSpirv(v.words), "") << row.what;
    EXPECT_EQ(v.blobWords[1], 0u) << row.what;
    EXPECT_EQ(v.blobWords[2], 0u) << row.what;
    EXPECT_EQ(v.definition(35), nullptr) << row.what;
    EXPECT_EQ(v.tail.size(), 4u) << row.what;  // no binding tables
    const SpirvInstructionView* store = finalStore(v);
    ASSERT_NE(store, nullptr);
    const SpirvInstructionView* value = v.definition(store->operands[1]);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->opcode, spv::CompositeConstruct) << row.what;
    const std::uint32_t zero = v.constant(2, 0);
    // The operands are the vector type, the result id and four lanes. The id is not fixed, so it
    // is copied from the value itself to match whatever it is.
    EXPECT_EQ(value->operands, (std::vector<std::uint32_t>{11, value->operands[1], zero, zero, zero, zero})) << row.what;
  }
}

}  // namespace
}  // namespace talvex::testing
