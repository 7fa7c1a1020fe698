/*
 * Takes a shader blob apart into header words, SPIR-V module and trailing data, and answers
 * questions about the module's instructions. readSpirvBlob() does the splitting and sets whole
 * only when each size and instruction length fits; on an early return the view keeps what was read
 * so far. The lookups scan the decoded instructions by SPIR-V opcode number, so they also work on
 * such a partial view. validateSpirv() is separate: it hands the words to the external SPIR-V
 * tools.
 */
#include "support/spirv_reader.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace talvex::testing {

namespace {

std::uint32_t wordAt(const std::vector<std::uint8_t>& b, std::size_t at) {
  // A read past the end yields 0, so a blob shorter than its headers gives zero fields instead of
  // reading out of bounds.
  if (at + 4 > b.size()) return 0;
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Where an instruction's result id stands among its operands; -1 when it has none.
int resultIndex(std::uint32_t op) {
  // Types, labels and extended instruction imports have no result type, so the result id comes
  // first.
  if (op == 11 || (op >= 19 && op <= 39) || op == 248) return 0;
  // These name their result type first, which moves the result id to operand 1.
  if (op == 12 || (op >= 41 && op <= 44) || op == 54 || op == 59 || op == 61 || op == 65 || (op >= 79 && op <= 82) ||
      op == 86 || op == 87 || (op >= 109 && op <= 124) || (op >= 126 && op <= 200)) {
    return 1;
  }
  // definition() skips such instructions, so an opcode whose result a test looks up must be listed
  // above.
  return -1;
}

// The command's output, and whether it exited 0.
bool capture(const std::string& command, std::string& out) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    out = "popen failed";
    return false;
  }
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  // Output is appended to what out already holds, which lets validateSpirv() collect two commands
  // in one message.
  return pclose(pipe) == 0;
}

}  // namespace

std::string spirvString(const std::vector<std::uint32_t>& operands, std::size_t first) {
  std::string s;
  for (std::size_t i = first; i < operands.size(); ++i) {
    for (unsigned k = 0; k < 4; ++k) {
      // Characters are packed lowest byte first: 0x6E69616D reads as "main", and the zero byte
      // that starts the next word ends it.
      const char c = static_cast<char>((operands[i] >> (8 * k)) & 0xFF);
      if (c == 0) return s;
      s += c;
    }
  }
  return s;
}

SpirvModuleView readSpirvBlob(const std::vector<std::uint8_t>& blob) {
  SpirvModuleView v;
  for (std::size_t i = 0; i < 8; ++i) v.blobWords[i] = wordAt(blob, 4 * i);
  for (std::size_t i = 0; i < 7; ++i) v.subHeader[i] = wordAt(blob, 32 + 4 * i);
  const std::size_t moduleBytes = v.subHeader[6];
  // The body size counts from byte 32, so it covers the 28-byte sub-header too: a 400-byte module
  // needs at least 428, which puts bodyEnd at 460 = 60 + 400.
  const std::size_t bodyEnd = 32 + static_cast<std::size_t>(v.blobWords[7]);
  if (60 + moduleBytes > blob.size() || moduleBytes % 4 != 0 || bodyEnd > blob.size() || bodyEnd < 60 + moduleBytes) {
    return v;
  }
  for (std::size_t at = 60; at < 60 + moduleBytes; at += 4) v.words.push_back(wordAt(blob, at));
  v.afterModule.assign(blob.begin() + static_cast<std::ptrdiff_t>(60 + moduleBytes),
                       blob.begin() + static_cast<std::ptrdiff_t>(bodyEnd));
  v.tail.assign(blob.begin() + static_cast<std::ptrdiff_t>(bodyEnd), blob.end());
  if (v.words.size() < 5) return v;
  // Instructions start after the five-word SPIR-V module header.
  std::size_t at = 5;
  std::uint32_t block = 0;
  while (at < v.words.size()) {
    const std::uint32_t head = v.words[at];
    const std::size_t count = head >> 16;
    // The high half of the first word is the instruction's length including that word. A length of
    // 0 would never advance the loop, and one past the end would read beyond the words.
    if (count == 0 || at + count > v.words.size()) return v;
    SpirvInstructionView ins;
    ins.opcode = head & 0xFFFF;
    ins.operands.assign(v.words.begin() + static_cast<std::ptrdiff_t>(at + 1),
                        v.words.begin() + static_cast<std::ptrdiff_t>(at + count));
    // A label opens its block and is itself counted in it; after a function's end the block is 0
    // again, as it is before the first label.
    if (ins.opcode == 248 && !ins.operands.empty()) block = ins.operands[0];
    if (ins.opcode == 56) block = 0;
    ins.block = block;
    v.instructions.push_back(std::move(ins));
    at += count;
  }
  v.whole = true;
  return v;
}

std::size_t SpirvModuleView::count(std::uint32_t opcode) const { return all(opcode).size(); }

std::vector<const SpirvInstructionView*> SpirvModuleView::all(std::uint32_t opcode) const {
  std::vector<const SpirvInstructionView*> out;
  for (const SpirvInstructionView& i : instructions) {
    // The pointers lead into this view's own instructions and are valid only while that vector is
    // unchanged.
    if (i.opcode == opcode) out.push_back(&i);
  }
  return out;
}

const SpirvInstructionView* SpirvModuleView::definition(std::uint32_t id) const {
  for (const SpirvInstructionView& i : instructions) {
    const int r = resultIndex(i.opcode);
    if (r >= 0 && static_cast<std::size_t>(r) < i.operands.size() && i.operands[static_cast<std::size_t>(r)] == id) {
      return &i;
    }
  }
  return nullptr;
}

std::vector<std::uint32_t> SpirvModuleView::decoration(std::uint32_t id, std::uint32_t number) const {
  for (const SpirvInstructionView* i : all(71)) {
    if (i->operands.size() >= 2 && i->operands[0] == id && i->operands[1] == number) {
      // Returns the literals after the decoration number. A decoration without literals therefore
      // gives the same empty result as a missing one.
      return {i->operands.begin() + 2, i->operands.end()};
    }
  }
  return {};
}

std::map<std::uint32_t, std::uint32_t> SpirvModuleView::memberOffsets(std::uint32_t structId) const {
  std::map<std::uint32_t, std::uint32_t> out;
  for (const SpirvInstructionView* i : all(72)) {
    // Operands are struct, member, decoration and value; decoration 35 is Offset.
    if (i->operands.size() >= 4 && i->operands[0] == structId && i->operands[2] == 35) out[i->operands[1]] = i->operands[3];
  }
  return out;
}

std::string SpirvModuleView::name(std::uint32_t id) const {
  for (const SpirvInstructionView* i : all(5)) {
    if (!i->operands.empty() && i->operands[0] == id) return spirvString(i->operands, 1);
  }
  return {};
}

std::uint32_t SpirvModuleView::constant(std::uint32_t typeId, std::uint32_t bits) const {
  for (const SpirvInstructionView* i : all(43)) {
    // Three operands mean a one-word value, so wider constants never match. The 0 returned for no
    // match cannot be a real id, as SPIR-V ids start at 1.
    if (i->operands.size() == 3 && i->operands[0] == typeId && i->operands[2] == bits) return i->operands[1];
  }
  return 0;
}

std::vector<std::uint32_t> SpirvModuleView::lastWords(std::size_t n) const {
  std::vector<std::uint32_t> out;
  if (tail.size() < 4 * n) return out;
  // With a 12-byte tail and n = 2 this reads offsets 4 and 8, keeping the words in blob order.
  for (std::size_t k = 0; k < n; ++k) out.push_back(wordAt(tail, tail.size() - 4 * (n - k)));
  return out;
}

std::string validateSpirv(const std::vector<std::uint32_t>& words) {
  // A writable array, because mkstemp replaces the X characters in place.
  char path[] = "/tmp/talvex_spirv_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  const std::size_t bytes = words.size() * 4;
  const bool written = ::write(fd, words.data(), bytes) == static_cast<ssize_t>(bytes);
  close(fd);
  std::string message;
  if (!written) {
    message = "write failed";
  } else if (!capture(std::string(TALVEX_SPIRV_VAL) + " --target-env vulkan1.1 " + path + " 2>&1", message)) {
    // An empty return value means the module is valid, so a validator that fails silently still
    // needs some text.
    if (message.empty()) message = "spirv-val failed";
    // The disassembly follows the error, so a failing test shows the module too.
    capture(std::string(TALVEX_SPIRV_DIS) + " " + path + " 2>&1", message);
  } else {
    // Drops whatever the validator printed on success, which would otherwise read as a failure.
    message.clear();
  }
  unlink(path);
  return message;
}

}  // namespace talvex::testing
