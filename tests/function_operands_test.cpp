/*
 * Builds small binary chunks whose nodes point at encoded programs, imports them through a link
 * builder and checks what became of the functions. A typical test writes node headers with
 * FunctionChunk, which leaves a hole for each program offset, then places the programs behind the
 * nodes and imports the result into a LinkFixture. It then reads the compile count, the block a
 * node's fixups lead to, the node's dependencies or its tail result. Nodes have to be added before
 * place(), since that step fills the holes. The closing tests put their own generator tables into
 * the builder for host code and check which target an engine compiles for.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "link/functions/code_generators.h"
#include "link/functions/function_operands.h"
#include "support/bytecode_interpreter.h"
#include "support/codegen_program_writer.h"
#include "support/codegen_test_lowering.h"
#include "support/import_fixture.h"

namespace talvex {
namespace {

using testing::Bits;
using testing::BytecodeEnvironment;
using testing::BytecodeRun;
using testing::bytecodeWords;
using testing::ChunkWriter;
using testing::chunkAssembly;
using testing::ImportFixture;
using testing::nodeHeaderWord;
using testing::ProgramWriter;
using Words = std::vector<std::uint32_t>;

std::uint32_t fbits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Tail-only nodes (opcode 28) whose H16 function operand names a program; optionally with a prefix literal.
struct FunctionChunk {
  ChunkWriter chunk;
  std::vector<std::uint32_t> nodes;
  std::vector<std::pair<std::uint32_t, int>> holes;  // offset hole -> program index

  // Appends one node and notes its start offset for the assembly's node list. The operand stays a
  // hole until place() patches it, because the program's offset is not known yet. A prefixLiteral
  // of 0 means no prefix: the header bit stays clear and no literal word is written, so a literal
  // of 0 cannot be asked for here.
  void node(int program, std::uint32_t prefixLiteral = 0) {
    nodes.push_back(chunk.offset());
    Bits header = nodeHeaderWord(28).on(16);
    if (prefixLiteral) header.set(22, 2, 1);
    chunk.u32(header);
    if (prefixLiteral) chunk.u32(prefixLiteral);
    // Taken after the header and the optional literal, so the operand lands behind them in the
    // node.
    holes.push_back({chunk.hole(), program});
  }
  // Places the programs after the nodes, program k at an offset of the given residue modulo 4.
  void place(const std::vector<std::vector<std::uint8_t>>& programs, std::uint32_t residue = 0) {
    // at[k] is where program k starts. Several nodes may name the same k; its bytes are written
    // once and all their holes get the same offset. The residue has to be below 4, or the padding
    // loop would never end.
    std::vector<std::uint32_t> at;
    for (const auto& bytes : programs) {
      while (chunk.offset() % 4 != residue) chunk.u8(0);
      // Read after the padding, so that the offset has the wanted residue: with residue 2, a chunk
      // that ends at offset 12 is padded to 14 first.
      at.push_back(chunk.offset());
      chunk.raw(bytes);
    }
    for (auto [hole, k] : holes) chunk.patch(hole, at[static_cast<std::size_t>(k)]);
  }
};

// A link builder whose settings come from the engine and option 4, as a link state makes them.
struct LinkFixture : ImportFixture {
  // The option has to be in place before initTargetSettings runs, since the settings are derived
  // from the options passed to it.
  explicit LinkFixture(std::uint32_t engine, std::uint64_t option4 = 0x10000) : ImportFixture(engine) {
    options[4] = option4;
    initTargetSettings(settings, engine, options);
  }
  // Counts over the whole life of the builder, so a test that imports several assemblies into one
  // fixture reads their sum.
  std::uint64_t compiles() const { return builder->seams.functions->compileCount; }
  // A chunk that lives as long as the link.
  FunctionChunk& newChunk() { return *chunks.emplace_back(std::make_unique<FunctionChunk>()); }
  // Held by pointer so that a reference from newChunk() stays valid when a later call makes the
  // vector grow.
  std::vector<std::unique_ptr<FunctionChunk>> chunks;
};

std::vector<std::uint8_t> program(const ProgramWriter& w) { return w.bytes(); }

// The operands are written in list order, input 1 before input 2, which is the order the expected
// bytecode words show them in.
ProgramWriter sumOfArguments() {
  ProgramWriter w;
  w.op(kKindAdd, kTypeFloat, {w.input(kTypeFloat, 1), w.input(kTypeFloat, 2)});
  return w;
}

// Gives the target of the first block-offset fixup in the node's body, or nullptr when the body
// has none, as for functions compiled to host code. Callers assert on the result before they
// follow it.
const DataBlock* referencedBlock(const NodeRecord& node) {
  for (const Fixup& f : node.body->fixups)
    if (f.kind == fixupkind::kBlockOffset) return fixupTargetBlock(f);
  return nullptr;
}

BytecodeRun runBlock(const DataBlock& block, BytecodeEnvironment& env, std::uint32_t lanes) {
  return testing::runFunctionBytecode(blockDataAddress(block), block.size, block.fixups, env, lanes);
}

TEST(FunctionOperands, BytecodeOnEngine27WithItsPrefix) {
  LinkFixture fx(27);
  FunctionChunk c;
  c.node(0, 0xAB);
  c.node(0);
  c.place({program(sumOfArguments())});
  fx.import(chunkAssembly(c.chunk, c.nodes));
  EXPECT_EQ(fx.compiles(), 2u);  // with and without the prefix
  const DataBlock* first = referencedBlock(fx.node(0));
  const DataBlock* second = referencedBlock(fx.node(1));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  // The prefixed block is the plain one with three words in front: 1, the literal 0xAB and 39. The
  // four words after them match the second block exactly.
  EXPECT_EQ(bytecodeWords(blockDataAddress(*first), first->size),
            (Words{1, 0xAB, 39, 0x00010005, 0x00020005, 7, 0}));
  EXPECT_EQ(bytecodeWords(blockDataAddress(*second), second->size), (Words{0x00010005, 0x00020005, 7, 0}));
  EXPECT_EQ(fx.tail(1).block, second);
  EXPECT_EQ(fx.tail(1).index, kNoneIndex);
  BytecodeEnvironment env;
  env.arguments[1] = fbits(1.5f);
  env.arguments[2] = fbits(2.0f);
  const BytecodeRun run = runBlock(*first, env, 1);
  ASSERT_TRUE(run.ok) << run.error;
  // 1.5 + 2.0 = 3.5, so the prefix leaves the function's value alone. It shows up separately, as
  // the single entry of the run's one part.
  EXPECT_EQ(run.result, Words{fbits(3.5f)});
  ASSERT_EQ(run.parts.size(), 1u);
  EXPECT_EQ(run.parts[0].entries, Words{0xAB});
}

TEST(FunctionOperands, OneCompileForAThousandNodes) {
  LinkFixture fx(27);
  FunctionChunk c;
  for (int i = 0; i < 1000; ++i) c.node(0);
  c.place({program(sumOfArguments())});
  fx.import(chunkAssembly(c.chunk, c.nodes));
  EXPECT_EQ(fx.compiles(), 1u);
  // Comparing block addresses shows that the nodes share one block, which the compile count alone
  // would not tell.
  const DataBlock* shared = referencedBlock(fx.node(0));
  ASSERT_NE(shared, nullptr);
  for (std::uint32_t i = 1; i < 1000; ++i) EXPECT_EQ(referencedBlock(fx.node(i)), shared);
  // A constant function of 0.0, requested by two nodes, is compiled once.
  LinkFixture fx2(27);
  // Each of these nodes is four words long, which is why the second one starts at offset 16 in the
  // node list below.
  ChunkWriter w;
  w.u32(nodeHeaderWord(41).set(22, 2, 1)).u32(0).u32(0x11).u32(0);
  w.u32(nodeHeaderWord(41).set(22, 2, 1)).u32(0).u32(0x11).u32(0);
  fx2.import(chunkAssembly(w, {0, 16}));
  // Two pixel functions of the same (empty) program and one prefix constant, shared by both nodes.
  EXPECT_EQ(fx2.compiles(), 2u);
}

// One row of the cache test: run imports whatever it needs into a fresh link, and expected is the
// total number of compiles after that.
struct CacheCase {
  const char* name;
  std::uint32_t expected;
  std::function<void(LinkFixture&)> run;
};

TEST(FunctionOperands, CacheKeys) {
  const std::vector<CacheCase> cases = {
      {"same bytes in two assemblies", 1,
       [](LinkFixture& fx) {
         // The two chunks hold equal bytes at different addresses. One compile for both means the
         // cache goes by the bytes and not by where they lie.
         for (int a = 0; a < 2; ++a) {
           FunctionChunk* c = &fx.newChunk();
           c->node(0);
           c->place({program(sumOfArguments())});
           fx.import(chunkAssembly(c->chunk, c->nodes));
         }
       }},
      {"a renumbered input, two assemblies", 2,
       [](LinkFixture& fx) {
         for (int a = 0; a < 2; ++a) {
           FunctionChunk* c = &fx.newChunk();
           ProgramWriter w;
           w.inputByUid(kTypeFloat, 9);
           c->node(0);
           c->place({program(w)});
           Assembly assembly = chunkAssembly(c->chunk, c->nodes);
           // The bytes are equal in both assemblies and so is the renaming of 9 to 19, yet two
           // compiles are expected: a function that reads a renamed input is not shared between
           // assemblies.
           assembly.uidRenames[9] = 19;
           fx.import(assembly);
         }
       }},
      {"prefix or none", 2,
       [](LinkFixture& fx) {
         FunctionChunk* c = &fx.newChunk();
         c->node(0, 7);
         c->node(0);
         c->place({program(sumOfArguments())});
         fx.import(chunkAssembly(c->chunk, c->nodes));
       }},
      {"offset 0 or 2 modulo 4", 2,
       [](LinkFixture& fx) {
         // Same bytes again, but in the second chunk the program starts two bytes past a multiple
         // of 4, and that alone makes a second compile.
         for (std::uint32_t residue : {0u, 2u}) {
           FunctionChunk* c = &fx.newChunk();
           c->node(0);
           c->place({program(sumOfArguments())}, residue);
           fx.import(chunkAssembly(c->chunk, c->nodes));
         }
       }},
      {"selector 0 (a tail) or 1 (a function node)", 2,
       [](LinkFixture& fx) {
         FunctionChunk* c = &fx.newChunk();
         c->node(0);
         // This node is written by hand, so its offset is taken before its header and its hole is
         // added to the list that place() patches. Both nodes end up pointing at the same program
         // 0, once as a tail and once as a function node.
         const std::uint32_t functionNode = c->chunk.offset();
         c->chunk.u32(nodeHeaderWord(40)).u32(0);
         c->holes.push_back({c->chunk.hole(), 0});
         c->place({program(sumOfArguments())});
         std::vector<std::uint32_t> nodes = c->nodes;
         nodes.push_back(functionNode);
         fx.import(chunkAssembly(c->chunk, nodes));
       }},
      {"a sampling function in two nodes", 2,
       [](LinkFixture& fx) {
         FunctionChunk* c = &fx.newChunk();
         ProgramWriter w;
         // Unlike the plain sum, a function that samples an image is compiled for each node, even
         // though both nodes name the same bytes in one chunk.
         w.sample(kKindSampleImage, kTypeFloat, w.input(kTypeFloat2, 1), 0);
         c->node(0);
         c->node(0);
         c->place({program(w)});
         fx.import(chunkAssembly(c->chunk, c->nodes));
       }},
  };
  for (const CacheCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new link for each case keeps earlier compiles out of the count.
    LinkFixture fx(27);
    c.run(fx);
    EXPECT_EQ(fx.compiles(), c.expected);
  }
}

TEST(FunctionOperands, VariablesOnEngine27) {
  // Node 0 writes variable 0 of file 1, node 1 reads it, node 2 reads variable 1 that nothing wrote.
  ProgramWriter set;
  set.setVariable(1, kTypeFloat, set.input(kTypeFloat, 1), 0);
  ProgramWriter get;
  get.getVariable(1, kTypeFloat, 0);
  ProgramWriter unset;
  unset.getVariable(1, kTypeFloat, 1);
  LinkFixture fx(27);
  FunctionChunk c;
  c.node(0);
  c.node(1);
  c.node(2);
  c.place({program(set), program(get), program(unset)});
  fx.import(chunkAssembly(c.chunk, c.nodes));
  // The only link between the two nodes is the variable, so the dependency of node 1 on node 0
  // comes from the read meeting the earlier write.
  EXPECT_EQ(std::vector<std::uint32_t>(fx.node(1).dependencies.begin(), fx.node(1).dependencies.end()),
            std::vector<std::uint32_t>{0});
  EXPECT_TRUE(fx.node(2).dependencies.empty());
  ASSERT_EQ(fx.settings.messages.size(), 1u);
  EXPECT_EQ(fx.settings.messages[0].level, 0u);
  EXPECT_EQ(formatMessageLine(fx.settings.messages[0]),
            "L12292 variable GET before being SET, possible cache injection issue.");

  // Variable 0 in two assemblies: slots F1 + 0 and F1 + 1, compiled twice.
  LinkFixture two(27);
  std::vector<FunctionChunk> chunks(2);
  for (FunctionChunk& k : chunks) {
    k.node(0);
    k.place({program(set)});
    two.import(chunkAssembly(k.chunk, k.nodes));
  }
  // The program bytes are equal, but the variable gets a different slot in each assembly, so the
  // compiled blocks cannot be shared.
  EXPECT_EQ(two.compiles(), 2u);
  // Collected in node order from the fixups of each node's block: the first assembly's variable
  // gives 0 and the second one's gives 1.
  std::vector<std::uint64_t> slots;
  for (std::uint32_t n = 0; n < 2; ++n) {
    const DataBlock* block = referencedBlock(two.node(n));
    ASSERT_NE(block, nullptr);
    for (const Fixup& f : block->fixups)
      if (f.kind == fixupkind::kSlotFile1_16) slots.push_back(f.value);
  }
  EXPECT_EQ(slots, (std::vector<std::uint64_t>{0, 1}));
}

TEST(FunctionOperands, NoRuntimeCodeOnEveryEngine) {
  for (std::uint32_t engine : {12u, 19u}) {
    SCOPED_TRACE(engine);
    LinkFixture fx(engine, 0x1000);
    EXPECT_EQ(fx.settings.hasJit, 0u);
    FunctionChunk c;
    c.node(0);
    c.place({program(sumOfArguments())});
    // A function node with selector 0: a GPU engine compiles its pixel function with its GPU generator,
    // whatever the engine may run on its host.
    const std::uint32_t functionNode = c.chunk.offset();
    // The last word stays 0 where a patched node would hold a program offset, so this node names
    // no program. It still counts as the second compile expected below.
    c.chunk.u32(nodeHeaderWord(40)).u32(0).u32(0);
    std::vector<std::uint32_t> nodes = c.nodes;
    nodes.push_back(functionNode);
    fx.import(chunkAssembly(c.chunk, nodes));
    EXPECT_NE(referencedBlock(fx.node(0)), nullptr);
    EXPECT_EQ(fx.compiles(), 2u);
  }
}

TEST(FunctionOperands, FunctionNodeSamplingOnEngine27) {
  // Four one-channel nodes, then a function node whose pixel function samples slot 3 (linear), then 1.
  LinkFixture fx(27);
  ChunkWriter w;
  // Each of these nodes is a single header word, so they start at 0, 4, 8 and 12. The function
  // node then lists them as inputs 0 to 3, which makes slot k the same as node k.
  for (int k = 0; k < 4; ++k) w.u32(nodeHeaderWord(28));
  const std::uint32_t functionNode = w.offset();
  w.u32(nodeHeaderWord(40)).u32(Bits().set(0, 16, 4)).u32(0).u32(1).u32(2).u32(3);
  const std::uint32_t hole = w.hole();
  ProgramWriter p;
  const auto xy = p.input(kTypeFloat2, 1);
  p.op(kKindAdd, kTypeFloat, {p.sample(kKindSampleImage, kTypeFloat, xy, 3, 1), p.sample(kKindSampleImage, kTypeFloat, xy, 1, 0)});
  while (w.offset() % 4) w.u8(0);
  w.patch(hole, w.offset());
  w.raw(p.bytes());
  fx.import(chunkAssembly(w, {0, 4, 8, 12, functionNode}));
  const NodeRecord& node = fx.node(4);
  const DataBlock* code = referencedBlock(node);
  ASSERT_NE(code, nullptr);
  const Words units = bytecodeWords(blockDataAddress(*code), code->size);
  // The high half of the word counts the sampled images in order of use, 0 and then 1, although
  // the program names slots 3 and 1. The second byte is 1 for the linear sample and 0 for the
  // other. Searching on from the first hit also proves the order.
  const auto first = std::find(units.begin(), units.end(), 0x0000012Cu);
  ASSERT_NE(first, units.end());
  EXPECT_NE(std::find(first, units.end(), 0x0001002Cu), units.end());
  const std::vector<std::uint8_t> body = testing::blockBytes(*node.body);
  EXPECT_EQ(body[2] & 1, 1);  // F2 bit 0: the slot list follows
  // The list after the body turns those running numbers back into nodes: number 0 is node 3 and
  // number 1 is node 1. The dependencies follow the same order of first use, not the numeric one.
  std::vector<std::uint64_t> slots;
  for (const Fixup& f : node.body->fixups)
    if (f.kind == fixupkind::kNodeIndex) slots.push_back(f.value);
  EXPECT_EQ(slots, (std::vector<std::uint64_t>{3, 1}));
  EXPECT_EQ(std::vector<std::uint32_t>(node.dependencies.begin(), node.dependencies.end()), (Words{3, 1}));
}

TEST(FunctionOperands, DamagedProgramsCompileAsZero) {
  LinkFixture fx(27);
  FunctionChunk c;
  c.node(0);
  c.place({{1, 0, 0x12, 0x05, 0, 0}});
  fx.import(chunkAssembly(c.chunk, c.nodes));
  // A block is expected even here: the import goes on and the node gets a function made of the two
  // words 42 and 0.
  const DataBlock* block = referencedBlock(fx.node(0));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(bytecodeWords(blockDataAddress(*block), block->size), (Words{42, 0}));
}

// Host code with the IR tests' generator standing in for the x86 one.
CodeGenerator* makeTestX86(IrModule& module, GeneratorContext context, std::uint32_t isaLevel, std::uint32_t) {
  return new testing::TestLowering(module, context.slotCounts, CodegenTarget::X86, isaLevel);
}
std::uint32_t gArm64MadeFor = 0;  // the engine the last AArch64 stand-in was made for
CodeGenerator* makeTestArm64(IrModule& module, GeneratorContext context, std::uint32_t isaLevel,
                             std::uint32_t engineId) {
  // Recorded on each creation, so the test can read after an import which engine number was handed
  // to the generator.
  gArm64MadeFor = engineId;
  return new testing::TestLowering(module, context.slotCounts, CodegenTarget::Arm64, isaLevel);
}
// The cast matches what both make functions return, so this may only be paired with them in a
// generator table.
void destroyTest(CodeGenerator* generator) { delete static_cast<testing::TestLowering*>(generator); }

TEST(FunctionOperands, HostCodeGoesToTheCodeBlock) {
  // Rows left empty have no generator. The table is declared before the fixture that points to it,
  // so it outlives the link, and it has to be installed before the import that compiles.
  GeneratorTable factory{};
  factory[static_cast<std::size_t>(CodegenTarget::X86)] = {makeTestX86, destroyTest};
  LinkFixture fx(19, 0x103);
  fx.builder->seams.functions->generators = &factory;
  FunctionChunk c;
  for (int i = 0; i < 1000; ++i) c.node(0);
  c.place({program(sumOfArguments())});
  fx.import(chunkAssembly(c.chunk, c.nodes));
  EXPECT_EQ(fx.compiles(), 1u);
  const FunctionResult first = fx.tail(0);
  EXPECT_EQ(first.block, fx.builder->codeBlock);
  // Host functions start at multiples of 16 in the shared code block, and the thousand nodes all
  // hold the same start.
  EXPECT_EQ(first.index % 16, 0u);
  for (std::uint32_t i = 0; i < 1000; ++i) {
    EXPECT_EQ(fx.tail(i).index, first.index);
    EXPECT_TRUE(fx.contents(i).fixups.empty());  // a code offset, not a block reference
  }
  // Engine 22 has an AArch64 host: without its generator nothing is compiled.
  LinkFixture arm(22, 0x103);
  arm.builder->seams.functions->generators = &factory;
  FunctionChunk a;
  a.node(0);
  a.place({program(sumOfArguments())});
  arm.import(chunkAssembly(a.chunk, a.nodes));
  EXPECT_EQ(arm.compiles(), 0u);
  EXPECT_EQ(arm.tail(0).block, nullptr);
  // A generator in the AArch64 row is the one the engine's functions compile with.
  GeneratorTable withArm64{};
  withArm64[static_cast<std::size_t>(CodegenTarget::Arm64)] = {makeTestArm64, destroyTest};
  LinkFixture armBuilt(22, 0x103);
  armBuilt.builder->seams.functions->generators = &withArm64;
  armBuilt.import(chunkAssembly(a.chunk, a.nodes));
  EXPECT_EQ(armBuilt.compiles(), 1u);
  EXPECT_EQ(armBuilt.tail(0).block, armBuilt.builder->codeBlock);
  EXPECT_EQ(gArm64MadeFor, 22u);
}

// The targets an engine's functions are compiled for, from the engine table's names.
TEST(FunctionOperands, EnginesPickTheirTargets) {
  using T = CodegenTarget;
  struct Row {
    std::uint32_t engine;
    T host;
    T pixel;  // only read for engines with a GPU generator
  };
  const Row rows[] = {
      {15, T::Arm64, T::Glsl},  {12, T::X86, T::Glsl},    {7, T::Arm64, T::Dxbc},   {11, T::X86, T::Dxbc},
      {16, T::X86, T::X86},     {19, T::X86, T::X86},     {22, T::Arm64, T::X86},   {23, T::Arm64, T::Spirv},
      {18, T::X86, T::Spirv},   {1, T::Arm64, T::Spirv},  {31, T::X86, T::Spirv},   {3, T::Arm64, T::Metal},
      {2, T::X86, T::Metal},    {5, T::Arm64, T::Metal},  {4, T::X86, T::Metal},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.engine);
    EXPECT_EQ(hostTargetOf(row.engine), row.host);
    // The pixel column is compared only under this condition; for the other engines its value has
    // no effect.
    if (hasGpuGenerator(row.engine)) {
      EXPECT_EQ(pixelTargetOf(row.engine), row.pixel);
    }
  }
  // This build generates x86 and AArch64 host code, GLSL, DXBC and Metal shaders and SPIR-V modules.
  for (std::uint32_t t = 0; t < kCodegenTargetCount; ++t) {
    SCOPED_TRACE(t);
    // Compared in both directions: a listed target has to have a generator, and a target that is
    // not listed must not have one.
    EXPECT_EQ(builtInGenerators()[t].make != nullptr, t == static_cast<std::uint32_t>(T::X86) ||
                                                          t == static_cast<std::uint32_t>(T::Arm64) ||
                                                          t == static_cast<std::uint32_t>(T::Glsl) ||
                                                          t == static_cast<std::uint32_t>(T::Dxbc) ||
                                                          t == static_cast<std::uint32_t>(T::Metal) ||
                                                          t == static_cast<std::uint32_t>(T::Spirv));
  }
}

}  // namespace
}  // namespace talvex
