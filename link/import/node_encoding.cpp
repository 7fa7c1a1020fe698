#include "link/import/node_encoding.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "output/checks.h"

namespace talvex {
namespace {

// ---- layout builders -------------------------------------------------------------------------------------------

struct Step {
  NodeStep s;
  constexpr explicit Step(NodeItem item) : s{} { s.item = item; }
  constexpr Step mode(NodeField field) const {
    Step r = *this;
    r.s.mode = field;
    return r;
  }
  constexpr Step ifEqual(NodeField field, std::uint8_t value) const {
    Step r = *this;
    r.s.when = NodeCondition::Equal;
    r.s.test = field;
    r.s.lo = value;
    return r;
  }
  constexpr Step ifNotEqual(NodeField field, std::uint8_t value) const {
    Step r = ifEqual(field, value);
    r.s.when = NodeCondition::NotEqual;
    return r;
  }
  constexpr Step ifBetween(NodeField field, std::uint8_t lo, std::uint8_t hi) const {
    Step r = ifEqual(field, lo);
    r.s.when = NodeCondition::Between;
    r.s.hi = hi;
    return r;
  }
  constexpr Step since(std::uint8_t version) const {
    Step r = *this;
    r.s.minVersion = version;
    return r;
  }
  constexpr Step orDefault(std::uint32_t bits) const {
    Step r = *this;
    r.s.defaultBits = bits;
    return r;
  }
};

struct Rule {
  FlagRule r;
  constexpr Rule(NodeField from, FlagTarget target, std::uint8_t bit) : r{} {
    r.from = from;
    r.target = target;
    r.bit = bit;
  }
  constexpr Rule as(FlagTransform transform) const {
    Rule x = *this;
    x.r.transform = transform;
    return x;
  }
  constexpr Rule versions(std::uint8_t from, std::uint8_t to) const {
    Rule x = *this;
    x.r.minVersion = from;
    x.r.endVersion = to;
    return x;
  }
};

constexpr Rule f2(NodeField from, std::uint8_t bit) { return Rule(from, FlagTarget::F2, bit); }
constexpr Rule f3(NodeField from, std::uint8_t bit) { return Rule(from, FlagTarget::F3, bit); }
constexpr Rule lead(NodeField from, std::uint8_t bit) { return Rule(from, FlagTarget::Lead, bit); }

constexpr NodeField H(std::uint8_t lo, std::uint8_t width = 1) { return headerBits(lo, width); }
constexpr NodeField W(std::uint8_t lo, std::uint8_t width = 1) { return wordBits(lo, width); }
constexpr NodeField B(std::uint8_t lo, std::uint8_t width = 1) { return word2Bits(lo, width); }
constexpr NodeField R(std::uint8_t step) { return stepResult(step); }
constexpr NodeField D(std::uint8_t index) { return derivedValue(index); }

using I = NodeItem;
using T = FlagTransform;

constexpr std::uint32_t kF32Zero = 0x00000000u;
constexpr std::uint32_t kF32One = 0x3F800000u;
constexpr std::uint32_t kF32Ten = 0x41200000u;

struct LayoutOptions {
  NodeHandler handler = NodeHandler::Generic;
  NodeDeriveFn derive = nullptr;
  std::uint8_t outputOpcodeEven = kSameOpcode;
  bool leadWord = false;
  bool hasFunctionFlag = false;
  NodeField functionFlagField{};
  std::uint8_t functionFlagValue = 0;
};

constexpr NodeLayout makeLayout(std::initializer_list<Step> steps, std::initializer_list<Rule> rules,
                                LayoutOptions options = {}) {
  NodeLayout layout{};
  layout.handler = options.handler;
  layout.derive = options.derive;
  layout.outputOpcodeEven = options.outputOpcodeEven;
  layout.hasFunctionFlag = options.hasFunctionFlag;
  layout.functionFlagField = options.functionFlagField;
  layout.functionFlagValue = options.functionFlagValue;
  for (const Step& step : steps) layout.steps[layout.stepCount++] = step.s;
  for (const Rule& rule : rules) {
    layout.rules[layout.ruleCount++] = rule.r;
    if (rule.r.target == FlagTarget::Lead) layout.leadWord = true;
  }
  layout.leadWord = layout.leadWord || options.leadWord;
  return layout;
}

constexpr LayoutOptions withLead() {
  LayoutOptions o;
  o.leadWord = true;
  return o;
}
constexpr LayoutOptions functionFlagWhen(NodeField field, std::uint8_t value, LayoutOptions o = {}) {
  o.hasFunctionFlag = true;
  o.functionFlagField = field;
  o.functionFlagValue = value;
  return o;
}

// ---- derived values --------------------------------------------------------------------------------------------

void deriveBlend(DecodedNode& node) {
  const std::uint32_t w = node.words[0];
  const std::uint32_t w45 = extractBits(w, 4, 2);
  const std::uint32_t m = (w45 == 1 || w45 == 2) ? w45 : extractBits(w, 9, 2);
  std::uint32_t c = extractBits(w, 11, 2);
  if (c == 3 && extractBits(w, 0, 4) != 0) c = 0;
  node.derived[kDerivedScalarMode] = m;
  node.derived[kDerivedBlendClass] = c;
  node.derived[2] = (m == 2 && extractBits(w, 6, 2) == 0 && w45 != 3) ? 1 : 0;
}

void deriveBitmap(DecodedNode& node) {
  const std::uint32_t p = node_header::kBitmapFormat.of(node.header);
  std::uint32_t d = 0;
  if (const NodeItemRead* data = findStepItem(node, 1)) d = data->values[0];
  const bool jpeg = p == 8 && d != 0;
  node.derived[kDerivedJpegPresent] = jpeg ? 1 : 0;
  node.derived[kDerivedOddPlain] = ((node.opcode & 1) != 0 && !jpeg) ? 1 : 0;
  node.derived[kDerivedInputBitmap] = p == 0 ? 1 : 0;
  node.derived[kDerivedJpegFormat] = (p == 8 || p == 9) ? 1 : 0;
}

// ---- the layouts -----------------------------------------------------------------------------------------------

constexpr NodeLayout kRecordArrayLayout = makeLayout(
    {Step(I::NodeRef), Step(I::U16), Step(I::U16Zero), Step(I::U32).since(8).ifEqual(H(24, 2), 2),
     Step(I::RecordArray), Step(I::Tail)},
    {f2(H(18, 2), 0), f2(H(20, 2), 2), f2(H(16), 4),
     f3(H(27), 3).versions(8, 255), f3(H(26), 4).versions(8, 255), f3(H(24, 2), 5).versions(8, 255),
     f3(H(26), 3).versions(0, 8), f3(H(24, 2), 4).as(T::AtLeast2).versions(0, 8),
     f3(H(24), 5).as(T::IsZero).versions(0, 8), f3(H(17), 7)});

constexpr NodeLayout kBlendLayout = [] {
  LayoutOptions o = functionFlagWhen(D(2), 1);
  o.derive = deriveBlend;
  return makeLayout(
      {Step(I::Word), Step(I::NodeRef), Step(I::NodeRef), Step(I::Tail), Step(I::NodeRef).ifEqual(W(4, 2), 3),
       Step(I::Scalar).mode(D(kDerivedScalarMode)), Step(I::Quad16).ifEqual(W(6, 2), 1),
       Step(I::SubRecordList).ifEqual(W(6, 2), 2), Step(I::InputRef).ifEqual(W(6, 2), 3)},
      {lead(W(0, 4), 4).as(T::Min11), f2(H(17), 0), f2(H(20, 2), 2), f2(H(16), 4), f3(W(6, 2), 0),
       f3(D(kDerivedBlendClass), 2), f3(W(4, 2), 4).as(T::IsThree), f3(W(8), 5), f3(R(5), 6)},
      o);
}();

constexpr NodeLayout kLayout4 = makeLayout(
    {Step(I::Word), Step(I::NodeRef), Step(I::Tail), Step(I::Function).ifEqual(W(0, 5), 30),
     Step(I::Colour).mode(W(6, 3)).ifBetween(W(6, 3), 1, 2), Step(I::TwoU32).ifEqual(W(6, 3), 3),
     Step(I::Pair).mode(W(25, 3)).ifBetween(W(25, 3), 1, 2), Step(I::TwoU16).ifBetween(W(25, 3), 4, 7),
     Step(I::Generic).mode(W(28, 3))},
    {lead(W(0, 5), 0), lead(W(25, 3), 5), lead(H(18, 2), 8), lead(W(17, 8), 16), lead(W(9, 8), 24),
     f2(H(17), 0), f2(H(24, 2), 1), f2(H(20, 2), 3), f3(H(16), 0), f3(W(5), 1), f3(W(6, 3), 2), f3(W(28, 3), 5)});

constexpr NodeLayout kLayout6 = makeLayout(
    {Step(I::NodeRef), Step(I::Tail), Step(I::Colour).mode(H(24, 2)), Step(I::Scalar).mode(H(26, 2))},
    {f2(H(28), 0), f2(H(17), 1), f2(H(20, 2), 2), f2(H(16), 4), f3(alwaysOne(), 3), f3(R(3), 4),
     f3(R(2), 6)});

constexpr NodeLayout kLayout7 = makeLayout({Step(I::FourBytes), Step(I::NodeRef), Step(I::NodeRef), Step(I::Tail)},
                                           {f2(H(17), 1), f2(H(20, 2), 2), f2(H(16), 4)});

constexpr NodeLayout kValueLayout = [] {
  LayoutOptions o;
  o.handler = NodeHandler::ValueNode;
  return makeLayout(
      {Step(I::Word), Step(I::ValueRecord), Step(I::ReferenceWords).mode(W(10, 16)), Step(I::Tail),
       Step(I::OperandOrRef).mode(W(0, 2)), Step(I::ValueScalar).mode(W(2, 2)), Step(I::ValueCode).mode(W(4, 2)),
       Step(I::Colour).mode(W(6, 2)), Step(I::Colour).mode(W(8, 2))},
      {lead(W(26), 0), lead(D(kDerivedSlotsInUse), 1), lead(H(16), 2), lead(W(8, 2), 3), lead(W(6, 2), 5),
       lead(H(17), 7), lead(D(kDerivedDenseCount), 16), f2(H(18, 2), 1), f2(H(20, 2), 3), f3(H(24, 2), 0),
       f3(R(4), 4), f3(R(5), 6), f3(R(6), 0)},
      o);
}();

constexpr NodeLayout kLayout10 = makeLayout(
    {Step(I::SubRecordList).ifEqual(H(24), 0), Step(I::InputRef).ifEqual(H(24), 1), Step(I::Tail),
     Step(I::OperandOrRef).mode(H(25, 2))},
    {f2(H(18, 2), 1), f2(H(20, 2), 3), f3(H(16), 3), f3(H(24), 4), f3(R(3), 5), f3(H(17), 7)});

constexpr NodeLayout kLayout12 = makeLayout({Step(I::Tail), Step(I::Generic).mode(H(24, 2))},
                                            {f2(R(1), 0), f2(H(17), 2), f2(H(20, 2), 3), f3(H(16), 7)});

constexpr NodeLayout kLayout14 = makeLayout(
    {Step(I::Word).since(9), Step(I::NodeRef), Step(I::NodeRef), Step(I::TailWithPair),
     Step(I::Quad16).ifNotEqual(H(28), 0), Step(I::Scalar).mode(H(29, 2)), Step(I::Function).ifEqual(W(0, 2), 2)},
    {lead(W(0, 2), 0), f2(H(24, 2), 0), f2(H(20, 2), 2), f2(H(16), 4), f3(R(5), 0), f3(H(18, 2), 2),
     f3(H(26, 2), 4), f3(H(28), 6), f3(H(17), 7)},
    functionFlagWhen(H(29, 3), 2, withLead()));

constexpr NodeLayout kLayout16 = makeLayout(
    {Step(I::Word), Step(I::NodeRef), Step(I::NodeRef), Step(I::TailWithPair), Step(I::Quad16).ifNotEqual(W(0), 0),
     Step(I::Scalar).mode(W(1, 2)), Step(I::Scalar).mode(W(3, 2)), Step(I::Generic).mode(W(5, 2)),
     Step(I::Generic).mode(W(7, 2))},
    {lead(W(7, 2), 0), lead(W(5, 2), 2), lead(W(3, 2), 4), lead(W(1, 2), 6), f2(H(24, 2), 0), f2(H(20, 2), 2),
     f2(H(16), 4), f3(H(18, 2), 2), f3(H(26, 2), 4), f3(W(0), 6), f3(H(17), 7)},
    functionFlagWhen(W(1, 2), 2));

constexpr NodeLayout kLayout18 = makeLayout(
    {Step(I::Word), Step(I::NodeRef), Step(I::NodeRef), Step(I::TailWithPair), Step(I::Scalar).mode(W(0, 2)),
     Step(I::Scalar).mode(W(2, 2))},
    {f2(H(26, 2), 0), f2(H(17), 2), f2(H(24, 2), 3), f3(H(16), 0), f3(R(5), 1), f3(R(4), 3), f3(H(20), 5),
     f3(H(21), 6), f3(H(19), 7)},
    functionFlagWhen(W(0, 2), 2));

constexpr NodeLayout kLayout20 = makeLayout(
    {Step(I::NodeRef), Step(I::TailWithPair), Step(I::Scalar).mode(H(28, 2))},
    {f2(H(26, 2), 0), f2(H(17), 2), f2(H(24, 2), 3), f3(H(20, 2), 0), f3(H(16), 2), f3(R(2), 3), f3(H(18), 6),
     f3(H(19), 7)});

constexpr NodeLayout kLayout22 = makeLayout(
    {Step(I::Word), Step(I::NodeRef), Step(I::TailWithPair), Step(I::Scalar).mode(W(0, 2)),
     Step(I::Scalar).mode(W(2, 2))},
    {f2(H(26, 2), 0), f2(H(17), 2), f2(H(24, 2), 3), f3(H(16), 0), f3(H(19), 1), f3(R(4), 2), f3(R(3), 4),
     f3(H(20), 6), f3(H(21), 7)});

constexpr NodeLayout kLayout24 = makeLayout(
    {Step(I::Word), Step(I::NodeRef), Step(I::NodeRef), Step(I::TailWithPair), Step(I::Quad16).ifNotEqual(W(0), 0),
     Step(I::ScalarOrDefault).mode(W(1, 2)).orDefault(kF32Ten), Step(I::Scalar).mode(W(3, 2)),
     Step(I::Function).ifEqual(W(5, 2), 2), Step(I::Scalar).mode(W(7, 2)).ifNotEqual(W(7, 2), 0)},
    {lead(W(5, 2), 0), lead(W(7, 2), 2), f2(H(24, 2), 0), f2(H(20, 2), 2), f2(H(16), 4), f3(R(6), 0),
     f3(R(5), 2).as(T::AtLeast2), f3(H(19), 3), f3(H(26, 2), 4), f3(W(0), 6), f3(H(17), 7)},
    functionFlagWhen(W(1, 2), 2));

constexpr NodeLayout kLayout26 = makeLayout(
    {Step(I::NodeRef), Step(I::TailWithPair), Step(I::Scalar).mode(H(28, 2)), Step(I::Function).ifEqual(H(30, 2), 2)},
    {lead(H(30, 2), 0), f2(H(24, 2), 0), f2(H(20, 2), 2), f2(H(16), 4), f3(R(2), 1), f3(H(18, 2), 3),
     f3(H(26, 2), 5), f3(H(17), 7)});

constexpr NodeLayout kLayout29 = makeLayout(
    {Step(I::NodeRef), Step(I::Tail), Step(I::Scalar).mode(H(24, 2)), Step(I::Scalar).mode(H(26, 2)),
     Step(I::Scalar).mode(H(28, 2))},
    {f2(H(18, 2), 0), f2(H(20, 2), 2), f2(H(16), 4), f3(R(2), 5), f3(R(3), 3), f3(R(4), 1), f3(H(17), 7)});

constexpr NodeLayout kLayout30 = makeLayout(
    {Step(I::Word), Step(I::NodeRef), Step(I::Tail), Step(I::GenericOrDefault).mode(W(0, 2)).orDefault(kF32Zero),
     Step(I::GenericOrDefault).mode(W(2, 2)).orDefault(kF32One), Step(I::Generic).mode(W(4, 2)),
     Step(I::Generic).mode(W(6, 2)), Step(I::Generic).mode(W(8, 2))},
    {lead(alwaysOne(), 0), f2(R(3), 0).as(T::AtLeast2), f2(H(17), 1), f2(H(20, 2), 2), f2(H(16), 4),
     f3(W(10), 0).as(T::IsZero), f3(R(7), 1), f3(R(6), 3), f3(R(5), 5), f3(R(4), 7).as(T::AtLeast2)});

constexpr NodeLayout kBitmapLayout = [] {
  LayoutOptions o;
  o.handler = NodeHandler::Bitmap;
  o.derive = deriveBitmap;
  return makeLayout(
      {Step(I::InputRef).ifEqual(H(24, 6), 0), Step(I::BitmapData).ifNotEqual(H(24, 6), 0),
       Step(I::BitmapSecond).ifEqual(H(24, 6), 9), Step(I::Tail)},
      {f2(D(kDerivedJpegPresent), 0), f2(D(kDerivedOddPlain), 1), f2(H(16), 2), f2(D(kDerivedInputBitmap), 3),
       f2(H(17), 4), f3(D(kDerivedJpegFormat), 2), f3(H(20, 2), 6)},
      o);
}();

constexpr NodeLayout kLayout34 = makeLayout(
    {Step(I::Word), Step(I::Word), Step(I::CountedWords).ifEqual(W(1), 0), Step(I::InputRef).ifEqual(W(1), 1),
     Step(I::SharedRecord).ifEqual(W(0), 0), Step(I::InputRef).ifEqual(W(0), 1), Step(I::Tail),
     Step(I::OperandOrRef).mode(W(2, 2)), Step(I::Generic).mode(W(4, 2)), Step(I::Colour).mode(W(10, 2)),
     Step(I::Pair).mode(W(6, 2)), Step(I::Scalar).mode(W(8, 2)), Step(I::Function).ifEqual(W(12, 2), 3)},
    {lead(H(24, 2), 0), lead(W(0, 2), 2), lead(W(12, 2), 4), lead(W(8, 2), 6), lead(B(0, 16), 16), f2(H(16), 0),
     f2(H(17), 1), f2(H(20, 2), 3), f3(R(10), 0), f3(R(9), 2), f3(R(8), 4), f3(R(7), 6)});

constexpr NodeLayout kLayout37 = makeLayout(
    {Step(I::Word), Step(I::NodeRef), Step(I::TailWithPair), Step(I::Scalar).mode(W(0, 2)),
     Step(I::Function).ifEqual(W(2, 2), 2), Step(I::Function).ifEqual(W(4, 2), 2)},
    {lead(W(4, 2), 0).versions(5, 255), lead(alwaysOne(), 0).versions(0, 5), f2(H(24, 2), 0), f2(H(20, 2), 2),
     f2(H(16), 4), f3(W(2, 2), 0).as(T::Plus1), f3(R(3), 2), f3(H(26, 2), 4), f3(H(17), 6), f3(H(19), 7)});

constexpr NodeLayout kLayout38 = makeLayout(
    {Step(I::NodeRef), Step(I::NodeRef), Step(I::Tail), Step(I::Scalar).mode(H(25, 2))},
    {f2(H(18, 2), 0), f2(H(20, 2), 2), f2(H(16), 4), f3(H(27), 3), f3(R(3), 4), f3(H(24), 6), f3(H(17), 7)});

constexpr NodeLayout kFunctionLayout = [] {
  LayoutOptions o;
  o.handler = NodeHandler::FunctionNode;
  return makeLayout({Step(I::Word), Step(I::ReferenceWords).mode(W(0, 16)), Step(I::Tail), Step(I::ProgramOffset)},
                    {f2(D(kDerivedSlotsInUse), 0), f2(D(kDerivedPrefixFunction), 1), f2(H(20, 2), 2), f2(H(16), 4),
                     f3(W(16, 3), 5)},
                    o);
}();

constexpr NodeLayout kLayout42 = makeLayout(
    {Step(I::Word), Step(I::NodeRef), Step(I::NodeRef).ifNotEqual(W(0), 0), Step(I::TailWithPair),
     Step(I::Scalar).mode(W(2, 2)), Step(I::Function).ifEqual(W(4, 3), 7)},
    {lead(W(4, 3), 0), f2(H(24, 2), 0), f2(H(20, 2), 2), f2(H(16), 4), f3(R(4), 0), f3(W(0), 2), f3(W(1), 3),
     f3(H(26, 2), 4), f3(H(17), 7)});

constexpr NodeLayout kLayout44 = makeLayout({Step(I::NodeRef), Step(I::U32), Step(I::WordArray), Step(I::Tail)},
                                            {f2(H(18, 2), 0), f2(H(20, 2), 2), f2(H(16), 4), f3(H(25), 5),
                                             f3(H(24), 6), f3(H(17), 7)});

constexpr NodeLayout kDefaultLayout = [] {
  LayoutOptions o;
  o.outputOpcodeEven = 12;
  return makeLayout({Step(I::Tail)}, {f2(H(17), 2), f2(H(20, 2), 3), f3(H(16), 7)}, o);
}();

struct OpcodeLayouts {
  std::array<const NodeLayout*, kNodeOpcodeCount> byOpcode{};
};

constexpr OpcodeLayouts buildOpcodeLayouts() {
  OpcodeLayouts t{};
  const NodeLayout* pairs[] = {&kRecordArrayLayout, &kBlendLayout, &kLayout4, nullptr, &kValueLayout, &kLayout10,
                               &kLayout12, &kLayout14, &kLayout16, &kLayout18, &kLayout20, &kLayout22,
                               &kLayout24, &kLayout26, nullptr, &kLayout30, &kBitmapLayout, &kLayout34,
                               nullptr, &kLayout38, &kFunctionLayout, &kLayout42, &kLayout44};
  for (unsigned pair = 0; pair < kNodeOpcodeCount / 2; ++pair) {
    t.byOpcode[2 * pair] = pairs[pair];
    t.byOpcode[2 * pair + 1] = pairs[pair];
  }
  t.byOpcode[6] = &kLayout6;
  t.byOpcode[7] = &kLayout7;
  t.byOpcode[28] = &kDefaultLayout;
  t.byOpcode[29] = &kLayout29;
  t.byOpcode[36] = &kDefaultLayout;
  t.byOpcode[37] = &kLayout37;
  return t;
}

constexpr OpcodeLayouts kOpcodeLayouts = buildOpcodeLayouts();

constexpr bool everyOpcodeHasLayout() {
  for (const NodeLayout* layout : kOpcodeLayouts.byOpcode)
    if (layout == nullptr) return false;
  return true;
}
static_assert(everyOpcodeHasLayout());

// ---- item shapes -----------------------------------------------------------------------------------------------

// Input fields an item reads for each operand mode, and the most it writes.
struct ItemShape {
  std::uint8_t unitBytes;
  std::array<std::uint8_t, 4> unitsByMode;
  std::uint8_t maxOutputBytes;
};

constexpr ItemShape fixedShape(std::uint8_t unitBytes, std::uint8_t units, std::uint8_t out) {
  return {unitBytes, {units, units, units, units}, out};
}
constexpr ItemShape operandShape(std::uint8_t literalWords, std::uint8_t out) {
  return {4, {0, literalWords, 1, 0}, out};
}

constexpr std::array<ItemShape, static_cast<std::size_t>(NodeItem::Count)> kItemShapes = [] {
  std::array<ItemShape, static_cast<std::size_t>(NodeItem::Count)> s{};
  auto set = [&s](NodeItem item, ItemShape shape) { s[static_cast<std::size_t>(item)] = shape; };
  set(I::Word, fixedShape(4, 1, 0));
  set(I::NodeRef, fixedShape(4, 1, 4));
  set(I::U16, fixedShape(2, 1, 2));
  set(I::U16Zero, fixedShape(2, 1, 2));
  set(I::U32, fixedShape(4, 1, 4));
  set(I::FourBytes, fixedShape(1, 4, 4));
  set(I::Quad16, fixedShape(2, 4, 8));
  set(I::TwoU32, fixedShape(4, 2, 8));
  set(I::TwoU16, fixedShape(2, 2, 4));
  set(I::Scalar, operandShape(1, 4));
  set(I::Pair, operandShape(2, 8));
  set(I::Colour, operandShape(4, 16));
  set(I::Generic, operandShape(4, 16));
  set(I::OperandOrRef, operandShape(4, 16));
  set(I::ScalarOrDefault, operandShape(1, 4));
  set(I::GenericOrDefault, operandShape(4, 16));
  set(I::Function, fixedShape(4, 1, 4));
  set(I::InputRef, fixedShape(4, 1, 4));
  set(I::Tail, fixedShape(4, 0, 12));
  set(I::TailWithPair, fixedShape(4, 0, 20));
  set(I::PrefixLiteral, fixedShape(4, 1, 0));
  set(I::PrefixProgram, fixedShape(4, 1, 0));
  set(I::TailFunction, fixedShape(4, 1, 4));
  set(I::RecordArray, fixedShape(4, 1, 4));
  set(I::WordArray, fixedShape(4, 1, 4));
  set(I::SubRecordList, fixedShape(4, 1, 4));
  set(I::CountedWords, fixedShape(4, 1, 4));
  set(I::SharedRecord, fixedShape(4, 1, 4));
  set(I::ValueRecord, fixedShape(4, 1, 4));
  set(I::ReferenceWords, fixedShape(4, 0, 0));
  set(I::ValueScalar, operandShape(1, 4));
  set(I::ValueCode, operandShape(1, 4));
  set(I::BitmapData, fixedShape(4, 1, 4));
  set(I::BitmapSecond, fixedShape(4, 1, 0));
  set(I::ProgramOffset, fixedShape(4, 1, 4));
  return s;
}();

constexpr const ItemShape& shapeOf(NodeItem item) { return kItemShapes[static_cast<std::size_t>(item)]; }

constexpr std::uint64_t layoutMaxBytes(const NodeLayout& layout) {
  std::uint64_t total = layout.leadWord ? 4 : 0;
  for (unsigned i = 0; i < layout.stepCount; ++i) total += shapeOf(layout.steps[i].item).maxOutputBytes;
  return total;
}

std::uint32_t readUnit(BinaryCursor& cursor, std::uint8_t unitBytes) {
  if (unitBytes == 4) return readCursorU32(cursor);
  if (unitBytes == 2) return readCursorU16(cursor);
  return readCursorU8(cursor);
}

// Reads an item's fields into the node's next item (a node past its last item reads into a spare and keeps
// none); a field that does not fit reads as 0 and is not counted.
// Inlined into every compiled step, where the item and its shape are usually constants.
[[gnu::always_inline]] inline void readItem(DecodedNode& node, BinaryCursor& cursor, NodeItem item, std::uint8_t step,
                                            std::uint32_t rawMode) {
  NodeItemRead spare;
  NodeItemRead& read = node.itemCount < kMaxNodeItems ? node.items[node.itemCount++] : spare;
  read.item = item;
  read.step = step;
  read.rawMode = rawMode;
  read.mode = static_cast<std::uint8_t>(rawMode & 3);
  read.count = 0;
  read.at = cursor;
  read.values = {};
  const ItemShape& shape = shapeOf(item);
  const std::uint8_t units = shape.unitsByMode[read.mode];
  for (std::uint8_t u = 0; u < units; ++u) {
    const std::uint64_t before = cursor.remaining;
    read.values[u] = readUnit(cursor, shape.unitBytes);
    if (cursor.remaining != before) ++read.count;
  }
}

// Generic operands become the concrete operand their opcode and mode select.
NodeItem resolveOperand(NodeItem item, std::uint8_t opcode, std::uint32_t rawMode) {
  const bool odd = (opcode & 1) != 0;
  if (item == NodeItem::OperandOrRef) {
    if ((rawMode & 3) == 3) return NodeItem::NodeRef;
    item = NodeItem::Generic;
  }
  if (item == NodeItem::GenericOrDefault) {
    if (rawMode == 0) return NodeItem::GenericOrDefault;
    item = NodeItem::Generic;
  }
  if (item == NodeItem::ScalarOrDefault) return rawMode == 0 ? NodeItem::ScalarOrDefault : NodeItem::Scalar;
  if (item == NodeItem::Generic) {
    if (!odd) return NodeItem::Scalar;
    return rawMode == 3 ? NodeItem::FourBytes : NodeItem::Colour;
  }
  return item;
}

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

void readTail(DecodedNode& node, BinaryCursor& cursor, bool withPair) {
  const std::uint32_t prefix = node_header::kPrefixMode.of(node.header);
  if (prefix == 1) readItem(node, cursor, NodeItem::PrefixLiteral, kTailStep, 1);
  if (prefix == 2) readItem(node, cursor, NodeItem::PrefixProgram, kTailStep, 1);
  if (node_header::kTailFunction.of(node.header)) readItem(node, cursor, NodeItem::TailFunction, kTailStep, 2);
  if (node_header::kTailQuad.of(node.header)) readItem(node, cursor, NodeItem::Quad16, kTailStep, 1);
  if (withPair) readItem(node, cursor, NodeItem::Pair, kTailStep, extractBits(node.header, 26, 2));
}

// ---- compiled passes -------------------------------------------------------------------------------------------
// Each layout gets its own decode and flag pass, with its steps and rules as constants: what a step tests and
// which source a rule reads is settled when the library is built, not looked up for every node.

template <NodeField F>
std::uint32_t fieldValue(const DecodedNode& node) {
  if constexpr (F.source == FieldSource::Header) return extractBits(node.header, F.lo, F.width);
  if constexpr (F.source == FieldSource::Word) return extractBits(node.words[0], F.lo, F.width);
  if constexpr (F.source == FieldSource::Word2) return extractBits(node.words[1], F.lo, F.width);
  if constexpr (F.source == FieldSource::Derived) return node.derived[F.lo & 3];
  if constexpr (F.source == FieldSource::One) return 1;
  return 0;
}

template <const NodeLayout& L, unsigned I>
void decodeStep(DecodedNode& node, BinaryCursor& body, unsigned& wordsRead) {
  constexpr NodeStep step = L.steps[I];
  if constexpr (step.minVersion != 0)
    if (node.formatVersion < step.minVersion) return;
  if constexpr (step.when != NodeCondition::Always) {
    const std::uint32_t v = fieldValue<step.test>(node);
    if constexpr (step.when == NodeCondition::Equal)
      if (v != step.lo) return;
    if constexpr (step.when == NodeCondition::NotEqual)
      if (v == step.lo) return;
    if constexpr (step.when == NodeCondition::Between)
      if (v < step.lo || v > step.hi) return;
  }
  const std::uint32_t rawMode = fieldValue<step.mode>(node);
  if constexpr (step.item == NodeItem::Word) {
    if (wordsRead < 2) node.words[wordsRead++] = readCursorU32(body);
    if constexpr (L.derive != nullptr) L.derive(node);
  } else if constexpr (step.item == NodeItem::Tail || step.item == NodeItem::TailWithPair) {
    readTail(node, body, step.item == NodeItem::TailWithPair);
  } else if constexpr (step.item == NodeItem::ReferenceWords) {
    node.referenceCount = rawMode;
    const std::uint64_t bytes = std::min<std::uint64_t>(static_cast<std::uint64_t>(rawMode) * 4, body.remaining);
    node.references = {body.ptr, bytes};
    body.ptr += bytes;
    body.remaining -= bytes;
  } else {
    readItem(node, body, resolveOperand(step.item, node.opcode, rawMode), static_cast<std::uint8_t>(I), rawMode);
  }
}

template <const NodeLayout& L>
void decodeSteps(DecodedNode& node, BinaryCursor& body) {
  unsigned wordsRead = 0;
  [&]<unsigned... I>(std::integer_sequence<unsigned, I...>) {
    (decodeStep<L, I>(node, body, wordsRead), ...);
  }(std::make_integer_sequence<unsigned, L.stepCount>{});
  if constexpr (L.derive != nullptr) L.derive(node);
}

template <const NodeLayout& L, unsigned I>
void applyFlagRule(const DecodedNode& node, const std::array<std::uint8_t, kMaxLayoutSteps>& results,
                   std::uint32_t (&out)[3]) {
  constexpr FlagRule rule = L.rules[I];
  if constexpr (rule.minVersion != 0 || rule.endVersion != 255)
    if (node.formatVersion < rule.minVersion || node.formatVersion >= rule.endVersion) return;
  std::uint32_t v = 0;
  if constexpr (rule.from.source == FieldSource::Result) {
    if constexpr (rule.from.lo < kMaxLayoutSteps) v = results[rule.from.lo];
  } else {
    v = fieldValue<rule.from>(node);
  }
  if constexpr (rule.transform == FlagTransform::NonZero) v = v != 0;
  if constexpr (rule.transform == FlagTransform::IsZero) v = v == 0;
  if constexpr (rule.transform == FlagTransform::AtLeast2) v = v >= 2;
  if constexpr (rule.transform == FlagTransform::Min11) v = std::min<std::uint32_t>(v, 11);
  if constexpr (rule.transform == FlagTransform::Plus1) v = v + 1;
  if constexpr (rule.transform == FlagTransform::IsThree) v = v == 3;
  out[static_cast<unsigned>(rule.target)] |= v << rule.bit;
}

template <const NodeLayout& L>
NodeFlagBytes layoutFlags(const DecodedNode& node, const std::array<std::uint8_t, kMaxLayoutSteps>& results) {
  // Whole words while the rules run: byte stores read back as a word would stall the return.
  std::uint32_t out[3] = {0, 0, 0};
  [&]<unsigned... I>(std::integer_sequence<unsigned, I...>) {
    (applyFlagRule<L, I>(node, results, out), ...);
  }(std::make_integer_sequence<unsigned, L.ruleCount>{});
  return NodeFlagBytes{static_cast<std::uint8_t>(out[0]), static_cast<std::uint8_t>(out[1]), out[2]};
}

struct LayoutPasses {
  void (*decode)(DecodedNode&, BinaryCursor&);
  NodeFlagBytes (*flags)(const DecodedNode&, const std::array<std::uint8_t, kMaxLayoutSteps>&);
};

template <const NodeLayout& L>
constexpr LayoutPasses passesOf() {
  return {decodeSteps<L>, layoutFlags<L>};
}

// By opcode, the tail-only default last: each opcode's entry is the passes of the layout the opcode table names.
template <const NodeLayout&... Layouts>
constexpr std::array<LayoutPasses, kNodeOpcodeCount + 1> passesByOpcode() {
  constexpr const NodeLayout* layouts[] = {&Layouts...};
  constexpr LayoutPasses passes[] = {passesOf<Layouts>()...};
  std::array<LayoutPasses, kNodeOpcodeCount + 1> t{};
  for (unsigned op = 0; op <= kNodeOpcodeCount; ++op) {
    const NodeLayout* layout = op < kNodeOpcodeCount ? kOpcodeLayouts.byOpcode[op] : &kDefaultLayout;
    for (std::size_t k = 0; k < sizeof...(Layouts); ++k)
      if (layouts[k] == layout) t[op] = passes[k];
  }
  return t;
}

constexpr std::array<LayoutPasses, kNodeOpcodeCount + 1> kLayoutPasses =
    passesByOpcode<kRecordArrayLayout, kBlendLayout, kLayout4, kLayout6, kLayout7, kValueLayout, kLayout10, kLayout12,
                   kLayout14, kLayout16, kLayout18, kLayout20, kLayout22, kLayout24, kLayout26, kLayout29, kLayout30,
                   kBitmapLayout, kLayout34, kLayout37, kLayout38, kFunctionLayout, kLayout42, kLayout44,
                   kDefaultLayout>();

constexpr bool everyOpcodeHasPasses() {
  for (const LayoutPasses& p : kLayoutPasses)
    if (p.decode == nullptr || p.flags == nullptr) return false;
  return true;
}
static_assert(everyOpcodeHasPasses(), "a layout of the opcode table is missing from the compiled passes");

const LayoutPasses& passesFor(std::uint8_t opcode) { return kLayoutPasses[std::min<unsigned>(opcode, kNodeOpcodeCount)]; }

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
