#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "codegen/ir.h"
#include "codegen/x86/code_generator.h"
#include "support/codegen_program_writer.h"
#include "support/codegen_random_programs.h"
#include "support/x86_code_block.h"
#include "support/x86_disassembler.h"
#include "writers/x86/emitter.h"

namespace talvex {
namespace {

// Writes the records as the emitter does, except that a spill store of one or two lanes takes the narrow
// form: MOVD for one lane; for two, MOVQ in 64-bit code (slots are 8-aligned), else MOVSD.
class NarrowSpillStores final : public IrRecordSink {
 public:
  explicit NarrowSpillStores(X64Emitter& e) : e_(e) {}
  std::uint32_t narrowed = 0;

  void writeRecord(const IrInstruction& r, std::uint32_t) override {
    const bool spill = r.opcode == kIrStore && (r.flags & kIrFlagKindMask) == kAccessSpill;
    if (!spill || r.lanes > 2) {
      emitX64Record(e_, r);
      return;
    }
    const X64Operand m = makeX64MemOperand(e_.target.row, r.operandRegisters[0],
                                           X64MemAccess{kAccessSpill, r.immediate, r.lanes, 0, 4});
    const bool movq = r.lanes == 2 && e_.is64;
    const X64SseEncoding narrow = r.lanes == 1 ? X64SseEncoding{0x66, kX64Map0F, 0x7E, false, false}
                                  : movq       ? X64SseEncoding{0x66, kX64Map0F, 0x7E, true, false}
                                               : X64SseEncoding{0xF2, kX64Map0F, 0x11, false, false};
    X64Code code;
    encodeX64SseForm(code, narrow, m);
    appendX64Code(*e_.code, code);
    ++narrowed;
  }

 private:
  X64Emitter& e_;
};

struct BothForms {
  std::vector<std::uint8_t> generated;  // what finishCode wrote
  std::vector<std::uint8_t> wide, narrow;
  std::uint32_t narrowed = 0;
};

// The function's allocated records written twice after finishCode: with the emitter as it is and with
// narrow spill stores.
BothForms writeBothForms(const Program& program, std::uint32_t isa) {
  BothForms out;
  IrModule module;
  X86CodeGenerator g(module, GeneratorContext{}, isa, 19);
  g.compileGraph(program, 1, 0);
  testing::X86CodeBlock generated;
  g.finishCode(generated.view);
  out.generated = generated.bytes();
  const GeneratorSummary& s = g.summary();
  const X64FunctionSummary summary{s.registersUsed, s.featureFlags | recordFeatureFlagsX64(module), s.textureCount};
  for (bool narrow : {false, true}) {
    testing::X86CodeBlock block;
    X64Emitter e;
    initX64Emitter(e, g.descriptor(), block.view, summary, &module, 1);
    NarrowSpillStores narrowSink(e);
    X64RecordWriter wideSink(e);
    replayInstructions(module, e.xmmCount, narrow ? static_cast<IrRecordSink&>(narrowSink) : wideSink);
    destroyX64Emitter(e);
    (narrow ? out.narrow : out.wide) = block.bytes();
    if (narrow) out.narrowed = narrowSink.narrowed;
  }
  return out;
}

// Spilling programs decoded instruction by instruction: the code is what it was but for the spill stores
// of one or two lanes, each now MOVDQA of the same register into the same (16-aligned) stack slot.
// Jumps across a changed store keep their mnemonic.
TEST(X86SpillStores, OnlyTheSpillStoresChange) {
  if (!testing::haveX86Disassembler()) GTEST_SKIP() << "no llvm-mc";
  const std::regex narrowStore(R"(^(movd dword|movq qword|movsd qword) ptr \[((rsp|esp)( \+ \d+)?)\], (xmm\d+)$)");
  std::vector<testing::RandomProgram> fixtures;
  testing::RandomProgramOptions options;
  options.samples = false;
  for (std::uint32_t seed = 1; seed <= 8; ++seed) fixtures.push_back(testing::makeRandomProgram(seed, options));
  options.instructions = 400;
  for (std::uint32_t seed = 1001; seed <= 1003; ++seed) fixtures.push_back(testing::makeRandomProgram(seed, options));
  std::uint32_t changed = 0, twoLane = 0;
  for (const testing::RandomProgram& f : fixtures) {
    const Program p = testing::decodeBytes(f.bytes);
    for (std::uint32_t isa : {0x101u, 0x100u, 0x003u}) {
      SCOPED_TRACE(::testing::Message() << "seed " << f.seed << " isa 0x" << std::hex << isa);
      const BothForms both = writeBothForms(p, isa);
      EXPECT_EQ(both.wide, both.generated);
      const testing::X86Disassembly after = testing::disassembleX86(both.wide, (isa & 1) != 0);
      const testing::X86Disassembly before = testing::disassembleX86(both.narrow, (isa & 1) != 0);
      ASSERT_TRUE(after.ok && before.ok) << after.error << before.error;
      ASSERT_EQ(after.lines.size(), before.lines.size());
      std::uint32_t here = 0;
      for (std::size_t i = 0; i < after.lines.size(); ++i) {
        const std::string& was = before.lines[i];
        const std::string& is = after.lines[i];
        if (was == is) continue;
        std::smatch m;
        if (std::regex_match(was, m, narrowStore)) {
          EXPECT_EQ(is, "movdqa xmmword ptr [" + m[2].str() + "], " + m[5].str()) << "line " << i;
          ++here;
          if (m[1].str() != "movd dword") ++twoLane;
        } else {
          const std::string mnemonic = was.substr(0, was.find(' '));
          EXPECT_TRUE(mnemonic == "jne" || mnemonic == "jmp") << was << " became " << is;
          EXPECT_EQ(is.substr(0, is.find(' ')), mnemonic);
        }
      }
      EXPECT_EQ(here, both.narrowed);
      changed += here;
    }
  }
  EXPECT_GT(changed, 50u) << "the programs spill one-lane values";
  EXPECT_GT(twoLane, 0u);
}

}  // namespace
}  // namespace talvex
