/*
 * Decodes a linked image and collects broken rules as text in image.faults, going on while the
 * remaining bytes can still be read sensibly. readLinkedImage first reads the header in file order
 * with a bounds-checked Reader, then checks inputs, slots and the resource table. Next walkBody
 * sizes each node's body where it can and collects its references, which are compared with the
 * dependency lists. The blocks found on the way go to checkLayout, which needs all of them to
 * judge gaps, and a last scan looks for unpatched placeholder words.
 */
#include "support/linked_image_reader.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

namespace talvex::testing {
namespace {

constexpr std::uint32_t kSpecialInput = 0x80000000u;
constexpr std::uint32_t kFixedSlots = 16;
// The largest value the 12-bit count field can hold. It marks an input whose readers are not
// listed, so no reader words follow its record.
constexpr std::uint32_t kUnlistedReaders = 4095;
constexpr std::uint32_t kFreeWord = 0xFFDDFFDDu;
constexpr std::uint32_t kPadWord = 0xFFFFFFFFu;
constexpr std::uint32_t kPlaceholderFirst = 0xBADF00D0u;
constexpr std::uint32_t kPlaceholderLast = 0xBADF00DFu;
// Marks an operand whose length cannot be told here. BodyWalk::skip has to catch it, as adding it
// to a position would wrap.
constexpr std::uint64_t kUnknownSize = ~std::uint64_t{0};

// Words an input's value takes in the variable block, by IO type (an image input holds two).
constexpr std::array<std::uint32_t, 16> kValueWords = {1, 2, 3, 4, 1, 2, 2, 2, 2, 3, 4, 0, 0, 0, 0, 0};

// Reads little-endian values with a bounds check. A read past the end adds a fault and yields 0,
// so callers can read several fields before testing faults. The fault list is held by reference
// and must outlive the reader.
struct Reader {
  const std::uint8_t* data;
  std::uint64_t size;
  std::vector<std::string>& faults;

  // Compares with the space left instead of adding, so a huge n cannot wrap: at 98 of 100 bytes, n
  // = 4 fails because 4 > 2.
  bool has(std::uint64_t at, std::uint64_t n) const { return at <= size && n <= size - at; }
  std::uint64_t le(std::uint64_t at, unsigned n, const char* what) {
    if (!has(at, n)) {
      faults.push_back(std::string(what) + " lies past the end at " + std::to_string(at));
      return 0;
    }
    std::uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v |= std::uint64_t{data[at + i]} << (8 * i);
    return v;
  }
  std::uint32_t u32(std::uint64_t at, const char* what) { return static_cast<std::uint32_t>(le(at, 4, what)); }
  std::uint16_t u16(std::uint64_t at, const char* what) { return static_cast<std::uint16_t>(le(at, 2, what)); }
  std::uint8_t u8(std::uint64_t at, const char* what) { return static_cast<std::uint8_t>(le(at, 1, what)); }
};

std::uint32_t ceilLog2(std::uint64_t v) {
  std::uint32_t bits = 0;
  while ((std::uint64_t{1} << bits) < v) ++bits;
  return bits;
}

// Bytes of a generic operand by the result its translator recorded; unknown for a function reference.
std::uint64_t genericBytes(std::uint32_t result, bool odd) {
  // Result 1 takes 16 bytes for an odd opcode and 4 for an even one, and result 3 takes 4 or none.
  // Result 2 ends up in the default.
  switch (result) {
    case 0: return 0;
    case 1: return odd ? 16 : 4;
    case 3: return odd ? 4 : 0;
    default: return kUnknownSize;
  }
}
std::uint64_t literalBytes(std::uint32_t result, std::uint64_t words) {
  if (result == 0) return 0;
  if (result == 1) return words * 4;
  return kUnknownSize;
}

// Walks one body of a known layout: node references, input references, sub-blocks, size.
class BodyWalk {
 public:
  // The cursor starts behind the 4-byte node header, while bodySize is later measured from the
  // node's offset and so includes it.
  BodyWalk(Reader& reader, LinkedNode& node) : r_(reader), n_(node), pos_(node.offset + 4) {}

  void nodeRef() {
    n_.nodeReferences.push_back(r_.u32(pos_, "node reference"));
    pos_ += 4;
  }
  void inputRef() {
    n_.inputReferences.push_back(r_.u32(pos_, "input reference"));
    pos_ += 4;
  }
  // The body holds only the sub-block's offset, so the caller passes the size it worked out. Both
  // vectors grow together because readLinkedImage pairs them by index.
  void blockRef(std::uint64_t blockSize) {
    n_.blockReferences.push_back(r_.u32(pos_, "block reference"));
    n_.blockReferenceSizes.push_back(blockSize);
    pos_ += 4;
  }
  void resourceIndex() {
    const std::uint32_t index = r_.u32(pos_, "resource index");
    // 0xFFFFFFFF stands for no resource: it is not recorded, but its four bytes are still passed.
    if (index != 0xFFFFFFFFu) n_.resourceIndices.push_back(index);
    pos_ += 4;
  }
  // After an unknown size the position no longer tells where later operands lie, and the flag is
  // not cleared again. walkBody has to take each reference before the first operand that may be
  // unknown.
  void skip(std::uint64_t n) {
    if (n == kUnknownSize)
      unknown_ = true;
    else
      pos_ += n;
  }
  // The common tail: a function operand is unknown here, four u16 are skipped.
  void tail(bool functionBit, bool quadBit) {
    if (functionBit) unknown_ = true;
    if (quadBit) pos_ += 8;
  }
  void finish() {
    if (unknown_) return;
    n_.layoutKnown = true;
    n_.bodySize = pos_ - n_.offset;
    if (!r_.has(n_.offset, n_.bodySize))
      r_.faults.push_back("node body at " + std::to_string(n_.offset) + " runs past the end");
  }
  std::uint64_t at() const { return pos_; }

 private:
  Reader& r_;
  LinkedNode& n_;
  std::uint64_t pos_;
  bool unknown_ = false;
};

bool bit(std::uint8_t byte, unsigned b) { return ((byte >> b) & 1u) != 0; }
std::uint32_t field(std::uint8_t byte, unsigned lo, unsigned width) {
  return (byte >> lo) & ((1u << width) - 1u);
}

// Follows the operand order of each opcode family, with bits of header bytes 2 and 3 saying which
// operands are present. In pairs such as 12 and 13 the low opcode bit picks the width: with result
// 1, opcode 13 has a 16-byte operand where 12 has 4 bytes. The steps must keep their order, as
// each moves the shared cursor.
void walkBody(Reader& reader, LinkedNode& node) {
  const std::uint8_t op = node.opcode;
  const std::uint8_t f2 = node.header[2];
  const std::uint8_t f3 = node.header[3];
  const bool odd = (op & 1) != 0;
  BodyWalk w(reader, node);
  switch (op) {
    case 0:
    case 1: {  // record array
      w.nodeRef();
      // The count is read without moving the cursor; skip(4) then passes it and the two bytes
      // after it.
      const std::uint16_t count = reader.u16(w.at(), "record count");
      w.skip(4);
      const std::uint32_t a = field(f3, 5, 2);
      if (a == 2) w.skip(4);
      const bool b = bit(f3, 4);
      // Record size depends on bit 4 of f3, the opcode's low bit and a. With opcode 1, the bit set
      // and a = 1 it is 20 + 4 = 24 bytes, so three records make a 72-byte block.
      const std::uint64_t record = b ? (odd ? 20u : 8u) + (a == 1 ? 4u : 0u) : 4u + (odd ? 2u : 0u) + (a == 1 ? 2u : 0u);
      w.blockRef(std::uint64_t{count} * record);
      w.tail(bit(f2, 4), bit(f3, 7));
      break;
    }
    case 4:
    case 5: {
      // Read ahead of the skip because its low five bits and top three bits decide which operands
      // follow the tail.
      const std::uint8_t w0 = reader.u8(w.at(), "operand byte");
      w.skip(4);
      w.nodeRef();
      w.tail(bit(f3, 0), bit(f2, 0));
      if ((w0 & 31) == 30) w.skip(kUnknownSize);
      const std::uint32_t colour = field(f3, 2, 3);
      if (colour == 1) w.skip(16);
      if (colour == 2) w.skip(kUnknownSize);
      if (colour == 3) w.skip(8);
      const std::uint32_t pair = w0 >> 5;
      if (pair == 1) w.skip(8);
      if (pair == 2) w.skip(kUnknownSize);
      if (pair >= 4) w.skip(4);
      // The field's top bit does not affect the size, so only its low two bits are passed on.
      w.skip(genericBytes(field(f3, 5, 3) & 3, odd));
      break;
    }
    case 6:
      w.nodeRef();
      w.tail(bit(f2, 4), bit(f2, 1));
      w.skip(genericBytes(field(f3, 6, 2), true));
      w.skip(literalBytes(field(f3, 4, 2), 1));
      break;
    case 7:
      w.skip(4);
      w.nodeRef();
      w.nodeRef();
      w.tail(bit(f2, 4), bit(f2, 1));
      break;
    case 12:
    case 13:
      w.tail(bit(f3, 7), bit(f2, 2));
      w.skip(genericBytes(field(f2, 0, 2), odd));
      break;
    case 20:
    case 21:
      w.nodeRef();
      w.tail(bit(f3, 2), bit(f2, 2));
      w.skip(literalBytes(field(f2, 0, 2), 2));
      w.skip(literalBytes(field(f3, 3, 2), 1));
      break;
    case 30:
    case 31:
      w.skip(4);
      w.nodeRef();
      w.tail(bit(f2, 4), bit(f2, 1));
      // The first two are written even when absent (their defaults); a result of 2 or more is unknown here.
      w.skip(bit(f2, 0) ? kUnknownSize : (odd ? 16 : 4));
      w.skip(bit(f3, 7) ? kUnknownSize : (odd ? 16 : 4));
      w.skip(genericBytes(field(f3, 5, 2), odd));
      w.skip(genericBytes(field(f3, 3, 2), odd));
      w.skip(genericBytes(field(f3, 1, 2), odd));
      break;
    case 32:
    case 33:
      if (bit(f2, 3)) {
        w.inputRef();
        w.skip(16);
      } else {
        w.resourceIndex();
      }
      w.tail(bit(f2, 2), bit(f2, 4));
      break;
    case 38:
    case 39:
      w.nodeRef();
      w.nodeRef();
      w.tail(bit(f2, 4), bit(f3, 7));
      w.skip(literalBytes(field(f3, 4, 2), 1));
      break;
    default:
      // Returns without finish(), so layoutKnown stays false and the image counts as incomplete.
      return;
  }
  w.finish();
}

struct Block {
  std::uint64_t start;
  std::uint64_t size;
  std::uint64_t alignment;
  std::string what;
};

// Sorts the blocks in place and sweeps them once, with end as the furthest byte covered so far.
// Alignment, bounds and overlap are checked for any image. Gaps, padding and the final end are
// judged only when complete is set, because a body of unknown size would look like a gap.
void checkLayout(Reader& reader, LinkedImage& image, std::vector<Block>& blocks, bool complete) {
  auto& faults = reader.faults;
  for (const Block& b : blocks) {
    if (b.start % b.alignment != 0)
      faults.push_back(b.what + " at " + std::to_string(b.start) + " is not aligned to " + std::to_string(b.alignment));
    if (b.start != 0 && b.start < image.headerSize) faults.push_back(b.what + " starts inside the header");
    if (!reader.has(b.start, b.size)) faults.push_back(b.what + " runs past the end of the image");
  }
  std::sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) {
    return a.start != b.start ? a.start < b.start : a.size < b.size;
  });
  std::uint64_t end = 0;
  std::uint64_t lastStart = 0;
  std::uint64_t lastSize = 0;
  bool first = true;
  for (const Block& b : blocks) {
    // An empty block, such as a record array with count 0, covers no bytes, so its place is not
    // compared with others.
    if (b.size == 0) continue;
    // Several nodes may refer to one merged block, so an equal start and size counts as the same
    // block. Sorting puts these next to each other, which is why one remembered start is enough.
    if (!first && b.start == lastStart) {
      if (b.size != lastSize) faults.push_back(b.what + " shares its start with a block of another size");
      continue;
    }
    if (b.start < end) {
      faults.push_back(b.what + " at " + std::to_string(b.start) + " overlaps the block ending at " + std::to_string(end));
    } else if (complete) {
      // Padding can be at most alignment - 1 bytes: from end 100, a 16-byte aligned block starts
      // at 112 after 12 bytes, and a gap of 16 would mean an earlier aligned place was passed
      // over.
      if (b.start - end >= b.alignment) faults.push_back("gap before " + b.what + " is wider than its alignment");
      for (std::uint64_t i = end; i < b.start && i < reader.size; ++i)
        if (reader.data[i] != 0) {
          faults.push_back("padding before " + b.what + " is not zero");
          break;
        }
    }
    first = false;
    lastStart = b.start;
    lastSize = b.size;
    end = std::max(end, b.start + b.size);
  }
  if (!complete) return;
  if (image.resourceCount == 0) {
    if (end != reader.size)
      faults.push_back("the blocks end at " + std::to_string(end) + ", the image at " + std::to_string(reader.size));
  } else {
    // Testing for a start before end first keeps the unsigned subtraction from wrapping. With end
    // 130 the area has to start in 130 to 193, and the multiple-of-64 check in readLinkedImage
    // leaves 192.
    if (image.resourceAreaOffset < end || image.resourceAreaOffset - end >= 64)
      faults.push_back("the resource area does not follow the last block");
    for (std::uint64_t i = end; i < image.resourceAreaOffset && i < reader.size; ++i)
      if (reader.data[i] != 0) {
        faults.push_back("padding before the resource area is not zero");
        break;
      }
  }
}

}  // namespace

// Returns a pointer into inputs, valid only while that vector is unchanged, or null when no input
// has the uid.
const LinkedInput* LinkedImage::input(std::uint32_t uid) const {
  for (const LinkedInput& in : inputs)
    if (in.uid == uid) return &in;
  return nullptr;
}

const LinkedOutput* LinkedImage::output(std::uint32_t uid) const {
  for (const LinkedOutput& out : outputs)
    if (out.uid == uid) return &out;
  return nullptr;
}

std::string describeFaults(const LinkedImage& image) {
  std::string text;
  for (const std::string& f : image.faults) {
    if (!text.empty()) text += "; ";
    text += f;
  }
  return text;
}

// Returns early where a broken count or offset makes later reads meaningless, so fields past that
// point keep their defaults. Callers must look at faults before using the result.
LinkedImage readLinkedImage(const std::uint8_t* data, std::uint64_t size, const LinkedImageExpectations& expect) {
  LinkedImage image;
  auto& faults = image.faults;
  Reader r{data, size, faults};
  if (size > 0xFFFFFFFFull) faults.push_back("the image passes 4 GiB");

  // Header.
  std::uint64_t p = 0;
  image.imageTag = r.u16(p, "imageTag");
  image.outputCount = r.u16(p + 2, "outputCount");
  p += 4;
  // Stops at the first fault, so a truncated table adds the messages of one record, not of each
  // claimed output.
  for (std::uint32_t i = 0; i < image.outputCount && faults.empty(); ++i, p += 12) {
    LinkedOutput out;
    out.uid = r.u32(p, "output uid");
    out.format = r.u16(p + 4, "output format");
    out.flags = r.u8(p + 6, "output flags");
    out.type = r.u8(p + 7, "output type");
    out.node = r.u32(p + 8, "output node");
    image.outputs.push_back(out);
  }
  image.nodeCount = r.u32(p, "nodeCount");
  p += 4;
  // The table is checked against the bytes left before resize, so a bad nodeCount cannot cause a
  // huge allocation.
  if (!faults.empty() || !r.has(p, std::uint64_t{image.nodeCount} * 4)) {
    faults.push_back("node offset table does not fit");
    return image;
  }
  image.nodes.resize(image.nodeCount);
  for (std::uint32_t i = 0; i < image.nodeCount; ++i, p += 4) image.nodes[i].offset = r.u32(p, "node offset");
  // words and fields run in parallel and follow the order in the image, so a further header word
  // must go at the same index in both.
  const char* words[] = {"targetWord",  "variableBlockSize",  "variableBlockOffset", "codeSize",
                         "codeOffset",  "constantBufferSize", "constantBufferOffset", "resourceCount",
                         "resourceTableOffset", "resourceAreaOffset", "dependencyCount"};
  std::uint32_t* fields[] = {&image.targetWord,         &image.variableBlockSize,   &image.variableBlockOffset,
                             &image.codeSize,           &image.codeOffset,          &image.constantBufferSize,
                             &image.constantBufferOffset, &image.resourceCount,     &image.resourceTableOffset,
                             &image.resourceAreaOffset, &image.dependencyCount};
  for (std::size_t k = 0; k < std::size(fields); ++k, p += 4) *fields[k] = r.u32(p, words[k]);
  if (!faults.empty() || !r.has(p, std::uint64_t{image.dependencyCount} * 4 + std::uint64_t{image.nodeCount} * 4)) {
    faults.push_back("dependency lists do not fit");
    return image;
  }
  // All dependencies lie in one flat list ahead of the per-node counts, so the list's start is
  // kept while the counts are read. Counts 2, 0 and 1 give node 0 entries 0 and 1, and node 2
  // entry 2.
  const std::uint64_t lists = p;
  p += std::uint64_t{image.dependencyCount} * 4;
  std::uint64_t listed = 0;
  for (std::uint32_t i = 0; i < image.nodeCount; ++i, p += 4) {
    const std::uint32_t word = r.u32(p, "dependency count");
    LinkedNode& node = image.nodes[i];
    node.dependencyFlag = (word & 0x80000000u) != 0;
    const std::uint32_t n = word & 0x7FFFFFFFu;
    if (listed + n > image.dependencyCount) {
      faults.push_back("dependency counts pass dependencyCount");
      return image;
    }
    for (std::uint32_t k = 0; k < n; ++k) node.dependencies.push_back(r.u32(lists + (listed + k) * 4, "dependency"));
    listed += n;
  }
  if (listed != image.dependencyCount) faults.push_back("dependency counts do not add up to dependencyCount");
  image.slotBits = r.u8(p, "slotBits");
  image.reserved = r.u8(p + 1, "reserved");
  image.inputCount = r.u16(p + 2, "inputCount");
  p += 4;
  for (std::uint32_t i = 0; i < image.inputCount && faults.empty(); ++i) {
    LinkedInput in;
    // The low 12 bits hold the reader count and the top four the IO type: 0x3002 is type 3 with
    // two readers.
    const std::uint16_t countType = r.u16(p, "input count");
    in.count = countType & 0x0FFFu;
    in.type = countType >> 12;
    in.slot = r.u16(p + 2, "input slot");
    in.uid = r.u32(p + 4, "input uid");
    p += 8;
    if (in.count < kUnlistedReaders) {
      if (!r.has(p, std::uint64_t{in.count} * 4)) {
        faults.push_back("reader list of input " + std::to_string(in.uid) + " does not fit");
        return image;
      }
      for (std::uint32_t k = 0; k < in.count; ++k, p += 4) in.readers.push_back(r.u32(p, "reader"));
    }
    image.inputs.push_back(std::move(in));
  }
  if (!faults.empty()) return image;
  image.headerSize = p;

  // Header-level invariants.
  if (image.reserved != 0) faults.push_back("reserved byte is not 0");
  if ((image.imageTag & 0x3FF) != 0x0090) faults.push_back("imageTag does not carry 0x0090");
  // The order is strict, so a repeated uid is a fault as well.
  for (std::size_t i = 1; i < image.outputs.size(); ++i)
    if (image.outputs[i - 1].uid >= image.outputs[i].uid) faults.push_back("outputs are not in ascending uid order");
  for (const LinkedOutput& out : image.outputs) {
    if (out.node >= image.nodeCount) faults.push_back("output " + std::to_string(out.uid) + " names no node");
    if (out.flags != 0 && out.flags != 0x80) faults.push_back("output flags other than 0x80");
  }
  for (std::uint32_t i = 0; i < image.nodeCount; ++i) {
    const std::uint32_t off = image.nodes[i].offset;
    if (off % 4 != 0) faults.push_back("node " + std::to_string(i) + " offset is not a multiple of 4");
    // The body loop reads the four header bytes straight from data, without Reader, so an offset
    // without four bytes behind it must end the read here.
    if (off < image.headerSize || !r.has(off, 4)) {
      faults.push_back("node " + std::to_string(i) + " offset lies outside the block area");
      return image;
    }
    for (std::uint32_t d : image.nodes[i].dependencies)
      if (d >= image.nodeCount) faults.push_back("node " + std::to_string(i) + " depends on a node past N");
  }
  for (std::size_t i = 1; i < image.inputs.size(); ++i)
    if (image.inputs[i - 1].uid >= image.inputs[i].uid) faults.push_back("inputs are not in ascending uid order");

  // Keyed slots: records own disjoint places; the rest are free words up to the end place, then padding.
  std::vector<std::uint8_t> owned;
  for (const LinkedInput& in : image.inputs) {
    for (std::size_t k = 1; k < in.readers.size(); ++k)
      if (in.readers[k - 1] >= in.readers[k]) faults.push_back("readers of input " + std::to_string(in.uid) + " are not ascending");
    for (std::uint32_t reader : in.readers)
      if (reader >= image.nodeCount) faults.push_back("reader of input " + std::to_string(in.uid) + " is past N");
    if (in.uid == kSpecialInput) {
      if (in.slot != 0) faults.push_back("input 0x80000000 is not at slot 0");
      continue;
    }
    // The type has four bits and so stays inside the 16-entry table. Types 11 to 15 have 0 words
    // and are rejected below for a keyed input.
    const std::uint32_t c = kValueWords[in.type];
    if (in.slot < kFixedSlots || c == 0) {
      faults.push_back("input " + std::to_string(in.uid) + " has slot " + std::to_string(in.slot));
      continue;
    }
    const std::uint32_t place = in.slot - kFixedSlots;
    // Slot 18 is place 2 and passes, slot 19 is place 3 and fails.
    if (c == 2 && place % 2 != 0) faults.push_back("two-word input " + std::to_string(in.uid) + " at an odd place");
    if (owned.size() < place + c) owned.resize(place + c, 0);
    // The counter turns nonzero with the first owner, so a second input on the same word is
    // reported, once for each shared word.
    for (std::uint32_t k = place; k < place + c; ++k)
      if (owned[k]++) faults.push_back("input " + std::to_string(in.uid) + " shares a keyed slot");
    image.keyedSlotCount = std::max(image.keyedSlotCount, place + c);
  }
  // With 5 keyed slots and 2 slot-file words there are 7 slots, so slotBits has to be 3; up to 4
  // slots it is 2. The 16 fixed slots are not counted.
  const std::uint32_t slotWords = image.keyedSlotCount + expect.slotFileWords;
  if (image.slotBits != ceilLog2(std::max<std::uint64_t>(4, slotWords)))
    faults.push_back("slotBits " + std::to_string(image.slotBits) + " for " + std::to_string(slotWords) + " slots");
  // Rounded up to whole groups of four words: 5 keyed slots need 8 words, 32 bytes, and words 5 to
  // 7 must then be padding.
  const std::uint32_t wantWords = (image.keyedSlotCount + 3) & ~3u;
  if (image.variableBlockSize != wantWords * 4)
    faults.push_back("variable block of " + std::to_string(image.variableBlockSize) + " bytes for " +
                     std::to_string(image.keyedSlotCount) + " keyed slots");
  if (image.variableBlockSize == 0) {
    if (image.variableBlockOffset != 0) faults.push_back("an empty variable block has an offset");
  } else if (r.has(image.variableBlockOffset, image.variableBlockSize)) {
    for (std::uint32_t k = 0; k < image.variableBlockSize / 4; ++k) {
      const std::uint32_t word = r.u32(image.variableBlockOffset + 4ull * k, "variable word");
      image.variableWords.push_back(word);
      if (k >= image.keyedSlotCount && word != kPadWord) faults.push_back("variable padding word is not 0xFFFFFFFF");
      if (k < image.keyedSlotCount && (k >= owned.size() || !owned[k]) && word != kFreeWord)
        faults.push_back("free variable word " + std::to_string(k) + " is not 0xFFDDFFDD");
    }
  }
  if (image.codeSize == 0 && image.codeOffset != 0) faults.push_back("empty code block has an offset");
  if (image.constantBufferSize == 0 && image.constantBufferOffset != 0) faults.push_back("empty constant buffer has an offset");
  if (image.constantBufferSize % 4 != 0) faults.push_back("constant buffer is not whole words");
  if (image.resourceCount == 0) {
    if (image.resourceTableOffset != 0 || image.resourceAreaOffset != 0) faults.push_back("no resources yet resource offsets");
  } else {
    if (image.resourceAreaOffset % 64 != 0) faults.push_back("resource area is not at a multiple of 64");
    if (!r.has(image.resourceTableOffset, std::uint64_t{image.resourceCount} * 8)) {
      faults.push_back("resource table does not fit");
      return image;
    }
    for (std::uint32_t k = 0; k < image.resourceCount; ++k)
      image.resourceTable.push_back(r.le(image.resourceTableOffset + 8ull * k, 8, "resource offset"));
    if (image.resourceTable[0] != 0) faults.push_back("first resource is not at the area's start");
    for (std::uint32_t k = 0; k < image.resourceCount; ++k) {
      if (image.resourceTable[k] % 64 != 0) faults.push_back("resource offset is not a multiple of 64");
      if (k > 0 && image.resourceTable[k] < image.resourceTable[k - 1]) faults.push_back("resources out of order");
      if (image.resourceAreaOffset + image.resourceTable[k] > size) faults.push_back("resource starts past the end");
    }
    if (!expect.resourceSizes.empty()) {
      if (expect.resourceSizes.size() != image.resourceCount) {
        faults.push_back("resource count differs from the expected sizes");
      } else {
        // Each resource starts at the first multiple of 64 at or after its predecessor's end: 100
        // bytes at offset 0 put the next one at 128.
        for (std::uint32_t k = 0; k + 1 < image.resourceCount; ++k)
          if (image.resourceTable[k + 1] != ((image.resourceTable[k] + expect.resourceSizes[k] + 63) & ~63ull))
            faults.push_back("resource " + std::to_string(k + 1) + " does not follow its predecessor");
        const std::uint64_t last = image.resourceAreaOffset + image.resourceTable.back() + expect.resourceSizes.back();
        if (last != size)
          faults.push_back("the last resource ends at " + std::to_string(last) + ", the image at " + std::to_string(size));
      }
    }
  }

  // Bodies.
  std::map<std::uint32_t, const LinkedInput*> bySlot;
  for (const LinkedInput& in : image.inputs) bySlot[in.slot] = &in;
  bool complete = true;
  std::vector<Block> blocks{{0, image.headerSize, 4, "the header"}};
  for (std::uint32_t i = 0; i < image.nodeCount; ++i) {
    LinkedNode& node = image.nodes[i];
    for (int k = 0; k < 4; ++k) node.header[k] = data[node.offset + static_cast<std::uint32_t>(k)];
    node.opcode = node.header[0] & 0x7F;
    walkBody(r, node);
    const std::string name = "node " + std::to_string(i);
    // An unknown body has no end to place, so its block and reference checks are left out, and
    // checkLayout drops its gap checks.
    if (!node.layoutKnown) {
      complete = false;
      continue;
    }
    blocks.push_back({node.offset, node.bodySize, 4, name + " body"});
    for (std::uint32_t ref : node.nodeReferences)
      if (ref >= image.nodeCount) faults.push_back(name + " references a node past N");
    // Sets drop repeats and give the sorted ranges std::includes needs. The dependencies must
    // contain every node reference, and unless extras are allowed the two sets must be equal.
    std::set<std::uint32_t> refs(node.nodeReferences.begin(), node.nodeReferences.end());
    std::set<std::uint32_t> deps(node.dependencies.begin(), node.dependencies.end());
    const bool covered = std::includes(deps.begin(), deps.end(), refs.begin(), refs.end());
    if (!covered || (!expect.allowExtraDependencies && refs != deps))
      faults.push_back(name + " dependencies differ from its body's node references");
    for (std::uint32_t ref : node.inputReferences) {
      const std::uint32_t slot = ref & 0xFFFF;
      if ((ref >> 16) != 0) faults.push_back(name + " input reference has high bits");
      auto found = bySlot.find(slot);
      if (found == bySlot.end()) {
        // An input that has no slot of its own reads 0xFFFF, an input no assembly declares slot 0.
        if (slot != 0xFFFF && slot != 0) faults.push_back(name + " reads slot " + std::to_string(slot) + " of no input");
        continue;
      }
      const LinkedInput& in = *found->second;
      // Slot 0 and inputs without a reader list are exempt. The binary search relies on the
      // ascending reader order checked earlier.
      if (expect.readersListed && slot != 0 && in.count < kUnlistedReaders &&
          !std::binary_search(in.readers.begin(), in.readers.end(), i))
        faults.push_back(name + " reads input " + std::to_string(in.uid) + " but is not among its readers");
    }
    for (std::size_t k = 0; k < node.blockReferences.size(); ++k)
      blocks.push_back({node.blockReferences[k], node.blockReferenceSizes[k], 4, name + " sub-block"});
    for (std::uint32_t index : node.resourceIndices)
      if (index >= image.resourceCount) faults.push_back(name + " names resource " + std::to_string(index) + " of none");
  }
  if (image.variableBlockSize) blocks.push_back({image.variableBlockOffset, image.variableBlockSize, 16, "variable block"});
  if (image.codeSize) blocks.push_back({image.codeOffset, image.codeSize, 16, "code block"});
  if (image.constantBufferSize)
    blocks.push_back({image.constantBufferOffset, image.constantBufferSize, 16, "constant buffer"});
  if (image.resourceCount)
    blocks.push_back({image.resourceTableOffset, std::uint64_t{image.resourceCount} * 8, 8, "resource table"});
  checkLayout(r, image, blocks, complete);

  // Placeholders must all have been patched.
  const std::uint64_t scanEnd = image.resourceCount ? std::min<std::uint64_t>(image.resourceAreaOffset, size) : size;
  // Only aligned words ahead of the resource area are scanned, since raw resource data may contain
  // such values by chance.
  for (std::uint64_t at = 0; at + 4 <= scanEnd; at += 4) {
    const std::uint32_t word = r.u32(at, "word");
    if (word >= kPlaceholderFirst && word <= kPlaceholderLast) {
      faults.push_back("placeholder word left at " + std::to_string(at));
      break;
    }
  }
  return image;
}

}  // namespace talvex::testing
