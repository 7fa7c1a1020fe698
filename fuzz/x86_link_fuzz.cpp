// The input after its first byte becomes one function node's program, linked on engine 19 with option 4
// pinned: bit 0 of the first byte picks the row (1: 64-bit System V, 0: 32-bit), bit 1 the level, bits 2-3
// the 32-bit entry misalignment. Link must succeed (a function that does not decode compiles as the
// constant 0; only a slot past the slot files' limit fails it, with its message), the image must pass the
// independent reader, and unicorn runs the function from the image with only the harness buffers mapped
// (within the instruction cap its loop limits give, or stopped after 10^6 instructions when a loop has no
// limit): no fault, no write outside the seed, the pixel vector and slot files 1 to 3,
// and registers and stack intact on return. The handle then links a known-good function, so a bad input
// never leaves it unusable.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "codegen/program.h"
#include "codegen/random_constant_table.h"
#include "codegen/simd_constant_table.h"
#include "codegen/slot_counts.h"
#include "support/assembly_writer.h"
#include "support/codegen_program_writer.h"
#include "support/fuzz_link.h"
#include "support/fuzz_seeds.h"
#include "support/linked_image_reader.h"
#include "support/x86_engine_blocks.h"
#include "support/x86_program_bounds.h"
#include "support/x86_runner.h"
#include "talvex_linker.h"

namespace {

using namespace talvex;
using fixture::Bytes;
using fixture::check;
using testing::ProgramWriter;

constexpr std::uint32_t kEngine = 19;
constexpr std::uint32_t kTextures = 16;  // more than a one-node graph can name

std::uint32_t u32At(const std::uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24); }

// One tail-only function node (opcode 28) with its program right behind it, at offset 8 of the data chunk.
constexpr std::uint32_t kProgramOffset = 8;

fixture::ImageParts functionAssembly(const std::uint8_t* program, std::size_t size) {
  Bytes node;
  fixture::appendU32(node, 28u | (1u << 16));
  fixture::appendU32(node, kProgramOffset);
  node.insert(node.end(), program, program + size);
  while (node.size() % 4) node.push_back(0);
  fixture::AssemblyLayout layout;
  layout.nodes.push_back(node);
  layout.outputUids = {1};
  layout.outputDescriptors = {0x17};  // an image output
  layout.outputNodes = {0};
  return fixture::assemblyParts(layout);
}

// The cap within which the function of the node's program must return, 0 when its loops may run without
// end. The bound is of the program the link reads, through the chunk's end: bytes that end inside an
// instruction are completed by the padding and tables behind them, not refused.
std::uint64_t instructionCapOf(const fixture::ImageParts& assembly) {
  return testing::x86InstructionCapFor(
      testing::programWorkBound(testing::decodeInChunk(assembly.dataChunk, kProgramOffset)));
}

// Runs node 0's function from the image as the engine would, and aborts on any fault.
void runNode(const fixture::FuzzLinked& r, std::uint32_t row, std::uint32_t misalign, std::uint64_t cap) {
  const testing::LinkedImage& image = r.image;
  check(image.nodeCount == 1 && !image.nodes.empty(), "one node");
  check(std::uint64_t{image.codeOffset} + image.codeSize <= r.bytes.size(), "code block inside the image");
  check(std::uint64_t{image.constantBufferOffset} + image.constantBufferSize <= r.bytes.size(),
        "constant buffer inside the image");
  check(std::uint64_t{image.nodes[0].offset} + 8 <= r.bytes.size(), "node inside the image");
  testing::X86Call call;
  call.code.assign(r.bytes.begin() + image.codeOffset, r.bytes.begin() + image.codeOffset + image.codeSize);
  call.entry = u32At(r.bytes.data() + image.nodes[0].offset + 4);
  check(call.entry < call.code.size() && call.entry % 16 == 0, "entry inside the code block, 16-aligned");
  call.row = row;
  call.entryMisalign = row == 0 ? misalign : 0;
  call.instructionLimit = cap != 0 ? cap : 1000000;

  const std::uint32_t slotWords = 16 + (1u << image.slotBits);
  const std::uint32_t firstVariableWord = 16 + image.keyedSlotCount;
  const std::uint32_t constantWords = image.constantBufferSize / 4;
  testing::X86EngineBlocks blocks(row == 0 ? testing::X86RunMode::Emulated32 : testing::X86RunMode::Emulated64,
                                  slotWords, std::max<std::uint32_t>(64, constantWords), kTextures, 4096);
  for (std::uint32_t i = 0; i < kSimdConstantRows; ++i) blocks.setTableRow(i, kSimdConstantTable[i].lanes);
  for (std::uint32_t k = 0; k < kRandomConstantWords; ++k) blocks.setRandomWord(k, kRandomConstantTable[k]);
  for (std::uint32_t w = 0; w < constantWords; ++w)
    blocks.setConstantWord(w, u32At(r.bytes.data() + image.constantBufferOffset + 4ull * w));
  for (std::uint32_t s = 1; s < 14; ++s) blocks.setSlotWord(s, 0x3F800000u + s);
  for (std::uint32_t w = 0; w < image.variableWords.size() && 16 + w < slotWords; ++w)
    blocks.setSlotWord(16 + w, image.variableWords[w]);
  const auto before = blocks.memory.snapshot();
  const testing::X86RunResult result = blocks.run(call);
  // A function that never returns is a finding unless its program may loop without end.
  if (cap == 0 && !result.ran && result.fault.find("instruction limit") != std::string::npos) return;
  std::string fault = result.fault;
  for (const std::string& c : result.clobbered) fault += " clobbered " + c;
  if (result.ran && !result.stackAboveIntact) fault += " stack above the return address changed";
  for (const testing::X86TestMemory::Change& c : blocks.memory.changesSince(before)) {
    const bool seed = c.region == blocks.arguments && c.offset >= 16 && c.offset + c.bytes <= 20;
    const bool pixels = c.region == blocks.arguments && c.offset >= 32 && c.offset + c.bytes <= 96;
    const bool files = c.region == blocks.slots && c.offset >= 4 * firstVariableWord;
    if (!seed && !pixels && !files)
      fault += " wrote " + std::to_string(c.bytes) + " bytes at " + std::to_string(c.offset) + " of region " +
               std::to_string(c.region);
  }
  check(result.ok() && fault.empty(), "row " + std::to_string(row) + ": " + fault);
}

ProgramWriter goodProgram() {
  ProgramWriter p;
  p.op(kKindAdd, kTypeFloat, {p.input(kTypeFloat, 1), p.constantF(0.5f)});
  return p;
}

std::vector<Bytes> seeds() {
  std::vector<ProgramWriter> programs;
  programs.push_back(goodProgram());
  {
    ProgramWriter p;
    const std::uint32_t x = p.input(kTypeFloat, 2);
    p.op(kKindSelect, kTypeFloat, {p.op(kKindLess, kTypeBool, {x, p.constantF(1.0f)}), p.op(kKindFloor, kTypeFloat, {x}),
                                   p.op(kKindMax, kTypeFloat, {x, p.constantF(7.0f)})});
    programs.push_back(p);
  }
  {
    ProgramWriter p;
    p.op(kKindSin, kTypeFloat, {p.input(kTypeFloat, 1)});
    programs.push_back(p);
  }
  {
    ProgramWriter p;
    p.op(kKindAdd, kTypeFloat4, {p.constantV({1.0f, 2.0f, 3.0f, 4.0f}), p.input(kTypeFloat4, 1)});
    programs.push_back(p);
  }
  {
    ProgramWriter p;  // a counted loop over a file-1 variable
    const std::uint32_t g = p.getVariable(1, kTypeFloat, 0);
    const std::uint32_t s = p.setVariable(1, kTypeFloat, p.op(kKindAdd, kTypeFloat, {g, p.constantF(1.0f)}), 0);
    p.loop(kTypeFloat, testing::kNo, testing::kNo, s, 3);
    programs.push_back(p);
  }
  {
    ProgramWriter p;  // names an instruction after itself: compiles as the constant 0
    const std::uint32_t one = p.constantF(1.0f);
    p.op(kKindAdd, kTypeFloat, {one, one + 5});
    programs.push_back(p);
  }
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < programs.size(); ++i) {
    const std::vector<std::uint8_t> bytes = programs[i].bytes(kProgramOffset);
    Bytes seed{static_cast<std::uint8_t>(i & 7)};
    seed.insert(seed.end(), bytes.begin(), bytes.end());
    out.push_back(seed);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fixture::seedEmptyCorpus(*argc, *argv, seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint32_t row = data[0] & 1;
  const std::uint32_t isa = ((data[0] >> 1) & 1) << 8 | row;
  const std::uint32_t misalign = (data[0] & 12);
  LinkerContext* context = nullptr;
  check(talvexLinkerContextInit(&context, 0x00010000, kEngine) == 0, "context");
  talvexLinkerContextSetOption(context, 4, isa);
  fixture::fuzzMessages().clear();
  talvexLinkerContextSetCallback(context, LinkerCallback_Message, reinterpret_cast<LinkerCallback>(&fixture::recordFuzzMessage));
  LinkerHandle* handle = nullptr;
  check(talvexLinkerHandleInit(&handle, context) == 0, "handle");

  const fixture::ImageParts fuzzed = functionAssembly(data + 1, size - 1);
  const fixture::FuzzLinked first = fixture::fuzzLink(handle, fixture::writeImage(fuzzed));
  // A variable slot past the slot files' limit is the one refusal a decodable function may bring.
  const bool refused =
      first.status == LinkerStatus_LinkFailed && fixture::fuzzMessages().find(kFormatLimitText) != std::string::npos;
  check(first.status == LinkerStatus_Ok || refused, "Link of a function node: status " + std::to_string(first.status));
  if (!refused) runNode(first, row, misalign, instructionCapOf(fuzzed));

  const std::vector<std::uint8_t> good = goodProgram().bytes(kProgramOffset);
  const fixture::ImageParts known = functionAssembly(good.data(), good.size());
  const fixture::FuzzLinked again = fixture::fuzzLink(handle, fixture::writeImage(known));
  check(again.status == LinkerStatus_Ok, "Link after a fuzzed function: status " + std::to_string(again.status));
  runNode(again, row, misalign, instructionCapOf(known));

  check(talvexLinkerHandleRelease(handle) == 0, "release");
  check(talvexLinkerContextRelease(context) == 0, "context release");
  return 0;
}
