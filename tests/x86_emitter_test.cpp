/*
 * Checks the x86 emitter with hand-made records, so locations and memory accesses are chosen by
 * the tests and not by an allocator. In the first tests decodeRecords emits records into a fresh
 * code block and disassembles them, and the instruction text is compared. The later tests write
 * complete functions, run them through the engine blocks, emulated or native, and look at the
 * memory or the fault that the run leaves behind.
 */
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "support/x86_code_block.h"
#include "support/x86_disassembler.h"
#include "support/x86_engine_blocks.h"
#include "writers/x86/emitter.h"

namespace talvex {
namespace {

using testing::X86RunMode;

X64OperandSource reg(std::uint32_t r) { return X64OperandSource{r, {}}; }
// An operand read straight from memory; kX64NoLocation says that no register or spill slot holds
// it.
X64OperandSource folded(std::uint32_t kind, std::uint32_t index, std::uint32_t lanes) {
  return X64OperandSource{kX64NoLocation, X64MemAccess{kind, index, lanes, 0, 4}};
}
// Loads and stores reuse two of the fields: immediate holds the index and flags the access kind.
// Lanes default to 4, so one-lane records must say so.
X64Record rec(std::uint32_t op, std::uint32_t d, X64OperandSource a = {}, X64OperandSource b = {},
              std::uint32_t imm = 0, std::uint32_t flags = 0, std::uint32_t lanes = 4) {
  X64Record r;
  r.opcode = op;
  r.destination = d;
  r.a = a;
  r.b = b;
  r.immediate = imm;
  r.flags = flags;
  r.lanes = lanes;
  return r;
}

// Records of one function in a fresh code block, without prologue or epilogue.
std::vector<std::string> decodeRecords(X64Target target, const std::vector<X64Record>& records,
                                       std::uint32_t flags = 0x80) {
  testing::X86CodeBlock block;
  X64Emitter e;
  initX64Emitter(e, target, block.view, X64FunctionSummary{1, flags, 0}, nullptr, 1);
  // Taken after initX64Emitter, so whatever that call writes stays out of the slice; the position
  // after the last record closes it.
  const std::uint64_t start = block.view.pos;
  for (const X64Record& r : records) emitX64Record(e, r);
  const std::uint64_t end = block.view.pos;
  std::vector<std::uint8_t> all = block.bytes();
  std::vector<std::uint8_t> body(all.begin() + static_cast<std::ptrdiff_t>(start),
                                 all.begin() + static_cast<std::ptrdiff_t>(end));
  // The bytes must be decoded at the row's width, since the same encoding can mean different
  // instructions in 32-bit and 64-bit mode.
  testing::X86Disassembly d = testing::disassembleX86(body, is64BitX64(target.row));
  EXPECT_TRUE(d.ok) << d.error;
  return d.lines;
}

// The cases share destination 9, operands 10 and 11 and immediate 0x39, so the text shows which
// fields an opcode reads. Two-operand instructions print xmm9 and xmm11: operand a is taken to be
// in the destination already, and no copy is made. One-operand ones read xmm10. Opcodes 14 and 17
// to 19 print the immediate as 57, while 15, 16 and 57 to 60 have constants of their own.
TEST(X64Emitter, EveryOpcodeWritesItsInstruction) {
  if (!testing::haveX86Disassembler()) GTEST_SKIP() << "no llvm-mc";
  struct Case {
    std::uint32_t op;
    std::string text;
  };
  const Case cases[] = {
      {0, "pxor xmm9, xmm9"},          {1, "pcmpeqd xmm9, xmm9"},        {4, "movdqa xmm9, xmm10"},
      {5, "movss xmm9, xmm10"},        {6, "punpcklqdq xmm9, xmm11"},    {7, "punpckhqdq xmm9, xmm11"},
      {8, "punpckldq xmm9, xmm11"},    {9, "punpckhdq xmm9, xmm11"},     {10, "punpcklwd xmm9, xmm11"},
      {11, "punpckhwd xmm9, xmm11"},   {12, "punpcklbw xmm9, xmm11"},    {13, "punpckhbw xmm9, xmm11"},
      {14, "pshufd xmm9, xmm10, 57"},  {15, "shufps xmm9, xmm11, 136"},  {16, "shufps xmm9, xmm11, 221"},
      {17, "pslld xmm9, 57"},          {18, "psrad xmm9, 57"},           {19, "psrld xmm9, 57"},
      {20, "pslld xmm9, xmm11"},       {21, "psrad xmm9, xmm11"},        {22, "psrld xmm9, xmm11"},
      {23, "pand xmm9, xmm11"},        {24, "pandn xmm9, xmm11"},        {25, "por xmm9, xmm11"},
      {26, "pxor xmm9, xmm11"},        {29, "cvtdq2ps xmm9, xmm10"},     {30, "cvttps2dq xmm9, xmm10"},
      {33, "addps xmm9, xmm11"},       {34, "subps xmm9, xmm11"},        {35, "mulps xmm9, xmm11"},
      {36, "divps xmm9, xmm11"},       {37, "rcpps xmm9, xmm10"},        {46, "paddd xmm9, xmm11"},
      {47, "psubd xmm9, xmm11"},       {48, "pmuludq xmm9, xmm11"},      {49, "pmulld xmm9, xmm11"},
      {50, "cmpeqps xmm9, xmm11"},     {51, "cmpneqps xmm9, xmm11"},     {52, "cmpltps xmm9, xmm11"},
      {53, "cmpleps xmm9, xmm11"},     {54, "cmpnltps xmm9, xmm11"},     {55, "cmpnleps xmm9, xmm11"},
      {56, "pcmpeqd xmm9, xmm11"},     {57, "roundps xmm9, xmm10, 2"},   {58, "roundps xmm9, xmm10, 1"},
      {59, "roundps xmm9, xmm10, 0"},  {60, "roundps xmm9, xmm10, 3"},   {61, "rsqrtps xmm9, xmm10"},
      {62, "minps xmm9, xmm11"},       {63, "maxps xmm9, xmm11"},        {64, "pminsd xmm9, xmm11"},
      {65, "pmaxsd xmm9, xmm11"},      {69, "sqrtps xmm9, xmm10"},
  };
  std::vector<X64Record> records;
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    records.push_back(rec(c.op, 9, reg(10), reg(11), 0x39));
    expected.push_back(c.text);
  }
  EXPECT_EQ(decodeRecords(X64Target{1, 1}, records), expected);
}

// The folded operand's own lane count picks the form: these records keep the default of four
// lanes, yet a one-lane access gives addss and a four-lane one addps. A packed read of a one-lane
// value would touch 16 bytes instead of 4.
TEST(X64Emitter, FoldedOperandsTakeTheScalarFormOnlyForOneLane) {
  if (!testing::haveX86Disassembler()) GTEST_SKIP() << "no llvm-mc";
  EXPECT_EQ(decodeRecords(X64Target{1, 1}, {rec(33, 2, reg(2), folded(4, 3, 1))}),
            std::vector<std::string>{"addss xmm2, dword ptr [rax + 1073741824]"});
  EXPECT_EQ(decodeRecords(X64Target{1, 1}, {rec(33, 2, reg(2), folded(4, 3, 4))}),
            std::vector<std::string>{"addps xmm2, xmmword ptr [rax + 1073741824]"});
  EXPECT_EQ(decodeRecords(X64Target{1, 3}, {rec(52, 2, reg(2), folded(5, 4, 1))}),
            std::vector<std::string>{"cmpltss xmm2, dword ptr [r8 + 4]"});
  EXPECT_EQ(decodeRecords(X64Target{1, 1}, {rec(57, 2, folded(7, 0, 1))}),
            std::vector<std::string>{"roundss xmm2, dword ptr [rcx + 1073741824], 2"});
  // A spill location is a 4-lane slot.
  EXPECT_EQ(decodeRecords(X64Target{1, 1}, {rec(35, 2, reg(2), reg(16 + 3))}),
            std::vector<std::string>{"mulps xmm2, xmmword ptr [rsp + 48]"});
  // Spill locations start at the row's register count and slots are 16 bytes: location 19 with 16
  // registers is slot 3 at byte 48, and location 16 with 8 registers is slot 8 at byte 128.
  EXPECT_EQ(decodeRecords(X64Target{0, 0}, {rec(35, 2, reg(2), reg(8 + 8))}),
            std::vector<std::string>{"mulps xmm2, xmmword ptr [esp + 128]"});
}

TEST(X64Emitter, LoadsAndStoresByLanesAndAlignment) {
  if (!testing::haveX86Disassembler()) GTEST_SKIP() << "no llvm-mc";
  struct Case {
    std::uint32_t row, op, kind, index, lanes;
    std::string text;
  };
  // For kind 1 the index counts words from byte 32: index 4 lands at 48, a multiple of 16, and
  // gets movdqa, while index 2 lands at 40 and needs movdqu, because movdqa faults on an unaligned
  // address. Three lanes are loaded as a full 16 bytes. Kinds 8 and 9 use the unaligned form even
  // at index 4.
  const Case cases[] = {
      {1, 2, 5, 4, 1, "movd xmm3, dword ptr [rcx + 4]"},
      {1, 2, 12, 16, 2, "movq xmm3, qword ptr [r9 + 16]"},
      {1, 2, 5, 1, 2, "movsd xmm3, qword ptr [rcx + 4]"},
      {0, 2, 12, 16, 2, "movsd xmm3, qword ptr [esi + 16]"},
      {1, 2, 12, 32, 4, "movdqa xmm3, xmmword ptr [r9 + 32]"},
      {1, 2, 1, 2, 4, "movdqu xmm3, xmmword ptr [rsi + 40]"},
      {1, 2, 4, 0, 3, "movdqa xmm3, xmmword ptr [rax + 1073741824]"},
      {1, 2, 8, 4, 4, "movdqu xmm3, xmmword ptr [rcx + 1073741824]"},
      {3, 2, 10, 0, 1, "movd xmm3, dword ptr [rdx + 16]"},
      {1, 3, 1, 4, 1, "movd dword ptr [rsi + 48], xmm3"},
      {1, 3, 1, 4, 2, "movq qword ptr [rsi + 48], xmm3"},
      {1, 3, 1, 5, 2, "movsd qword ptr [rsi + 52], xmm3"},
      {1, 3, 1, 4, 4, "movdqa xmmword ptr [rsi + 48], xmm3"},
      {1, 3, 9, 4, 4, "movdqu xmmword ptr [rcx + 1073741824], xmm3"},
      {2, 3, 2, 1, 4, "movdqa xmmword ptr [esp + 16], xmm3"},
      // Spill slots are written whole, however few lanes the value has; reads take what they need.
      {1, 3, 2, 1, 1, "movdqa xmmword ptr [rsp + 16], xmm3"},
      {3, 3, 2, 0, 2, "movdqa xmmword ptr [rsp], xmm3"},
      {0, 3, 2, 2, 1, "movdqa xmmword ptr [esp + 32], xmm3"},
      {1, 2, 2, 1, 1, "movd xmm3, dword ptr [rsp + 16]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A load has a destination and no operands; a store has no destination and takes its value as
    // operand a.
    X64Record r = c.op == 2 ? rec(2, 3, {}, {}, c.index, c.kind, c.lanes)
                            : rec(3, kX64NoLocation, reg(3), {}, c.index, c.kind, c.lanes);
    EXPECT_EQ(decodeRecords(X64Target{1, c.row}, {r}), std::vector<std::string>{c.text});
  }
}

TEST(X64Emitter, TextureSelectionMovesTheDescriptorPointer) {
  if (!testing::haveX86Disassembler()) GTEST_SKIP() << "no llvm-mc";
  // The emitter remembers the selected texture, so selecting 0 again emits nothing. Descriptors
  // are 64 bytes apart and the pointer moves by the difference: from 0 to 2 adds 128, from 2 back
  // to 1 adds -64. The texel pointer is reloaded after each move.
  EXPECT_EQ(decodeRecords(X64Target{1, 1}, {rec(66, kX64NoLocation, {}, {}, 0), rec(66, kX64NoLocation, {}, {}, 0),
                                            rec(66, kX64NoLocation, {}, {}, 2), rec(66, kX64NoLocation, {}, {}, 1)},
                          0x1080),
            (std::vector<std::string>{"mov r10, qword ptr [r9]", "add r9, 128", "mov r10, qword ptr [r9]",
                                      "add r9, -64", "mov r10, qword ptr [r9]"}));
  // The immediate is the element size. An x86 address can scale an index by 8 at most, so 16-byte
  // elements double the index first and then use 8*rbp. One- and two-byte elements pass through
  // ebp with movzx, while larger ones load straight into the vector register.
  EXPECT_EQ(decodeRecords(X64Target{1, 3},
                          {rec(67, 1, reg(3), {}, 16), rec(67, 9, reg(12), {}, 1), rec(67, 2, reg(3), {}, 2),
                           rec(67, 2, reg(3), {}, 4), rec(67, 2, reg(3), {}, 8)},
                          0x1080),
            (std::vector<std::string>{"movd ebp, xmm3", "add rbp, rbp", "movaps xmm1, xmmword ptr [r10 + 8*rbp]",
                                      "movd ebp, xmm12", "movzx ebp, byte ptr [r10 + rbp]", "movd xmm9, ebp",
                                      "movd ebp, xmm3", "movzx ebp, word ptr [r10 + 2*rbp]", "movd xmm2, ebp",
                                      "movd ebp, xmm3", "movss xmm2, dword ptr [r10 + 4*rbp]",
                                      "movd ebp, xmm3", "movq xmm2, qword ptr [r10 + 8*rbp]"}));
  // A new emitter starts at texture 0, so selecting 1 first adds 64. On row 0 the two pointers are
  // in esi and edi.
  EXPECT_EQ(decodeRecords(X64Target{0, 0}, {rec(66, kX64NoLocation, {}, {}, 1), rec(67, 1, reg(3), {}, 1)}, 0x1080),
            (std::vector<std::string>{"add esi, 64", "mov edi, dword ptr [esi]", "movd ebp, xmm3",
                                      "movzx ebp, byte ptr [edi + ebp]", "movd xmm1, ebp"}));
}

// A counted loop whose count lives in slot file 3, with a nested loop whose count is reset on every outer
// iteration; the accumulator counts the inner runs.
void writeCountingLoops(BufferView& view, X64Target target, std::uint32_t outer, std::uint32_t inner) {
  (void)outer;
  (void)inner;
  X64Emitter e;
  initX64Emitter(e, target, view, X64FunctionSummary{6, 0x180, 0}, nullptr, 1);
  const std::uint32_t f3 = 9;  // slot file 3
  // Register 2 holds the accumulator, 0 the counter, 1 the break mask and 3 zero. The counter is
  // copied to register 1 before each compare, because the compare overwrites its first operand
  // with the mask. The inner count is reloaded on each outer pass, as the inner loop has run it
  // down to 0. Breaks and loop ends name their loop by the immediate, 50 or 100.
  std::vector<X64Record> records = {
      rec(0, 2),                                        // acc = 0
      rec(70, kX64NoLocation, {}, {}, 100),             // outer loop
      rec(2, 4, {}, {}, 0, 3, 1),                       // inner count from table row 0 (set by the test)
      rec(3, kX64NoLocation, reg(4), {}, 4 * 1, f3, 1),
      rec(70, kX64NoLocation, {}, {}, 50),              // inner loop
      rec(33, 2, reg(2), folded(3, 1, 4)),              // acc += 1
      rec(2, 0, {}, {}, 4 * 1, f3, 1),                  // inner counter - 1
      rec(34, 0, reg(0), folded(3, 1, 4)),
      rec(3, kX64NoLocation, reg(0), {}, 4 * 1, f3, 1),
      rec(0, 3),
      rec(4, 1, reg(0)),
      rec(50, 1, reg(1), reg(3)),
      rec(72, kX64NoLocation, reg(1), {}, 50),
      rec(71, kX64NoLocation, {}, {}, 50),
      rec(2, 0, {}, {}, 0, f3, 1),                      // outer counter - 1
      rec(34, 0, reg(0), folded(3, 1, 4)),
      rec(3, kX64NoLocation, reg(0), {}, 0, f3, 1),
      rec(0, 3),
      rec(4, 1, reg(0)),
      rec(50, 1, reg(1), reg(3)),
      rec(72, kX64NoLocation, reg(1), {}, 100),
      rec(71, kX64NoLocation, {}, {}, 100),
      rec(72, kX64NoLocation, reg(1), {}, 100),         // a break outside its loop writes nothing
      rec(3, kX64NoLocation, reg(2), {}, 4, 1, 1),      // output word 4
  };
  for (const X64Record& r : records) emitX64Record(e, r);
  destroyX64Emitter(e);
}

TEST(X64Emitter, LoopsRunTheirCountsOnEveryRow) {
  struct Mode {
    std::uint32_t row;
    X86RunMode mode;
  };
  // Each row is emulated on any host; native runs of rows 1 and 3 come on top where the host
  // allows them.
  std::vector<Mode> modes = {{1, X86RunMode::Emulated64}, {3, X86RunMode::Emulated64}, {0, X86RunMode::Emulated32},
                             {2, X86RunMode::Emulated32}};
  if (testing::canRunX86Natively(1)) modes.push_back({1, X86RunMode::Native});
  if (testing::canRunX86Natively(3)) modes.push_back({3, X86RunMode::Native});
  for (const Mode& m : modes) {
    for (std::uint32_t level : {0u, 1u}) {
      SCOPED_TRACE(::testing::Message() << "row " << m.row << " mode " << int(m.mode));
      testing::X86CodeBlock block;
      writeCountingLoops(block.view, X64Target{level, m.row}, 3, 2);
      testing::X86EngineBlocks engine(m.mode);
      const std::uint32_t two = std::bit_cast<std::uint32_t>(2.0f);
      const std::uint32_t row0[4] = {two, two, two, two};
      engine.setTableRow(0, row0);
      const std::uint32_t fileBase = 20;  // first word of slot file 3
      // Only the outer count is preset; the function writes the inner count at word 21 itself.
      engine.setSlotWord(fileBase, std::bit_cast<std::uint32_t>(3.0f));
      testing::X86Call call;
      // Fixups of kind 10 become their value plus 20, which places slot file 3 at its first word;
      // other kinds resolve to 0.
      call.code = block.linked([&](const Fixup& f) { return f.kind == 10 ? f.value + fileBase : 0; });
      ASSERT_FALSE(call.code.empty());
      call.row = m.row;
      // Taken after the inputs are set, so the differences found later come from the run and not
      // from the setup.
      auto before = engine.memory.snapshot();
      testing::X86RunResult r = engine.run(call);
      ASSERT_TRUE(r.ok()) << r.fault << ::testing::PrintToString(r.clobbered);
      // Three outer passes of two inner ones give 6, and both counters end at 0.
      EXPECT_EQ(engine.pixelFloat(4), 6.0f);
      EXPECT_EQ(engine.slotWord(fileBase), 0u);
      EXPECT_EQ(engine.slotWord(fileBase + 1), 0u);
      for (const auto& c : engine.memory.changesSince(before)) {
        // Output word 4 is at byte 32 + 4 * 4 = 48 of the arguments. The counters are words 20 and
        // 21 of the slots, bytes 80 to 87. A change elsewhere is a stray write.
        const bool output = c.region == engine.arguments && c.offset >= 48 && c.offset + c.bytes <= 52;
        const bool counters = c.region == engine.slots && c.offset >= 4 * fileBase && c.offset + c.bytes <= 4 * fileBase + 8;
        EXPECT_TRUE(output || counters) << "region " << c.region << " offset " << c.offset;
      }
    }
  }
}

}  // namespace
}  // namespace talvex

namespace talvex {
namespace {

// Texel fetches of every element size from the selected texture, run on every row: the element index is
// lane 0 of the operand; 1- and 2-byte elements are zero-extended into lane 0.
TEST(X64Emitter, FetchesReadTheSelectedTexture) {
  struct Mode {
    std::uint32_t row;
    testing::X86RunMode mode;
  };
  std::vector<Mode> modes = {{1, testing::X86RunMode::Emulated64}, {0, testing::X86RunMode::Emulated32},
                             {2, testing::X86RunMode::Emulated32}, {3, testing::X86RunMode::Emulated64}};
  if (testing::canRunX86Natively(1)) modes.push_back({1, testing::X86RunMode::Native});
  if (testing::canRunX86Natively(3)) modes.push_back({3, testing::X86RunMode::Native});
  const std::uint32_t sizes[] = {1, 2, 4, 8, 16};
  for (const Mode& m : modes) {
    SCOPED_TRACE(::testing::Message() << "row " << m.row << " mode " << int(m.mode));
    testing::X86CodeBlock block;
    X64Emitter e;
    initX64Emitter(e, X64Target{0, m.row}, block.view, X64FunctionSummary{4, 0x1080, 3}, nullptr, 1);
    // Indices 3, 5, 7, 2, 1 from slot words 0 to 4; textures selected 0, 2, 1, 2, 0 in turn.
    const std::uint32_t textures[] = {0, 2, 1, 2, 0};
    // Selecting 0, 2, 1, 2, 0 moves the descriptor pointer in both directions and never picks a
    // texture twice running, so each fetch depends on a freshly loaded texel pointer.
    for (std::uint32_t k = 0; k < 5; ++k) {
      emitX64Record(e, rec(66, kX64NoLocation, {}, {}, textures[k]));
      emitX64Record(e, rec(2, 1, {}, {}, 4 * k, 5, 1));
      emitX64Record(e, rec(0, 2));
      emitX64Record(e, rec(67, 2, reg(1), {}, sizes[k]));
      // The output words keep the results apart: 8 bytes fill words 10 and 11, and 16 bytes fill
      // 12 to 15, starting at byte 80, a multiple of 16.
      const std::uint32_t words[] = {0, 4, 8, 10, 12};
      emitX64Record(e, rec(3, kX64NoLocation, reg(2), {}, words[k], 1, sizes[k] == 16 ? 4 : sizes[k] == 8 ? 2 : 1));
    }
    destroyX64Emitter(e);
    testing::X86EngineBlocks engine(m.mode, 64, 16, 3, 4096);
    const std::uint32_t indices[] = {3, 5, 7, 2, 1};
    for (std::uint32_t k = 0; k < 5; ++k) engine.setSlotWord(k, indices[k]);
    for (std::uint32_t t = 0; t < 3; ++t) {
      for (std::uint32_t b = 0; b < 4096; ++b) {
        // Neighbouring bytes differ by 7 and neighbouring textures by 50, modulo 256, so a
        // slightly wrong offset or a wrong texture gives other values: bytes 10 and 11 of texture
        // 2 are 171 and 178.
        engine.memory.host(engine.texels[t])[b] = static_cast<std::uint8_t>(b * 7 + t * 50 + 1);
      }
    }
    testing::X86Call call;
    call.code = block.bytes();
    call.row = m.row;
    testing::X86RunResult r = engine.run(call);
    ASSERT_TRUE(r.ok()) << r.fault << ::testing::PrintToString(r.clobbered);
    // Widened to 32 bits before word shifts it, since a byte would be promoted to a signed int and
    // a shift by 24 could reach its sign bit.
    auto texel = [&](std::uint32_t t, std::uint32_t byte) {
      return std::uint32_t{engine.memory.host(engine.texels[t])[byte]};
    };
    auto word = [&](std::uint32_t t, std::uint32_t byte) {
      return texel(t, byte) | texel(t, byte + 1) << 8 | texel(t, byte + 2) << 16 | texel(t, byte + 3) << 24;
    };
    // Each byte offset is index times element size: 3 * 1 = 3, 5 * 2 = 10, 7 * 4 = 28, 2 * 8 = 16
    // and 1 * 16 = 16. The one- and two-byte checks compare a whole word, so they cover the zero
    // extension too.
    EXPECT_EQ(engine.pixelWord(0), texel(0, 3));                           // 1 byte, texture 0
    EXPECT_EQ(engine.pixelWord(4), texel(2, 10) | texel(2, 11) << 8);      // 2 bytes, texture 2
    EXPECT_EQ(engine.pixelWord(8), word(1, 28));                           // 4 bytes, texture 1
    EXPECT_EQ(engine.pixelWord(10), word(2, 16));                          // 8 bytes, texture 2
    EXPECT_EQ(engine.pixelWord(11), word(2, 20));
    // 16 bytes of texture 0 at element 1.
    for (std::uint32_t j = 0; j < 4; ++j) EXPECT_EQ(engine.pixelWord(12 + j), word(0, 16 + 4 * j)) << j;
  }
}

}  // namespace
}  // namespace talvex

namespace talvex {
namespace {

// A native run that never returns is stopped by the runner's time limit instead of hanging the suite.
TEST(X64Emitter, RunawayNativeCodeIsStopped) {
  if (!testing::canRunX86Natively(1)) GTEST_SKIP() << "no native x86-64";
  testing::X86CodeBlock block;
  X64Emitter e;
  initX64Emitter(e, X64Target{1, 1}, block.view, X64FunctionSummary{1, 0x100, 0}, nullptr, 1);
  // With no break between its start and its end, this loop never exits, whatever the registers
  // hold.
  emitX64Record(e, rec(70, kX64NoLocation, {}, {}, 9));
  emitX64Record(e, rec(71, kX64NoLocation, {}, {}, 9));
  destroyX64Emitter(e);
  testing::X86EngineBlocks engine(testing::X86RunMode::Native);
  testing::X86Call call;
  call.code = block.bytes();
  call.row = 1;
  call.nativeTimeLimitMs = 100;
  testing::X86RunResult r = engine.run(call);
  // The fault text is checked as well, so a run that failed for another reason would not pass as a
  // timeout.
  EXPECT_FALSE(r.ran);
  EXPECT_EQ(r.fault, "time limit");
}

}  // namespace
}  // namespace talvex
