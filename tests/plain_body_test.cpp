#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "output/block_dedup.h"
#include "output/block_layout.h"
#include "output/plain_body.h"
#include "support/block_fixtures.h"

namespace talvex {
namespace {

using namespace testing_support;

// Blocks written behind room for a plain prefix, as import writes node bodies: a node index goes into its
// word as well as into its fixup.
struct PlainMaker : BlockMaker {
  DataBlock* body(std::initializer_list<Item> items, std::uint64_t alignment = 4) {
    growBy(writer, ((0 - writer.size) & 3) + sizeof(PlainBodyPrefix));
    DataBlock* block = allocBlock(pool, alignment);
    BufferView view;
    attachBufferView(view, *block, writer);
    ensureViewCapacity(view, 4 * items.size());
    for (const Item& item : items) {
      if (item.kind == Item::Word) appendU32(view, item.word);
      if (item.kind == Item::Reference) emitBlockReference(view, *item.target);
      if (item.kind == Item::NodeIndex) appendFixupU32(view, fixupkind::kNodeIndex, item.word, item.word);
    }
    detachBufferView(view);
    return block;
  }
  BodyRef plain(std::initializer_list<Item> items) {
    DataBlock* block = body(items);
    const BodyRef held = tryHoldPlain(*block, writer);
    EXPECT_TRUE(held.isPlain());
    return held;
  }
  PlainBodies bodies() const { return PlainBodies{buffer.data}; }
};

// A record holding a BodyRef, as the builder's records do.
using PlainNode = DedupNodeOf<BodyRef>;

TEST(PlainBody, OnlyNodeIndicesInWholeLeadingWordsAreHeldPlain) {
  struct Case {
    const char* name;
    bool plain;
    std::uint32_t mask;
  };
  PlainMaker m;
  DataBlock* target = m.make({word(9)});
  std::vector<Item> wide(33, word(0));
  const Case cases[] = {
      {"header and a node", true, 0b10},
      {"words only", true, 0},
      {"a block reference", false, 0},
      {"16-byte alignment", false, 0},
      {"a node index in word 31", true, 1u << 31},
      {"a node index in word 32", false, 0},
      {"a keyed slot", false, 0},
      {"a node index over another word", false, 0},
      {"indices out of order", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    DataBlock* block = nullptr;
    if (name == "header and a node") block = m.body({word(0x0C), node(5)});
    if (name == "words only") block = m.body({word(1)});
    if (name == "a block reference") block = m.body({word(1), ref(target)});
    if (name == "16-byte alignment") block = m.body({word(1), node(2)}, 16);
    if (name == "a node index in word 31" || name == "a node index in word 32") {
      block = m.body({});
      BufferView view;
      attachBufferView(view, *block);
      const std::uint32_t at = name == "a node index in word 31" ? 31 : 32;
      ensureViewCapacity(view, 4 * (at + 1));
      for (std::uint32_t k = 0; k < at; ++k) appendU32(view, 0);
      appendFixupU32(view, fixupkind::kNodeIndex, 7, 7);
      detachBufferView(view);
    }
    if (name == "a keyed slot" || name == "a node index over another word" || name == "indices out of order") {
      block = m.body({});
      BufferView view;
      attachBufferView(view, *block);
      ensureViewCapacity(view, 12);
      appendU32(view, 0x14);
      if (name == "a keyed slot") appendFixupU32(view, fixupkind::kKeyedSlot16, 100, 0);
      if (name == "a node index over another word") appendFixupU32(view, fixupkind::kNodeIndex, 3, 1);
      if (name == "indices out of order") {
        view.pos = 8;
        appendFixupU32(view, fixupkind::kNodeIndex, 3, 3);
        view.pos = 4;
        appendFixupU32(view, fixupkind::kNodeIndex, 4, 4);
        view.pos = 12;
      }
      detachBufferView(view);
    }
    ASSERT_NE(block, nullptr);
    const std::vector<std::uint8_t> before(blockDataAddress(*block), blockDataAddress(*block) + block->size);
    const BodyRef held = tryHoldPlain(*block, m.writer);
    EXPECT_EQ(held.isPlain(), c.plain);
    if (!c.plain) {
      EXPECT_FALSE(held);
      EXPECT_EQ(std::vector<std::uint8_t>(blockDataAddress(*block), blockDataAddress(*block) + block->size), before);
      continue;
    }
    const PlainBodyPrefix p = m.bodies().prefix(held.prefixAt());
    EXPECT_EQ(p.size, block->size);
    EXPECT_EQ(p.refMask, c.mask);
    EXPECT_EQ(p.offset, kPlainUnplaced);
    EXPECT_EQ(m.bodies().bytes(held.prefixAt()), blockDataAddress(*block));
    for (const Fixup& f : block->fixups) EXPECT_EQ(loadWordAt(blockDataAddress(*block) + f.offset), f.value);
  }
  // A payload writes itself; bytes in another writer are not the data writer's.
  DataBlock* payload = m.body({word(1)});
  setBlockPayload(*payload, createObject<FakePayload>(4, 0, 1, true, nullptr));
  EXPECT_FALSE(tryHoldPlain(*payload, m.writer));
  PlainMaker other;
  EXPECT_FALSE(tryHoldPlain(*other.body({word(1)}), m.writer));
}

TEST(PlainBody, DeduplicationRemapsIndicesInPlaceSoMergesCascade) {
  PlainMaker m;
  std::vector<PlainNode> nodes(5);
  nodes[0].body = m.plain({word(1)});
  nodes[1].body = m.plain({word(1)});
  nodes[2].body = m.plain({word(2), node(0)});
  nodes[3].body = m.plain({word(2), node(1)});
  nodes[2].dependencies = {0};
  nodes[3].dependencies = {1};
  DataBlock* sameBytes = m.body({word(4)});  // a block equal in bytes to node 4's plain body
  nodes[4].body = m.plain({word(4)});
  BlockDedupTable table(kDedupReferencesBit | kMergeNodesBit, m.bodies());
  EXPECT_EQ(internBlock(table, sameBytes, 0), sameBytes);
  ASSERT_TRUE(dedupeBlocks(table, nodes));
  EXPECT_EQ(table.remap, (std::vector<std::uint32_t, AlignedAllocator<std::uint32_t>>{0, 0, 2, 2, 4}));
  EXPECT_EQ(nodes[1].body, nodes[0].body);
  EXPECT_EQ(nodes[3].body, nodes[2].body);
  EXPECT_EQ(nodes[3].dependencies, std::vector<std::uint32_t>{0});
  EXPECT_EQ(loadWordAt(m.bodies().bytes(nodes[2].body.prefixAt()) + 4), 0u);
  EXPECT_TRUE(nodes[4].body.isPlain());  // never shares a block's bytes
  for (std::uint32_t i : {0u, 2u, 4u}) EXPECT_EQ(m.bodies().id(nodes[i].body.prefixAt()), i);
}

TEST(PlainBody, PlacedOnceInRootOrderAndWrittenWithLinkedIndices) {
  PlainMaker m;
  const BodyRef a = m.plain({word(0xA), node(3)});
  const BodyRef c = m.plain({word(0xC), word(0xCC), node(0)});
  DataBlock* sub = m.make({word(0x5B)});
  DataBlock* b = m.make({word(0xB), ref(sub)}, 16);
  const BodyRef roots[] = {a, b, a, c};
  BlockPlan plan;
  plan.plain = m.bodies();
  ASSERT_TRUE(planBlockLayout(roots, 4, plan));
  EXPECT_EQ(plan.order.size(), 4u);  // a, b, sub, c
  EXPECT_EQ(m.bodies().offset(a.prefixAt()), 4u);
  EXPECT_EQ(blockOffset(*b), 16u);
  EXPECT_EQ(blockOffset(*sub), 24u);
  EXPECT_EQ(m.bodies().offset(c.prefixAt()), 28u);
  EXPECT_EQ(plan.end, 40u);

  struct Accepting final : FixupPatcher {
    bool patch(const Fixup&) override { return true; }
  } patcher;
  const std::uint32_t remap[] = {7, 8, 9, 6};
  for (const auto& [count, written] : {std::pair<std::uint64_t, bool>{4, true}, {3, false}}) {
    SCOPED_TRACE(count);
    ByteBuffer out;
    ByteWriter writer(out);
    DataBlock image;
    BufferView view;
    attachBufferView(view, image, writer);
    ensureViewCapacity(view, plan.end);
    std::memset(view.data, 0xEE, 4);
    view.pos = 4;
    EXPECT_EQ(writePlannedBlocks(plan, view, patcher, NodeIndexMap{remap, count}), written);
    if (!written) continue;
    EXPECT_EQ(loadWordAt(view.data + 4), 0xAu);
    EXPECT_EQ(loadWordAt(view.data + 8), 6u);  // node 3 linked as 6
    EXPECT_EQ(loadWordAt(view.data + 12), 0u);  // padding to b's alignment
    EXPECT_EQ(loadWordAt(view.data + 20), 24u);  // b names sub
    EXPECT_EQ(loadWordAt(view.data + 36), 7u);  // node 0 linked as 7
  }
}

// Random plain graphs with few distinct words, so that bodies repeat and merges cascade: passing over the
// bodies that name a lonely node gives the same merges and the same shared bodies as looking every body up,
// with nodes merged, with bodies shared only, and with merges that the flag bit refuses.
TEST(PlainBody, PassingOverLonelyBodiesChangesNothing) {
  for (const std::uint32_t option1 : {kDedupReferencesBit | kMergeNodesBit, kDedupReferencesBit, kMergeNodesBit}) {
    for (std::uint32_t seed = 1; seed <= 400; ++seed) {
      SCOPED_TRACE(testing::Message() << "option1 " << option1 << " seed " << seed);
      struct Run {
        PlainMaker m;
        std::vector<PlainNode> nodes;
        std::vector<std::uint32_t, AlignedAllocator<std::uint32_t>> remap;
        bool merged = false;
      };
      // Run 0 passes over with the namers counted by the walk, run 2 with namers kept as each body was made
      // (as import keeps them), run 1 looks every body up.
      Run runs[3];
      for (int r = 0; r < 3; ++r) {
        std::uint32_t state = seed;
        auto next = [&state](std::uint32_t n) {
          state = state * 1664525u + 1013904223u;
          return (state >> 8) % n;
        };
        const std::uint32_t count = 2 + next(60);
        runs[r].nodes.resize(count);
        for (std::uint32_t i = 0; i < count; ++i) {
          PlainNode& n = runs[r].nodes[i];
          const std::uint32_t refs = next(4);
          const std::uint32_t first = next(2);
          // Mostly recent nodes, sometimes any earlier one, sometimes the node itself.
          auto pick = [&] {
            if (next(8) == 0) return i;
            if (i == 0) return 0u;
            return next(3) == 0 ? next(i) : i - 1 - next(std::min<std::uint32_t>(i, 3));
          };
          const std::uint32_t a = pick(), b = pick();
          if (refs == 0) n.body = runs[r].m.plain({word(first)});
          if (refs == 1 || refs == 3) n.body = runs[r].m.plain({word(first), node(a)});
          if (refs == 2) n.body = runs[r].m.plain({word(first), node(a), node(b)});
          if (refs != 0) n.dependencies.push_back(a);
          if (refs == 2) n.dependencies.push_back(b);
          if (next(16) == 0) n.flags = kNodeFlagBit6;
        }
        BlockDedupTable table(option1, runs[r].m.bodies());
        table.passOverLonelyBodies = r != 1;
        PlainNamers kept;
        if (r == 2) {
          kept.resize(count);
          for (std::uint32_t i = 0; i < count; ++i) kept.record(i, runs[r].m.bodies(), runs[r].nodes[i].body.prefixAt());
          table.namers = &kept;
        }
        runs[r].merged = dedupeBlocks(table, runs[r].nodes);
        runs[r].remap = table.remap;
      }
      EXPECT_EQ(runs[0].merged, runs[1].merged);
      EXPECT_EQ(runs[0].remap, runs[1].remap);
      EXPECT_EQ(runs[2].remap, runs[1].remap);
      for (std::size_t i = 0; i < runs[0].nodes.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
          EXPECT_EQ(runs[2].nodes[i].body == runs[2].nodes[j].body, runs[1].nodes[i].body == runs[1].nodes[j].body);
      // A body passed over keeps the indices it was written with; the image maps them through the remap.
      auto linkedWords = [](const Run& run, std::size_t i) {
        const PlainBodies bodies = run.m.bodies();
        const std::uint64_t at = run.nodes[i].body.prefixAt();
        const PlainBodyPrefix p = bodies.prefix(at);
        std::vector<std::uint32_t> words;
        for (std::uint32_t w = 0; w < p.size / 4; ++w) {
          std::uint32_t v = loadWordAt(bodies.bytes(at) + 4 * w);
          if ((p.refMask >> w & 1) && v < run.remap.size()) v = run.remap[v];
          words.push_back(v);
        }
        return words;
      };
      for (std::size_t i = 0; i < runs[0].nodes.size(); ++i) {
        EXPECT_EQ(runs[0].nodes[i].dependencies, runs[1].nodes[i].dependencies) << i;
        EXPECT_EQ(linkedWords(runs[0], i), linkedWords(runs[1], i)) << i;
        for (std::size_t j = 0; j < i; ++j)
          EXPECT_EQ(runs[0].nodes[i].body == runs[0].nodes[j].body, runs[1].nodes[i].body == runs[1].nodes[j].body)
              << i << " " << j;
      }
    }
  }
}

}  // namespace
}  // namespace talvex
