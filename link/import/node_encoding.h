// The two node encodings: the input encoding of an assembly's data chunk and the linked encoding written into
// node bodies. Every opcode's body is described by a constexpr layout (the items read, in order, and where header
// and body bits land in the output flag bytes); decoding a body is a pure walk of that layout over a cursor.
#pragma once

#include <array>
#include <cstdint>

#include "base/engine_table.h"
#include "intake/binary_cursor.h"

namespace talvex {

constexpr std::uint32_t extractBits(std::uint32_t word, unsigned lo, unsigned width) {
  return width >= 32 ? word >> lo : (word >> lo) & ((1u << width) - 1u);
}

// Fields of the input header word.
struct NodeHeaderField {
  std::uint8_t lo;
  std::uint8_t width;
  constexpr std::uint32_t of(std::uint32_t header) const { return extractBits(header, lo, width); }
};

namespace node_header {
inline constexpr NodeHeaderField kOpcode{0, 8};
inline constexpr NodeHeaderField kSizeX{8, 4};
inline constexpr NodeHeaderField kSizeY{12, 4};
inline constexpr NodeHeaderField kTailFunction{16, 1};  // H16
inline constexpr NodeHeaderField kTailQuad{17, 1};      // H17
inline constexpr NodeHeaderField kField18{18, 2};       // H18..19
inline constexpr NodeHeaderField kDepthClass{20, 2};    // H20..21
inline constexpr NodeHeaderField kPrefixMode{22, 2};
inline constexpr NodeHeaderField kBitmapFormat{24, 6};  // P of bitmap nodes
}  // namespace node_header

// Operand modes are 2-bit fields throughout.
enum class OperandMode : std::uint8_t { Absent = 0, Literal = 1, Function = 2, Special = 3 };

enum class PrefixMode : std::uint8_t { None = 0, Literal = 1, Program = 2, Unused = 3 };

// The four bytes at the start of every linked node body: opcode, size (sizeY in bits 0..3, sizeX in bits
// 4..7), f2 and f3, from the low byte of one word that is only changed as a whole. The body takes the word in
// one store, which one read back across four byte stores would have had to wait for.
struct OutputNodeHeader {
  std::uint32_t word = 0;

  static constexpr OutputNodeHeader of(std::uint8_t opcode, std::uint8_t size) noexcept {
    return {static_cast<std::uint32_t>(opcode) | static_cast<std::uint32_t>(size) << 8};
  }
  constexpr std::uint8_t opcode() const noexcept { return static_cast<std::uint8_t>(word); }
  constexpr std::uint8_t size() const noexcept { return static_cast<std::uint8_t>(word >> 8); }
  constexpr std::uint8_t f2() const noexcept { return static_cast<std::uint8_t>(word >> 16); }
  constexpr std::uint8_t f3() const noexcept { return static_cast<std::uint8_t>(word >> 24); }
  void setOpcode(std::uint8_t opcode) noexcept {
    std::uint32_t changed = (word & ~0xFFu) | opcode;
    // Made whole in a register, so that the word is stored whole, not as its low byte.
    asm("" : "+r"(changed));
    word = changed;
  }
  constexpr void addFlags(std::uint8_t f2, std::uint8_t f3) noexcept {
    word |= static_cast<std::uint32_t>(f2) << 16 | static_cast<std::uint32_t>(f3) << 24;
  }
};

constexpr std::uint8_t swappedSizeByte(std::uint32_t header) {
  return static_cast<std::uint8_t>(node_header::kSizeY.of(header) | (node_header::kSizeX.of(header) << 4));
}

// What one layout step reads from the input and writes into the output.
enum class NodeItem : std::uint8_t {
  Word,             // body word whose bits feed flag and lead bytes; not written
  NodeRef,          // u32 local node index -> u32 placeholder with a node-index fixup
  U16,              // u16 copied
  U16Zero,          // u16 read, u16 0 written
  U32,              // u32 copied
  FourBytes,        // four u8 copied
  Quad16,           // four u16 copied
  TwoU32,           // two u32 copied
  TwoU16,           // two u16 copied
  Scalar,           // mode 1: one u32; mode 2: function
  Pair,             // mode 1: two u32; mode 2: function
  Colour,           // mode 1: four u32; mode 2: function
  Generic,          // scalar for even opcodes, colour for odd ones (mode value exactly 3: four bytes)
  OperandOrRef,     // mode 3: node reference; otherwise generic
  ScalarOrDefault,  // mode field 0: the step's default f32 is written; otherwise a scalar
  GenericOrDefault, // mode field 0: the step's default (four lanes for odd opcodes); otherwise generic
  Function,         // u32 data offset of a program -> function reference
  InputRef,         // u32 input uid -> renumbered uid placeholder with an input fixup
  Tail,             // the common tail
  TailWithPair,     // the common tail, then a pair of mode H26..27
  PrefixLiteral,    // tail: u32 literal kept for the next compiled function
  PrefixProgram,    // tail: u32 data offset of a prefix program
  TailFunction,     // tail: H16 function operand
  RecordArray,      // u32 offset of the record array of opcodes 0/1 -> block reference
  WordArray,        // u32 offset of the word array of opcodes 44/45 -> block reference
  SubRecordList,    // u32 offset of a sub-record list -> block reference
  CountedWords,     // u32 offset of {u32 count; count u32} (opcodes 34/35 list form) -> block reference
  SharedRecord,     // u32 offset of {u32 id; u32 length; bytes}, shared by id -> block reference
  ValueRecord,      // u32 offset of a value record (value nodes)
  ReferenceWords,   // the node's reference words; their count comes from the step's field
  ValueScalar,      // value node V2: scalar that becomes a constant function under a pending prefix
  ValueCode,        // value node V3: mode 1 literal (code 4), mode 2 function (code 8)
  BitmapData,       // u32 data offset of bitmap or JPEG data
  BitmapSecond,     // u32 data offset of the second JPEG stream
  ProgramOffset,    // u32 data offset of a function node's pixel function
  Count
};

// Where a field of a rule or condition comes from.
enum class FieldSource : std::uint8_t {
  Header,   // the input header word
  Word,     // the first body word (W, S or A)
  Word2,    // the second body word (B)
  Derived,  // a per-opcode derived value, lo = its index
  Result,   // the code the translator of step lo returned (0 when the step did not run)
  One,      // the constant 1
};

struct NodeField {
  FieldSource source = FieldSource::One;
  std::uint8_t lo = 0;
  std::uint8_t width = 0;
};

constexpr NodeField headerBits(std::uint8_t lo, std::uint8_t width = 1) { return {FieldSource::Header, lo, width}; }
constexpr NodeField wordBits(std::uint8_t lo, std::uint8_t width = 1) { return {FieldSource::Word, lo, width}; }
constexpr NodeField word2Bits(std::uint8_t lo, std::uint8_t width = 1) { return {FieldSource::Word2, lo, width}; }
constexpr NodeField derivedValue(std::uint8_t index) { return {FieldSource::Derived, index, 32}; }
constexpr NodeField stepResult(std::uint8_t step) { return {FieldSource::Result, step, 32}; }
constexpr NodeField alwaysOne() { return {FieldSource::One, 0, 32}; }

enum class NodeCondition : std::uint8_t { Always, Equal, NotEqual, Between };

struct NodeStep {
  NodeItem item = NodeItem::Word;
  NodeField mode{};  // operand mode, or the count of ReferenceWords
  NodeCondition when = NodeCondition::Always;
  NodeField test{};
  std::uint8_t lo = 0;  // compared value (Between: inclusive range lo..hi)
  std::uint8_t hi = 0;
  std::uint8_t minVersion = 0;  // the step exists from this format version on
  std::uint32_t defaultBits = 0;  // ScalarOrDefault / GenericOrDefault
};

enum class FlagTransform : std::uint8_t { Copy, NonZero, IsZero, AtLeast2, Min11, Plus1, IsThree };
enum class FlagTarget : std::uint8_t { F2, F3, Lead };

// One placement of a field into an output byte: target |= transform(field) << bit.
struct FlagRule {
  NodeField from{};
  FlagTransform transform = FlagTransform::Copy;
  FlagTarget target = FlagTarget::F2;
  std::uint8_t bit = 0;
  std::uint8_t minVersion = 0;  // inclusive
  std::uint8_t endVersion = 255;  // exclusive
};

// Opcodes whose body needs more than the generic item walk.
enum class NodeHandler : std::uint8_t { Generic, ValueNode, Bitmap, FunctionNode };

inline constexpr unsigned kMaxLayoutSteps = 14;
inline constexpr unsigned kMaxLayoutRules = 16;
inline constexpr std::uint8_t kSameOpcode = 0xFF;

struct DecodedNode;
using NodeDeriveFn = void (*)(DecodedNode&);

struct NodeLayout {
  NodeHandler handler = NodeHandler::Generic;
  NodeDeriveFn derive = nullptr;  // fills DecodedNode::derived after each body word and at the end
  std::uint8_t outputOpcodeEven = kSameOpcode;  // for opcodes written as another one (bit 0 is kept)
  bool leadWord = false;  // the output body starts with a u32 built from Lead rules
  std::uint8_t stepCount = 0;
  std::uint8_t ruleCount = 0;
  std::array<NodeStep, kMaxLayoutSteps> steps{};
  std::array<FlagRule, kMaxLayoutRules> rules{};
  // Node flag bit 6 is set when this field equals the value (a function in the node's leading operand).
  bool hasFunctionFlag = false;
  NodeField functionFlagField{};
  std::uint8_t functionFlagValue = 0;
};

inline constexpr unsigned kNodeOpcodeCount = 46;

// The layout of an opcode; 28, 36 and every opcode above 45 get the tail-only default layout.
const NodeLayout& nodeLayoutFor(std::uint8_t opcode);
std::uint8_t outputOpcodeFor(std::uint8_t opcode);

// Where an item starts in the input: a cursor without default member values.
struct ItemStart {
  const std::uint8_t* ptr;
  std::uint64_t remaining;
  ItemStart() = default;
  ItemStart(const BinaryCursor& c) : ptr(c.ptr), remaining(c.remaining) {}  // NOLINT: a cursor's own place
  operator BinaryCursor() const { return {ptr, remaining}; }
};

// One item as read from the input. Plain fields, so that a decoded node's item array costs nothing until an
// item is read into it (the reader sets every field).
struct NodeItemRead {
  NodeItem item;  // concrete kind: generic operands are resolved to Scalar, Colour, FourBytes or NodeRef
  std::uint8_t step;   // the layout step (0xFF for the items of a tail)
  std::uint8_t mode;   // operand mode in effect (0..3)
  std::uint8_t count;  // fields actually read (u32, u16 or u8 units)
  std::uint32_t rawMode;  // the mode field as read, before taking its low bits
  ItemStart at;           // the input at the item's first byte
  std::array<std::uint32_t, 4> values;
};

inline constexpr unsigned kMaxNodeItems = 24;
inline constexpr std::uint8_t kTailStep = 0xFF;

struct DecodedNode {
  std::uint32_t header = 0;
  std::uint8_t opcode = 0;
  std::uint32_t formatVersion = 0;
  const NodeLayout* layout = nullptr;
  std::array<std::uint32_t, 2> words{};  // W (or S, A) and B
  std::array<std::uint32_t, 4> derived{};
  std::array<NodeItemRead, kMaxNodeItems> items;  // the first itemCount are read
  std::uint8_t itemCount = 0;
  BinaryCursor references{};        // reference words of value and function nodes (cut at the span end)
  std::uint32_t referenceCount = 0;  // as the node states it
  std::uint64_t bodyBytes = 0;       // bytes of the span the body consumed
};

// Reads the body behind the header word; the cursor stands after the header and is left behind the body.
DecodedNode decodeNodeBody(std::uint32_t header, BinaryCursor& body, std::uint32_t formatVersion);
// Reads the header word (0 for a span shorter than 4 bytes) and the body.
DecodedNode decodeNode(BinaryCursor span, std::uint32_t formatVersion);

const NodeItemRead* findStepItem(const DecodedNode& node, std::uint8_t step);
std::uint32_t nodeFieldValue(const DecodedNode& node, const NodeField& field,
                             const std::array<std::uint8_t, kMaxLayoutSteps>& results);
bool flagRuleApplies(const FlagRule& rule, std::uint32_t formatVersion);

// Applies every Lead/F2/F3 rule of the node's layout.
struct NodeFlagBytes {
  std::uint8_t f2 = 0;
  std::uint8_t f3 = 0;
  std::uint32_t lead = 0;
};
NodeFlagBytes computeNodeFlags(const DecodedNode& node, const std::array<std::uint8_t, kMaxLayoutSteps>& results);

// Largest body (behind the 4-byte output header) an opcode can write; value and function nodes add their
// reference words.
std::uint64_t maxNodeBodyBytes(std::uint8_t opcode, std::uint32_t referenceCount);

// Derived values of opcodes 2 and 3: the scalar's mode m and the blend class c.
inline constexpr std::uint8_t kDerivedScalarMode = 0;
inline constexpr std::uint8_t kDerivedBlendClass = 1;
// Derived values of bitmap nodes.
inline constexpr std::uint8_t kDerivedJpegPresent = 0;  // P = 8 and D not 0
inline constexpr std::uint8_t kDerivedOddPlain = 1;     // odd opcode, except with JPEG data
inline constexpr std::uint8_t kDerivedInputBitmap = 2;  // P = 0
inline constexpr std::uint8_t kDerivedJpegFormat = 3;   // P is 8 or 9
// Derived values that value and function nodes set while encoding.
inline constexpr std::uint8_t kDerivedSlotsInUse = 0;
inline constexpr std::uint8_t kDerivedDenseCount = 1;
inline constexpr std::uint8_t kDerivedPrefixFunction = 1;

// Steps whose values other items of the same body use.
inline constexpr std::uint8_t kRecordCountStep = 1;     // opcodes 0/1: the u16 record count
inline constexpr std::uint8_t kWordCountStep = 1;       // opcodes 44/45: n
inline constexpr std::uint8_t kBitmapSecondStep = 2;    // bitmap nodes: the second JPEG offset
inline constexpr std::uint8_t kValueRecordStep = 1;     // value nodes
inline constexpr std::uint8_t kFirstReferenceStep = 0;  // opcodes 20/21: the node read

// Record arrays of opcodes 0 and 1.
struct RecordArrayShape {
  bool inPlace = false;          // format 8 and later: the records are referenced where they are
  std::uint32_t form = 0;        // A = H24..25
  bool wide = false;             // odd opcode
  std::uint64_t recordBytes = 0; // output bytes per record
};
RecordArrayShape recordArrayShape(std::uint32_t header, std::uint32_t formatVersion);

// Word arrays of opcodes 44 and 45: (n x 6 + 1) or (n x 6 + 5) words.
constexpr std::uint64_t wordArrayBytes(std::uint8_t opcode, std::uint32_t n) {
  return (static_cast<std::uint64_t>(n) * 6 + ((opcode & 1) ? 5 : 1)) * 4;
}

// Bitmap formats.
bool isBitmapSourceFormat(std::uint32_t format);  // a format that is converted or referenced as a bitmap
std::uint32_t bitmapBytesPerPixel(std::uint32_t format);  // 0 for a format that is not a target
// Target format by H20..21 and opcode bit 0, per engine class.
std::uint32_t bitmapTargetFormat(std::uint32_t engine, std::uint32_t header);

// Pixel count of the first baseline frame of a JPEG stream; 0 when there is none.
std::uint32_t scanJpegSize(const std::uint8_t* data, std::uint64_t length);

// Sub-record lists: the items as read, before they are written.
enum class SubRecordKind : std::uint8_t { End = 0, Points = 1, Points2 = 2, Mark = 3, Spans = 4, Triple = 5 };

struct SubRecordItem {
  std::uint32_t word = 0;     // the item word I
  std::uint32_t kind = 0;     // I & 7
  std::uint64_t count = 0;    // n or m
  BinaryCursor payload{};     // the item's bytes behind I
};

// Reads the next item, moving the cursor behind it. False at the end of the list: kind 0, fewer than 4 bytes
// left for the item word, or a count whose bytes the span cannot hold.
bool nextSubRecordItem(BinaryCursor& cursor, SubRecordItem& item);
// Bytes the written item takes (without the list's closing 8 zero bytes).
std::uint64_t subRecordOutputBytes(const SubRecordItem& item);

}  // namespace talvex
