/*
 * Checks the operations that wire pushed assemblies together: connecting outputs to inputs, fusing
 * inputs, turning inputs into constants, and selecting, formatting and creating outputs. The
 * GraphOps tests push images through a TestHost, call the handle functions and read the resulting
 * LinkerState. The GraphState tests call the inner functions on a BareState, with no handle
 * between. Inputs and outputs are named by uid, assemblies by their index in push order. State
 * builds up within a test, so an expected code often depends on the calls before it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include <pthread.h>

#include "api/linker_handle.h"
#include "link/state/assembly_push.h"
#include "link/state/graph_ops.h"
#include "link/state/link_state.h"
#include "support/assembly_writer.h"
#include "support/small_stack.h"
#include "support/test_host.h"

namespace talvex {
namespace {

using fixture::Bytes;
using fixture::TestHost;

// Filled by position as {word, uid}. Both members have the same type, so swapped values would
// still compile.
struct Io {
  std::uint32_t typeWord;
  std::uint32_t uid;
};

// Outputs as {descriptor, uid}; inputs as {type word, uid}.
Bytes assembly(std::vector<Io> outputs, std::vector<Io> inputs) {
  fixture::AssemblyLayout layout;
  for (const Io& o : outputs) {
    layout.outputUids.push_back(o.uid);
    layout.outputDescriptors.push_back(o.typeWord);
  }
  for (const Io& i : inputs) layout.inputs.push_back({i.typeWord, i.uid});
  // The images share this single node, because the cases differ only in their inputs and outputs.
  layout.nodes = {Bytes{1, 0, 0, 0}};
  return fixture::writeAssembly(layout);
}

constexpr std::uint32_t kImage = 0x00010123;
// The format setter refuses an output with this word, while it accepts kImage.
constexpr std::uint32_t kType3 = 0x00020003;

CreateOutputChannels channelsFrom(std::uint32_t source) {
  CreateOutputChannels channels{};
  // The other channels stay zeroed. One nonzero source is enough for a valid request; a request
  // with none gives 12.
  channels.channels[0].sourceUid = source;
  return channels;
}

TEST(GraphOps, FreshHandleRefusesAllButDeselectAll) {
  TestHost host;
  LinkerHandle* h = host.handle;
  std::uint32_t uid = 0;
  const CreateOutputChannels channels = channelsFrom(1);
  CreateOutputDesc desc{};
  desc.useChannels = 1;
  desc.channels[0].sourceUid = 1;
  // No assembly has been pushed, so the uids passed in this test name nothing. Status 12 is the
  // answer to an unknown uid.
  EXPECT_EQ(talvexLinkerHandleSelectOutputs(h, 0, 5), 12u);
  EXPECT_EQ(talvexLinkerHandleSelectOutputs(h, 1, 5), 12u);
  // These two succeed without a known uid: operation 0 takes uid 0, and operation 2 passes
  // although 7 names nothing. Operation 3 is not a valid one and gives 3 instead of 12.
  EXPECT_EQ(talvexLinkerHandleSelectOutputs(h, 0, 0), 0u);
  EXPECT_EQ(talvexLinkerHandleSelectOutputs(h, 2, 7), 0u);
  EXPECT_EQ(talvexLinkerHandleSelectOutputs(h, 3, 7), 3u);
  EXPECT_EQ(talvexLinkerHandleCreateOutput(h, &uid, 0, 0, 0, &channels), 12u);
  EXPECT_EQ(talvexLinkerHandleCreateOutputEx(h, &uid, &desc), 12u);
  EXPECT_EQ(talvexLinkerHandleSetOutputFormat(h, 5, 1, 1), 12u);
  EXPECT_EQ(talvexLinkerConnectOutputToInput(h, 1, 5), 12u);
  EXPECT_EQ(talvexLinkerFuseInputs(h, 1, 2), 12u);
  // A null value is legal for a known input, so the 12 here comes from the uid alone.
  EXPECT_EQ(talvexLinkerConstifyInput(h, 1, nullptr), 12u);
}

TEST(GraphOps, SelectOutputs) {
  TestHost host;
  ASSERT_EQ(host.pushMemory(assembly({{kImage, 5}, {kImage, 6}}, {})), 0u);
  LinkerHandle* h = host.handle;
  const CreateOutputChannels channels = channelsFrom(5);
  std::uint32_t created = 0;
  ASSERT_EQ(talvexLinkerHandleCreateOutput(h, &created, 0, 0, 0, &channels), 0u);
  EXPECT_EQ(talvexLinkerHandleSelectOutputs(h, 1, 5), 12u);  // already selected
  // Deselecting 5 and selecting it again cancel out, which is why no exception is left at the
  // check below.
  EXPECT_EQ(talvexLinkerHandleSelectOutputs(h, 0, 5), 0u);
  EXPECT_EQ(talvexLinkerHandleSelectOutputs(h, 1, 5), 0u);
  // An output made by CreateOutput cannot be deselected; it gets the same 12 as the unknown uid
  // 99.
  EXPECT_EQ(talvexLinkerHandleSelectOutputs(h, 0, created), 12u);
  EXPECT_EQ(talvexLinkerHandleSelectOutputs(h, 0, 99), 12u);
  const LinkerState& state = *findLinkState(*h);
  EXPECT_TRUE(state.selection.exceptions.empty());
  // Operation 2 drops the whole selection and switches the mode to 1. From here on the listed
  // exceptions are the selected outputs, so 6 has to be added before it can be deselected.
  EXPECT_EQ(talvexLinkerHandleSelectOutputs(h, 2, 0), 0u);
  EXPECT_EQ(state.selection.mode, 1u);
  EXPECT_EQ(talvexLinkerHandleSelectOutputs(h, 1, 6), 0u);
  EXPECT_EQ(talvexLinkerHandleSelectOutputs(h, 1, 6), 0u);  // already listed: the set keeps one
  // The set held 6 once despite two selects, so one deselect empties it and the next finds nothing
  // to remove.
  EXPECT_EQ(talvexLinkerHandleSelectOutputs(h, 0, 6), 0u);
  EXPECT_EQ(talvexLinkerHandleSelectOutputs(h, 0, 6), 12u);
}

TEST(GraphOps, Connect) {
  TestHost host;
  LinkerHandle* h = host.handle;
  // A: output 5, inputs 1, 7; B: output 9, input 11; C: output 13, input 21.
  ASSERT_EQ(host.pushMemory(assembly({{kImage, 5}}, {{1, 1}, {1, 7}})), 0u);
  // Push order gives the indices used below: A is 0, B is 1, C is 2.
  ASSERT_EQ(host.pushMemory(assembly({{kImage, 9}}, {{1, 11}})), 0u);
  ASSERT_EQ(host.pushMemory(assembly({{kImage, 13}}, {{1, 21}})), 0u);
  const CreateOutputChannels channels = channelsFrom(5);
  std::uint32_t created = 0;
  ASSERT_EQ(talvexLinkerHandleCreateOutput(h, &created, 0, 0, 0, &channels), 0u);

  EXPECT_EQ(talvexLinkerConnectOutputToInput(h, 99, 5), 12u);
  EXPECT_EQ(talvexLinkerConnectOutputToInput(h, 11, 99), 12u);
  // Input 11 is free and the created uid exists, so the refusal shows that a created output cannot
  // feed an input.
  EXPECT_EQ(talvexLinkerConnectOutputToInput(h, 11, created), 12u);
  EXPECT_EQ(talvexLinkerConnectOutputToInput(h, 1, 9), 0u);    // B -> A
  // Input 1 would also fail as bound, so getting 17 and not 19 fixes the order of the checks: same
  // assembly first.
  EXPECT_EQ(talvexLinkerConnectOutputToInput(h, 1, 5), 17u);   // same assembly, input also bound
  EXPECT_EQ(talvexLinkerConnectOutputToInput(h, 1, 13), 19u);  // bound
  EXPECT_EQ(talvexLinkerConnectOutputToInput(h, 21, 9), 0u);   // B -> C
  // A already takes input 1 from B. Input 11 is still free, so the cycle is the only ground for
  // refusal.
  EXPECT_EQ(talvexLinkerConnectOutputToInput(h, 11, 5), 18u);  // A -> B closes B -> A
  // C depends on B but not on A, so a second path from B to A through C is no cycle.
  EXPECT_EQ(talvexLinkerConnectOutputToInput(h, 7, 13), 0u);   // C -> A

  const LinkerState& state = *findLinkState(*h);
  // The connection lists are indexed by the consuming assembly. B consumes nothing, so its list is
  // empty; C has one entry and A two, in the order they were made.
  ASSERT_EQ(state.connections.size(), 3u);
  EXPECT_TRUE(state.connections[1].empty());
  EXPECT_EQ(state.connections[2].size(), 1u);
  const auto& intoA = state.connections[0];
  ASSERT_EQ(intoA.size(), 2u);
  EXPECT_EQ(intoA[0].inputUid, 1u);
  EXPECT_EQ(intoA[0].producer, 1u);
  EXPECT_EQ(intoA[1].inputUid, 7u);
  EXPECT_EQ(intoA[1].producer, 2u);
  // The walk starts at A and puts its producers first: B (1), then C (2), whose own producer B is
  // already placed, then A (0).
  EXPECT_EQ(orderAssemblies(state), (AlignedVector<std::uint32_t>{1, 2, 0}));
}

TEST(GraphOps, ConnectCycleOfThree) {
  TestHost host;
  LinkerHandle* h = host.handle;
  // Assembly i has output 10 + i and input 20 + i, so B, at index 1, has output 11 and input 21.
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_EQ(host.pushMemory(assembly({{kImage, 10 + i}}, {{1, 20 + i}})), 0u);
  EXPECT_EQ(talvexLinkerConnectOutputToInput(h, 21, 10), 0u);  // A -> B
  EXPECT_EQ(talvexLinkerConnectOutputToInput(h, 22, 11), 0u);  // B -> C
  // No direct connection links A and C. The cycle shows only by following C to B and B to A.
  EXPECT_EQ(talvexLinkerConnectOutputToInput(h, 20, 12), 18u);  // C -> A
}

TEST(GraphOps, FuseAndConstify) {
  TestHost host;
  LinkerHandle* h = host.handle;
  ASSERT_EQ(host.pushMemory(assembly({{kImage, 5}}, {{1, 1}, {2, 2}, {1, 3}, {0x1F, 4}, {5, 6}, {1, 7}, {0x1F, 8},
                                                     {1, 9}})),
            0u);
  // The first uid is the input that is kept, the second the one fused into it. Type words 1 and 2
  // differ, which gives 20.
  EXPECT_EQ(talvexLinkerFuseInputs(h, 1, 2), 20u);
  // Input 4 exists, but its word 0x1F cannot be fused on either side, and this gives 12 rather
  // than the type mismatch code 20.
  EXPECT_EQ(talvexLinkerFuseInputs(h, 1, 4), 12u);
  EXPECT_EQ(talvexLinkerFuseInputs(h, 4, 1), 12u);
  EXPECT_EQ(talvexLinkerFuseInputs(h, 1, 99), 12u);
  // This binds input 3 to input 1. The three calls after it are refused because 3 is no longer
  // free, in whichever position it appears.
  EXPECT_EQ(talvexLinkerFuseInputs(h, 1, 3), 0u);
  EXPECT_EQ(talvexLinkerFuseInputs(h, 3, 7), 19u);  // the kept one is bound
  EXPECT_EQ(talvexLinkerFuseInputs(h, 7, 3), 19u);  // the fused one is bound
  EXPECT_EQ(talvexLinkerFuseInputs(h, 1, 3), 19u);

  const std::uint8_t value[16] = {9};
  // Input 6 has type word 5, which cannot become a constant. Input 8 below has word 0x1F, which
  // fusing refuses but this call accepts.
  EXPECT_EQ(talvexLinkerConstifyInput(h, 6, value), 21u);
  EXPECT_EQ(talvexLinkerConstifyInput(h, 3, value), 19u);
  EXPECT_EQ(talvexLinkerConstifyInput(h, 99, value), 12u);
  // A null value asks for the default and is stored as useDefault 1. It binds the input just as a
  // real value does, so the repeat gives 19.
  EXPECT_EQ(talvexLinkerConstifyInput(h, 8, nullptr), 0u);
  EXPECT_EQ(talvexLinkerConstifyInput(h, 8, nullptr), 19u);
  EXPECT_EQ(talvexLinkerConstifyInput(h, 9, value), 0u);
  const LinkerState& state = *findLinkState(*h);
  EXPECT_EQ(state.inputConstants.at(8).useDefault, 1u);
  EXPECT_EQ(state.inputConstants.at(9).useDefault, 0u);
  EXPECT_EQ(state.inputConstants.at(9).value[0], 9);
  // Input 9 is bound by its constant, yet the answer is 17: the same-assembly check comes first
  // for constants too.
  EXPECT_EQ(talvexLinkerConnectOutputToInput(h, 9, 5), 17u);
}

TEST(GraphOps, SetOutputFormat) {
  TestHost host;
  LinkerHandle* h = host.handle;
  ASSERT_EQ(host.pushMemory(assembly({{kImage, 5}, {kType3, 6}}, {})), 0u);
  const CreateOutputChannels channels = channelsFrom(5);
  std::uint32_t created = 0;
  ASSERT_EQ(talvexLinkerHandleCreateOutput(h, &created, 0, 0, 0, &channels), 0u);
  EXPECT_EQ(talvexLinkerHandleSetOutputFormat(h, 5, 7, 2), 0u);
  // The word packs the two arguments as 7 * 16 + 2 = 0x72.
  EXPECT_EQ(findLinkState(*h)->assemblies[0]->outputDescs[0].formatWord, 0x72u);
  // Output 6 exists but has the other descriptor, and a created output is refused as well. Uid 0
  // is told apart from an unknown uid by status 3.
  EXPECT_EQ(talvexLinkerHandleSetOutputFormat(h, 6, 7, 2), 12u);
  EXPECT_EQ(talvexLinkerHandleSetOutputFormat(h, created, 7, 2), 12u);
  EXPECT_EQ(talvexLinkerHandleSetOutputFormat(h, 0, 7, 2), 3u);
}

TEST(GraphOps, CreateOutputs) {
  TestHost host;
  LinkerHandle* h = host.handle;
  ASSERT_EQ(host.pushMemory(assembly({{kImage, 5}, {kImage, 9}}, {})), 0u);
  std::uint32_t uid = 0;
  const CreateOutputChannels none{};
  const CreateOutputChannels unknown = channelsFrom(77);
  const CreateOutputChannels fromFive = channelsFrom(5);
  EXPECT_EQ(talvexLinkerHandleCreateOutput(h, &uid, 0, 0, 0, &none), 12u);
  EXPECT_EQ(talvexLinkerHandleCreateOutput(h, &uid, 0, 0, 0, &unknown), 12u);
  // The same source works with a last number of 0, so the refusal comes from the 4.
  EXPECT_EQ(talvexLinkerHandleCreateOutput(h, &uid, 0, 0, 4, &fromFive), 3u);
  EXPECT_EQ(talvexLinkerHandleCreateOutput(h, &uid, -1, 0, 3, &fromFive), 25u);
  ASSERT_EQ(talvexLinkerHandleCreateOutput(h, &uid, 0, 0, 0, &fromFive), 0u);
  // The uids 5 and 9 are taken, and the new output gets 10, one past the highest.
  EXPECT_EQ(uid, 10u);
  // A created output may itself be the source of another one, although it can neither feed an
  // input nor take a format.
  const CreateOutputChannels fromCreated = channelsFrom(10);
  ASSERT_EQ(talvexLinkerHandleCreateOutput(h, &uid, 0, 0, 0, &fromCreated), 0u);
  EXPECT_EQ(uid, 11u);

  CreateOutputDesc desc{};
  // Both sizes at -1 are accepted only once there is a base output to start from; without base and
  // channels the call gives 25.
  desc.width = -1;
  desc.height = -1;
  EXPECT_EQ(talvexLinkerHandleCreateOutputEx(h, &uid, &desc), 25u);  // no base, no channels
  desc.baseOutputUid = 66;
  EXPECT_EQ(talvexLinkerHandleCreateOutputEx(h, &uid, &desc), 12u);
  desc.baseOutputUid = 9;
  // Sets a range value in a request that does not turn on useChannels, to see which parts of it
  // survive.
  desc.channels[2].low = 0.5f;
  desc.rangesEnabled = 1;
  ASSERT_EQ(talvexLinkerHandleCreateOutputEx(h, &uid, &desc), 0u);
  EXPECT_EQ(uid, 12u);
  const CreatedOutput& made = findLinkState(*h)->createdOutputs.at(12);
  // With a base and no channels of its own, the output reads the base straight through: channel k
  // takes component k of output 9. The low value is kept, but rangesEnabled is reset to 0.
  for (std::uint32_t k = 0; k < 4; ++k) {
    EXPECT_EQ(made.desc.channels[k].sourceUid, 9u);
    EXPECT_EQ(made.desc.channels[k].component, k);
  }
  EXPECT_EQ(made.desc.channels[2].low, 0.5f);
  EXPECT_EQ(made.desc.rangesEnabled, 0u);

  // One row for each size rule: a side may be at most 32768, and -1 is refused when only one side
  // has it. The last row lies exactly on the limit and passes.
  struct Size {
    std::int32_t width, height;
    LinkerStatus status;
  };
  for (const Size& s : {Size{32769, 1, 3}, Size{1, 40000, 3}, Size{64, -1, 3}, Size{32768, 32768, 0}}) {
    desc.width = s.width;
    desc.height = s.height;
    EXPECT_EQ(talvexLinkerHandleCreateOutputEx(h, &uid, &desc), s.status) << s.width << "x" << s.height;
  }
}

// A bare state whose host handles every collision.
struct QuietSink final : UidCollisionSink {
  bool notifyUidCollision(std::uint32_t, std::uint32_t, std::uint32_t) override { return true; }
};

// A LinkerState set up by hand, for tests that need the inner functions or fields such as
// walkEpoch. Tests that add one image many times read the uids back through input() and output(),
// since the numbers in the image need not be the ones in the state.
struct BareState {
  QuietSink sink;
  LinkerState state;
  // Held by pointer, so growing the vector does not move the objects whose data was passed to
  // addAssembly.
  std::vector<std::unique_ptr<fixture::PlacedBytes>> images;

  BareState() {
    state.settings.options = kDefaultOptions;
    // Points into this object, so a BareState must stay where it was built.
    state.uidSink = &sink;
  }
  std::uint32_t add(const Bytes& image) {
    images.push_back(std::make_unique<fixture::PlacedBytes>(image));
    // A fatal assertion cannot be used in a function that returns a value, so a failed add is only
    // recorded.
    EXPECT_TRUE(addAssembly(state, images.back()->data(), images.back()->size(), 0));
    return static_cast<std::uint32_t>(state.assemblies.size() - 1);
  }
  std::uint32_t input(std::uint32_t assembly, std::uint32_t i = 0) const {
    return state.assemblies[assembly]->inputs[i].uid;
  }
  std::uint32_t output(std::uint32_t assembly) const { return state.assemblies[assembly]->outputUids[0]; }
};

TEST(GraphState, FusionChainsPointAtTheLastKeptInput) {
  BareState s;
  s.add(assembly({}, {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}}));
  LinkerState& state = s.state;
  EXPECT_EQ(fuseInputs(state, 2, 1), 0u);  // a into b
  // Input 2 already keeps 1. Fusing it into 3 has to move 1 along, so that a lookup gives the
  // final input in one step.
  EXPECT_EQ(fuseInputs(state, 3, 2), 0u);  // b into c
  EXPECT_EQ(fusedInputTarget(state, 1), 3u);
  EXPECT_EQ(fusedInputTarget(state, 2), 3u);
  // Zero means the input is not fused into another one.
  EXPECT_EQ(fusedInputTarget(state, 3), 0u);

  // Two groups merged: {1, 2} -> 3 and {4} -> 5, then 3 into 5.
  EXPECT_EQ(fuseInputs(state, 5, 4), 0u);
  EXPECT_EQ(fuseInputs(state, 5, 3), 0u);
  for (std::uint32_t uid : {1u, 2u, 3u, 4u}) EXPECT_EQ(fusedInputTarget(state, uid), 5u) << uid;
  // Collects the pairs to show that each fused input is visited once, in ascending uid order, with
  // its final target.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
  forEachFusedInput(state, [&](std::uint32_t fused, std::uint32_t kept) { seen.emplace_back(fused, kept); });
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 5}, {2, 5}, {3, 5}, {4, 5}}));

  // A constant on the kept input is handed to the whole group: 1 to 4 get their own entries and
  // the fusion records go away. Input 6 never joined, so it stays free.
  EXPECT_EQ(constifyInput(state, 5, nullptr), 0u);
  EXPECT_TRUE(state.fusedInputs.empty());
  for (std::uint32_t uid : {1u, 2u, 3u, 4u, 5u}) {
    EXPECT_TRUE(state.inputConstants.contains(uid)) << uid;
    EXPECT_TRUE(state.boundInputs.contains(uid)) << uid;
  }
  EXPECT_FALSE(state.inputConstants.contains(6));
}

// Checks that no group record outlives its members when the kept input of a chain becomes a
// constant.
TEST(GraphState, ConstifyOfTheLastKeptInputAfterAChain) {
  BareState s;
  s.add(assembly({}, {{1, 1}, {1, 2}, {1, 3}}));
  EXPECT_EQ(fuseInputs(s.state, 2, 1), 0u);
  EXPECT_EQ(fuseInputs(s.state, 3, 2), 0u);
  EXPECT_EQ(constifyInput(s.state, 3, nullptr), 0u);
  for (std::uint32_t uid : {1u, 2u, 3u}) EXPECT_TRUE(s.state.inputConstants.contains(uid));
  EXPECT_TRUE(s.state.fusedInputs.empty());
  EXPECT_TRUE(s.state.keptInputGroups.empty());
}

TEST(GraphState, SetInputConstantKeepsTheFirstValue) {
  BareState s;
  InputConstant first;
  first.value[0] = 1;
  InputConstant second;
  second.value[0] = 2;
  // Uid 40 belongs to no assembly: this inner function does not look the uid up, and it ignores a
  // second value without an error.
  setInputConstant(s.state, 40, first);
  setInputConstant(s.state, 40, second);
  EXPECT_EQ(s.state.inputConstants.at(40).value[0], 1);
  EXPECT_TRUE(s.state.boundInputs.contains(40));
}

TEST(GraphState, OrderPutsProducersFirst) {
  BareState s;
  const std::uint32_t p = s.add(assembly({{kImage, 1}}, {{1, 1}}));
  const std::uint32_t q = s.add(assembly({{kImage, 2}}, {{1, 2}}));
  const std::uint32_t r = s.add(assembly({{kImage, 3}}, {{1, 3}}));
  EXPECT_EQ(connectOutputToInput(s.state, s.input(p), s.output(r)), 0u);  // R -> P
  // The indices are 0, 1 and 2. Index order would start with P, but P needs R, so R moves ahead of
  // it and Q stays last.
  EXPECT_EQ(orderAssemblies(s.state), (AlignedVector<std::uint32_t>{r, p, q}));
  EXPECT_TRUE(dependsOnAssembly(s.state, p, r));
  EXPECT_FALSE(dependsOnAssembly(s.state, r, p));
  EXPECT_FALSE(dependsOnAssembly(s.state, q, r));
  // The marks of earlier walks are cleared when the walk counter wraps.
  s.state.walkEpoch = 0xFFFFFFFF;
  EXPECT_TRUE(dependsOnAssembly(s.state, p, r));
  EXPECT_EQ(s.state.walkEpoch, 1u);
  EXPECT_TRUE(dependsOnAssembly(s.state, p, r));
  EXPECT_FALSE(dependsOnAssembly(s.state, q, p));
}

// Without a mark for visited assemblies the number of steps would double with each level, and the
// test would not end in useful time.
TEST(GraphState, DiamondLadderIsWalkedOncePerAssembly) {
  // Two assemblies a level, each fed by both of the level below: 2^25 paths from top to bottom.
  constexpr std::uint32_t kLevels = 25;
  BareState s;
  const Bytes image = assembly({{kImage, 1}}, {{1, 1}, {1, 2}});
  std::vector<std::array<std::uint32_t, 2>> levels;
  for (std::uint32_t level = 0; level < kLevels; ++level) levels.push_back({s.add(image), s.add(image)});
  // From the bottom up: every connection walks all that lies below its producer.
  for (std::uint32_t level = 1; level < kLevels; ++level) {
    for (std::uint32_t consumer : levels[level]) {
      for (std::uint32_t k = 0; k < 2; ++k)
        ASSERT_EQ(connectOutputToInput(s.state, s.input(consumer, k), s.output(levels[level - 1][k])), 0u);
    }
  }
  const std::uint32_t fresh = s.add(image);
  const std::uint32_t top = levels.back()[0];
  const std::uint32_t bottom = levels.front()[1];
  // Feeding the top back into the bottom closes a cycle through the whole ladder.
  EXPECT_EQ(connectOutputToInput(s.state, s.input(bottom), s.output(top)), 18u);
  EXPECT_EQ(connectOutputToInput(s.state, s.input(fresh), s.output(top)), 0u);
  // A negative answer is the costly one, as everything below the top has to be visited before it
  // is certain.
  EXPECT_FALSE(dependsOnAssembly(s.state, top, fresh));
  const AlignedVector<std::uint32_t> order = orderAssemblies(s.state);
  ASSERT_EQ(order.size(), s.state.assemblies.size());
  // The new assembly has the highest index and depends on the top, so it comes last.
  EXPECT_EQ(order.back(), fresh);
}

// A walk that called itself once per assembly would go 100000 calls deep. Connecting from the
// bottom up would also be slow, with about 5 billion steps in all.
TEST(GraphState, LongChainNeedsNoDeepStack) {
  constexpr std::uint32_t kLength = 100000;
  BareState s;
  const Bytes image = assembly({{kImage, 1}}, {{1, 1}});
  for (std::uint32_t i = 0; i < kLength; ++i) s.add(image);
  // Built from the top, so that each connection's producer is still unconnected.
  for (std::uint32_t i = kLength - 1; i > 0; --i)
    ASSERT_EQ(connectOutputToInput(s.state, s.input(i), s.output(i - 1)), 0u);
  LinkerStatus closing = 0;
  AlignedVector<std::uint32_t> order;
  // Only the two walks run on the small stack. Their results leave through captured references and
  // are checked afterwards.
  runOnSmallStack([&] {
    closing = connectOutputToInput(s.state, s.input(0), s.output(kLength - 1));
    order = orderAssemblies(s.state);
  });
  EXPECT_EQ(closing, 18u);
  ASSERT_EQ(order.size(), kLength);
  for (std::uint32_t i = 0; i < kLength; ++i) ASSERT_EQ(order[i], i);
}

// Counts of everything a graph operation may change.
std::vector<std::size_t> graphShape(const LinkerState& state) {
  std::size_t connections = 0, members = 0;
  for (const auto& list : state.connections) connections += list.size();
  for (const FusedGroup& g : state.fusedGroups) members += g.members.size();
  return {state.connections.size(),     connections,           state.fusedInputs.size(),
          state.keptInputGroups.size(), state.fusedGroups.size(), members,
          state.inputConstants.size(),  state.boundInputs.size(), state.createdOutputs.size(),
          state.outputUids.owners.size(), state.selection.exceptions.size(), state.outputUids.scanFrom};
}

TEST(GraphOps, EveryAllocationFailureLeavesTheStateAsBefore) {
  TestHost host;
  LinkerHandle* h = host.handle;
  ASSERT_EQ(host.pushMemory(assembly({{kImage, 5}}, {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}})), 0u);
  ASSERT_EQ(host.pushMemory(assembly({{kImage, 9}}, {{1, 11}})), 0u);
  const LinkerState& state = *findLinkState(*h);
  const CreateOutputChannels channels = channelsFrom(5);
  std::uint32_t uid = 0;
  const std::uint8_t value[16] = {};
  // The order matters, as each operation builds on the ones before: 1 goes into 2 and 3 into 4,
  // then 2 with its member goes into 4, and the constant on 4 reaches all of them.
  const std::vector<std::function<LinkerStatus()>> operations = {
      [&] { return talvexLinkerConnectOutputToInput(h, 11, 5); },
      [&] { return talvexLinkerFuseInputs(h, 2, 1); },
      [&] { return talvexLinkerFuseInputs(h, 4, 3); },
      [&] { return talvexLinkerFuseInputs(h, 4, 2); },  // merges two groups
      [&] { return talvexLinkerConstifyInput(h, 4, value); },
      [&] { return talvexLinkerHandleCreateOutput(h, &uid, 0, 0, 0, &channels); },
      [&] { return talvexLinkerHandleSelectOutputs(h, 0, 5); },
  };
  for (std::size_t op = 0; op < operations.size(); ++op) {
    // Fails the first allocation, then the second, and so on until the operation gets through.
    // With three allocations, n = 1 to 3 fail and n = 4 succeeds. Repeating is possible only
    // because a failed try changes nothing.
    for (std::uint64_t n = 1;; ++n) {
      // Stops the loop if an operation keeps reporting failure.
      ASSERT_LT(n, 100u);
      const std::vector<std::size_t> before = graphShape(state);
      // Armed for the operation alone. It is switched off before the shapes are compared, because
      // graphShape allocates as well.
      testhooks::failNthAllocation(n);
      const LinkerStatus status = operations[op]();
      testhooks::failNthAllocation(0);
      if (status != LinkerStatus_InvalidArgument) {
        EXPECT_EQ(status, 0u) << "operation " << op;
        break;
      }
      EXPECT_EQ(graphShape(state), before) << "operation " << op << ", allocation " << n;
    }
  }
  for (std::uint32_t fused : {1u, 2u, 3u}) EXPECT_TRUE(state.inputConstants.contains(fused));
}

}  // namespace
}  // namespace talvex
