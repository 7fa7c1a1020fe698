/*
 * Turns hand-written IR records into linked AArch64 code, decodes it and runs it. A test fills
 * A64Records through op and its wrappers; writeA64Records emits them between prologue and epilogue
 * and resolves the fixups from a layout; A64Harness holds the slot data and runs the result. The
 * layout used for linking and the harness's own must agree, or the code reads other slots than the
 * test filled.
 */
#include "support/a64_ir_records.h"

#include <bit>

#include "support/a64_disassembler.h"
#include "support/x86_code_block.h"

namespace talvex::testing {

A64Records& A64Records::op(std::uint32_t opcode, std::uint32_t d, std::uint32_t n, std::uint32_t m,
                           std::uint32_t a, std::uint32_t immediate, std::uint32_t lanes) {
  IrInstruction r;
  r.opcode = opcode;
  r.lanes = lanes;
  r.immediate = immediate;
  r.destination = d;
  r.location = d;
  r.operandRegisters[0] = n;
  r.operandRegisters[1] = m;
  r.operandRegisters[2] = a;
  list.push_back(r);
  return *this;
}

A64Records& A64Records::load(std::uint32_t kind, std::uint32_t immediate, std::uint32_t d, std::uint32_t lanes,
                             std::uint32_t flags) {
  op(kIrLoad, d, kNone, kNone, kNone, immediate, lanes);
  // op leaves the flags alone, so they are set on the record just added; the access kind and any
  // extra flags share the word.
  list.back().flags = kind | flags;
  return *this;
}

A64Records& A64Records::store(std::uint32_t kind, std::uint32_t immediate, std::uint32_t n, std::uint32_t lanes,
                              std::uint32_t flags) {
  op(kIrStore, kNone, n, kNone, kNone, immediate, lanes);
  list.back().flags = kind | flags;
  return *this;
}

A64Function writeA64Records(const A64Records& records, const GeneratorSummary& summary, const A64SlotLayout& layout) {
  X86CodeBlock block;
  A64Emitter e;
  initA64Emitter(e, block.view, summary, 1);
  A64Function out;
  // Starting the emitter has already written the prologue, and finishing it below writes the
  // epilogue, so the two positions bracket the records alone.
  out.bodyBegin = block.view.pos;
  for (const IrInstruction& r : records.list) emitA64Record(e, r);
  out.bodyEnd = block.view.pos;
  out.status = finishA64Function(e);
  destroyA64Emitter(e);
  out.fixups.assign(block.block.fixups.begin(), block.block.fixups.end());
  out.code = block.linked([&](const Fixup& f) -> std::uint64_t {
    // With the default layout constant 3 lands at word 12; a kind not listed resolves to 0.
    switch (f.kind) {
      case fixupkind::kKeyedSlotA64: return layout.keyedBase + f.value;
      case fixupkind::kSlotFile1A64: return f.value + layout.file1;
      case fixupkind::kSlotFile2A64: return f.value + layout.file2;
      case fixupkind::kSlotFile3A64: return f.value + layout.file3;
      case fixupkind::kConstantA64: return layout.constantStride * f.value;
      default: return 0;
    }
  });
  return out;
}

std::vector<std::string> decodeA64(const std::vector<std::uint8_t>& code, std::uint64_t begin, std::uint64_t end) {
  if (end > code.size() || begin > end) return {"<outside the code>"};
  Disassembly d = disassembleA64(code.data() + begin, static_cast<std::size_t>(end - begin));
  if (!d.ok) return {"<llvm-mc: " + d.error + ">"};
  std::vector<std::string> foreign = foreignA64Registers(d);
  // A forbidden register becomes an extra line, so comparing with an expected listing fails even
  // where the instruction itself matches.
  for (const std::string& line : foreign) d.lines.push_back("<foreign register in: " + line + ">");
  return d.lines;
}

void A64Harness::setSlotLanes(std::uint32_t word, const std::uint32_t lanes[4]) {
  for (std::uint32_t j = 0; j < 4; ++j) blocks.setSlotWord(word + j, lanes[j]);
}

void A64Harness::setFloats(std::uint32_t word, const float lanes[4]) {
  for (std::uint32_t j = 0; j < 4; ++j) blocks.setSlotWord(word + j, std::bit_cast<std::uint32_t>(lanes[j]));
}

A64RunResult A64Harness::run(const A64Function& f, std::uint64_t instructionLimit) {
  A64Call call;
  call.code = f.code;
  call.instructionLimit = instructionLimit;
  return runA64(blocks, call, layout.file1);
}

}  // namespace talvex::testing
