/*
 * Links small assemblies, cuts from the image what is needed to call one node's host function, and
 * loads that into the engine blocks. linkWithOption4 yields the LinkResult, linkedFunction copies
 * code, constants and variables out of it, and loadLinkedFunction writes them beside the constant
 * tables and the arguments. linkedValueCases supplies programs with arguments and tolerances. The
 * checks are gtest's non-fatal EXPECT macros, so the functions carry on after a failure.
 */
#include "support/linked_function.h"

#include <gtest/gtest.h>

#include "codegen/random_constant_table.h"
#include "codegen/simd_constant_table.h"

namespace talvex::testing {

LinkedFunction linkedFunction(const fixture::LinkResult& r, std::uint32_t node) {
  LinkedFunction f;
  const LinkedImage& image = r.image;
  EXPECT_LE(std::uint64_t{image.codeOffset} + image.codeSize, r.bytes.size());
  EXPECT_LE(std::uint64_t{image.constantBufferOffset} + image.constantBufferSize, r.bytes.size());
  // The EXPECT above does not stop the function, so the range is tested again before iterators are
  // formed; otherwise code stays empty. The sums are 64-bit because two 32-bit fields could wrap.
  if (std::uint64_t{image.codeOffset} + image.codeSize <= r.bytes.size()) {
    f.code.assign(r.bytes.begin() + image.codeOffset, r.bytes.begin() + image.codeOffset + image.codeSize);
  }
  // The entry is the word right after the node's 4-byte header, so this fits bodies whose function
  // operand comes first.
  f.entry = fixture::u32At(r.bytes, image.nodes.at(node).offset + 4);
  EXPECT_LT(f.entry, f.code.size());
  EXPECT_EQ(f.entry % 16, 0u);
  for (std::uint32_t i = 0; i + 4 <= image.constantBufferSize; i += 4)
    f.constantBuffer.push_back(fixture::u32At(r.bytes, std::size_t{image.constantBufferOffset} + i));
  f.variables = image.variableWords;
  f.slotBits = image.slotBits;
  f.firstVariableWord = 16 + image.keyedSlotCount;
  return f;
}

fixture::LinkResult linkWithOption4(std::uint32_t option4, const fixture::AssemblyLayout& layout, fixture::TestHost& host,
                                    std::uint32_t slotFileWords) {
  host.setOption(4, option4);
  EXPECT_EQ(host.pushMemory(fixture::writeAssembly(layout)), LinkerStatus_Ok);
  LinkedImageExpectations expect;
  expect.allowExtraDependencies = true;
  expect.slotFileWords = slotFileWords;
  fixture::LinkResult r = fixture::linkHost(host, expect);
  EXPECT_EQ(r.status, LinkerStatus_Ok);
  EXPECT_TRUE(r.image.faults.empty()) << describeFaults(r.image);
  return r;
}

void loadLinkedFunction(X86EngineBlocks& blocks, const LinkedFunction& f, const std::vector<std::uint32_t>& arguments,
                        const std::vector<std::uint32_t>* slots, std::uint32_t slotWords) {
  for (std::uint32_t r = 0; r < kSimdConstantRows; ++r) blocks.setTableRow(r, kSimdConstantTable[r].lanes);
  for (std::uint32_t k = 0; k < kRandomConstantWords; ++k) blocks.setRandomWord(k, kRandomConstantTable[k]);
  for (std::uint32_t w = 0; w < f.constantBuffer.size(); ++w) blocks.setConstantWord(w, f.constantBuffer[w]);
  for (std::uint32_t s = 0; s < arguments.size() && s < 14; ++s) blocks.setSlotWord(s, arguments[s]);
  for (std::uint32_t w = 0; w < f.variables.size() && 16 + w < slotWords; ++w) blocks.setSlotWord(16 + w, f.variables[w]);
  // Runs last so that earlier slot data replaces the variables just written. Its words below 16
  // are ignored, which keeps the arguments loaded above.
  for (std::uint32_t w = 16; slots != nullptr && w < slots->size() && w < slotWords; ++w) blocks.setSlotWord(w, (*slots)[w]);
}

std::vector<LinkedValueCase> linkedValueCases() {
  std::vector<LinkedValueCase> cases;
  {
    ProgramWriter p;
    // Arguments are indexed by slot, with slot 0 left at zero: 1.5 * -3 + 0.25 gives -4.25, which
    // a float holds exactly.
    p.op(kKindAdd, kTypeFloat, {p.op(kKindMultiply, kTypeFloat, {p.input(kTypeFloat, 1), p.input(kTypeFloat, 2)}),
                                p.constantF(0.25f)});
    cases.push_back({"multiply-add of arguments", p, {0, floatBits(1.5f), floatBits(-3.0f)}, 0.0f});
  }
  {
    ProgramWriter p;
    const std::uint32_t x = p.input(kTypeFloat, 2);
    // x = -2.5 is below 1, so floor's -3 is chosen over max's 7.
    p.op(kKindSelect, kTypeFloat, {p.op(kKindLess, kTypeBool, {x, p.constantF(1.0f)}), p.op(kKindFloor, kTypeFloat, {x}),
                                   p.op(kKindMax, kTypeFloat, {x, p.constantF(7.0f)})});
    cases.push_back({"select, floor and max", p, {0, 0, floatBits(-2.5f)}, 0.0f});
  }
  {
    ProgramWriter p;
    p.op(kKindCeil, kTypeFloat, {p.input(kTypeFloat, 1)});
    cases.push_back({"ceil", p, {0, floatBits(-1.5f)}, 0.0f});
  }
  {
    ProgramWriter p;
    p.op(kKindSin, kTypeFloat, {p.input(kTypeFloat, 1)});
    cases.push_back({"sin", p, {0, floatBits(2.0f)}, 2e-5f});
  }
  {
    ProgramWriter p;
    // The four-lane input takes arguments 1 to 4, so the lanes add up to 11, 22, 33 and 44.
    p.op(kKindAdd, kTypeFloat4, {p.constantV({1.0f, 2.0f, 3.0f, 4.0f}), p.input(kTypeFloat4, 1)});
    cases.push_back({"four lanes", p, {0, floatBits(10.0f), floatBits(20.0f), floatBits(30.0f), floatBits(40.0f)}, 0.0f});
  }
  return cases;
}

}  // namespace talvex::testing
