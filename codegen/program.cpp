/*
 * Turns a little-endian byte stream into instructions whose operands name only earlier ones, so
 * one forward pass suffices. Beside each instruction it stores a cone start, the lowest index
 * reached through its operands, and loop ranges are built from these starts. Decoding is all or
 * nothing: a failure at any point discards the partial result and leaves a single constant 0.
 * Instructions and cone starts are parallel arrays and must grow together.
 */
#include "codegen/program.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace talvex {
namespace {

// A field beyond the end of the input reads as 0 and faults the program: the input ended early.
std::uint16_t readU16(ProgramReader& r, bool& ok) {
  // ok is only ever cleared, so a caller can chain reads and test it once; a failed read consumes
  // nothing.
  if (r.remaining < 2) {
    ok = false;
    return 0;
  }
  auto v = static_cast<std::uint16_t>(r.ptr[0] | (r.ptr[1] << 8));
  r.ptr += 2;
  r.remaining -= 2;
  r.offset += 2;
  return v;
}

std::uint32_t readU32(ProgramReader& r, bool& ok) {
  if (r.remaining < 4) {
    ok = false;
    return 0;
  }
  std::uint32_t v = static_cast<std::uint32_t>(r.ptr[0]) | (static_cast<std::uint32_t>(r.ptr[1]) << 8) |
                    (static_cast<std::uint32_t>(r.ptr[2]) << 16) | (static_cast<std::uint32_t>(r.ptr[3]) << 24);
  r.ptr += 4;
  r.remaining -= 4;
  r.offset += 4;
  return v;
}

// Does no bounds check: the caller must know that n bytes remain.
void skip(ProgramReader& r, std::uint64_t n) {
  r.ptr += n;
  r.remaining -= n;
  r.offset += n;
}

// Skipped only when every pad byte is present.
void pad4(ProgramReader& r) {
  // Alignment follows the reader's running offset, not the start of the body: offset 6 skips 2
  // bytes, offset 8 none.
  std::uint64_t n = (0 - r.offset) & 3;
  if (n <= r.remaining) skip(r, n);
}

void setFallback(Program& program) {
  program.instructions.clear();
  program.coneStarts.clear();
  program.loops.clear();
  program.operandTotal = 0;
  program.samplesImage = 0;
  appendFloatConstant(program, 0.0f);
}

class Decoder {
 public:
  Decoder(Program& program, ProgramReader& reader) : program_(program), reader_(reader) {}

  bool run() {
    bool ok = true;
    std::uint32_t count = readU16(reader_, ok);
    if (!ok) return false;
    if (count == 0) return false;
    // Every instruction needs its head word: a count the bytes cannot hold is refused before allocating.
    if (2ull * count > reader_.remaining) return false;
    program_.instructions.reserve(count);
    program_.coneStarts.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!decodeOne(i)) return false;
    }
    program_.operandTotal = total_;
    return true;
  }

 private:
  // Instruction 3 may name 0 to 2, or 0xFFFF for an absent operand; this keeps later coneStarts
  // lookups in range.
  bool operandOk(std::uint32_t value, std::uint32_t i) const { return value == 0xFFFF || value < i; }

  std::uint32_t readOperand(ProgramReader& body, Instruction& ins, std::uint32_t i, bool& ok) {
    std::uint32_t raw = readU16(body, ok);
    if (!operandOk(raw, i)) ok = false;
    std::uint32_t value = raw == 0xFFFF ? kNone : raw;
    ins.operands[ins.operandCount++] = value;
    return value;
  }

  bool decodeOne(std::uint32_t i) {
    bool ok = true;
    std::uint32_t head = readU16(reader_, ok);
    if (!ok) return false;
    Instruction ins;
    // The low 6 bits are the kind, the next 4 the type, the top 6 the body length in 16-bit words:
    // 0x0841 is kind 1, type 1, length 2.
    ins.kind = head & 63;
    ins.type = (head >> 6) & 15;
    std::uint32_t length = head >> 10;
    std::uint64_t bodyBytes = 2ull * length;
    if (reader_.remaining < bodyBytes) return false;  // the body cannot be read exactly
    // The copy still sees all the remaining input, so reads can run past this body; the comparison
    // with bodyEnd catches that.
    ProgramReader body = reader_;
    skip(reader_, bodyBytes);
    const std::uint8_t* bodyEnd = body.ptr + bodyBytes;

    switch (ins.kind) {
      case kKindConstant: {
        if (ins.type == kTypeBool) {
          ins.words[0] = readU16(body, ok) != 0 ? 0x3F800000u : 0u;
        } else {
          pad4(body);
          std::uint32_t lanes = valueTypeComponentCount(ins.type);
          for (std::uint32_t j = 0; j < lanes; ++j) ins.words[j] = readU32(body, ok);
        }
        if (valueTypeComponentCount(ins.type) == 0) ok = false;
        break;
      }
      case kKindInput:
      case kKindGetVariable1:
      case kKindGetVariable2:
      case kKindGetVariable3:
        ins.words[0] = readU16(body, ok);
        break;
      case kKindInputByUid:
        pad4(body);
        ins.words[0] = readU32(body, ok);
        break;
      case kKindSetVariable1:
      case kKindSetVariable2:
      case kKindSetVariable3:
      case kKindShuffle:
        readOperand(body, ins, i, ok);
        ins.words[0] = readU16(body, ok);
        break;
      case kKindLoop: {
        readOperand(body, ins, i, ok);
        std::uint32_t b = readOperand(body, ins, i, ok);
        std::uint32_t c = readOperand(body, ins, i, ok);
        pad4(body);
        ins.words[0] = readU32(body, ok);
        // addLoop indexes arrays with b and c, so it must not run once an operand has been
        // refused.
        if (ok && !addLoop(i, b, c)) ok = false;
        break;
      }
      case kKindSampleImage:
      case kKindSampleImageAt:
        readOperand(body, ins, i, ok);
        ins.words[0] = readU16(body, ok);
        if (length >= 3) ins.words[1] = readU16(body, ok);
        program_.samplesImage = 1;
        break;
      default:
        // A kind without a case of its own takes every body word as an operand, four at most.
        if (length > 4) return false;
        for (std::uint32_t k = 0; k < length; ++k) readOperand(body, ins, i, ok);
        break;
    }
    // Leftover words fail as well: a bool constant of length 2 reads one word and is refused.
    if (!ok || body.ptr != bodyEnd) return false;

    // Earlier starts already cover their own operands, so the direct ones are enough: operands
    // with starts 0 and 4 give 0.
    std::uint32_t start = i;
    for (std::uint32_t k = 0; k < ins.operandCount; ++k) {
      std::uint32_t o = ins.operands[k];
      if (o != kNone) start = std::min(start, program_.coneStarts[o]);
    }
    total_ += ins.operandCount;
    program_.instructions.push_back(ins);
    program_.coneStarts.push_back(start);
    return true;
  }

  // Marks the body and the break condition, and refuses ranges that overlap another without nesting:
  // consumers open and close loops as properly nested regions.
  bool addLoop(std::uint32_t i, std::uint32_t b, std::uint32_t c) {
    if (b == kNone && c == kNone) return false;
    std::uint32_t start = kNone;
    if (b != kNone) {
      program_.instructions[b].flags |= kInstructionBreakCondition;
      std::uint32_t sb = program_.coneStarts[b];
      program_.instructions[sb].flags |= kInstructionLoopStart;
      start = sb;
    }
    if (c != kNone) {
      std::uint32_t sc = program_.coneStarts[c];
      program_.instructions[sc].flags |= kInstructionLoopStart;
      start = std::min(start, sc);
    }
    // open_ holds disjoint ranges in ascending order; the new one ends after all of them.
    while (!open_.empty() && open_.back().loopIndex >= start) {
      // With {2, 5} open, a loop at 8 starting at 3 would cut into it and is refused; starting at
      // 1 it encloses it, and starting at 6 it leaves it open.
      if (open_.back().bodyStart < start) return false;
      open_.pop_back();
    }
    // The ranges just popped lie inside the new one, so storing only the outer range keeps open_
    // disjoint.
    open_.push_back({start, i});
    program_.loops.push_back({start, i});
    return true;
  }

  Program& program_;
  ProgramReader& reader_;
  CodegenVector<LoopPair> open_;
  std::uint32_t total_ = 0;
};

}  // namespace

Program initProgram(const TargetSettings* settings) {
  Program program;
  program.settings = settings;
  return program;
}

void decodeProgram(Program& program, ProgramReader& reader) {
  program.instructions.clear();
  program.coneStarts.clear();
  program.loops.clear();
  program.operandTotal = 0;
  program.samplesImage = 0;
  Decoder decoder(program, reader);
  // The caller gets no failure status, and the reader stays wherever decoding stopped.
  if (!decoder.run()) {
    setFallback(program);
    return;
  }
  // Loops are appended in index order, so the pairs are already sorted.
}

void appendFloatConstant(Program& program, float value) {
  Instruction ins;
  ins.kind = kKindConstant;
  ins.type = kTypeFloat;
  ins.words[0] = std::bit_cast<std::uint32_t>(value);
  program.coneStarts.reserve(program.instructions.size() + 1);
  program.instructions.push_back(ins);
  // A constant has no operands, so its cone starts at its own index and operandTotal need not
  // change.
  program.coneStarts.push_back(static_cast<std::uint32_t>(program.instructions.size() - 1));
}

std::uint32_t findConeStart(const Program& program, std::uint32_t index) {
  if (index >= program.coneStarts.size()) return kNone;
  return program.coneStarts[index];
}

// Must run in ascending order, since each start is built from finished earlier ones. An operand
// that is not earlier is ignored here, whereas the decoder refuses it.
void computeConeStarts(Program& program) {
  program.coneStarts.resize(program.instructions.size());
  for (std::uint32_t i = 0; i < program.instructions.size(); ++i) {
    const Instruction& ins = program.instructions[i];
    std::uint32_t start = i;
    for (std::uint32_t k = 0; k < ins.operandCount && k < 4; ++k) {
      std::uint32_t o = ins.operands[k];
      if (o != kNone && o < i) start = std::min(start, program.coneStarts[o]);
    }
    program.coneStarts[i] = start;
  }
}

}  // namespace talvex
