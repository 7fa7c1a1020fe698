/*
 * Rewrites a tree of value records, found through u32 offsets in the source data, into pool blocks
 * that reference one another. reencodeValue() makes a ValueWriter, whose record() reads a record's
 * first word, picks one of four layouts from its low three bits and recurses through child().
 * Placement leaves pass through fieldReference(), which writes their fields as sixteen constant
 * words, as operands per field, or as one host function. The memo, denseMode and the context's
 * prefix state are shared by the whole walk, so reads and translate calls depend on their order.
 */
#include "link/value_reencoder.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "link/function_operands.h"
#include "link/link_builder.h"
#include "link/node_reencoder.h"
#include "link/operand_translators.h"
#include "output/block_pool.h"
#include "output/buffer_view.h"

namespace talvex {
namespace {

constexpr std::uint32_t kOne = 0x3F800000u;
constexpr float kTwoPi = 6.2831855f;

// Values for header byte 0. kConstantFields and kHostFields lie on bits 2 and 3, where
// operandFields() puts the colour code instead; a leaf takes one of these paths, so they don't
// clash.
constexpr std::uint8_t kPlacementKind = 0x00;
constexpr std::uint8_t kPairKind = 0x20;
constexpr std::uint8_t kListKind = 0x40;
constexpr std::uint8_t kRepeatKind = 0x60;
constexpr std::uint8_t kComputedRepeatKind = 0x70;
constexpr std::uint8_t kConstantFields = 0x04;
constexpr std::uint8_t kHostFields = 0x08;
constexpr std::uint8_t kExtentsComputed = 0x10;

// The child count is stored in one header byte, hence 255.
constexpr std::uint32_t kMaxListChildren = 255;
// Each record is reserved whole before any nested block starts behind it in the data writer.
constexpr std::uint64_t kPlacementBytes = 24;
// Header, two child references and one function word.
constexpr std::uint64_t kPairBytes = 16;
constexpr std::uint64_t kListBytes = 8 + 4 * kMaxListChildren;
constexpr std::uint64_t kRepeatBytes = 16;
// The operand form with every field literal: extents 8, colour 16, d21, d23 and scale 8 each,
// rotation, d29 and x 4 each, 60 in all.
constexpr std::uint64_t kFieldBlockBytes = 60;
// Sixteen lanes of 4 bytes, as constantFields() writes them.
constexpr std::uint64_t kConstantBlockBytes = 64;

// Takes width bits of d starting at lo. width must stay below 32, or the shift that makes the mask
// is undefined.
constexpr std::uint32_t bits(std::uint32_t d, unsigned lo, unsigned width) { return (d >> lo) & ((1u << width) - 1); }

// The fields of a placement leaf in field-area order, with their modes.
struct Field {
  // 0 for an absent field, 1 for literal words, 2 for a program offset; 3 occupies space in the
  // area just for an odd colour.
  std::uint32_t mode = 0;
  std::uint32_t words = 0;  // literal words
};

// The members stand in the order of the source area, and readers must consume them in that order,
// as a field's position depends on the sizes of those before it. odd widens colour from one word
// to four.
struct PlacementFields {
  bool odd = false;
  Field colour, d21, d23, scale, rotation, d29, x;

  // Bytes the field takes in the field area: literals, a program offset, or (odd colour, mode 3) 4 bytes.
  static std::uint64_t entryBytes(const Field& f, bool colourBytes) {
    if (f.mode == 1) return 4ull * f.words;
    if (f.mode == 2) return 4;
    return f.mode == 3 && colourBytes ? 4 : 0;
  }
};

// The modes are two-bit groups from bit 19 of d upwards, except x's, which is the low two bits of
// the word x.
PlacementFields placementFields(std::uint32_t d, std::uint32_t x, bool odd) {
  PlacementFields p;
  p.odd = odd;
  p.colour = {bits(d, 19, 2), odd ? 4u : 1u};
  p.d21 = {bits(d, 21, 2), 2};
  p.d23 = {bits(d, 23, 2), 2};
  p.scale = {bits(d, 25, 2), 2};
  p.rotation = {bits(d, 27, 2), 1};
  p.d29 = {bits(d, 29, 2), 1};
  p.x = {bits(x, 0, 2), 1};
  return p;
}

// Clamped to what is left, so a short area ends as an empty cursor and remaining can't wrap round.
void skipBytes(BinaryCursor& c, std::uint64_t n) {
  if (n > c.remaining) n = c.remaining;
  c.ptr += n;
  c.remaining -= n;
}

float readF32(BinaryCursor& c) { return std::bit_cast<float>(readCursorU32(c)); }

// Scale and rotation at their place in the field area, without consuming it.
Extents fieldExtents(const PlacementFields& p, BinaryCursor area) {
  // A scale or rotation in mode 2 comes from a program and has no value yet, so the extents are
  // given as zeros.
  if (p.scale.mode == 2 || p.rotation.mode == 2) return {0.0f, 0.0f};
  skipBytes(area, PlacementFields::entryBytes(p.colour, p.odd));
  skipBytes(area, PlacementFields::entryBytes(p.d21, false));
  skipBytes(area, PlacementFields::entryBytes(p.d23, false));
  float sx = 1.0f, sy = 1.0f, a = 0.0f;
  if (p.scale.mode == 1) {
    sx = readF32(area);
    sy = readF32(area);
  } else {
    skipBytes(area, PlacementFields::entryBytes(p.scale, false));
  }
  if (p.rotation.mode == 1) a = readF32(area);
  return rotatedScaleExtents(sx, sy, a);
}

// Holds references to the caller's state and lives for one reencodeValue() call; what it changes
// in denseMode and memo stays with the caller.
struct ValueWriter {
  RelinkContext& context;
  std::uint32_t& denseMode;
  ValueRecordMemo& memo;

  EmbeddedContentSeam& seam() { return *context.link->seam; }
  bool hasJit() const {
    return context.builder != nullptr && context.builder->settings != nullptr && context.builder->settings->hasJit;
  }

  // Opens view on a new block in the shared data writer. The caller fills the view and must detach
  // it when done.
  DataBlock& newBlock(BufferView& view, std::uint64_t reserve) {
    DataBlock& block = *allocBlock(*context.link->pool, 4);
    attachBufferView(view, block, *context.link->dataWriter);
    ensureViewCapacity(view, reserve);
    return block;
  }

  // A child record: its block reference, or u32 0.
  void child(BufferView& view, std::uint32_t offset, std::uint32_t depth) {
    // The offset is laid out as four little-endian bytes so that a child goes through the same
    // cursor entry as the root record.
    std::uint8_t raw[4] = {static_cast<std::uint8_t>(offset), static_cast<std::uint8_t>(offset >> 8),
                           static_cast<std::uint8_t>(offset >> 16), static_cast<std::uint8_t>(offset >> 24)};
    BinaryCursor c{raw, 4};
    emitBlockReference(view, record(c, depth + 1));
  }

  // A function reference (function offset read from `at`), or a constant function; u32 0 when nothing was
  // compiled, so the record keeps its size.
  std::uint8_t function(BufferView& view, bool computed, BinaryCursor at, float constant, std::uint32_t selector) {
    // at is a copy, so the caller has to step over the offset word in its own cursor. The position
    // before the call shows whether anything was appended.
    FunctionResult ignored;
    const std::uint64_t before = view.pos;
    const std::uint8_t code = computed ? seam().translateFunctionOperand(context, ignored, view, at, selector)
                                       : seam().translateConstantOperand(context, view, constant, selector);
    if (view.pos == before) appendU32(view, 0);
    return code;
  }

  DataBlock* record(BinaryCursor& cursor, std::uint32_t depth);
  void placement(BufferView& view, std::uint8_t header[4], std::uint32_t d, BinaryCursor& in, std::uint32_t depth);
  void fieldReference(BufferView& view, std::uint8_t header[4], std::uint32_t d, std::uint32_t x, std::uint32_t p,
                      bool dynamic);
  void constantFields(BufferView& view, const PlacementFields& f, BinaryCursor area, bool extents);
  void operandFields(BufferView& view, std::uint8_t header[4], const PlacementFields& f, BinaryCursor area,
                     bool extents);
  void hostFields(BufferView& view, std::uint8_t header[4], const PlacementFields& f, BinaryCursor area,
                  bool extents);
};

// Writes one record and, through child(), those below it. The null results come before the memo
// entry and the block are made, so a refused record leaves neither behind.
DataBlock* ValueWriter::record(BinaryCursor& cursor, std::uint32_t depth) {
  if (cursor.remaining < 4) return nullptr;
  const std::uint32_t offset = readCursorU32(cursor);
  // Depth 256 is still written; a child at 257 becomes 0.
  if (offset == 0 || depth > kMaxValueDepth) return nullptr;
  const auto known = memo.find(offset);
  // A record still being written is a cycle: its reference is 0.
  if (known != memo.end()) return known->second;
  BinaryCursor in = dataSpanAt(context.data, offset);
  const std::uint32_t d = readCursorU32(in);
  const std::uint32_t kind = d & 7;
  if (kind > 3) return nullptr;
  // The null entry marks the record as in progress until the real block replaces it at the end.
  // Without it a record that reaches itself would recurse down to the depth limit.
  memo.emplace(offset, nullptr);
  // Set afresh for each record written, as the context carries the flag over from one record to
  // the next.
  context.prefixFlag = (d & 8) == 0 ? 1 : 0;

  static constexpr std::uint64_t kReserve[4] = {kPlacementBytes, kPairBytes, kListBytes, kRepeatBytes};
  BufferView view;
  DataBlock& block = newBlock(view, kReserve[kind]);
  // Keeps bytes 0 to 3 free, as the body's code still changes the header.
  appendU32(view, 0);  // the header, written last
  std::uint8_t header[4] = {0, 0, 0, 0};

  if (kind == 0) {
    placement(view, header, d, in, depth);
  } else {
    readNodePrefix(context, bits(d, 4, 2), in);
    if (kind == 1) {
      header[0] = kPairKind;
      // With bit 7 set, a function offset stands before the two children, but the function is
      // written after them. fn keeps its place while in moves on. With bit 7 clear, bit 6 chooses
      // the constant 1.0 or 0.0.
      BinaryCursor fn = in;
      if (d & 0x80) readCursorU32(in);
      child(view, readCursorU32(in), depth);
      child(view, readCursorU32(in), depth);
      function(view, (d & 0x80) != 0, fn, (d & 0x40) ? 1.0f : 0.0f, 10);
    } else if (kind == 2) {
      header[0] = kListKind;
      // The source count has 16 bits: a list of 300 is written with its first 255 children, and
      // the rest are left out.
      const std::uint32_t n = std::min(bits(d, 8, 16), kMaxListChildren);
      header[3] = static_cast<std::uint8_t>(n);
      // The value 1 means bit 6 set and bit 7 clear, so a literal word and a function offset are
      // not both present.
      const std::uint32_t literal = bits(d, 6, 2) == 1 ? readCursorU32(in) : 0;
      BinaryCursor fn = in;
      if (d & 0x80) readCursorU32(in);
      function(view, (d & 0x80) != 0, fn, static_cast<float>(literal), 11);
      for (std::uint32_t k = 0; k < n; ++k) child(view, readCursorU32(in), depth);
    } else {
      const std::uint32_t v = bits(d, 8, 20);
      // A plain count must fit header byte 3. 200 is stored there, while 300 turns the record into
      // the computed kind with a constant function of 300.0. A pending prefix forces that form
      // too, since it needs a function to carry it.
      const bool computed = (d & 0x80) != 0 || hasPendingPrefix(context) || v >= 256;
      header[0] = computed ? kComputedRepeatKind : kRepeatKind;
      if (!computed) header[3] = static_cast<std::uint8_t>(v);
      BinaryCursor fn = in;
      if (computed && (d & 0x80)) readCursorU32(in);
      // The source holds b before the optional a, while the output has a first. The plain form
      // ends after these two references, at 12 bytes; the computed one adds the function word.
      const std::uint32_t b = readCursorU32(in);
      const std::uint32_t a = (d & 0x40) ? readCursorU32(in) : 0;
      child(view, a, depth);
      child(view, b, depth);
      if (computed) function(view, (d & 0x80) != 0, fn, static_cast<float>(v), 9);
    }
  }
  for (int k = 0; k < 4; ++k) view.data[k] = header[k];
  detachBufferView(view);
  block.size = view.pos;
  // Replaces the in-progress mark, so later references to this offset share the block.
  memo[offset] = &block;
  return &block;
}

// Source words come in a fixed order: x if bit 31 is set, the area offset p if some field or
// prefix bit is set, then the child offsets. Each test must match what the source stored, or the
// words after it are misread.
void ValueWriter::placement(BufferView& view, std::uint8_t header[4], std::uint32_t d, BinaryCursor& in,
                            std::uint32_t depth) {
  const std::uint32_t x = (d & 0x80000000u) ? readCursorU32(in) : 0;
  const bool anyField = bits(d, 4, 2) != 0 || bits(d, 19, 12) != 0 || bits(x, 0, 2) != 0;
  const std::uint32_t p = anyField ? readCursorU32(in) : 0;
  header[0] = kPlacementKind;
  const std::uint32_t selector = bits(d, 6, 2);
  bool dynamic = false;
  if (selector == 1) {
    header[2] |= 0x01;
    const std::uint32_t slot = bits(d, 8, 8);
    // Slots 0 to 16 are kept; a larger one, such as 20, becomes 0.
    header[3] = static_cast<std::uint8_t>(slot < 17 ? slot : 0);
  } else if (selector == 2) {
    header[2] = static_cast<std::uint8_t>(header[2] | 0x02 | (bits(x, 2, 2) << 6));
    if (context.node != nullptr && (context.node->header & 1)) header[2] = static_cast<std::uint8_t>(header[2] | (bits(x, 4, 1) << 5));
    // The slot can't be fixed in the header when x supplies a field or the node is already in mode
    // 3. denseMode goes from 0 to 1 for a fixed slot and to 2 for a dynamic one; a later fixed
    // slot doesn't lower 2, and 3 is left alone.
    dynamic = bits(x, 0, 2) != 0 || denseMode == 3;
    if (!dynamic) {
      // The reference slot becomes the node's dense value index once the node is complete.
      header[3] = static_cast<std::uint8_t>(bits(d, 8, 8));
      // Offset 3 is header byte 3 of this record's block.
      view.block->fixups.push_back({3, fixupkind::kDenseIndex, bits(d, 8, 8)});
      if (denseMode == 0) denseMode = 1;
    } else if (denseMode != 3) {
      denseMode = 2;
    }
  }
  if (d & (1u << 18)) header[2] |= 0x10;
  if ((d & (1u << 16)) == 0) header[2] |= 0x08;
  // The same test as extents in fieldReference(). The two must agree, because in the operand form
  // the flag goes with two extra floats at the front of the field block.
  if (bits(d, 25, 4) != 0) header[0] |= kExtentsComputed;

  fieldReference(view, header, d, x, p, dynamic);

  // The code is not a count: 1 stands for four children, 2 for one, and 0 and 3 for none. Without
  // children one zero word is written, so the reference area is never empty.
  const std::uint32_t children = bits(d, 16, 2);
  const std::uint32_t count = children == 1 ? 4 : children == 2 ? 1 : 0;
  if (count == 0) appendU32(view, 0);
  for (std::uint32_t k = 0; k < count; ++k) child(view, readCursorU32(in), depth);
}

void ValueWriter::fieldReference(BufferView& view, std::uint8_t header[4], std::uint32_t d, std::uint32_t x,
                                 std::uint32_t p, bool dynamic) {
  const bool odd = context.node != nullptr && (context.node->header & 1) != 0;
  const PlacementFields f = placementFields(d, x, odd);
  const bool extents = bits(d, 25, 4) != 0;
  BinaryCursor area = p == 0 ? BinaryCursor{} : dataSpanAt(context.data, p);
  // Advances area past the prefix and may leave one pending, so it has to run before
  // hasPendingPrefix() is asked and before the first field is read.
  if (p != 0) readNodePrefix(context, bits(d, 4, 2), area);
  if (hasJit()) {
    // These are the high bits of the two-bit groups, so modes 2 and 3 rule out the constant form;
    // x & 2 does the same for x. What reaches constantFields() is therefore in mode 0 or 1.
    const std::uint32_t computedBits = 0x55500020u;  // D5, D20, D22, D24, D26, D28, D30
    const bool constant = (d & computedBits) == 0 && (x & 2) == 0 && !hasPendingPrefix(context);
    if (constant) {
      if (p == 0) {
        appendU32(view, 0);
        return;
      }
      header[0] |= kConstantFields;
      BufferView fields;
      DataBlock& block = newBlock(fields, kConstantBlockBytes);
      constantFields(fields, f, area, extents);
      detachBufferView(fields);
      emitBlockReference(view, block);
      return;
    }
    hostFields(view, header, f, area, extents);
    return;
  }
  // With no area, no prefix flag and no dynamic selector there is nothing to carry, and the
  // reference is 0.
  if (p == 0 && context.prefixFlag == 0 && !dynamic) {
    appendU32(view, 0);
    return;
  }
  BufferView fields;
  DataBlock& block = newBlock(fields, kFieldBlockBytes);
  if (p == 0) {
    // Only the prefix flag or a dynamic selector: a single constant function carries it.
    if (dynamic) {
      seam().translateConstantOperand(context, fields, static_cast<float>(header[3]), 0);
      header[2] |= 0x04;
    } else {
      seam().translateConstantOperand(context, fields, 0.0f, 0);
      // The low two bits of header byte 1 hold the d29 code, so the zero function stands in d29's
      // place.
      header[1] = 2;
    }
  } else {
    operandFields(fields, header, f, area, extents);
  }
  detachBufferView(fields);
  emitBlockReference(view, block);
}

// Lanes: colour 0 to 3, extents 4 and 5, d23 6 and 7, scale 8 and 9, rotation 10, d29 11, d21 12
// and 13, x 14. Absent fields keep the defaults set here, one for colour, extents and scale and
// zero elsewhere. hostFields() uses the same lane numbers.
void ValueWriter::constantFields(BufferView& view, const PlacementFields& f, BinaryCursor area, bool extents) {
  std::uint32_t lanes[16] = {kOne, kOne, kOne, kOne, kOne, kOne, 0, 0, kOne, kOne, 0, 0, 0, 0, 0, 0};
  if (extents) {
    // Done before the first read, as fieldExtents() expects the area at its start.
    const Extents e = fieldExtents(f, area);
    lanes[4] = std::bit_cast<std::uint32_t>(e.x);
    lanes[5] = std::bit_cast<std::uint32_t>(e.y);
  }
  auto read = [&area](const Field& field, std::uint32_t* at) {
    if (field.mode != 1) return;
    for (std::uint32_t k = 0; k < field.words; ++k) at[k] = readCursorU32(area);
  };
  // The calls follow the source order, not the lane order. A one-word colour goes to lane 3,
  // leaving lanes 0 to 2 at one.
  read(f.colour, f.odd ? &lanes[0] : &lanes[3]);
  read(f.d21, &lanes[12]);
  read(f.d23, &lanes[6]);
  read(f.scale, &lanes[8]);
  read(f.rotation, &lanes[10]);
  read(f.d29, &lanes[11]);
  read(f.x, &lanes[14]);
  for (std::uint32_t lane : lanes) appendU32(view, lane);
}

// Appends the fields in source order and packs the two-bit codes the translators return into the
// header.
void ValueWriter::operandFields(BufferView& view, std::uint8_t header[4], const PlacementFields& f,
                                BinaryCursor area, bool extents) {
  if (extents) {
    const Extents e = fieldExtents(f, area);
    appendF32(view, e.x);
    appendF32(view, e.y);
  }
  const std::uint8_t opcode = f.odd ? 1 : 0;
  const std::uint8_t colour = translateOperand(context, opcode, f.colour.mode, area, &view);
  const std::uint8_t d21 = translatePairOperand(context, f.d21.mode, area, &view);
  const std::uint8_t d23 = translatePairOperand(context, f.d23.mode, area, &view);
  const std::uint8_t scale = translatePairOperand(context, f.scale.mode, area, &view);
  const std::uint8_t rotation = translateFloatOperand(context, f.rotation.mode, area, &view);

  std::uint8_t d29 = 0;
  if (f.d29.mode == 2) {
    d29 = translateFloatOperand(context, 2, area, &view);
  } else if (hasPendingPrefix(context) && f.x.mode == 0 && denseMode != 3) {
    // A pending prefix needs a function. x is one when its mode is not 0 or denseMode is 3;
    // otherwise d29 is made a constant function here, of 0.0 if it is absent.
    const float value = f.d29.mode == 1 ? readF32(area) : 0.0f;
    d29 = seam().translateConstantOperand(context, view, value, 0);
  } else if (f.d29.mode == 1) {
    d29 = translateFloatOperand(context, 1, area, &view);
  }

  std::uint8_t xCode = 0;
  if (f.x.mode == 2) {
    xCode = translateFloatOperand(context, 2, area, &view);
  } else if (f.x.mode != 0 || denseMode == 3) {
    // The literal x is an integer and is converted, so 5 becomes 5.0. Without a literal the slot
    // already in header byte 3 is used.
    const float value = f.x.mode == 1 ? static_cast<float>(readCursorU32(area)) : static_cast<float>(header[3]);
    xCode = seam().translateConstantOperand(context, view, value, 0);
  }
  header[0] = static_cast<std::uint8_t>(header[0] | (d21 & 3) | ((colour & 3) << 2));
  // For example, codes d29 2, rotation 1, scale 1 and d23 0 give 2 + 4 + 16 = 0x16.
  header[1] = static_cast<std::uint8_t>((d29 & 3) | ((rotation & 3) << 2) | ((scale & 3) << 4) | ((d23 & 3) << 6));
  if (xCode == 2) header[2] |= 0x04;
}

// Builds one function that fills all lanes and appends its offset. If there is no builder or the
// generators can't be made, the word is 0 and kHostFields stays clear.
void ValueWriter::hostFields(BufferView& view, std::uint8_t header[4], const PlacementFields& f, BinaryCursor area,
                             bool extents) {
  if (context.builder == nullptr) {
    appendU32(view, 0);
    return;
  }
  AccessList access;
  HostGeneratorPair pair(context, access);
  if (!buildHostCodeGenerators(pair, true)) {
    appendU32(view, 0);
    return;
  }
  ++seam().compileCount;
  // Taken while area is still at its start; the translators below consume it.
  const Extents e = extents ? fieldExtents(f, area) : Extents{};
  if (f.odd) {
    translateVec4Operand(context, f.colour.mode, area, pair);
  } else {
    if (f.colour.mode != 3) {
      // A one-word colour supplies lane 3 alone, so lanes 0 to 2 are set to one here.
      const std::uint32_t ones[4] = {kOne, kOne, kOne, kOne};
      pair.selected->emitConstantValue(ones, 2, 0);
      pair.selected->emitConstantValue(ones, 1, 2);
    }
    translateScalarOperand(context, f.colour.mode, area, pair, 3, 2, 1.0f);
  }
  if (f.odd && f.colour.mode == 3) skipBytes(area, 4);  // colour bytes have no lanes here
  translateVec2Operand(context, f.d21.mode, area, pair, 12, 3, 0.0f, 0.0f);
  translateVec2Operand(context, f.d23.mode, area, pair, 6, 4, 0.0f, 0.0f);
  const std::uint32_t extentLanes[4] = {std::bit_cast<std::uint32_t>(e.x), std::bit_cast<std::uint32_t>(e.y), 0, 0};
  pair.selected->emitConstantValue(extentLanes, 2, 4);
  translateVec2Operand(context, f.scale.mode, area, pair, 8, 5, 1.0f, 1.0f);
  translateScalarOperand(context, f.rotation.mode, area, pair, 10, 6, 0.0f);
  translateScalarOperand(context, f.d29.mode, area, pair, 11, 7, 0.0f);
  translateScalarOperand(context, f.x.mode, area, pair, 14, 8, 0.0f);
  // Ends the function, so it must follow the last lane; the access list is applied after it.
  const std::uint32_t offset = finishHostCode(pair);
  applyAccessList(context, access);
  header[0] |= kHostFields;
  appendU32(view, offset);
}

}  // namespace

// Half and quarter turns are answered exactly, without the rounding of sin and cos: 0.75 leaves
// 0.25 and swaps the two scales. fmod keeps the sign of turns, hence the fabs in the quarter test.
Extents rotatedScaleExtents(float sx, float sy, float turns) {
  const float r = std::fmod(turns, 0.5f);
  if (r == 0.0f) return {std::fabs(sx), std::fabs(sy)};
  if (std::fabs(r) == 0.25f) return {std::fabs(sy), std::fabs(sx)};
  const float t = kTwoPi * turns;
  const float s = std::sin(t), c = std::cos(t);
  // Each extent is the larger of two corner distances; the other two corners mirror them. Scale
  // (2, 1) at 0.125 turns gives about 2.12 in both directions.
  return {std::max(std::fabs(sy * s - sx * c), std::fabs(sx * c + sy * s)),
          std::max(std::fabs(sx * s + sy * c), std::fabs(sy * c - sx * s))};
}

DataBlock* reencodeValue(RelinkContext& context, BinaryCursor& cursor, std::uint32_t& denseMode,
                         ValueRecordMemo& memo) {
  ValueWriter writer{context, denseMode, memo};
  return writer.record(cursor, 0);
}

}  // namespace talvex
