#include "link/import/node_encoding.h"

#include <algorithm>

#include "link/import/node_layouts.h"
#include "output/checks.h"

namespace talvex {
using namespace node_layouts;  // NOLINT: this file is where the layouts are read
namespace {

std::uint32_t rawFieldValue(const DecodedNode& node, const NodeField& field) {
  switch (field.source) {
    case FieldSource::Header:
      return extractBits(node.header, field.lo, field.width);
    case FieldSource::Word:
      return extractBits(node.words[0], field.lo, field.width);
    case FieldSource::Word2:
      return extractBits(node.words[1], field.lo, field.width);
    case FieldSource::Derived:
      return node.derived[field.lo & 3];
    case FieldSource::Result:
      return 0;
    case FieldSource::One:
      return 1;
  }
  return 0;
}

struct LayoutPasses {
  void (*decode)(DecodedNode&, BinaryCursor&);
  NodeFlagBytes (*flags)(const DecodedNode&, const std::array<std::uint8_t, kMaxLayoutSteps>&);
};

template <const NodeLayout& L>
NodeFlagBytes flagsOf(const DecodedNode& node, const std::array<std::uint8_t, kMaxLayoutSteps>& results) {
  return layoutFlags<L>(node, results);
}

constexpr std::array<LayoutPasses, kNodeOpcodeCount + 1> kLayoutPasses =
    tableByOpcode([]<const NodeLayout& L>() { return LayoutPasses{decodeSteps<L>, flagsOf<L>}; });

constexpr bool everyOpcodeHasPasses() {
  for (const LayoutPasses& p : kLayoutPasses)
    if (p.decode == nullptr || p.flags == nullptr) return false;
  return true;
}
static_assert(everyOpcodeHasPasses(), "a layout of the opcode table is missing from the compiled passes");

const LayoutPasses& passesFor(std::uint8_t opcode) { return kLayoutPasses[layoutIndex(opcode)]; }

}  // namespace

const NodeLayout& nodeLayoutFor(std::uint8_t opcode) {
  return opcode < kNodeOpcodeCount ? *kOpcodeLayouts.byOpcode[opcode] : kDefaultLayout;
}

std::uint8_t outputOpcodeFor(std::uint8_t opcode) {
  const NodeLayout& layout = nodeLayoutFor(opcode);
  if (layout.outputOpcodeEven == kSameOpcode) return opcode;
  return static_cast<std::uint8_t>(layout.outputOpcodeEven | (opcode & 1));
}

DecodedNode decodeNodeBody(std::uint32_t header, BinaryCursor& body, std::uint32_t formatVersion) {
  DecodedNode node;
  node.header = header;
  node.opcode = static_cast<std::uint8_t>(node_header::kOpcode.of(header));
  node.formatVersion = formatVersion;
  node.layout = &nodeLayoutFor(node.opcode);
  const std::uint64_t startRemaining = body.remaining;
  passesFor(node.opcode).decode(node, body);
  node.bodyBytes = startRemaining - body.remaining;
  return node;
}

DecodedNode decodeNode(BinaryCursor span, std::uint32_t formatVersion) {
  // A span without a whole header word has no body either.
  if (span.remaining < 4) span = {};
  const std::uint32_t header = readCursorU32(span);
  return decodeNodeBody(header, span, formatVersion);
}

const NodeItemRead* findStepItem(const DecodedNode& node, std::uint8_t step) {
  for (unsigned i = 0; i < node.itemCount; ++i)
    if (node.items[i].step == step) return &node.items[i];
  return nullptr;
}

std::uint32_t nodeFieldValue(const DecodedNode& node, const NodeField& field,
                             const std::array<std::uint8_t, kMaxLayoutSteps>& results) {
  if (field.source == FieldSource::Result) return field.lo < kMaxLayoutSteps ? results[field.lo] : 0;
  return rawFieldValue(node, field);
}

bool flagRuleApplies(const FlagRule& rule, std::uint32_t formatVersion) {
  return formatVersion >= rule.minVersion && formatVersion < rule.endVersion;
}

NodeFlagBytes computeNodeFlags(const DecodedNode& node, const std::array<std::uint8_t, kMaxLayoutSteps>& results) {
  TALVEX_CHECK(node.layout == &nodeLayoutFor(node.opcode), "a decoded node whose layout is not its opcode's");
  return passesFor(node.opcode).flags(node, results);
}

// Every opcode's layoutMaxBytes, the tail-only default last.
constexpr std::array<std::uint64_t, kNodeOpcodeCount + 1> kLayoutMaxBytes = [] {
  std::array<std::uint64_t, kNodeOpcodeCount + 1> t{};
  for (unsigned op = 0; op < kNodeOpcodeCount; ++op) t[op] = layoutMaxBytes(*kOpcodeLayouts.byOpcode[op]);
  t[kNodeOpcodeCount] = layoutMaxBytes(kDefaultLayout);
  return t;
}();

std::uint64_t maxNodeBodyBytes(std::uint8_t opcode, std::uint32_t referenceCount) {
  const NodeLayout& layout = nodeLayoutFor(opcode);
  std::uint64_t total = kLayoutMaxBytes[std::min<unsigned>(opcode, kNodeOpcodeCount)];
  const std::uint64_t refs = static_cast<std::uint64_t>(referenceCount) * 4;
  switch (layout.handler) {
    case NodeHandler::ValueNode:
      return total + 4 + refs * 2;  // the slot list with its count, and one reference per dense value index
    case NodeHandler::FunctionNode:
      return total + 4 + refs + 4;  // the slot list with its count, and the prefix function
    case NodeHandler::Bitmap:
      return total + 16;  // the input's four default words
    case NodeHandler::Generic:
      break;
  }
  return total;
}

RecordArrayShape recordArrayShape(std::uint32_t header, std::uint32_t formatVersion) {
  RecordArrayShape shape;
  shape.form = extractBits(header, 24, 2);
  shape.wide = (header & 1) != 0;
  const bool b = extractBits(header, 26, 1) != 0;
  if (formatVersion >= 8) {
    shape.inPlace = true;
    if (b)
      shape.recordBytes = (shape.wide ? 20u : 8u) + (shape.form == 1 ? 4u : 0u);
    else
      shape.recordBytes = 4u + (shape.wide ? 2u : 0u) + (shape.form == 1 ? 2u : 0u);
    return shape;
  }
  // Older records are re-packed into the current layout.
  const std::uint64_t evenForm = (shape.form & 1) == 0 ? 1 : 0;
  if (shape.form >= 2)
    shape.recordBytes = (evenForm + (shape.wide ? 5 : 2)) * 4;
  else
    shape.recordBytes = (evenForm + (shape.wide ? 1 : 0)) * 2 + 4;
  return shape;
}

// ---- bitmaps ---------------------------------------------------------------------------------------------------

namespace {

struct BitmapFormatInfo {
  std::uint32_t format;
  std::uint32_t bytesPerPixel;  // as a target format; 0 when it is only a source
};

constexpr BitmapFormatInfo kBitmapFormats[] = {
    {1, 1}, {2, 0}, {3, 4}, {5, 2}, {6, 0}, {7, 8}, {17, 2}, {18, 0}, {19, 8}, {33, 4}, {34, 0}, {35, 16},
};

// Target formats by H20..21 + 4 x (opcode bit 0).
constexpr std::array<std::uint32_t, 8> kCpuTargetFormats = {5, 5, 33, 33, 3, 35, 35, 35};
constexpr std::array<std::uint32_t, 8> kGpuTargetFormats = {1, 5, 17, 33, 3, 7, 19, 35};

}  // namespace

bool isBitmapSourceFormat(std::uint32_t format) {
  for (const BitmapFormatInfo& info : kBitmapFormats)
    if (info.format == format) return true;
  return false;
}

std::uint32_t bitmapBytesPerPixel(std::uint32_t format) {
  for (const BitmapFormatInfo& info : kBitmapFormats)
    if (info.format == format) return info.bytesPerPixel;
  return 0;
}

std::uint32_t bitmapTargetFormat(std::uint32_t engine, std::uint32_t header) {
  const std::uint32_t index = node_header::kDepthClass.of(header) + 4 * (header & 1);
  return isCpuEngine(engine) ? kCpuTargetFormats[index] : kGpuTargetFormats[index];
}

std::uint32_t scanJpegSize(const std::uint8_t* data, std::uint64_t length) {
  if (data == nullptr || length < 10) return 0;
  const std::uint64_t end = length - 10;
  std::uint64_t p = 0;
  while (p < end) {
    if (data[p] != 0xFF) {
      p += 1;
    } else if (data[p + 1] != 0xC0) {
      p += 2;
    } else if (data[p + 2] == 0xFF) {
      p += 2;
    } else if (data[p + 4] != 8) {
      p += 5;
    } else {
      const std::uint32_t height = (static_cast<std::uint32_t>(data[p + 5]) << 8) | data[p + 6];
      const std::uint32_t width = (static_cast<std::uint32_t>(data[p + 7]) << 8) | data[p + 8];
      return height * width;
    }
  }
  return 0;
}

// ---- sub-record lists ------------------------------------------------------------------------------------------

bool nextSubRecordItem(BinaryCursor& cursor, SubRecordItem& item) {
  if (cursor.remaining < 4) return false;
  item = {};
  item.word = readCursorU32(cursor);
  item.kind = item.word & 7;
  std::uint64_t bytes = 0;
  switch (item.kind) {
    case 0:
      return false;
    case 1:
    case 2:
      item.count = item.word >> 3;
      if (item.count > cursor.remaining / 4) return false;
      bytes = item.count * 4;
      break;
    case 4:
      item.count = item.word >> 3;
      if (item.count > cursor.remaining / 8) return false;
      bytes = item.count * 8;
      break;
    case 5:
      bytes = std::min<std::uint64_t>(12, cursor.remaining);
      break;
    default:
      break;
  }
  item.payload = {cursor.ptr, bytes};
  cursor.ptr += bytes;
  cursor.remaining -= bytes;
  return true;
}

std::uint64_t subRecordOutputBytes(const SubRecordItem& item) {
  switch (item.kind) {
    case 1:
    case 2:
      return 8 + item.count * 8;
    case 3:
      return 4;
    case 4:
      return 8 + item.count * 6 + ((item.count & 1) ? 2 : 0);
    case 5:
      return 16;
    default:
      return 0;
  }
}

}  // namespace talvex
