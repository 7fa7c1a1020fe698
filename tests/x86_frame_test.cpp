/*
 * Tests the stack frame of generated x86 functions: its size, the prologue and epilogue
 * instructions, and whether a complete function leaves its caller's state alone. layoutX64Frame
 * turns a row, a register count and flags into an X64Frame, and prologue and epilogue have to be
 * written from the same one so that their offsets and stack adjustment agree. The run test builds
 * a function that overwrites registers and spill slots, links it, executes it natively or in an
 * emulator, and then inspects registers, stack and memory. Rows 1 and 3 are 64-bit, rows 0 and 2
 * are 32-bit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include "support/x86_code_block.h"
#include "support/x86_disassembler.h"
#include "support/x86_engine_blocks.h"
#include "support/x86_memory.h"
#include "support/x86_runner.h"
#include "writers/x86/emitter.h"
#include "writers/x86/encoder.h"
#include "writers/x86/frame.h"
#include "writers/x86/operand.h"

namespace talvex {
namespace {

using testing::X86Call;
using testing::X86RunMode;
using testing::X86TestMemory;

constexpr std::uint32_t kSlotFlag = 0x80;
constexpr std::uint32_t kLoopFlag = 0x100;
// One bit of the 0xF000 group, which writeFrameFunction tests as a whole.
constexpr std::uint32_t kSamplerFlag = 0x2000;

// A 64-bit function starts with rsp 8 bytes off a 16-byte boundary, because the call pushed the
// return address. A frame that is not empty is therefore a multiple of 16 plus 8: row 3 with 19
// registers and the sampler flag has 48 for spills, 160 for xmm6 to xmm15, 16 for the saved rbp
// and 8 more, 232 in all.
TEST(X64Frame, LayoutOfEachRow) {
  struct Case {
    std::uint32_t row, registersUsed, flags;
    std::uint32_t spill, save, frame;
  };
  // The 32-bit rows have eight XMM registers, so 10 registers spill two. Their frame is 32 for
  // spills, 16 for saved registers and 15 for rounding, which gives 63.
  const Case cases[] = {
      {1, 6, 0, 0, 0, 0},           {1, 16, 0, 0, 0, 0},          {1, 16, kLoopFlag, 0, 0, 24},
      {1, 18, 0, 32, 0, 40},        {1, 18, kSamplerFlag, 32, 0, 56},
      {3, 6, 0, 0, 0, 0},           {3, 7, 0, 0, 16, 24},         {3, 16, 0, 0, 160, 168},
      {3, 19, 0, 48, 160, 216},     {3, 19, kSamplerFlag, 48, 160, 232},
      {0, 1, 0, 0, 0, 31},          {2, 8, kLoopFlag, 0, 0, 47},  {0, 10, kSlotFlag, 32, 0, 63},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "row " << c.row << " registers " << c.registersUsed);
    X64Frame f = layoutX64Frame(c.row, c.registersUsed, c.flags);
    EXPECT_EQ(f.spillBytes, c.spill);
    EXPECT_EQ(f.xmmSaveBytes, c.save);
    EXPECT_EQ(f.frameBytes, c.frame);
  }
}

std::vector<std::uint8_t> prologueBytes(const X64Frame& f) {
  X64Code c;
  writeX64Prologue(c, f);
  return {c.bytes, c.bytes + c.size};
}
std::vector<std::uint8_t> epilogueBytes(const X64Frame& f) {
  X64Code c;
  writeX64Epilogue(c, f);
  return {c.bytes, c.bytes + c.size};
}

// Six registers are xmm0 to xmm5, which both 64-bit calling conventions let a function overwrite,
// so nothing needs saving and the epilogue is a lone ret.
TEST(X64Frame, SmallSixtyFourBitFunctionTouchesNoStack) {
  for (std::uint32_t row : {1u, 3u}) {
    X64Frame f = layoutX64Frame(row, 6, 0);
    EXPECT_TRUE(prologueBytes(f).empty());
    EXPECT_EQ(epilogueBytes(f), std::vector<std::uint8_t>{0xC3});
  }
}

TEST(X64Frame, WindowsSavesFromXmm6Up) {
  if (!testing::haveX86Disassembler()) GTEST_SKIP() << "no llvm-mc";
  {
    testing::X86Disassembly d = testing::disassembleX86(prologueBytes(layoutX64Frame(3, 7, 0)), true);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.lines, (std::vector<std::string>{"add rsp, -24", "movdqa xmmword ptr [rsp], xmm6"}));
  }
  // Three of the 19 registers spill into bytes 0 to 47. The ten XMM saves follow from byte 48 and
  // end at 208, where rbp is stored.
  X64Frame f = layoutX64Frame(3, 19, kSamplerFlag | kSlotFlag | 0x1);
  testing::X86Disassembly d = testing::disassembleX86(prologueBytes(f), true);
  ASSERT_TRUE(d.ok) << d.error;
  std::vector<std::string> expected = {"add rsp, -232"};
  for (int k = 6; k < 16; ++k) {
    expected.push_back("movdqa xmmword ptr [rsp + " + std::to_string(48 + 16 * (k - 6)) + "], xmm" + std::to_string(k));
  }
  expected.push_back("mov qword ptr [rsp + 208], rbp");
  expected.push_back("mov rax, qword ptr [rdx]");
  expected.push_back("mov r8, qword ptr [rdx + 8]");
  // Reads through the r8 loaded by the instruction before, so those two loads cannot trade places.
  expected.push_back("mov r9, qword ptr [r8 + 56]");
  EXPECT_EQ(d.lines, expected);
  testing::X86Disassembly e = testing::disassembleX86(epilogueBytes(f), true);
  ASSERT_TRUE(e.ok) << e.error;
  // Ten XMM restores, then rbp, the stack adjustment and ret.
  EXPECT_EQ(e.lines.size(), 13u);
  EXPECT_EQ(e.lines[10], "mov rbp, qword ptr [rsp + 208]");
  EXPECT_EQ(e.lines[11], "add rsp, 232");
  EXPECT_EQ(e.lines[12], "ret");
}

// Rounding esp down loses its old value, so the prologue first copies it to eax and stores it in
// the frame. One spilled register fills bytes 0 to 15, and the old esp and the four saved
// registers take the words from 16 to 35.
TEST(X64Frame, ThirtyTwoBitFrameSavesWhatItTakes) {
  if (!testing::haveX86Disassembler()) GTEST_SKIP() << "no llvm-mc";
  X64Frame f = layoutX64Frame(0, 9, kSlotFlag | kLoopFlag);
  testing::X86Disassembly d = testing::disassembleX86(prologueBytes(f), false);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.lines, (std::vector<std::string>{"mov eax, esp", "add esp, -63", "and esp, -16",
                                               "mov dword ptr [esp + 16], eax", "mov dword ptr [esp + 20], ebx",
                                               "mov dword ptr [esp + 24], esi", "mov dword ptr [esp + 28], edi",
                                               "mov dword ptr [esp + 32], ebp", "mov ebx, dword ptr [edx + 4]"}));
  testing::X86Disassembly e = testing::disassembleX86(epilogueBytes(f), false);
  ASSERT_TRUE(e.ok) << e.error;
  // esp has to come back last, since the other restores address the frame through it.
  EXPECT_EQ(e.lines, (std::vector<std::string>{"mov edi, dword ptr [esp + 28]", "mov ebp, dword ptr [esp + 32]",
                                               "mov esi, dword ptr [esp + 24]", "mov ebx, dword ptr [esp + 20]",
                                               "mov esp, dword ptr [esp + 16]", "ret"}));
}

// prologue; every register and spill slot overwritten; the scratch and texture registers taken;
// output word 4 = input word 0 + table row 1 (+ pool word 2) (+ slot word 3); epilogue.
void writeFrameFunction(BufferView& view, std::uint32_t row, std::uint32_t registersUsed, std::uint32_t flags) {
  const X64Frame frame = layoutX64Frame(row, registersUsed, flags);
  X64Code c;
  writeX64Prologue(c, frame);
  appendX64Code(view, c);
  const std::uint32_t xmm = xmmCountX64(row);
  auto put = [&](auto&& write) {
    X64Code code;
    write(code);
    appendX64Code(view, code);
  };
  // Comparing a register with itself for equality sets all its bits, so the caller's value is gone
  // whatever it was.
  for (std::uint32_t k = 0; k < std::min(registersUsed, xmm); ++k) {
    put([&](X64Code& code) { encodeX64Sse66(code, makeX64RegisterOperand(k, k), 0x76); });
  }
  // Written as a sum because registersUsed - xmm is unsigned and would wrap when nothing spills.
  for (std::uint32_t s = 0; s + xmm < registersUsed; ++s) {
    put([&](X64Code& code) { encodeX64Sse66(code, makeX64MemOperand(row, 0, X64MemAccess{2, s, 4, 0, 4}), 0x7F); });
  }
  // The sum is kept in the highest register in use, for example xmm15 for 19 registers on row 3.
  // registersUsed must be at least 1, or the subtraction wraps.
  const std::uint32_t value = std::min(registersUsed, xmm) - 1;
  put([&](X64Code& code) { encodeX64Sse66(code, makeX64MemOperand(row, value, X64MemAccess{1, 0, 1, 0, 4}), 0x6E); });
  // Adds four lanes, but the final movd stores lane 0 alone, so only the first word of the table
  // row counts.
  put([&](X64Code& code) { encodeX64SseScalar(code, makeX64MemOperand(row, value, X64MemAccess{3, 1, 4, 0, 4}), 0x58); });
  if (flags & 0x1) {
    put([&](X64Code& code) { encodeX64SseScalar(code, makeX64MemOperand(row, value, X64MemAccess{4, 0, 1, 0, 4}), 0x58); });
  }
  if (flags & kSlotFlag) {
    // Slot 2, lane 1 is slot word 3, the word the run test fills with 100.
    put([&](X64Code& code) { encodeX64SseScalar(code, makeX64MemOperand(row, value, X64MemAccess{5, 4 * 2 + 1, 1, 0, 4}), 0x58); });
  }
  // Moves the sum's bits into the scratch register, so a frame that forgets to save it where the
  // caller relies on it shows up as a clobbered register.
  if (flags & (kLoopFlag | 0xF000)) {
    put([&](X64Code& code) { encodeX64Sse66(code, makeX64RegisterOperand(value, abiRegisterX64(row, kX64ColScratch)), 0x7E); });
  }
  // This load goes through the texture register, so it also needs the prologue to have left a
  // readable pointer there.
  if (flags & 0xF000) {
    put([&](X64Code& code) {
      loadX64RegIndirect(code, is64BitX64(row), abiRegisterX64(row, kX64ColTexels), abiRegisterX64(row, kX64ColTexture));
    });
  }
  // Pixel word 4 lies at byte 32 + 4 * 4 = 48 of the argument block, the range the run test allows
  // to change.
  put([&](X64Code& code) { encodeX64Sse66(code, makeX64MemOperand(row, value, X64MemAccess{1, 4, 1, 0, 4}), 0x7E); });
  X64Code e;
  writeX64Epilogue(e, frame);
  appendX64Code(view, e);
}

struct RunCase {
  std::uint32_t row;
  X86RunMode mode;
  std::uint32_t misalign;
  testing::X86CallPath path = testing::X86CallPath::Sentinels;
};

// The 64-bit rows run in the emulator in any case and natively where the host can. The 32-bit rows
// run emulated from four entry alignments, because their prologue has to align esp by itself.
std::vector<RunCase> runCases() {
  std::vector<RunCase> out;
  for (std::uint32_t row : {1u, 3u}) {
    if (testing::canRunX86Natively(row)) out.push_back({row, X86RunMode::Native, 0});
    out.push_back({row, X86RunMode::Emulated64, 0});
  }
  if (testing::canRunX86Natively(3)) out.push_back({3, X86RunMode::Native, 0, testing::X86CallPath::MsAbiPointer});
  for (std::uint32_t row : {0u, 2u}) {
    for (std::uint32_t m : {0u, 4u, 8u, 12u}) out.push_back({row, X86RunMode::Emulated32, m});
  }
  return out;
}

TEST(X64Frame, FunctionsKeepTheCallersStateOnEveryRow) {
  const std::uint32_t flagSets[] = {0, 0x1, kSlotFlag, kSlotFlag | 0x1, kLoopFlag, kSlotFlag | kSamplerFlag,
                                    0xF181};
  // The counts sit on both sides of the limits: 6 and 7 for the first XMM save on Windows, 8 and 9
  // for the first spill in 32-bit code, 16 and 19 for spills in 64-bit code.
  const std::uint32_t registerCounts[] = {1, 6, 7, 8, 9, 16, 19};
  for (const RunCase& rc : runCases()) {
    for (std::uint32_t flags : flagSets) {
      for (std::uint32_t registers : registerCounts) {
        SCOPED_TRACE(::testing::Message() << "row " << rc.row << " mode " << int(rc.mode) << " misalign "
                                          << rc.misalign << " path " << int(rc.path) << " flags 0x" << std::hex
                                          << flags << std::dec << " registers " << registers);
        testing::X86CodeBlock block;
        writeFrameFunction(block.view, rc.row, registers, flags);
        testing::X86EngineBlocks engine(rc.mode);
        engine.setPixelWord(0, std::bit_cast<std::uint32_t>(0.5f));
        // The link callback below places the pool constant at word 2, so this is the value that
        // flag 0x1 adds.
        engine.setConstantWord(2, std::bit_cast<std::uint32_t>(10.0f));
        engine.setSlotWord(3, std::bit_cast<std::uint32_t>(100.0f));
        X86Call call;
        // Pool constant 0 at word 2 of the constant buffer.
        call.code = block.linked([](const Fixup&) { return 2; });
        ASSERT_FALSE(call.code.empty());
        call.row = rc.row;
        call.entryMisalign = rc.misalign;
        call.path = rc.path;
        // Taken after the inputs are written, so that they do not count as changes made by the
        // function.
        auto before = engine.memory.snapshot();
        testing::X86RunResult r = engine.run(call);
        ASSERT_TRUE(r.ran) << r.fault;
        EXPECT_TRUE(r.clobbered.empty()) << ::testing::PrintToString(r.clobbered);
        EXPECT_TRUE(r.stackAboveIntact);
        // These terms and their sums, at most 111.5, are exact in a float, so the result can be
        // compared for equality.
        float expected = 0.5f + 1.0f + ((flags & 1) ? 10.0f : 0.0f) + ((flags & kSlotFlag) ? 100.0f : 0.0f);
        EXPECT_EQ(engine.pixelFloat(4), expected);
        auto changes = engine.memory.changesSince(before);
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0].region, engine.arguments);
        // Bounds rather than an exact offset and length, so a change reported over part of the
        // word also passes.
        EXPECT_GE(changes[0].offset, 48u);
        EXPECT_LE(changes[0].offset + changes[0].bytes, 52u);
      }
    }
  }
}

// The whole prologue is reserved before any of it is written, even when the view is nearly full.
TEST(X64Frame, PrologueAndEpilogueReserveTheirWholeSize) {
  testing::X86CodeBlock block;
  const std::uint64_t capacity = block.buffer.size;
  ensureViewCapacity(block.view, capacity - 16);
  // Leaves 16 bytes free, fewer than the prologue needs, so appending it has to grow the buffer.
  for (std::uint64_t i = 0; i < capacity - 16; ++i) appendU8(block.view, 0x90);
  const X64Frame frame = layoutX64Frame(3, 16, 0xF181);
  X64Code c;
  writeX64Prologue(c, frame);
  ASSERT_GT(c.size, 16u);
  const std::uint64_t at = appendX64Code(block.view, c);
  X64Code e;
  writeX64Epilogue(e, frame);
  appendX64Code(block.view, e);
  EXPECT_GT(block.buffer.size, capacity);
  std::vector<std::uint8_t> bytes = block.bytes();
  // Looks at the buffer after both appends: the prologue must lie in one piece at the offset
  // returned for it, even though the buffer grew.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                      bytes.begin() + static_cast<std::ptrdiff_t>(at + c.size)),
            std::vector<std::uint8_t>(c.bytes, c.bytes + c.size));
  EXPECT_EQ(bytes.back(), 0xC3);
}

}  // namespace
}  // namespace talvex
