#include "link/import/value_reencoder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>

#include "codegen/code_generator.h"
#include "link/functions/function_operands.h"
#include "link/functions/variable_access.h"
#include "link/import/link_builder.h"
#include "link/import/node_encoding.h"
#include "link/import/node_reencoder.h"
#include "link/import/operand_translators.h"
#include "output/block_pool.h"
#include "output/buffer_view.h"
#include "output/data_block.h"

namespace talvex {
namespace {

constexpr std::uint32_t kOne = 0x3F800000u;  // 1.0f
constexpr std::uint32_t kMaxListChildren = 255;
// The largest field block: extents, four colour words, three pairs and three scalars.
constexpr std::uint64_t kFieldBlockBytes = 60;
constexpr std::uint64_t kLaneBlockBytes = 64;

enum RecordKind : std::uint32_t { kPlacement = 0, kPair = 1, kList = 2, kRepeat = 3 };

// Selector values of the functions of each record and field.
namespace selector {
inline constexpr std::uint32_t kRepeat = 9;
inline constexpr std::uint32_t kPair = 10;
inline constexpr std::uint32_t kList = 11;
inline constexpr std::uint32_t kColour = 2;
inline constexpr std::uint32_t kField21 = 3;
inline constexpr std::uint32_t kField23 = 4;
inline constexpr std::uint32_t kScale = 5;
inline constexpr std::uint32_t kRotation = 6;
inline constexpr std::uint32_t kField29 = 7;
inline constexpr std::uint32_t kFieldX = 8;
}  // namespace selector

// The 2-bit modes of a placement leaf, in field-area order.
struct PlacementModes {
  std::uint32_t prefix = 0;
  std::uint32_t colour = 0;
  std::uint32_t field21 = 0;
  std::uint32_t field23 = 0;
  std::uint32_t scale = 0;
  std::uint32_t rotation = 0;
  std::uint32_t field29 = 0;
  std::uint32_t x = 0;

  bool extentsComputed() const { return scale != 0 || rotation != 0; }
  // Modes 2 and 3 (and a program prefix) need more than plain data.
  bool onlyLiterals() const {
    const std::uint32_t all = prefix | colour | field21 | field23 | scale | rotation | field29 | x;
    return (all & 2) == 0;
  }
};

PlacementModes placementModes(std::uint32_t d, std::uint32_t x) {
  return {extractBits(d, 4, 2),  extractBits(d, 19, 2), extractBits(d, 21, 2), extractBits(d, 23, 2),
          extractBits(d, 25, 2), extractBits(d, 27, 2), extractBits(d, 29, 2), extractBits(x, 0, 2)};
}

// Bytes a field takes in the field area: literal words for mode 1, a program offset for mode 2, and for odd
// opcodes the four colour bytes of a colour in mode 3.
std::uint32_t fieldAreaBytes(std::uint32_t mode, std::uint32_t literalWords, bool colourBytes) {
  switch (mode) {
    case 1:
      return 4 * literalWords;
    case 2:
      return 4;
    case 3:
      return colourBytes ? 4 : 0;
    default:
      return 0;
  }
}

std::uint32_t colourWords(bool odd) { return odd ? 4 : 1; }

void skipBytes(BinaryCursor& cursor, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; i += 4) readCursorU32(cursor);
}

// Extents from the scale and rotation of the field area, read without consuming it; area stands after the
// prefix words.
ScaleExtents placementExtents(const PlacementModes& m, BinaryCursor area, bool odd) {
  if (m.scale == 2 || m.rotation == 2) return {0.0f, 0.0f};
  skipBytes(area, fieldAreaBytes(m.colour, colourWords(odd), odd));
  skipBytes(area, fieldAreaBytes(m.field21, 2, false));
  skipBytes(area, fieldAreaBytes(m.field23, 2, false));
  float sx = 1.0f;
  float sy = 1.0f;
  if (m.scale == 1) {
    sx = std::bit_cast<float>(readCursorU32(area));
    sy = std::bit_cast<float>(readCursorU32(area));
  }
  const float turns = m.rotation == 1 ? std::bit_cast<float>(readCursorU32(area)) : 0.0f;
  return rotatedScaleExtents(sx, sy, turns);
}

bool linkHasJit(const RelinkContext& context) {
  return context.builder != nullptr && context.builder->settings != nullptr && context.builder->settings->hasJit != 0;
}

struct ValueFrame {
  ValueRecordMemo::iterator memoEntry;
  std::uint32_t kind = 0;
  DataBlock* block = nullptr;
  BufferView view;
  std::uint8_t header[4] = {};
  // Children in output order: from the array, or for lists straight from the record's words.
  std::uint32_t children[4] = {};
  BinaryCursor listChildren{};
  std::uint32_t childCount = 0;
  std::uint32_t nextChild = 0;
  // The function written after the children (pairs and computed repeats).
  bool tailPending = false;
  bool tailProgram = false;
  BinaryCursor tailAt{};
  float tailValue = 0;
  std::uint32_t tailSelector = 0;
};

class ValueWalk {
 public:
  ValueWalk(RelinkContext& context, std::uint32_t& denseMode, ValueRecordMemo& memo)
      : context_(context), denseMode_(denseMode), memo_(memo) {}

  DataBlock* run(std::uint32_t rootOffset) {
    DataBlock* root = visit(rootOffset);
    while (!frames_.empty()) {
      ValueFrame& frame = frames_.back();
      if (frame.nextChild < frame.childCount) {
        const std::uint32_t offset =
            frame.kind == kList ? readCursorU32(frame.listChildren) : frame.children[frame.nextChild];
        ++frame.nextChild;
        // References stay valid while frames are pushed: the frames live in a deque.
        emitBlockReference(frame.view, visit(offset));
        continue;
      }
      if (frame.tailPending) {
        frame.tailPending = false;
        writeFunction(frame.view, frame.tailProgram, frame.tailAt, frame.tailValue, frame.tailSelector);
      }
      close(frame);
      frames_.pop_back();
    }
    return root;
  }

 private:
  FunctionCompilerSeam& seam() { return *context_.link->seams.functions; }

  // The block of the record at offset: a new frame, a memo entry, or none (no record, or a cycle).
  DataBlock* visit(std::uint32_t offset) {
    if (offset == 0) return nullptr;
    const auto found = memo_.lower_bound(offset);
    if (found != memo_.end() && found->first == offset) return found->second;  // none while still being written
    BinaryCursor record = dataSpanAt(context_.data, offset);
    const std::uint32_t d = readCursorU32(record);
    context_.prefixFlag = (d & 8) == 0 ? 1 : 0;
    const std::uint32_t kind = d & 7;
    if (kind > kRepeat) return nullptr;

    DataBlock* block = allocBlock(*context_.link->pool, 4);
    const auto entry = memo_.emplace_hint(found, offset, nullptr);
    ValueFrame& frame = frames_.emplace_back();
    frame.memoEntry = entry;
    frame.kind = kind;
    frame.block = block;
    attachBufferView(frame.view, *block, *context_.link->dataWriter);
    // Everything the record writes is reserved now: blocks of its children and functions start behind it.
    ensureViewCapacity(frame.view, recordBytes(kind, d));
    appendU32(frame.view, 0);  // the header, written last
    switch (kind) {
      case kPlacement:
        openPlacement(frame, d, record);
        break;
      case kPair:
        openPair(frame, d, record);
        break;
      case kList:
        openList(frame, d, record);
        break;
      default:
        openRepeat(frame, d, record);
        break;
    }
    return block;
  }

  static std::uint64_t recordBytes(std::uint32_t kind, std::uint32_t d) {
    switch (kind) {
      case kPlacement:
        return 4 + 4 + 16;
      case kList:
        return 4 + 4 + 4 * std::uint64_t{std::min(extractBits(d, 8, 16), kMaxListChildren)};
      default:
        return 16;
    }
  }

  void close(ValueFrame& frame) {
    frame.memoEntry->second = frame.block;
    std::copy(frame.header, frame.header + 4, frame.view.data);
    detachBufferView(frame.view);
  }

  // A function reference; a record of fixed layout keeps its word when no function could be written.
  void writeFunction(BufferView& view, bool program, BinaryCursor at, float value, std::uint32_t selectorValue) {
    const std::uint64_t before = view.pos;
    if (program) {
      FunctionResult ignored;
      seam().translateFunctionOperand(context_, ignored, view, at, selectorValue);
    } else {
      seam().translateConstantOperand(context_, view, value, selectorValue);
    }
    if (view.pos == before) appendU32(view, 0);
  }

  void openPair(ValueFrame& frame, std::uint32_t d, BinaryCursor& record) {
    readNodePrefix(context_, extractBits(d, 4, 2), record);
    frame.tailPending = true;
    frame.tailSelector = selector::kPair;
    if ((d & 0x80) != 0) {
      frame.tailProgram = true;
      frame.tailAt = record;
      readCursorU32(record);
    } else {
      frame.tailValue = (d & 0x40) != 0 ? 1.0f : 0.0f;
    }
    frame.children[0] = readCursorU32(record);
    frame.children[1] = readCursorU32(record);
    frame.childCount = 2;
    frame.header[0] = 0x20;
  }

  void openList(ValueFrame& frame, std::uint32_t d, BinaryCursor& record) {
    readNodePrefix(context_, extractBits(d, 4, 2), record);
    const std::uint32_t literal = extractBits(d, 6, 2) == 1 ? readCursorU32(record) : 0;
    const bool program = (d & 0x80) != 0;
    const BinaryCursor programAt = record;
    if (program) readCursorU32(record);
    const std::uint32_t n = std::min(extractBits(d, 8, 16), kMaxListChildren);
    frame.header[0] = 0x40;
    frame.header[3] = static_cast<std::uint8_t>(n);
    writeFunction(frame.view, program, programAt, static_cast<float>(literal), selector::kList);
    frame.listChildren = record;
    frame.childCount = n;
  }

  void openRepeat(ValueFrame& frame, std::uint32_t d, BinaryCursor& record) {
    readNodePrefix(context_, extractBits(d, 4, 2), record);
    const std::uint32_t v = extractBits(d, 8, 20);
    const bool program = (d & 0x80) != 0;
    const bool computed = program || hasPendingPrefix(context_) || v >= 256;
    if (computed) {
      frame.tailPending = true;
      frame.tailSelector = selector::kRepeat;
      frame.tailProgram = program;
      frame.tailValue = static_cast<float>(v);
      if (program) {
        frame.tailAt = record;
        readCursorU32(record);
      }
    }
    const std::uint32_t b = readCursorU32(record);
    const std::uint32_t a = (d & 0x40) != 0 ? readCursorU32(record) : 0;
    frame.children[0] = a;
    frame.children[1] = b;
    frame.childCount = 2;
    frame.header[0] = computed ? 0x70 : 0x60;
    frame.header[3] = computed ? 0 : static_cast<std::uint8_t>(v);
  }

  void openPlacement(ValueFrame& frame, std::uint32_t d, BinaryCursor& record) {
    const bool odd = context_.node != nullptr && (context_.node->header & 1) != 0;
    const std::uint32_t x = (d >> 31) != 0 ? readCursorU32(record) : 0;
    const PlacementModes modes = placementModes(d, x);
    const bool anyField = modes.prefix != 0 || extractBits(d, 19, 12) != 0 || modes.x != 0;
    const std::uint32_t p = anyField ? readCursorU32(record) : 0;
    switch (extractBits(d, 16, 2)) {
      case 1:
        for (std::uint32_t& child : frame.children) child = readCursorU32(record);
        frame.childCount = 4;
        break;
      case 2:
        frame.children[0] = readCursorU32(record);
        frame.childCount = 1;
        break;
      default:
        frame.childCount = 1;  // a single u32 0
        break;
    }

    std::uint8_t* header = frame.header;
    if (modes.extentsComputed()) header[0] |= 0x10;
    bool dynamicSelector = false;
    switch (extractBits(d, 6, 2)) {
      case 1: {
        header[2] |= 0x01;
        const std::uint32_t b = extractBits(d, 8, 8);
        header[3] = static_cast<std::uint8_t>(b < 17 ? b : 0);
        break;
      }
      case 2:
        header[2] |= static_cast<std::uint8_t>(0x02 | (extractBits(x, 2, 2) << 6) | (odd ? extractBits(x, 4, 1) << 5 : 0));
        dynamicSelector = modes.x != 0 || denseMode_ == 3;
        if (dynamicSelector) {
          header[3] = 0;
          if (denseMode_ != 3) denseMode_ = 2;
        } else {
          // A reference slot of the node, numbered densely once the node is complete.
          header[3] = static_cast<std::uint8_t>(extractBits(d, 8, 8));
          frame.block->fixups.push_back({3, fixupkind::kDenseIndex, header[3]});
          if (denseMode_ == 0) denseMode_ = 1;
        }
        break;
      default:
        break;
    }
    header[2] |= static_cast<std::uint8_t>(extractBits(d, 18, 1) << 4);
    if ((d & (1u << 16)) == 0) header[2] |= 0x08;

    BinaryCursor area = p != 0 ? dataSpanAt(context_.data, p) : BinaryCursor{};
    if (p != 0) readNodePrefix(context_, modes.prefix, area);
    if (!linkHasJit(context_)) {
      writeOperandFields(frame, modes, area, p != 0, odd, dynamicSelector);
    } else if (modes.onlyLiterals() && !hasPendingPrefix(context_)) {
      writeLaneBlock(frame, modes, area, p != 0, odd);
    } else {
      writeHostFunction(frame, modes, area, odd);
    }
  }

  // All fields constant: the 16 lanes as plain data, or u32 0 without a field area.
  void writeLaneBlock(ValueFrame& frame, const PlacementModes& m, BinaryCursor area, bool hasArea, bool odd) {
    if (!hasArea) {
      appendU32(frame.view, 0);
      return;
    }
    std::uint32_t lanes[16] = {kOne, kOne, kOne, kOne, kOne, kOne, 0, 0, kOne, kOne, 0, 0, 0, 0, 0, 0};
    const ScaleExtents extents = placementExtents(m, area, odd);
    auto literal = [&area](std::uint32_t mode, std::uint32_t* to, std::uint32_t words) {
      if (mode != 1) return;
      for (std::uint32_t i = 0; i < words; ++i) to[i] = readCursorU32(area);
    };
    literal(m.colour, odd ? &lanes[0] : &lanes[3], colourWords(odd));
    literal(m.field21, &lanes[12], 2);
    literal(m.field23, &lanes[6], 2);
    literal(m.scale, &lanes[8], 2);
    literal(m.rotation, &lanes[10], 1);
    literal(m.field29, &lanes[11], 1);
    literal(m.x, &lanes[14], 1);
    if (m.extentsComputed()) {
      lanes[4] = std::bit_cast<std::uint32_t>(extents.x);
      lanes[5] = std::bit_cast<std::uint32_t>(extents.y);
    }
    DataBlock& block = *allocBlock(*context_.link->pool, 16);
    BufferView view;
    attachBufferView(view, block, *context_.link->dataWriter);
    ensureViewCapacity(view, kLaneBlockBytes);
    for (std::uint32_t lane : lanes) appendU32(view, lane);
    detachBufferView(view);
    emitBlockReference(frame.view, block);
    frame.header[0] |= 0x04;
  }

  // One host function storing the 16 lanes, the node's pending prefix compiled first. Without a generator
  // for the engine's host the reference is u32 0.
  void writeHostFunction(ValueFrame& frame, const PlacementModes& m, BinaryCursor area, bool odd) {
    AccessList access;
    HostGenerator pair(context_, access);
    if (!buildHostCodeGenerators(pair, true)) {
      clearPendingPrefix(context_);  // as every function does that cannot be compiled
      appendU32(frame.view, 0);
      return;
    }
    ++seam().compileCount;
    CodeGenerator& generator = *pair.selected;
    const ScaleExtents extents = m.extentsComputed() ? placementExtents(m, area, odd) : ScaleExtents{1.0f, 1.0f};
    if (odd) {
      if (m.colour == 3)
        readCursorU32(area);  // colour bytes have no lanes here
      else
        translateVec4Operand(context_, m.colour, area, generator);
    } else if (m.colour != 3) {
      constexpr std::uint32_t kOnes[4] = {kOne, kOne, kOne, 0};
      generator.emitConstantValue(kOnes, 2, 0);
      generator.emitConstantValue(kOnes, 1, 2);
      translateScalarOperand(context_, m.colour, area, generator, 3, selector::kColour, 1.0f);
    }
    translateVec2Operand(context_, m.field21, area, generator, 12, selector::kField21, {0.0f, 0.0f});
    translateVec2Operand(context_, m.field23, area, generator, 6, selector::kField23, {0.0f, 0.0f});
    const std::uint32_t extentLanes[4] = {std::bit_cast<std::uint32_t>(extents.x),
                                          std::bit_cast<std::uint32_t>(extents.y), 0, 0};
    generator.emitConstantValue(extentLanes, 2, 4);
    translateVec2Operand(context_, m.scale, area, generator, 8, selector::kScale, {1.0f, 1.0f});
    translateScalarOperand(context_, m.rotation, area, generator, 10, selector::kRotation, 0.0f);
    translateScalarOperand(context_, m.field29, area, generator, 11, selector::kField29, 0.0f);
    translateScalarOperand(context_, m.x, area, generator, 14, selector::kFieldX, 0.0f);
    const std::uint32_t offset = finishHostCode(pair);
    recordAccessList(context_, access);
    appendU32(frame.view, offset);
    frame.header[0] |= 0x08;
  }

  // Without host code: a field block of literals and function references, with their codes in the header.
  void writeOperandFields(ValueFrame& frame, const PlacementModes& m, BinaryCursor area, bool hasArea, bool odd,
                          bool dynamicSelector) {
    std::uint8_t* header = frame.header;
    if (!hasArea && context_.prefixFlag == 0 && !dynamicSelector) {
      appendU32(frame.view, 0);
      return;
    }
    DataBlock& block = *allocBlock(*context_.link->pool, 4);
    BufferView view;
    attachBufferView(view, block, *context_.link->dataWriter);
    ensureViewCapacity(view, kFieldBlockBytes);
    if (!hasArea) {
      // Only the function that carries the prefix flag or the dynamic selector's value.
      if (dynamicSelector) {
        const std::uint8_t code = seam().translateConstantOperand(context_, view, static_cast<float>(header[3]), 0);
        if (code == 2) header[2] |= 0x04;
      } else {
        header[1] = seam().translateConstantOperand(context_, view, 0.0f, 0);
      }
    } else {
      if (m.extentsComputed()) {
        const ScaleExtents extents = placementExtents(m, area, odd);
        appendF32(view, extents.x);
        appendF32(view, extents.y);
      }
      const std::uint8_t colour = translateOperand(context_, odd ? 1 : 0, m.colour, area, &view);
      const std::uint8_t field21 = translatePairOperand(context_, m.field21, area, &view);
      const std::uint8_t field23 = translatePairOperand(context_, m.field23, area, &view);
      const std::uint8_t scale = translatePairOperand(context_, m.scale, area, &view);
      const std::uint8_t rotation = translateFloatOperand(context_, m.rotation, area, &view);
      const bool xAsFunction = m.x != 0 || denseMode_ == 3;
      const std::uint8_t field29 = translateFloatOperandWithPrefix(
          context_, hasPendingPrefix(context_) && !xAsFunction, m.field29, area, 0.0f, &view);
      std::uint8_t xCode = 0;
      if (m.x == 2) {
        xCode = translateFloatOperand(context_, m.x, area, &view);
      } else if (xAsFunction) {
        const float value = m.x == 1 ? static_cast<float>(readCursorU32(area)) : static_cast<float>(header[3]);
        xCode = seam().translateConstantOperand(context_, view, value, 0);
      }
      header[0] |= static_cast<std::uint8_t>((field21 & 3) | ((colour & 3) << 2));
      header[1] = static_cast<std::uint8_t>((field29 & 3) | ((rotation & 3) << 2) | ((scale & 3) << 4) |
                                            ((field23 & 3) << 6));
      if (xCode == 2) header[2] |= 0x04;
    }
    detachBufferView(view);
    emitBlockReference(frame.view, block);
  }

  RelinkContext& context_;
  std::uint32_t& denseMode_;
  ValueRecordMemo& memo_;
  std::deque<ValueFrame, AlignedAllocator<ValueFrame>> frames_;
};

}  // namespace

ScaleExtents rotatedScaleExtents(float sx, float sy, float turns) {
  const float ax = std::fabs(sx);
  const float ay = std::fabs(sy);
  const float r = std::fmod(turns, 0.5f);
  if (r == 0.0f) return {ax, ay};
  if (std::fabs(r) == 0.25f) return {ay, ax};
  const float t = 6.28318548f * turns;
  const float s = std::sin(t);
  const float c = std::cos(t);
  auto larger = [](float a, float b) { return a < b ? b : a; };
  return {larger(std::fabs(sy * s - sx * c), std::fabs(sx * c + sy * s)),
          larger(std::fabs(sx * s + sy * c), std::fabs(sy * c - sx * s))};
}

DataBlock* reencodeValue(RelinkContext& context, BinaryCursor& cursor, std::uint32_t& denseMode,
                         ValueRecordMemo& memo) {
  const std::uint32_t offset = readCursorU32(cursor);
  if (offset == 0) return nullptr;
  ValueWalk walk(context, denseMode, memo);
  return walk.run(offset);
}

}  // namespace talvex
