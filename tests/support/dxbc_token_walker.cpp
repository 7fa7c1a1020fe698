/*
 * Parses a blob of head, container and trailing words, and records what it finds together with
 * every mismatch it meets. Sizes are checked first because later reads have no bounds check of
 * their own; after that most mismatches are noted and the walk goes on, so one run can report
 * several. Declarations fill the register counts and lists that the operands of later instructions
 * are checked against.
 */
#include "support/dxbc_token_walker.h"

#include <algorithm>
#include <sstream>

#include "support/dxbc_reference_checksum.h"

namespace talvex::testing {
namespace {

// The caller guarantees four bytes at at. The top byte is widened to unsigned before the shift,
// because as an int a value of 0x80 or more would reach the sign bit.
std::uint32_t wordAt(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::string hexWord(std::uint32_t w) {
  std::ostringstream s;
  s << "0x" << std::hex << w;
  return s.str();
}

// Declarations of a Shader Model 4 program (opcodes 88 to 106).
constexpr std::uint32_t kDclResource = 0x58, kDclConstantBuffer = 0x59, kDclSampler = 0x5A, kDclInputPs = 0x62,
                        kDclOutput = 0x65, kDclTemps = 0x68;
bool isDeclaration(std::uint32_t op) { return op >= 0x58 && op <= 0x6A; }

// Serves one call of run(): it keeps references to the caller's blob and result, so both must
// outlive it.
class Walker {
 public:
  Walker(const std::vector<std::uint8_t>& blob, DxbcWalk& out) : blob_(blob), out_(out) {}

  void run() {
    if (blob_.size() < 12 || blob_.size() % 4) {
      error("blob of " + std::to_string(blob_.size()) + " bytes");
      return;
    }
    out_.blobFlags = wordAt(blob_, 0);
    out_.constantCount = wordAt(blob_, 4);
    const std::uint32_t size = out_.containerSize = wordAt(blob_, 8);
    // 168 is the smallest container with a program token in it: the third chunk starts at 148, its
    // data at 156, and the first token after version and length at 164. From here on the fixed
    // offsets below are inside the blob.
    if (size < 168 || size % 4 || size > blob_.size() - 12) {
      error("container size " + std::to_string(size));
      return;
    }
    c_ = 12;
    for (std::size_t at = 12; at < 12 + size; at += 4) {
      const std::uint32_t w = wordAt(blob_, at);
      // Matches 0xBADF00D0 to 0xBADF00DF, in the container only; the words after it are not
      // searched.
      if ((w & 0xFFFFFFF0u) == 0xBADF00D0u) error("placeholder " + hexWord(w) + " at blob " + std::to_string(at));
    }
    if (word(0) != 0x43425844) error("magic");
    if (word(20) != 1) error("container version");
    if (word(24) != size) error("size at container 24 is " + std::to_string(word(24)) + ", at blob 8 " + std::to_string(size));
    if (word(28) != 3 || word(32) != 44 || word(36) != 96 || word(40) != 148) error("chunk table");
    if (word(44) != 0x4E475349 || word(96) != 0x4E47534F || word(148) != 0x52444853) error("chunk tags");
    // The chunk's size leaves out its own 8 bytes of tag and size, so it is counted from 156, not
    // 148.
    if (word(152) != size - 156) error("program chunk size " + std::to_string(word(152)));
    if (word(156) != 0x40) error("program version");
    const std::uint32_t length = word(160);
    if (length != (size - 156) / 4) error("program length " + std::to_string(length));
    // The checksum sits in container bytes 4 to 19 and covers everything from 20 on, so it takes
    // in neither itself nor the magic.
    const auto expected = referenceDxbcChecksum(blob_.data() + 12 + 20, size - 20);
    if (!std::equal(expected.begin(), expected.end(), blob_.begin() + 12 + 4)) error("checksum");
    for (std::size_t at = 12 + size; at + 4 <= blob_.size(); at += 4) out_.tail.push_back(wordAt(blob_, at));
    out_.programTokens = length;
    // length counts the version and length tokens too, so the end is measured from 156: for a
    // container of 400 bytes it is 61, and 156 + 244 = 400. The upper bound keeps the walk inside
    // the container when the length was reported as wrong.
    if (length >= 2 && length <= (size - 156) / 4) walkProgram(156 + 8, 156 + 4ull * length);
  }

 private:
  void error(const std::string& e) { out_.errors.push_back(e); }
  std::uint32_t word(std::size_t containerOffset) const { return wordAt(blob_, c_ + containerOffset); }

  // One operand at token position p of an instruction ending at end; false when it runs past.
  bool readOperand(std::size_t& p, std::size_t end, WalkedOperand& o) {
    if (p >= end) return false;
    const std::uint32_t t = word(p);
    p += 4;
    const std::uint32_t count = t & 3;
    o.components = count == 0 ? 0 : count == 1 ? 1 : count == 2 ? 4 : 99;
    if (o.components == 99) {
      error("operand component count 3");
      return false;
    }
    o.selectionMode = (t >> 2) & 3;
    // Four-component operands carry a 4-bit mask in mode 0 and 8 bits otherwise. The token
    // 0x001020F2 gives 4 components, mode 0, mask 0xF, type 2 and one index.
    o.selection = o.components == 4 ? (o.selectionMode == 0 ? (t >> 4) & 0xF : (t >> 4) & 0xFF) : 0;
    o.type = (t >> 12) & 0xFF;
    const std::uint32_t dim = (t >> 20) & 3;
    // The loop below takes one plain word per index, which holds only while these bits are zero.
    if ((t >> 22) & 0x1FF) error("operand index representation not immediate");
    bool extended = (t >> 31) != 0;
    // The top bit of each extension token announces another; modifier keeps the last one read.
    while (extended) {
      if (p >= end) return false;
      const std::uint32_t x = word(p);
      p += 4;
      o.modifier = x & 0x7FFFFFFF;
      if ((x & 0x3F) != 1) error("extended operand token of type " + std::to_string(x & 0x3F));
      extended = (x >> 31) != 0;
    }
    // Immediates carry one word per component and ignore the index dimension.
    const std::uint32_t n = o.type == sm4::kImmediate ? o.components : dim;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (p >= end) return false;
      (o.type == sm4::kImmediate ? o.values : o.indices).push_back(word(p));
      p += 4;
    }
    return true;
  }

  void checkDeclared(const WalkedOperand& o) {
    // A missing index reads as ~0, which fails the range checks instead of reading past the
    // vector.
    auto index = [&](std::size_t i) { return i < o.indices.size() ? o.indices[i] : ~0u; };
    auto has = [](const std::vector<std::uint32_t>& v, std::uint32_t x) {
      return std::find(v.begin(), v.end(), x) != v.end();
    };
    switch (o.type) {
      case sm4::kTemp:
        if (index(0) >= out_.temps) error("r" + std::to_string(index(0)) + " not declared");
        break;
      case sm4::kInput:
      case sm4::kOutput:
        if (index(0) != 0) error("v# or o# other than 0");
        break;
      case sm4::kConstantBuffer:
        if (index(0) != 0 || index(1) >= out_.constantRegisters)
          error("cb" + std::to_string(index(0)) + "[" + std::to_string(index(1)) + "] not declared");
        break;
      case sm4::kSampler:
        if (!has(out_.samplers, index(0))) error("s" + std::to_string(index(0)) + " not declared");
        break;
      case sm4::kResource:
        if (!has(out_.textures, index(0))) error("t" + std::to_string(index(0)) + " not declared");
        break;
      case sm4::kImmediate:
      case sm4::kNull:
        break;
      default:
        error("operand type " + std::to_string(o.type));
    }
  }

  void declaration(std::uint32_t op, std::size_t p, std::size_t end) {
    // k counts tokens after the opcode; past the declaration's end it yields ~0, which matches
    // none of the fixed tokens.
    auto at = [&](std::size_t k) { return p + 4 * k < end ? word(p + 4 * k) : ~0u; };
    switch (op) {
      case kDclInputPs:
        if (at(0) != 0x00101032 || at(1) != 0) error("dcl_input_ps");
        break;
      case kDclOutput:
        if (at(0) != 0x001020F2 || at(1) != 0) error("dcl_output");
        break;
      case kDclConstantBuffer:
        if (at(0) != 0x00208E46 || at(1) != 0) error("dcl_constantbuffer");
        out_.constantRegisters = at(2);
        break;
      case kDclTemps:
        out_.temps = at(0);
        break;
      case kDclSampler:
        if (at(0) != 0x00106000) error("dcl_sampler");
        out_.samplers.push_back(at(1));
        break;
      case kDclResource:
        if (at(0) != 0x00107000 || at(2) != 0x5555) error("dcl_resource");
        out_.textures.push_back(at(1));
        break;
      default:
        error("declaration " + std::to_string(op));
    }
  }

  void walkProgram(std::size_t from, std::size_t end) {
    std::size_t p = from;
    bool declarations = true;
    // Starts at 2 for the version and length tokens, which programTokens includes and the walk
    // begins after.
    std::size_t tokens = 2;
    while (p < end) {
      const std::uint32_t t = word(p);
      const std::uint32_t op = t & 0x7FF;
      const std::uint32_t length = (t >> 24) & 0x7F;
      // A zero length would never advance p, and one past the end would read beyond the program.
      // Neither leaves a place to resume from, so the walk stops here without the closing checks.
      if (length == 0 || p + 4ull * length > end) {
        error("instruction length " + std::to_string(length) + " at " + std::to_string(p));
        return;
      }
      if (t >> 31) error("extended opcode token");
      tokens += length;
      const std::size_t next = p + 4ull * length;
      if (isDeclaration(op)) {
        if (!declarations) error("declaration after an instruction");
        declaration(op, p + 4, next);
      } else {
        declarations = false;
        WalkedInstruction in;
        in.opcode = op;
        in.testNonzero = (t >> 18) & 1;
        in.length = length;
        std::size_t q = p + 4;
        // Operands are read until the instruction's length is used up; no operand count per opcode
        // is assumed. After a bad operand the instruction is kept with those read so far, and the
        // walk resumes at next.
        while (q < next) {
          WalkedOperand o;
          if (!readOperand(q, next, o)) {
            error("operand past its instruction");
            break;
          }
          checkDeclared(o);
          in.operands.push_back(o);
        }
        out_.instructions.push_back(in);
      }
      p = next;
    }
    if (tokens != out_.programTokens) error("instruction lengths sum to " + std::to_string(tokens));
    if (out_.instructions.empty() || out_.instructions.back().opcode != sm4::kRet) error("no ret at the end");
  }

  const std::vector<std::uint8_t>& blob_;
  DxbcWalk& out_;
  std::size_t c_ = 12;
};

}  // namespace

// Empty without errors; two of them give for example "magic; checksum; ".
std::string DxbcWalk::describe() const {
  std::string s;
  for (const std::string& e : errors) s += e + "; ";
  return s;
}

DxbcWalk walkDxbcBlob(const std::vector<std::uint8_t>& blob) {
  DxbcWalk out;
  Walker(blob, out).run();
  return out;
}

}  // namespace talvex::testing
