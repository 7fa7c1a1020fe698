// Links of function-less assemblies through the C interface, every image walked by the independent reader.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "support/link_fixtures.h"

namespace talvex::fixture {
namespace {

using testing::LinkedImage;

// Links small assemblies end to end and compares the image with what the layout asks for. A test
// describes nodes, inputs and outputs in an AssemblyLayout, serializes it with writeAssembly and
// pushes it into a TestHost. Options are set before the push; selections, connections and created
// outputs follow it, since they name uids the pushed assemblies brought in. linkHost then returns
// the status, the raw bytes and the image as the independent reader sees it, and expectSound
// checks status and faults before the details are compared.
std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// Assembly: 0 leaf, 1 leaf, 2 reads 0 and 1, 3 reads 2; outputs 10 -> node 3, 11 -> node 1.
AssemblyLayout diamond(std::uint32_t firstOutput = 10) {
  // Output firstOutput reaches all four nodes (3, then 2, then 0 and 1), while the next uid
  // reaches node 1 alone. Two copies in one host need different values of firstOutput to keep
  // their uids apart.
  AssemblyLayout layout;
  layout.nodes = {leafNode(), leafNode(13), pairNode(0, 1), unaryNode(2)};
  layout.outputUids = {firstOutput, firstOutput + 1};
  layout.outputDescriptors = {imageOutput(), imageOutput(0x21, true)};
  layout.outputNodes = {3, 1};
  return layout;
}

void expectSound(const LinkResult& r) {
  // A failed ASSERT leaves this helper only, not the test that called it, so the test goes on to
  // its own checks.
  ASSERT_EQ(r.status, LinkerStatus_Ok);
  EXPECT_TRUE(r.image.faults.empty()) << testing::describeFaults(r.image);
}

TEST(LinkedImage, WithoutSelectionEveryNodeAndOutputIsWritten) {
  TestHost host(true, 12);
  ASSERT_EQ(host.pushMemory(writeAssembly(diamond())), LinkerStatus_Ok);
  const LinkResult r = linkHost(host);
  expectSound(r);
  const LinkedImage& image = r.image;
  EXPECT_EQ(image.imageTag, 0x0090 | (12 << 10));
  EXPECT_EQ(image.nodeCount, 4u);
  ASSERT_EQ(image.outputCount, 2u);
  EXPECT_EQ(image.outputs[0].uid, 10u);
  EXPECT_EQ(image.outputs[0].node, 3u);
  EXPECT_EQ(image.outputs[0].format, 0x17);
  EXPECT_EQ(image.outputs[0].type, 5);
  EXPECT_EQ(image.outputs[1].node, 1u);
  // The true passed for the second output's descriptor arrives as flag 0x80.
  EXPECT_EQ(image.outputs[1].flags, 0x80);
  EXPECT_EQ(image.nodes[2].dependencies, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(image.nodes[3].dependencies, (std::vector<std::uint32_t>{2}));
  // No constants, no resources, no code.
  EXPECT_EQ(image.codeSize | image.codeOffset | image.constantBufferSize | image.constantBufferOffset, 0u);
  EXPECT_EQ(image.resourceCount | image.resourceTableOffset | image.resourceAreaOffset, 0u);
  // Opcode 38 stores what it reads, opcode 20 everything around it, and node 3 is an output's node: every
  // result here is stored, so no header says otherwise.
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(r.bytes[image.nodes[i].offset + 2] & 0x40, 0) << i;
}

TEST(LinkedImage, DeselectingAllButOneOutputKeepsOnlyWhatItReaches) {
  TestHost host(true, 12);
  ASSERT_EQ(host.pushMemory(writeAssembly(diamond())), LinkerStatus_Ok);
  AssemblyLayout second = diamond(20);
  ASSERT_EQ(host.pushMemory(writeAssembly(second)), LinkerStatus_Ok);
  // Mode 2 clears the whole selection and mode 1 then adds one uid, so the clearing call has to
  // come first. Output 21 stays deselected, as do both outputs of the first assembly.
  ASSERT_EQ(talvexLinkerHandleSelectOutputs(host.handle, 2, 0), LinkerStatus_Ok);
  ASSERT_EQ(talvexLinkerHandleSelectOutputs(host.handle, 1, 20), LinkerStatus_Ok);
  const LinkResult r = linkHost(host);
  expectSound(r);
  // The second assembly's nodes 0..3, renumbered densely in import order.
  EXPECT_EQ(r.image.nodeCount, 4u);
  ASSERT_EQ(r.image.outputCount, 1u);
  EXPECT_EQ(r.image.outputs[0].uid, 20u);
  // Node 3 of the second assembly was the eighth node imported. The first four are dropped, so it
  // is numbered 3 again.
  EXPECT_EQ(r.image.outputs[0].node, 3u);
  EXPECT_EQ(r.image.nodes[2].dependencies, (std::vector<std::uint32_t>{0, 1}));
}

TEST(LinkedImage, IdenticalNodesMergeOnlyWithNodeMerging) {
  for (std::uint64_t option1 : {255u, 0u}) {
    TestHost host(true, 12);
    host.setOption(1, option1);
    AssemblyLayout layout;
    // Nodes 0 and 1 are equal, and node 2 reads the second of them, so merging has to redirect
    // both a node reference and an output.
    layout.nodes = {leafNode(), leafNode(), unaryNode(1)};
    layout.outputUids = {10, 11};
    layout.outputNodes = {2, 0};
    ASSERT_EQ(host.pushMemory(writeAssembly(layout)), LinkerStatus_Ok);
    const LinkResult r = linkHost(host);
    expectSound(r);
    // Merged, the leaves become node 0 and the reader moves from 2 to 1. Unmerged, all three keep
    // their positions and the reader still refers to node 1.
    if (option1 == 255) {
      EXPECT_EQ(r.image.nodeCount, 2u);
      EXPECT_EQ(r.image.nodes[1].nodeReferences, (std::vector<std::uint32_t>{0}));
      EXPECT_EQ(r.image.output(11)->node, 0u);
    } else {
      EXPECT_EQ(r.image.nodeCount, 3u);
      EXPECT_EQ(r.image.nodes[2].nodeReferences, (std::vector<std::uint32_t>{1}));
    }
  }
}

TEST(LinkedImage, ASharedBodyIsCopiedBeforeItsHeaderIsPatched) {
  // Nodes 0 and 1 share one body; one is an output's node (stored), the other is read once by node 2, a
  // free opcode (not stored, bit 6 of byte 2). Either may come first: neither copy carries the other's bit.
  struct Case {
    const char* name;
    std::uint32_t storedNode;
  };
  for (const Case& c : {Case{"stored first", 0}, Case{"stored second", 1}}) {
    SCOPED_TRACE(c.name);
    TestHost host(true, 12);
    host.setOption(1, 1);  // bodies shared, nodes not merged
    // The other of the two leaves: 1 when node 0 is stored, 0 when node 1 is.
    const std::uint32_t readOnce = 1 - c.storedNode;
    AssemblyLayout layout;
    layout.nodes = {leafNode(), leafNode(), unaryNode(readOnce, 6)};
    layout.outputUids = {10, 11};
    // Output 10 makes its leaf stored. Output 11 takes the reader, so the other leaf is no
    // output's node and keeps its single read.
    layout.outputNodes = {c.storedNode, 2};
    ASSERT_EQ(host.pushMemory(writeAssembly(layout)), LinkerStatus_Ok);
    const LinkResult r = linkHost(host);
    expectSound(r);
    ASSERT_EQ(r.image.nodeCount, 3u);
    // Different offsets show that the body was copied. With one body for both, setting the bit for
    // one leaf would set it for the other as well.
    EXPECT_NE(r.image.nodes[0].offset, r.image.nodes[1].offset);
    EXPECT_EQ(r.bytes[r.image.nodes[c.storedNode].offset + 2] & 0x40, 0);
    EXPECT_EQ(r.bytes[r.image.nodes[readOnce].offset + 2] & 0x40, 0x40);
  }
}

CreateOutputDesc baseDesc(std::uint32_t base) {
  CreateOutputDesc d{};
  // format goes to the high four bits of the output's format and formatLow to the low four, so 1
  // and 2 are stored as 0x12.
  d.format = 1;
  d.formatLow = 2;
  d.width = -1;
  d.height = -1;
  // With 0 here the output is taken whole from baseOutputUid, and the channel table is left zero.
  d.useChannels = 0;
  d.baseOutputUid = base;
  return d;
}

TEST(LinkedImage, CreatedOutputFromOneBaseIsOneMergeNode) {
  TestHost host(true, 12);
  AssemblyLayout layout;
  layout.nodes = {leafNode()};
  layout.outputUids = {10};
  ASSERT_EQ(host.pushMemory(writeAssembly(layout)), LinkerStatus_Ok);
  std::uint32_t uid = 0;
  CreateOutputDesc d = baseDesc(10);
  ASSERT_EQ(talvexLinkerHandleCreateOutputEx(host.handle, &uid, &d), LinkerStatus_Ok);
  // The new uid follows the highest one in use, here 10.
  EXPECT_EQ(uid, 11u);
  const LinkResult r = linkHost(host);
  expectSound(r);
  ASSERT_EQ(r.image.nodeCount, 2u);
  const Bytes body = nodeBytes(r, 1);
  EXPECT_EQ(body[0] & 0x7F, 7);
  // One selector per channel: 0 to 3 pick a channel of the first reference, 4 to 7 one of the
  // second. All four come from the second here, and both references are node 0, so the source
  // passes through in order.
  EXPECT_EQ(Bytes(body.begin() + 4, body.begin() + 8), (Bytes{4, 5, 6, 7}));
  EXPECT_EQ(r.image.nodes[1].nodeReferences, (std::vector<std::uint32_t>{0, 0}));
  const auto* out = r.image.output(11);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->node, 1u);  // the new record's own position
  EXPECT_EQ(out->format, (1 << 4) | 2);
}

TEST(LinkedImage, CreateOutputWithoutSelectionGivesItsNodeItsPosition) {
  TestHost host(true, 12);
  AssemblyLayout layout;
  layout.nodes = {leafNode(), leafNode(13)};
  layout.outputUids = {10, 20};
  layout.outputNodes = {0, 1};
  ASSERT_EQ(host.pushMemory(writeAssembly(layout)), LinkerStatus_Ok);
  CreateOutputChannels channels{};
  // Even channels come from output 10 and odd ones from output 20, each from the channel of the
  // same number and over the range 0 to 1.
  for (std::uint32_t c = 0; c < 4; ++c) channels.channels[c] = OutputChannel{c % 2 ? 20u : 10u, c, 0.0f, 1.0f};
  std::uint32_t uid = 0;
  ASSERT_EQ(talvexLinkerHandleCreateOutput(host.handle, &uid, 3, 4, 0, &channels), LinkerStatus_Ok);
  const LinkResult r = linkHost(host);
  expectSound(r);
  ASSERT_EQ(r.image.nodeCount, 3u);
  // The two pushed outputs stay, and the created one joins them as the third.
  ASSERT_EQ(r.image.outputCount, 3u);
  // The imported nodes hold positions 0 and 1, so the merge node made for the output gets 2.
  EXPECT_EQ(r.image.output(uid)->node, 2u);
  EXPECT_EQ(r.image.output(uid)->format, (3 << 4) | 4);
  EXPECT_EQ(r.image.nodes[2].nodeReferences, (std::vector<std::uint32_t>{0, 1}));
}

CreateOutputDesc channelsDesc(std::uint32_t a, std::uint32_t b) {
  CreateOutputDesc d{};
  d.format = 1;
  d.formatLow = 1;
  d.width = -1;
  d.height = -1;
  d.useChannels = 1;
  // Channels 0 and 1 come from output a, 2 and 3 from output b, each keeping its own channel
  // number. Cases change single entries afterwards.
  for (std::uint32_t c = 0; c < 4; ++c) d.channels[c] = OutputChannel{c < 2 ? a : b, c, 0.0f, 1.0f};
  return d;
}

TEST(LinkedImage, CreatedOutputRangesSizesAndChains) {
  struct Case {
    const char* name;
    // shape edits the description before the output is created; check looks at the linked result.
    // Both are plain function pointers, so the lambdas in the table cannot capture anything.
    void (*shape)(CreateOutputDesc&);
    void (*check)(const LinkResult&);
  };
  const Case cases[] = {
      {"constant channel",
       [](CreateOutputDesc& d) {
         // The ranges are switched on along with the edit. Equal low and high leave channel 0 no
         // span, so it can only yield 0.25.
         d.rangesEnabled = 1;
         d.channels[0].low = d.channels[0].high = 0.25f;
       },
       [](const LinkResult& r) {
         // The range node is appended after the merge node, so it is the last one in the image.
         const Bytes range = nodeBytes(r, r.image.nodeCount - 1);
         EXPECT_EQ(range[0] & 0x7F, 31);
         EXPECT_EQ(range[3], 0x0A);
         // The node holds groups of four floats, one per channel, 16 bytes apart: a at 12, b at
         // 28, m at 44 and k at 60. Channel 0 comes first in each.
         EXPECT_EQ(f32At(range, 12), 0.25f);         // a[0]
         EXPECT_EQ(f32At(range, 28), 0.25f);         // b[0]
         EXPECT_EQ(f32At(range, 44), 0.25f);         // m[0]
         // The bit pattern of 0.25f: the constant channel carries its value here, while channel 1
         // next to it has 1.0.
         EXPECT_EQ(u32At(range, 60), 0x3E800000u);  // k[0]
         EXPECT_EQ(u32At(range, 64), bits(1.0f));   // k[1]: the channel reads its source
       }},
      {"width 300 height 200",
       [](CreateOutputDesc& d) { d.width = 300, d.height = 200; },
       [](const LinkResult& r) {
         const Bytes size = nodeBytes(r, r.image.nodeCount - 1);
         EXPECT_EQ(size[0] & 0x7F, 5);
         // Each half of the byte is a power of two, rounded up, with the width in the high half.
         // 300 needs 512, which is 2^9, and 200 needs 256, which is 2^8. In the next case 32768 is
         // exactly 2^15 and 3 needs 2^2, giving 0xF2.
         EXPECT_EQ(size[1], 0x98);
       }},
      {"32768 x 3",
       [](CreateOutputDesc& d) { d.width = 32768, d.height = 3; },
       [](const LinkResult& r) { EXPECT_EQ(nodeBytes(r, r.image.nodeCount - 1)[1], 0xF2); }},
      {"mode without size keeps the source size",
       [](CreateOutputDesc& d) { d.mode = 2; },
       [](const LinkResult& r) {
         const Bytes size = nodeBytes(r, r.image.nodeCount - 1);
         // 2^3 by 2^3, the 8 x 8 of the source, since width and height stay -1.
         EXPECT_EQ(size[1], 0x33);
         // The mode is combined with 4 and moved up two bits: 2 gives 6, stored as 24.
         EXPECT_EQ(size[3], ((2 | 4) << 2));
       }},
      {"two sources",
       [](CreateOutputDesc&) {},
       [](const LinkResult& r) {
         const Bytes merge = nodeBytes(r, r.image.nodeCount - 1);
         // Channels 0 and 1 use the first reference, so they stay 0 and 1. Channels 2 and 3 use
         // the second, so 4 is added and they become 6 and 7.
         EXPECT_EQ(Bytes(merge.begin() + 4, merge.begin() + 8), (Bytes{0, 1, 6, 7}));
         EXPECT_EQ(r.image.nodes.back().nodeReferences, (std::vector<std::uint32_t>{0, 1}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHost host(true, 12);
    // Output 10 is node 0 and output 20 is node 1. The leaves differ, so node merging cannot fold
    // them into one source.
    AssemblyLayout layout;
    layout.nodes = {leafNode(), leafNode(13)};
    layout.outputUids = {10, 20};
    layout.outputNodes = {0, 1};
    ASSERT_EQ(host.pushMemory(writeAssembly(layout)), LinkerStatus_Ok);
    CreateOutputDesc d = channelsDesc(10, 20);
    c.shape(d);
    std::uint32_t uid = 0;
    ASSERT_EQ(talvexLinkerHandleCreateOutputEx(host.handle, &uid, &d), LinkerStatus_Ok);
    const LinkResult r = linkHost(host);
    expectSound(r);
    c.check(r);
    // Whatever chain of nodes a case needs, the output must point at its end, not at the merge
    // node it starts from.
    EXPECT_EQ(r.image.output(uid)->node, r.image.nodeCount - 1);
  }
}

TEST(LinkedImage, ThreeSourcesChainTwoMergeNodes) {
  TestHost host(true, 12);
  AssemblyLayout layout;
  // Three different leaves, so that merging equal nodes leaves three separate sources.
  layout.nodes = {leafNode(), leafNode(13), leafNode(12, 2, 2)};
  layout.outputUids = {10, 20, 30};
  layout.outputNodes = {0, 1, 2};
  ASSERT_EQ(host.pushMemory(writeAssembly(layout)), LinkerStatus_Ok);
  CreateOutputDesc d = channelsDesc(10, 20);
  // Channel 3 now takes channel 1 of a third output. A merge node has two references, so a second
  // one is needed.
  d.channels[3] = OutputChannel{30, 1, 0.0f, 1.0f};
  std::uint32_t uid = 0;
  ASSERT_EQ(talvexLinkerHandleCreateOutputEx(host.handle, &uid, &d), LinkerStatus_Ok);
  const LinkResult r = linkHost(host);
  expectSound(r);
  ASSERT_EQ(r.image.nodeCount, 5u);
  const Bytes first = nodeBytes(r, 3), second = nodeBytes(r, 4);
  // Channels 0 to 2 are final here: 0 and 1 from node 0, and 2 from node 1 as 4 + 2. Channel 3
  // holds a 1 that the next node replaces.
  EXPECT_EQ(Bytes(first.begin() + 4, first.begin() + 8), (Bytes{0, 1, 6, 1}));
  EXPECT_EQ(r.image.nodes[3].nodeReferences, (std::vector<std::uint32_t>{0, 1}));
  // Channels 0 to 2 pass through from node 3, and channel 3 is channel 1 of node 2, written as 4 +
  // 1.
  EXPECT_EQ(Bytes(second.begin() + 4, second.begin() + 8), (Bytes{0, 1, 2, 5}));
  EXPECT_EQ(r.image.nodes[4].nodeReferences, (std::vector<std::uint32_t>{3, 2}));
}


// Producer: one leaf (even or odd opcode) as output 100. Consumer: a bitmap reading input 200 (even or odd),
// output 300.
struct Connected {
  LinkResult r;
  Bytes consumer;
};
Connected connect(std::uint8_t producerOpcode, std::uint8_t consumerOpcode) {
  TestHost host(true, 12);
  AssemblyLayout producer;
  producer.nodes = {leafNode(producerOpcode)};
  producer.outputUids = {100};
  AssemblyLayout consumer;
  consumer.nodes = {bitmapInputNode(200, consumerOpcode)};
  consumer.outputUids = {300};
  consumer.inputs = {{0, 200}};
  consumer.inputDefaults = {7};
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns one.
  EXPECT_EQ(host.pushMemory(writeAssembly(producer)), LinkerStatus_Ok);
  EXPECT_EQ(host.pushMemory(writeAssembly(consumer)), LinkerStatus_Ok);
  // The input's uid comes before the output's, the reverse of the order in the function's name.
  EXPECT_EQ(talvexLinkerConnectOutputToInput(host.handle, 200, 100), LinkerStatus_Ok);
  Connected c{linkHost(host), {}};
  // The bytes stay empty unless both nodes survived, so node 1 is never asked for when it does not
  // exist.
  if (c.r.image.nodeCount == 2) c.consumer = nodeBytes(c.r, 1);
  return c;
}

TEST(LinkedImage, ConnectionRewritesTheFirstReader) {
  {
    const Connected c = connect(12, 32);  // same parity
    expectSound(c.r);
    ASSERT_EQ(c.r.image.nodeCount, 2u);
    // The bitmap that read the input has become an opcode-4 node that reads the producer. Its size
    // byte 0x33 is kept, and the input's default 7 is gone.
    EXPECT_EQ(Bytes(c.consumer.begin(), c.consumer.begin() + 8), (Bytes{4, 0x33, 0, 2, 0x1F, 0, 0, 0}));
    EXPECT_EQ(c.r.image.nodes[1].nodeReferences, (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(c.r.image.nodes[1].dependencies, (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(c.r.image.inputCount, 0u);  // the bound input has no record
    ASSERT_EQ(c.r.image.outputCount, 1u);  // the producer's output is gone
    EXPECT_EQ(c.r.image.outputs[0].uid, 300u);
  }
  {
    const Connected c = connect(12, 33);  // odd reader, even producer
    expectSound(c.r);
    // Stops the test before the word at offset 8 is read from a shorter body.
    ASSERT_EQ(c.consumer.size(), 16u);
    EXPECT_EQ(Bytes(c.consumer.begin(), c.consumer.begin() + 4), (Bytes{1, 0x33, 0, 0x20}));
    EXPECT_EQ(u32At(c.consumer, 8), 0x00000002u);
    ASSERT_EQ(c.r.image.nodes[1].blockReferences.size(), 1u);
    // The rewritten node also refers to a block outside its body. The reference is an offset from
    // the start of the image, so the block's 16 bytes are read from there.
    const std::uint32_t at = c.r.image.nodes[1].blockReferences[0];
    EXPECT_EQ(Bytes(c.r.bytes.begin() + at, c.r.bytes.begin() + at + 16),
              (Bytes{0, 0, 0, 0, 0, 0xFF, 0, 0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0x80}));
  }
  {
    const Connected c = connect(13, 32);  // even reader, odd producer
    expectSound(c.r);
    // The parity of both opcodes picks the replacement: 12 into 32 gives opcode 4, 12 into 33
    // gives 1, and 13 into 32 gives 6.
    EXPECT_EQ(Bytes(c.consumer.begin(), c.consumer.begin() + 4), (Bytes{6, 0x33, 0, 0}));
    EXPECT_EQ(c.r.image.nodes[1].nodeReferences, (std::vector<std::uint32_t>{0}));
  }
}

TEST(LinkedImage, ConnectingAnInputWithoutReadersChangesNothing) {
  Bytes linked[2];
  for (int connectIt = 0; connectIt < 2; ++connectIt) {
    TestHost host(true, 12);
    AssemblyLayout producer;
    producer.nodes = {leafNode()};
    producer.outputUids = {100};
    AssemblyLayout consumer;
    // The assembly declares input 200, but its only node does not read it, so the connection has
    // no reader to rewrite.
    consumer.nodes = {leafNode(13)};
    consumer.outputUids = {300};
    consumer.inputs = {{0, 200}};
    ASSERT_EQ(host.pushMemory(writeAssembly(producer)), LinkerStatus_Ok);
    ASSERT_EQ(host.pushMemory(writeAssembly(consumer)), LinkerStatus_Ok);
    if (connectIt) {
      ASSERT_EQ(talvexLinkerConnectOutputToInput(host.handle, 200, 100), LinkerStatus_Ok);
    }
    const LinkResult r = linkHost(host);
    expectSound(r);
    linked[connectIt] = r.bytes;
  }
  // Equal bytes mean more than equal nodes: the record of input 200 and output 100 both remain,
  // whereas a connection with a reader removes them.
  EXPECT_EQ(linked[0], linked[1]);
}

// Two assemblies, each a bitmap reading its own input (201, 202) of type 3.
TEST(LinkedImage, FusedAndConstifiedInputs) {
  for (int constify = 0; constify < 2; ++constify) {
    SCOPED_TRACE(constify ? "constified" : "fused");
    TestHost host(true, 12);
    for (std::uint32_t k = 0; k < 2; ++k) {
      AssemblyLayout layout;
      layout.nodes = {bitmapInputNode(201 + k)};
      layout.outputUids = {10 + k};
      layout.inputs = {{3, 201 + k}};
      // The defaults start with 1 for input 201 and 11 for input 202, which shows whose defaults a
      // reader carries after fusing.
      layout.inputDefaults = {1 + 10 * k, 2, 3, 4};
      ASSERT_EQ(host.pushMemory(writeAssembly(layout)), LinkerStatus_Ok);
    }
    const std::uint32_t value[4] = {bits(0.5f), 9, 8, 7};
    const LinkerStatus st = constify
                                ? talvexLinkerConstifyInput(host.handle, 202, reinterpret_cast<const std::uint8_t*>(value))
                                : talvexLinkerFuseInputs(host.handle, 201, 202);
    ASSERT_EQ(st, LinkerStatus_Ok);
    const LinkResult r = linkHost(host);
    expectSound(r);
    // Either way input 202 loses its record: fused into 201, or turned into a constant.
    ASSERT_EQ(r.image.inputCount, 1u);
    const auto* kept = r.image.input(201);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->slot, 16);
    const Bytes reader = nodeBytes(r, 1);
    if (constify) {
      // Node 1 no longer reads any input, so only node 0 is left as a reader.
      EXPECT_EQ(kept->readers, (std::vector<std::uint32_t>{0}));
      EXPECT_EQ(u32At(reader, 8), bits(0.5f));
      EXPECT_EQ(u32At(reader, 12), 9u);
      EXPECT_EQ(u32At(reader, 4), 0xFFFFu);  // a constant has no slot
    } else {
      // Both nodes now read the kept input, and both are listed under it.
      EXPECT_EQ(kept->readers, (std::vector<std::uint32_t>{0, 1}));
      EXPECT_EQ(u32At(reader, 4), 16u);  // the kept input's slot
      EXPECT_EQ(u32At(reader, 8), 11u);   // its own defaults
    }
  }
}

TEST(LinkedImage, KeyedSlotsFillTheVariableBlock) {
  struct Case {
    std::vector<std::uint32_t> types;
    std::vector<std::uint16_t> slots;
    // Word i of the block belongs to slot 16 + i. F marks a hole before the last used word, P the
    // filler after it up to a multiple of four.
    std::vector<std::uint32_t> words;  // F: free, P: pad, else the input's own index + 1
  };
  constexpr std::uint32_t F = 0xFFDDFFDD, P = 0xFFFFFFFF;
  // In the second case the pair skips odd slot 17 and takes 18 and 19, and the last single word
  // fills 17. In the third the three words start at 20, leaving 17 to 19 free. In the fourth the
  // second pair would start at 19, so it moves to 20 and slot 19 stays a hole.
  const Case cases[] = {
      {{2, 0}, {16, 19}, {1, 1, 1, 2}},
      {{0, 1, 0}, {16, 18, 17}, {1, 3, 2, 2}},
      {{0, 2}, {16, 20}, {1, F, F, F, 2, 2, 2, P}},
      {{1, 0, 1}, {16, 18, 20}, {1, 1, 2, F, 3, 3, P, P}},
  };
  for (const Case& c : cases) {
    TestHost host(true, 12);
    AssemblyLayout layout;
    layout.nodes = {leafNode()};
    layout.outputUids = {10};
    for (std::size_t i = 0; i < c.types.size(); ++i) {
      layout.inputs.push_back({c.types[i], static_cast<std::uint32_t>(100 + i)});
      const std::uint32_t n = c.types[i] == 2 ? 3 : c.types[i] + 1;
      // Every default word of input i is i + 1, so each word in the block shows which input owns
      // it.
      for (std::uint32_t k = 0; k < n; ++k) layout.inputDefaults.push_back(static_cast<std::uint32_t>(i + 1));
    }
    ASSERT_EQ(host.pushMemory(writeAssembly(layout)), LinkerStatus_Ok);
    const LinkResult r = linkHost(host);
    expectSound(r);
    ASSERT_EQ(r.image.inputs.size(), c.types.size());
    for (std::size_t i = 0; i < c.types.size(); ++i) EXPECT_EQ(r.image.inputs[i].slot, c.slots[i]) << i;
    EXPECT_EQ(r.image.variableWords, c.words);
  }
}

TEST(LinkedImage, SpecialInputAndCrowdedReaders) {
  TestHost host(true, 12);
  AssemblyLayout layout;
  for (int i = 0; i < 5000; ++i) layout.nodes.push_back(bitmapInputNode(300));
  layout.nodes.push_back(bitmapInputNode(0x80000000u));
  layout.outputUids = {10};
  layout.inputs = {{0, 300}, {0, 0x80000000u}};
  layout.inputDefaults = {5, 6};
  // Without this the 5000 equal readers would merge into one node and the reader count would never
  // reach its limit.
  host.setOption(1, 0);  // every reader stays its own node
  ASSERT_EQ(host.pushMemory(writeAssembly(layout)), LinkerStatus_Ok);
  const LinkResult r = linkHost(host);
  expectSound(r);
  ASSERT_EQ(r.image.inputCount, 2u);
  EXPECT_EQ(r.image.inputs[0].uid, 300u);
  // The count stops at 4095, the most that 12 bits hold, and the reader list is then left out
  // although 5000 nodes read the input.
  EXPECT_EQ(r.image.inputs[0].count, 4095u);
  EXPECT_TRUE(r.image.inputs[0].readers.empty());
  EXPECT_EQ(r.image.inputs[1].uid, 0x80000000u);
  // This uid gets slot 0 and no place in the variable block: its default 6 is absent from the
  // words checked below.
  EXPECT_EQ(r.image.inputs[1].slot, 0);
  EXPECT_EQ(r.image.inputs[1].readers, (std::vector<std::uint32_t>{5000}));
  EXPECT_EQ(r.image.variableWords, (std::vector<std::uint32_t>{5, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}));
}

TEST(LinkedImage, ImageTagAndTargetWord) {
  struct Case {
    std::uint32_t engine;
    std::uint64_t option4;
    std::uint16_t tag;
    std::uint32_t target;
  };
  // The tag is 0x90 plus the engine shifted left by ten: 27 gives 0x6C90 and 19 gives 0x4C90. The
  // target word follows option 4 instead, so the two engine 19 cases share a tag but not a target.
  const Case cases[] = {{27, 0x10000, 0x6C90, 0}, {19, 0x103, 0x4C90, 0x30101}, {19, 0x1000, 0x4C90, 0}};
  for (const Case& c : cases) {
    TestHost host(true, c.engine);
    host.setOption(4, c.option4);
    AssemblyLayout layout;
    layout.nodes = {leafNode()};
    layout.outputUids = {10};
    ASSERT_EQ(host.pushMemory(writeAssembly(layout)), LinkerStatus_Ok);
    const LinkResult r = linkHost(host);
    expectSound(r);
    EXPECT_EQ(r.image.imageTag, c.tag) << c.engine;
    EXPECT_EQ(r.image.targetWord, c.target) << c.engine;
  }
}

// Two opcode-32 bitmaps of format 1 (8 x 8), in place on engine 12; `shared` points both at one pixel run.
AssemblyLayout twoBitmaps(bool shared) {
  AssemblyLayout layout;
  Bytes first = bitmapDataNode(8);
  for (int i = 0; i < 64; ++i) first.push_back(static_cast<std::uint8_t>(i));
  // The argument says where the pixels begin in the assembly's node data: 8 for the first, and 8 +
  // 64 + 8 = 80 for the second. When shared, the second node still carries its own pixels, but
  // points at the first node's.
  Bytes second = bitmapDataNode(shared ? 8 : 80);
  for (int i = 0; i < 64; ++i) second.push_back(static_cast<std::uint8_t>(200 - i));
  layout.nodes = {first, second};
  layout.outputUids = {10, 11};
  layout.outputNodes = {0, 1};
  return layout;
}

TEST(LinkedImage, ResourcesFollowThe64AlignedArea) {
  for (bool shared : {false, true}) {
    TestHost host(true, 12);
    ASSERT_EQ(host.pushMemory(writeAssembly(twoBitmaps(shared))), LinkerStatus_Ok);
    testing::LinkedImageExpectations expect;
    expect.resourceSizes = {64, 64};
    const LinkResult r = linkHost(host, expect);
    expectSound(r);
    EXPECT_EQ(r.image.resourceCount, 2u);
    // Offsets count from the start of the resource area: the first 64 pixels end where the second
    // resource begins.
    EXPECT_EQ(r.image.resourceTable, (std::vector<std::uint64_t>{0, 64}));
    EXPECT_EQ(r.image.nodes[0].resourceIndices, (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(r.image.nodes[1].resourceIndices, (std::vector<std::uint32_t>{1}));
    const std::size_t area = r.image.resourceAreaOffset;
    // Pixel 1 is 1 in the first bitmap and 200 - 1 = 199 in the second, so this byte tells the two
    // runs apart.
    EXPECT_EQ(r.bytes[area + 1], 1);
    EXPECT_EQ(r.bytes[area + 64 + 1], shared ? 1 : 199);  // each resource is written, even over equal bytes
    LinkMetrics m{};
    ASSERT_EQ(talvexLinkerHandleGetMetrics(host.handle, &m), LinkerStatus_Ok);
    EXPECT_EQ(m.nodeCount, 2u);
    EXPECT_EQ(m.bitmapNodeCount, 2u);
    // 2 x 64: pixels are counted per bitmap, also when both read the same run.
    EXPECT_EQ(m.bitmapPixelCount, 128u);
  }
}

TEST(LinkedImage, OnlyFailedPushesGiveTheEmptyImage) {
  TestHost host(true, 12);
  const Bytes tenBytes(10, 0);
  // The rejected push adds nothing to the host, and the link that follows still succeeds.
  ASSERT_EQ(host.pushMemory(tenBytes), LinkerStatus_AssemblyRejected);
  const LinkResult r = linkHost(host);
  expectSound(r);
  EXPECT_EQ(r.bytes.size(), 56u);
  EXPECT_EQ(r.image.nodeCount, 0u);
  EXPECT_EQ(r.image.slotBits, 2);
  // Exactly one message, from the push; linking nothing adds no line of its own.
  EXPECT_EQ(host.lines, (std::vector<MessageLine>{{2, "L1001 Truncated assembly file."}}));
}

}  // namespace
}  // namespace talvex::fixture
