#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "base/engine_table.h"
#include "codegen/random_constant_table.h"
#include "codegen/simd_constant_table.h"
#include "support/codegen_program_writer.h"
#include "support/codegen_reference_eval.h"
#include "support/function_nodes.h"
#include "support/link_fixtures.h"
#include "support/linked_function.h"
#include "support/node_writer.h"
#include "support/x86_engine_blocks.h"
#include "support/x86_reference_sampler.h"
#include "support/x86_runner.h"

namespace talvex {
namespace {

using fixture::AssemblyLayout;
using fixture::functionNodes;
using fixture::Bytes;
using fixture::LinkResult;
using fixture::TestHost;
using testing::bitsFloat;
using testing::floatBits;
using testing::ProgramWriter;
using Words = std::vector<std::uint32_t>;
using testing::LinkedFunction;
using testing::linkedFunction;

// Option 4 pinned: 64-bit rows run natively (row 3 through an ms_abi pointer), 32-bit rows in the emulator.
constexpr std::uint32_t kIsaLevels[] = {0x001, 0x101, 0x003, 0x103, 0x000, 0x100, 0x002, 0x102};

struct LinkedRun {
  bool ok = false;
  std::string fault;
  Words output;  // the pixel vector
  Words slots;   // the slot data after the run
};

// Runs the function as an engine would: the constant block, the argument block, and the slot data of 16
// words (the descriptor pointer at byte 56) then the variable block, zero-padded to 16 + 2^slotBits words.
// slots, when given, is the slot data of an earlier run (the engine keeps it between nodes and runs).
// textures: the descriptors and texels the engine hands over, in the node's texture order.
LinkedRun runLinked(const LinkedFunction& f, std::uint32_t isa, const Words& arguments, std::uint32_t misalign = 0,
                    const Words* slots = nullptr, const std::vector<testing::EvalTexture>& textures = {}) {
  const std::uint32_t row = isa & 3;
  const testing::X86RunMode mode = (row & 1) == 0 ? testing::X86RunMode::Emulated32 : testing::X86RunMode::Native;
  const std::uint32_t slotWords = 16 + (1u << f.slotBits);
  std::uint32_t texelBytes = 4096;
  for (const testing::EvalTexture& t : textures) texelBytes = std::max(texelBytes, static_cast<std::uint32_t>(t.texels.size()));
  testing::X86EngineBlocks blocks(mode, slotWords, std::max<std::uint32_t>(64, static_cast<std::uint32_t>(f.constantBuffer.size())),
                                  std::max<std::uint32_t>(1, static_cast<std::uint32_t>(textures.size())), texelBytes);
  const std::uint32_t pointerBytes = blocks.memory.is32() ? 4 : 8;
  for (std::uint32_t t = 0; t < textures.size(); ++t) {
    std::memcpy(blocks.descriptor(t) + pointerBytes, textures[t].descriptor.data() + pointerBytes, 64 - pointerBytes);
    std::memcpy(blocks.memory.host(blocks.texels[t]), textures[t].texels.data(), textures[t].texels.size());
  }
  testing::loadLinkedFunction(blocks, f, arguments, slots, slotWords);
  testing::X86Call call;
  call.code = f.code;
  call.entry = f.entry;
  call.row = row;
  call.entryMisalign = misalign;
  if (row == 3) call.path = testing::X86CallPath::MsAbiPointer;
  const auto before = blocks.memory.snapshot();
  const testing::X86RunResult result = blocks.run(call);
  LinkedRun out;
  out.ok = result.ok();
  out.fault = result.fault;
  for (const std::string& c : result.clobbered) out.fault += " clobbered " + c;
  if (!result.stackAboveIntact) out.fault += " stack above the return address changed";
  // Only the seed, the pixel vector and slot files 1 to 3 may change.
  for (const testing::X86TestMemory::Change& c : blocks.memory.changesSince(before)) {
    const bool seed = c.region == blocks.arguments && c.offset >= 16 && c.offset + c.bytes <= 20;
    const bool pixels = c.region == blocks.arguments && c.offset >= 32 && c.offset + c.bytes <= 96;
    const bool files = c.region == blocks.slots && c.offset >= 4 * f.firstVariableWord;
    if (seed || pixels || files) continue;
    out.ok = false;
    out.fault += " wrote " + std::to_string(c.bytes) + " bytes at " + std::to_string(c.offset) + " of region " +
                 std::to_string(c.region);
  }
  for (std::uint32_t i = 0; i < 16; ++i) out.output.push_back(blocks.pixelWord(i));
  for (std::uint32_t w = 0; w < slotWords; ++w) out.slots.push_back(blocks.slotWord(w));
  return out;
}

bool runsHere(std::uint32_t isa) { return (isa & 1) == 0 || testing::canRunX86Natively(isa & 3); }

// slotFileWords: the words of slot files 1 to 3 the fixture's variables take.
LinkResult linkOn(std::uint32_t option4, const AssemblyLayout& layout, TestHost& host, std::uint32_t slotFileWords = 0) {
  return testing::linkWithOption4(option4, layout, host, slotFileWords);
}

using testing::LinkedValueCase;
using testing::linkedValueCases;

// Every row and level computes what the reference evaluator computes, and leaves the caller's state intact.
TEST(X86Link, FunctionsRunOnEveryRowFromTheLinkedImage) {
  for (const LinkedValueCase& c : linkedValueCases()) {
    testing::EvalEnvironment env;
    for (std::uint32_t s = 0; s < c.arguments.size(); ++s) env.arguments[s] = c.arguments[s];
    const Program program = c.program.decode();
    const testing::ReferenceResult expected = testing::evaluateReference(program, env);
    ASSERT_FALSE(expected.lanes.empty());
    for (std::uint32_t isa : kIsaLevels) {
      SCOPED_TRACE(::testing::Message() << c.name << " isa 0x" << std::hex << isa);
      if (!runsHere(isa)) continue;
      TestHost host(true, 19);
      const LinkResult r = linkOn(isa, functionNodes({c.program}), host);
      ASSERT_EQ(r.image.nodeCount, 1u);
      const LinkedFunction f = linkedFunction(r, 0);
      for (std::uint32_t misalign : {0u, 4u, 8u, 12u}) {
        if ((isa & 1) != 0 && misalign != 0) break;
        const LinkedRun run = runLinked(f, isa, c.arguments, misalign);
        ASSERT_TRUE(run.ok) << run.fault;
        for (std::uint32_t j = 0; j < expected.lanes.size(); ++j) {
          if (c.tolerance == 0.0f) {
            EXPECT_EQ(run.output[j], expected.lanes[j]) << "lane " << j;
          } else {
            EXPECT_NEAR(bitsFloat(run.output[j]), bitsFloat(expected.lanes[j]), c.tolerance) << "lane " << j;
          }
        }
      }
    }
  }
}

// A keyed input, a file-1 variable set by one node and read by the next, and a file-3 accumulator: the link
// places their slots, and the code of both nodes names the same words.
TEST(X86Link, SlotsOfInputsAndVariablesAreTheLinksSlots) {
  ProgramWriter set;
  set.setVariable(1, kTypeFloat, set.op(kKindMultiply, kTypeFloat, {set.inputByUid(kTypeFloat, 77), set.constantF(2.0f)}), 0);
  ProgramWriter get;
  const std::uint32_t count = get.op(kKindAdd, kTypeFloat, {get.getVariable(3, kTypeFloat, 2), get.constantF(1.0f)});
  get.op(kKindAdd, kTypeFloat, {get.getVariable(1, kTypeFloat, 0), get.setVariable(3, kTypeFloat, count, 2)});
  AssemblyLayout layout = functionNodes({set, get});
  layout.inputs = {{0, 77}};
  layout.inputDefaults = {floatBits(4.0f)};
  for (std::uint32_t isa : kIsaLevels) {
    SCOPED_TRACE(::testing::Message() << "isa 0x" << std::hex << isa);
    if (!runsHere(isa)) continue;
    TestHost host(true, 19);
    const LinkResult r = linkOn(isa, layout, host, 4);  // file 1: one slot; file 3: three
    ASSERT_EQ(r.image.nodeCount, 2u);
    const testing::LinkedInput* input = r.image.input(77);
    ASSERT_NE(input, nullptr);
    const LinkedFunction setter = linkedFunction(r, 0);
    const LinkedFunction reader = linkedFunction(r, 1);
    Words slots(16 + (std::size_t{1} << r.image.slotBits), 0);
    for (std::uint32_t w = 0; w < setter.variables.size() && 16 + w < slots.size(); ++w) slots[16 + w] = setter.variables[w];
    ASSERT_LT(input->slot, slots.size());
    slots[input->slot] = floatBits(5.0f);
    const LinkedRun first = runLinked(setter, isa, {}, 0, &slots);
    ASSERT_TRUE(first.ok) << first.fault;
    slots = first.slots;
    for (float expected : {11.0f, 12.0f, 13.0f}) {
      const LinkedRun read = runLinked(reader, isa, {}, 4, &slots);
      ASSERT_TRUE(read.ok) << read.fault;
      EXPECT_EQ(bitsFloat(read.output[0]), expected);
      slots = read.slots;
    }
  }
}

// variable v of file 1 += 1 in a loop of count n: returns the loop.
std::uint32_t countingLoop(ProgramWriter& w, std::uint32_t init, std::uint32_t variable, std::uint32_t n) {
  const std::uint32_t g = w.getVariable(1, kTypeFloat, variable);
  const std::uint32_t s = w.setVariable(1, kTypeFloat, w.op(kKindAdd, kTypeFloat, {g, w.constantF(1.0f)}), variable);
  return w.loop(kTypeFloat, init, kNone, s, n);
}

// Loop counters live in file 3 beside the variables the link places: nested counts 2 and 3 in one node,
// then a count of 3 in the next on the same file-1 variable, run one after the other on one slot data.
TEST(X86Link, LoopCountersAndVariablesShareTheLinksSlotFiles) {
  ProgramWriter nested;
  const std::uint32_t zero = nested.constantF(0);
  const std::uint32_t init = nested.op(kKindSequence, kTypeFloat,
                                       {nested.setVariable(1, kTypeFloat, zero, 0), nested.setVariable(1, kTypeFloat, zero, 1)});
  const std::uint32_t og = nested.getVariable(1, kTypeFloat, 1);
  const std::uint32_t os = nested.setVariable(1, kTypeFloat, nested.op(kKindAdd, kTypeFloat, {og, nested.constantF(1)}), 1);
  const std::uint32_t inner = countingLoop(nested, kNone, 0, 3);
  nested.loop(kTypeFloat, init, kNone, nested.op(kKindSequence, kTypeFloat, {os, inner}), 2);
  ProgramWriter more;
  countingLoop(more, kNone, 0, 3);
  testing::EvalEnvironment env;
  const testing::ReferenceResult expectedNested = testing::evaluateReference(nested.decode(), env);
  const testing::ReferenceResult expectedMore = testing::evaluateReference(more.decode(), env);
  ASSERT_FALSE(expectedNested.lanes.empty());
  ASSERT_FALSE(expectedMore.lanes.empty());
  ASSERT_EQ(bitsFloat(readSlot(env, 1, 0)), 9.0f);
  for (std::uint32_t isa : kIsaLevels) {
    SCOPED_TRACE(::testing::Message() << "isa 0x" << std::hex << isa);
    if (!runsHere(isa)) continue;
    TestHost host(true, 19);
    const LinkResult r = linkOn(isa, functionNodes({nested, more}), host, 4);  // two variables, two counters
    ASSERT_EQ(r.image.nodeCount, 2u);
    const LinkedRun first = runLinked(linkedFunction(r, 0), isa, {});
    ASSERT_TRUE(first.ok) << first.fault;
    EXPECT_EQ(first.output[0], expectedNested.lanes[0]);
    const LinkedRun second = runLinked(linkedFunction(r, 1), isa, {}, 12, &first.slots);
    ASSERT_TRUE(second.ok) << second.fault;
    EXPECT_EQ(second.output[0], expectedMore.lanes[0]);
  }
}

// What depends on the engine: a modulo that rounds to the divisor is folded back to 0 on engine 11 only.
TEST(X86Link, EnginesKeepTheirOwnMeanings) {
  struct Case {
    std::uint32_t engine;
    float expected;
  };
  ProgramWriter p;
  p.op(kKindModulo, kTypeFloat, {p.input(kTypeFloat, 1), p.constantF(1.0f)});
  for (const Case& c : {Case{19, 1.0f}, Case{11, 0.0f}}) {
    for (std::uint32_t isa : {0x001u, 0x100u}) {
      SCOPED_TRACE(::testing::Message() << "engine " << c.engine << " isa 0x" << std::hex << isa);
      if (!runsHere(isa)) continue;
      TestHost host(true, c.engine);
      const LinkResult r = linkOn(isa, functionNodes({p}), host);
      ASSERT_EQ(r.image.nodeCount, 1u);
      const LinkedRun run = runLinked(linkedFunction(r, 0), isa, {0, floatBits(-1e-8f)});
      ASSERT_TRUE(run.ok) << run.fault;
      EXPECT_EQ(bitsFloat(run.output[0]), c.expected);
    }
  }
}

// Four grey images of different sizes (so that none is merged with another), then a function node over them
// whose pixel function adds a linear sample of reference a and a nearest one of reference b.
AssemblyLayout samplingNodes(std::uint32_t a, std::uint32_t b) {
  AssemblyLayout layout;
  for (unsigned k = 0; k < 4; ++k) {
    Bytes image;
    fixture::appendU32(image, testing::nodeHeaderWord(28, k + 1, 3));
    layout.nodes.push_back(image);
  }
  ProgramWriter p;
  const std::uint32_t xy = p.input(kTypeFloat2, 1);
  p.op(kKindAdd, kTypeFloat, {p.sample(kKindSampleImage, kTypeFloat, xy, a, 1), p.sample(kKindSampleImage, kTypeFloat, xy, b, 0)});
  Bytes node;
  fixture::appendU32(node, testing::nodeHeaderWord(40, 3, 3));
  fixture::appendU32(node, testing::Bits().set(0, 16, 4));
  for (std::uint32_t reference : {0u, 1u, 2u, 3u}) fixture::appendU32(node, reference);
  const auto programOffset = static_cast<std::uint32_t>(4 * layout.nodes.size() + node.size() + 4);
  fixture::appendU32(node, programOffset);
  const std::vector<std::uint8_t> bytes = p.bytes(programOffset);
  node.insert(node.end(), bytes.begin(), bytes.end());
  while (node.size() % 4) node.push_back(0);
  layout.nodes.push_back(node);
  layout.outputUids = {1};
  layout.outputDescriptors = {fixture::imageOutput()};
  layout.outputNodes = {4};
  return layout;
}

// The link numbers a function node's textures in first-use order and lists the sampled nodes after the
// function in that order; the code reads each texture's own descriptor and texels. A reference outside the
// node's four samples as 0 and takes no texture.
TEST(X86Link, TexturesAreNumberedInFirstUseOrder) {
  struct Case {
    std::uint32_t a, b;
    Words listed;  // node indices after the function, in texture order
  };
  // Function nodes of the GPU engines (11, 12) go to their shader generators, not here.
  for (std::uint32_t engine : {19u, 16u}) {
    // Grey texels: 16-bit on the CPU engines, 8-bit elsewhere.
    const std::uint32_t channelClass = isCpuEngine(engine) ? 1 : 0;
    const std::vector<testing::EvalTexture> textures = {testing::makeTestTexture(engine, false, channelClass, 16, 16, 7),
                                                        testing::makeTestTexture(engine, false, channelClass, 16, 16, 8)};
    for (const Case& c : {Case{3, 1, {3, 1}}, Case{7, 1, {1}}, Case{2, 0xFFFF, {2}}}) {
      for (std::uint32_t isa : kIsaLevels) {
        SCOPED_TRACE(::testing::Message() << "engine " << engine << " references " << c.a << ", " << c.b << " isa 0x"
                                          << std::hex << isa);
        if (!runsHere(isa)) continue;
        TestHost host(true, engine);
        const LinkResult r = linkOn(isa, samplingNodes(c.a, c.b), host);
        ASSERT_EQ(r.image.nodeCount, 5u);
        const std::uint32_t body = r.image.nodes[4].offset;
        // The function's code offset, then the count and the sampled nodes.
        EXPECT_EQ(fixture::u32At(r.bytes, body + 8), c.listed.size());
        for (std::uint32_t k = 0; k < c.listed.size(); ++k) EXPECT_EQ(fixture::u32At(r.bytes, body + 12 + 4 * k), c.listed[k]);
        const LinkedFunction f = linkedFunction(r, 4);
        const std::vector<testing::EvalTexture> handed(textures.begin(),
                                                       textures.begin() + static_cast<std::ptrdiff_t>(c.listed.size()));
        for (float x : {-0.3f, 0.4f, 1.7f}) {
          const float y = 0.55f;
          const LinkedRun run = runLinked(f, isa, {0, floatBits(x), floatBits(y)}, 8, nullptr, handed);
          ASSERT_TRUE(run.ok) << run.fault;
          testing::ReferenceSampleMode linear{engine, false, channelClass, true, false, (isa >> 8) != 0};
          testing::ReferenceSampleMode nearest = linear;
          nearest.linear = false;
          std::uint32_t t = 0;
          const float sa = c.a < 4 ? testing::referenceSampleX86(textures[t++], linear, x, y)[0] : 0.0f;
          const float sb = c.b < 4 ? testing::referenceSampleX86(textures[t++], nearest, x, y)[0] : 0.0f;
          EXPECT_EQ(run.output[0], floatBits(sa + sb)) << "x " << x;
        }
      }
    }
  }
}

// A function whose bytes do not decode becomes the constant 0: the link succeeds, its neighbour is compiled
// as usual, and the handle links again afterwards.
TEST(X86Link, ADamagedFunctionCompilesAsTheConstantZero) {
  ProgramWriter damaged;
  const std::uint32_t one = damaged.constantF(1.0f);
  damaged.op(kKindAdd, kTypeFloat, {one, one + 5});  // names an instruction after itself
  ASSERT_EQ(damaged.decode().instructions.size(), 1u);
  ProgramWriter good;
  good.op(kKindAdd, kTypeFloat, {good.input(kTypeFloat, 1), good.constantF(0.5f)});
  for (std::uint32_t isa : {0x101u, 0x003u, 0x000u}) {
    SCOPED_TRACE(::testing::Message() << "isa 0x" << std::hex << isa);
    if (!runsHere(isa)) continue;
    TestHost host(true, 19);
    const LinkResult r = linkOn(isa, functionNodes({damaged, good}), host);
    ASSERT_EQ(r.image.nodeCount, 2u);
    const LinkedRun zero = runLinked(linkedFunction(r, 0), isa, {0, floatBits(3.0f)});
    ASSERT_TRUE(zero.ok) << zero.fault;
    EXPECT_EQ(zero.output[0], 0u);
    const LinkedRun next = runLinked(linkedFunction(r, 1), isa, {0, floatBits(3.0f)});
    ASSERT_TRUE(next.ok) << next.fault;
    EXPECT_EQ(bitsFloat(next.output[0]), 3.5f);
    const LinkResult again = linkOn(isa, functionNodes({good}), host);
    ASSERT_EQ(again.image.nodeCount, 1u);
    const LinkedRun run = runLinked(linkedFunction(again, 0), isa, {0, floatBits(-1.0f)});
    ASSERT_TRUE(run.ok) << run.fault;
    EXPECT_EQ(bitsFloat(run.output[0]), -0.5f);
  }
}

// An allocation that fails anywhere in a link with host code (the generators, their queries, the code block)
// fails that Link alone: nothing leaks, and the next Link of the same assemblies gives working code.
TEST(X86Link, AFailedAllocationFailsOnlyThatLink) {
  ProgramWriter p;
  p.op(kKindAdd, kTypeFloat, {p.op(kKindMultiply, kTypeFloat, {p.input(kTypeFloat, 1), p.constantF(3.0f)}), p.constantF(0.5f)});
  const Bytes assembly = fixture::writeAssembly(functionNodes({p}));
  const std::uint32_t isa = 0x101;
  if (!runsHere(isa)) GTEST_SKIP() << "row 1 does not run on this host";
  bool linked = false;
  std::uint64_t failAt = 1;
  for (; failAt < 5000 && !linked; ++failAt) {
    SCOPED_TRACE(failAt);
    TestHost host(true, 19);
    host.setOption(4, isa);
    ASSERT_EQ(host.pushMemory(assembly), LinkerStatus_Ok);
    testhooks::failNthAllocation(failAt);
    const LinkerStatus first = host.link();
    testhooks::failNthAllocation(0);
    linked = first == LinkerStatus_Ok;
    if (linked) break;
    EXPECT_EQ(first, LinkerStatus_InvalidArgument);
    const LinkResult r = fixture::linkHost(host);
    ASSERT_EQ(r.status, LinkerStatus_Ok);
    ASSERT_EQ(r.image.nodeCount, 1u);
    const LinkedRun run = runLinked(linkedFunction(r, 0), isa, {0, floatBits(2.0f)});
    ASSERT_TRUE(run.ok) << run.fault;
    EXPECT_EQ(bitsFloat(run.output[0]), 6.5f);
  }
  EXPECT_TRUE(linked);
  EXPECT_GT(failAt, 20u) << "the link allocates for its generators";
}

}  // namespace
}  // namespace talvex
