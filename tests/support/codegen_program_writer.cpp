#include "support/codegen_program_writer.h"

#include <algorithm>
#include <bit>

namespace talvex::testing {

std::uint32_t floatBits(float f) { return std::bit_cast<std::uint32_t>(f); }
float bitsFloat(std::uint32_t bits) { return std::bit_cast<float>(bits); }

std::uint32_t ProgramWriter::add(Item item) {
  items_.push_back(std::move(item));
  return size() - 1;
}

std::uint32_t ProgramWriter::constant(std::uint32_t type, std::initializer_list<std::uint32_t> laneWords) {
  Item it;
  it.kind = kKindConstant;
  it.type = type;
  if (type == kTypeBool) {
    it.params.push_back(static_cast<std::uint16_t>(laneWords.size() ? *laneWords.begin() : 0));
  } else {
    it.padded = true;
    it.words = laneWords;
  }
  return add(it);
}

std::uint32_t ProgramWriter::constantF(float value) { return constant(kTypeFloat, {floatBits(value)}); }

std::uint32_t ProgramWriter::constantV(std::initializer_list<float> lanes) {
  Item it;
  it.kind = kKindConstant;
  it.type = lanes.size() == 1 ? kTypeFloat : static_cast<std::uint32_t>(kTypeFloat2 + lanes.size() - 2);
  it.padded = true;
  for (float f : lanes) it.words.push_back(floatBits(f));
  return add(it);
}

std::uint32_t ProgramWriter::boolean(bool value) { return constant(kTypeBool, {value ? 1u : 0u}); }

std::uint32_t ProgramWriter::input(std::uint32_t type, std::uint32_t parameter) {
  Item it;
  it.kind = kKindInput;
  it.type = type;
  it.params.push_back(static_cast<std::uint16_t>(parameter));
  return add(it);
}

std::uint32_t ProgramWriter::inputByUid(std::uint32_t type, std::uint32_t uid) {
  Item it;
  it.kind = kKindInputByUid;
  it.type = type;
  it.padded = true;
  it.words.push_back(uid);
  return add(it);
}

std::uint32_t ProgramWriter::getVariable(std::uint32_t file, std::uint32_t type, std::uint32_t variable) {
  Item it;
  it.kind = kKindGetVariable1 + file - 1;
  it.type = type;
  it.params.push_back(static_cast<std::uint16_t>(variable));
  return add(it);
}

std::uint32_t ProgramWriter::setVariable(std::uint32_t file, std::uint32_t type, std::uint32_t value,
                                         std::uint32_t variable) {
  Item it;
  it.kind = kKindSetVariable1 + file - 1;
  it.type = type;
  it.operands.push_back(value);
  it.params.push_back(static_cast<std::uint16_t>(variable));
  return add(it);
}

std::uint32_t ProgramWriter::shuffle(std::uint32_t type, std::uint32_t x, std::uint32_t pattern) {
  Item it;
  it.kind = kKindShuffle;
  it.type = type;
  it.operands.push_back(x);
  it.params.push_back(static_cast<std::uint16_t>(pattern));
  return add(it);
}

std::uint32_t ProgramWriter::loop(std::uint32_t type, std::uint32_t a, std::uint32_t b, std::uint32_t c,
                                  std::uint32_t limit) {
  Item it;
  it.kind = kKindLoop;
  it.type = type;
  it.operands = {a, b, c};
  it.padded = true;
  it.words.push_back(limit);
  return add(it);
}

std::uint32_t ProgramWriter::sample(std::uint32_t kind, std::uint32_t type, std::uint32_t coordinate,
                                    std::uint32_t image, int mode) {
  Item it;
  it.kind = kind;
  it.type = type;
  it.operands.push_back(coordinate);
  it.params.push_back(static_cast<std::uint16_t>(image));
  if (mode >= 0) it.params.push_back(static_cast<std::uint16_t>(mode));
  return add(it);
}

std::uint32_t ProgramWriter::op(std::uint32_t kind, std::uint32_t type, std::initializer_list<std::uint32_t> operands) {
  return op(kind, type, std::vector<std::uint32_t>(operands));
}

std::uint32_t ProgramWriter::op(std::uint32_t kind, std::uint32_t type, const std::vector<std::uint32_t>& operands) {
  Item it;
  it.kind = kind;
  it.type = type;
  it.operands = operands;
  return add(it);
}

std::uint32_t ProgramWriter::raw(std::uint16_t head, std::initializer_list<std::uint16_t> body) {
  Item it;
  it.isRaw = true;
  it.rawHead = head;
  it.rawBody = body;
  return add(it);
}

namespace {

void putU16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  putU16(out, v & 0xFFFF);
  putU16(out, v >> 16);
}

}  // namespace

std::vector<std::uint8_t> ProgramWriter::bytes(std::uint32_t imageOffset, std::int64_t count) const {
  std::vector<std::uint8_t> out;
  putU16(out, count >= 0 ? static_cast<std::uint32_t>(count) : size());
  for (const Item& it : items_) {
    if (it.isRaw) {
      putU16(out, it.rawHead);
      for (std::uint16_t w : it.rawBody) putU16(out, w);
      continue;
    }
    std::size_t headAt = out.size();
    putU16(out, 0);
    for (std::uint32_t o : it.operands) putU16(out, o == kNo ? 0xFFFF : o);
    for (std::uint16_t p : it.params) putU16(out, p);
    if (it.padded) {
      while ((imageOffset + out.size()) % 4 != 0) out.push_back(0);
      for (std::uint32_t w : it.words) putU32(out, w);
    }
    auto length = static_cast<std::uint32_t>((out.size() - headAt - 2) / 2);
    std::uint32_t head = (it.kind & 63) | ((it.type & 15) << 6) | ((length & 63) << 10);
    out[headAt] = static_cast<std::uint8_t>(head);
    out[headAt + 1] = static_cast<std::uint8_t>(head >> 8);
  }
  return out;
}

namespace {

Program decodeAt(const std::uint8_t* bytes, std::size_t size, std::uint32_t imageOffset) {
  Program program = initProgram(nullptr);
  ProgramReader reader{bytes, size, imageOffset};
  decodeProgram(program, reader);
  return program;
}

}  // namespace

Program decodeBytes(const std::vector<std::uint8_t>& bytes, std::uint32_t imageOffset) {
  return decodeAt(bytes.data(), bytes.size(), imageOffset);
}

Program decodeInChunk(const std::vector<std::uint8_t>& chunk, std::uint32_t offset) {
  const std::size_t from = std::min<std::size_t>(offset, chunk.size());
  return decodeAt(chunk.data() + from, chunk.size() - from, offset);
}

Program ProgramWriter::decode(std::uint32_t imageOffset) const { return decodeBytes(bytes(imageOffset), imageOffset); }

ProgramWriter chainedLoops(std::uint32_t count) {
  ProgramWriter w;
  std::uint32_t previous = w.constantF(1.0f);
  for (std::uint32_t k = 0; k < count; ++k) {
    std::uint32_t init = w.setVariable(1, kTypeFloat, previous, k % 8);
    std::uint32_t get = w.getVariable(1, kTypeFloat, k % 8);
    std::uint32_t half = w.constantF(0.5f);
    std::uint32_t sum = w.op(kKindAdd, kTypeFloat, {get, half});
    std::uint32_t set = w.setVariable(1, kTypeFloat, sum, k % 8);
    previous = w.loop(kTypeFloat, init, kNo, set, 2);
  }
  return w;
}

}  // namespace talvex::testing
