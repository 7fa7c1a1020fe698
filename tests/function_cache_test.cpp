#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "link/functions/function_cache.h"
#include "link/import/node_reencoder.h"
#include "support/node_writer.h"

namespace talvex {
namespace {

using testing::ChunkWriter;

// Program bytes at a chosen distance past a multiple of 4, so the padded fields land where a test wants.
struct PlacedProgram {
  alignas(16) std::array<std::uint8_t, 256> storage{};
  BinaryCursor at(const ChunkWriter& program, unsigned phase) {
    std::memcpy(storage.data() + phase, program.data(), program.size());
    return {storage.data() + phase, program.size()};
  }
};

FunctionCacheKey keyOf(BinaryCursor program, std::uint32_t selector = 0, std::uint32_t ordinal = 1,
                       const UidRenameMap* renames = nullptr) {
  FunctionCacheKey key;
  setKeyProgram(key, program, renames);
  key.selector = selector;
  key.ordinal = ordinal;
  return key;
}

void expectEqualKeys(const FunctionCacheKey& a, const FunctionCacheKey& b) {
  EXPECT_TRUE(functionCacheKeysEqual(a, b));
  EXPECT_TRUE(functionCacheKeysEqual(b, a));
  EXPECT_EQ(hashFunctionCacheKey(a), hashFunctionCacheKey(b));
}

void expectUnequalKeys(const FunctionCacheKey& a, const FunctionCacheKey& b) {
  EXPECT_FALSE(functionCacheKeysEqual(a, b));
  EXPECT_FALSE(functionCacheKeysEqual(b, a));
}

// Two instructions: a constant (kind 0, one u16 of body) and an input read by uid (kind 2, padded u32).
ChunkWriter uidReadingProgram(std::uint32_t uid) {
  ChunkWriter p;
  p.u16(2).u16((1u << 10) | (1u << 6)).u16(1);  // bool constant true
  p.u16((3u << 10) | 2).u32(uid).u16(0);         // from a 4-aligned start the uid needs no padding
  return p;
}

TEST(ScanProgramInputUids, LengthIsTheDistanceWalked) {
  PlacedProgram placed;
  ChunkWriter p = uidReadingProgram(7);
  p.u32(0xDEADBEEF);  // bytes after the program
  const ProgramScan scan = scanProgramInputUids(placed.at(p, 0), nullptr);
  EXPECT_EQ(scan.length, 14u);
  EXPECT_FALSE(scan.renumbered);
  EXPECT_EQ(scan.rest.remaining, 4u);
}

TEST(ScanProgramInputUids, BodiesPastTheEndAreNotSkipped) {
  PlacedProgram placed;
  ChunkWriter p;
  p.u16(3).u16(63u << 10).u16(0);  // a 126-byte body in 2 bytes: the walk stays, then reads the 0 head
  const ProgramScan scan = scanProgramInputUids(placed.at(p, 0), nullptr);
  EXPECT_EQ(scan.length, 6u);
  EXPECT_EQ(scan.rest.remaining, 0u);
}

TEST(ScanProgramInputUids, RenumberedInputsByUidAndTheFirstSpecialInput) {
  UidRenameMap renames{{0x80000000u, 0x80000010u}, {40, 41}};
  PlacedProgram placed;
  struct Row {
    const char* name;
    ChunkWriter program;
    bool renumbered;
  };
  ChunkWriter specialArgument;
  specialArgument.u16(1).u16((1u << 10) | 1).u16(0);  // kind 1, parameter 0: input 0x80000000
  ChunkWriter ordinaryArgument;
  ordinaryArgument.u16(1).u16((1u << 10) | 1).u16(3);  // kind 1, parameter 3: an argument word
  std::vector<Row> rows = {
      {"uid in the map", uidReadingProgram(40), true},
      {"uid not in the map", uidReadingProgram(41), false},
      {"special input through kind 1", specialArgument, true},
      {"argument word", ordinaryArgument, false},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(scanProgramInputUids(placed.at(row.program, 0), &renames).renumbered, row.renumbered);
  }
  const UidRenameMap empty;
  EXPECT_FALSE(scanProgramInputUids(placed.at(uidReadingProgram(40), 0), &empty).renumbered);
}

TEST(ScanProgramInputUids, UidIsReadAtTheNextAlignedAddress) {
  UidRenameMap renames{{40, 41}};
  PlacedProgram placed;
  // Two bytes past a multiple of 4 the field after the head needs two bytes of padding; from a 4-aligned
  // start the same bytes give padding and half the uid.
  ChunkWriter p;
  p.u16(1).u16((3u << 10) | 2).u16(0).u32(40);
  EXPECT_TRUE(scanProgramInputUids(placed.at(p, 2), &renames).renumbered);
  EXPECT_FALSE(scanProgramInputUids(placed.at(p, 0), &renames).renumbered);
}

TEST(FunctionCacheKey, SelectorTakesPartInHashAndEquality) {
  PlacedProgram placed;
  const BinaryCursor program = placed.at(uidReadingProgram(7), 0);
  expectEqualKeys(keyOf(program, 0), keyOf(program, 0));
  for (std::uint32_t selector : {1u, 9u, 10u, 11u}) expectUnequalKeys(keyOf(program, 0), keyOf(program, selector));
}

TEST(FunctionCacheKey, OrdinalCountsOnlyForRenumberedPrograms) {
  UidRenameMap renames{{40, 41}};
  PlacedProgram placed;
  const BinaryCursor plain = placed.at(uidReadingProgram(7), 0);
  expectEqualKeys(keyOf(plain, 0, 1, &renames), keyOf(plain, 0, 2, &renames));

  PlacedProgram other;
  const BinaryCursor renumbered = other.at(uidReadingProgram(40), 0);
  expectEqualKeys(keyOf(renumbered, 0, 1, &renames), keyOf(renumbered, 0, 1, &renames));
  expectUnequalKeys(keyOf(renumbered, 0, 1, &renames), keyOf(renumbered, 0, 2, &renames));

  // A renumbered prefix program counts as well.
  FunctionCacheKey a = keyOf(plain, 0, 1, &renames);
  FunctionCacheKey b = keyOf(plain, 0, 2, &renames);
  a.b.renumbered = b.b.renumbered = 1;
  expectUnequalKeys(a, b);
}

TEST(FunctionCacheKey, ProgramsCompareByContentAndAddressPhase) {
  PlacedProgram first, second;
  const ChunkWriter p = uidReadingProgram(7);
  expectEqualKeys(keyOf(first.at(p, 0)), keyOf(second.at(p, 0)));
  expectEqualKeys(keyOf(first.at(p, 1)), keyOf(second.at(p, 1)));
  // The same bytes two bytes off decode their padded fields differently.
  expectUnequalKeys(keyOf(first.at(p, 0)), keyOf(second.at(p, 2)));
  expectUnequalKeys(keyOf(first.at(uidReadingProgram(7), 0)), keyOf(second.at(uidReadingProgram(8), 0)));

  FunctionCacheKey constant, other;
  setKeyConstant(constant, testing::f32Bits(0.5f));
  setKeyConstant(other, testing::f32Bits(0.25f));
  expectUnequalKeys(constant, other);
  setKeyConstant(other, testing::f32Bits(0.5f));
  expectEqualKeys(constant, other);
}

TEST(FunctionCacheKey, NodeMembersFromTheContext) {
  ChunkWriter chunk;
  chunk.u16(1).u16(1u << 6).zeros(2);  // a prefix program: one constant of type 1
  chunk.u32(5).u32(6).raw({1, 2, 3});  // reference words, the last one cut by the chunk's end
  DenseIndexMap dense;
  RelinkContext context;
  context.denseMap = &dense;
  context.data = chunk.cursorAt(0);
  context.prefixProgram = chunk.cursorAt(0);
  context.prefixLiteral = 0x1234;
  context.prefixFlag = 1;
  resetNodeReferences(context, chunk.cursorAt(6), 65535);

  const FunctionCacheKey key = makeFunctionCacheKey(context, 9);
  EXPECT_EQ(key.a.bytes, nullptr);
  EXPECT_EQ(key.b.bytes, chunk.data());
  EXPECT_EQ(key.b.length, 4u);
  EXPECT_EQ(key.b.word, 0x1234u);
  EXPECT_EQ(key.flag, 1);
  EXPECT_EQ(key.referenceCount, 65535u);
  EXPECT_EQ(key.references, chunk.data() + 6);
  EXPECT_EQ(key.referenceBytes, 11u);  // at most what the node holds
  EXPECT_EQ(key.selector, 9u);
  EXPECT_EQ(key.ordinal, 0u);  // outside a link
  expectEqualKeys(key, makeFunctionCacheKey(context, 9));

  // Keys cover referenceCount bytes of the reference words.
  resetNodeReferences(context, chunk.cursorAt(6), 2);
  const FunctionCacheKey two = makeFunctionCacheKey(context, 9);
  EXPECT_EQ(two.referenceBytes, 2u);
  ChunkWriter laterWordsDiffer;
  laterWordsDiffer.u16(1).u16(1u << 6).zeros(2).u32(5).u32(7);
  context.prefixProgram = laterWordsDiffer.cursorAt(0);
  resetNodeReferences(context, laterWordsDiffer.cursorAt(6), 2);
  expectEqualKeys(two, makeFunctionCacheKey(context, 9));
  resetNodeReferences(context, laterWordsDiffer.cursorAt(6), 3);
  expectUnequalKeys(two, makeFunctionCacheKey(context, 9));

  // A literal-only prefix leaves span b without bytes.
  context.prefixProgram = {};
  const FunctionCacheKey literal = makeFunctionCacheKey(context, 0);
  EXPECT_EQ(literal.b.bytes, nullptr);
  EXPECT_EQ(literal.b.length, 0u);
  EXPECT_EQ(literal.b.word, 0x1234u);
}

TEST(FunctionCache, PurgeDropsOnlyFunctionsWithVariableAccesses) {
  FunctionCache cache;
  initFunctionCache(cache);
  EXPECT_GE(cache.bucket_count(), kFunctionCacheBuckets);
  EXPECT_FLOAT_EQ(cache.max_load_factor(), 1.0f);
  FunctionCacheKey key;
  for (std::uint32_t selector = 0; selector < 4; ++selector) {
    key.selector = selector;
    FunctionCacheEntry& entry = cache[key];
    if (selector & 1) entry.access.variables.push_back({selector & 2, 3});
    if (selector & 2) entry.access.inputUids.push_back(77);
  }
  purgeFunctionCache(cache);
  ASSERT_EQ(cache.size(), 2u);
  for (std::uint32_t selector : {0u, 2u}) {
    key.selector = selector;
    EXPECT_TRUE(cache.contains(key)) << selector;
  }
}

}  // namespace
}  // namespace talvex
