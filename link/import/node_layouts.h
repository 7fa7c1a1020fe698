// The layouts of every opcode's body, and the passes compiled from them: included only where a walk over a
// layout is compiled (the decoder, and the re-encoder that writes while it reads).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <utility>

#include "link/import/node_encoding.h"

namespace talvex::node_layouts {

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

inline constexpr std::uint32_t kF32Zero = 0x00000000u;
inline constexpr std::uint32_t kF32One = 0x3F800000u;
inline constexpr std::uint32_t kF32Ten = 0x41200000u;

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

inline void deriveBlend(DecodedNode& node) {
  const std::uint32_t w = node.words[0];
  const std::uint32_t w45 = extractBits(w, 4, 2);
  const std::uint32_t m = (w45 == 1 || w45 == 2) ? w45 : extractBits(w, 9, 2);
  std::uint32_t c = extractBits(w, 11, 2);
  if (c == 3 && extractBits(w, 0, 4) != 0) c = 0;
  node.derived[kDerivedScalarMode] = m;
  node.derived[kDerivedBlendClass] = c;
  node.derived[2] = (m == 2 && extractBits(w, 6, 2) == 0 && w45 != 3) ? 1 : 0;
}

inline void deriveBitmap(DecodedNode& node) {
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

inline constexpr NodeLayout kRecordArrayLayout = makeLayout(
    {Step(I::NodeRef), Step(I::U16), Step(I::U16Zero), Step(I::U32).since(8).ifEqual(H(24, 2), 2),
     Step(I::RecordArray), Step(I::Tail)},
    {f2(H(18, 2), 0), f2(H(20, 2), 2), f2(H(16), 4),
     f3(H(27), 3).versions(8, 255), f3(H(26), 4).versions(8, 255), f3(H(24, 2), 5).versions(8, 255),
     f3(H(26), 3).versions(0, 8), f3(H(24, 2), 4).as(T::AtLeast2).versions(0, 8),
     f3(H(24), 5).as(T::IsZero).versions(0, 8), f3(H(17), 7)});

inline constexpr NodeLayout kBlendLayout = [] {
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

inline constexpr NodeLayout kLayout4 = makeLayout(
    {Step(I::Word), Step(I::NodeRef), Step(I::Tail), Step(I::Function).ifEqual(W(0, 5), 30),
     Step(I::Colour).mode(W(6, 3)).ifBetween(W(6, 3), 1, 2), Step(I::TwoU32).ifEqual(W(6, 3), 3),
     Step(I::Pair).mode(W(25, 3)).ifBetween(W(25, 3), 1, 2), Step(I::TwoU16).ifBetween(W(25, 3), 4, 7),
     Step(I::Generic).mode(W(28, 3))},
    {lead(W(0, 5), 0), lead(W(25, 3), 5), lead(H(18, 2), 8), lead(W(17, 8), 16), lead(W(9, 8), 24),
     f2(H(17), 0), f2(H(24, 2), 1), f2(H(20, 2), 3), f3(H(16), 0), f3(W(5), 1), f3(W(6, 3), 2), f3(W(28, 3), 5)});

inline constexpr NodeLayout kLayout6 = makeLayout(
    {Step(I::NodeRef), Step(I::Tail), Step(I::Colour).mode(H(24, 2)), Step(I::Scalar).mode(H(26, 2))},
    {f2(H(28), 0), f2(H(17), 1), f2(H(20, 2), 2), f2(H(16), 4), f3(alwaysOne(), 3), f3(R(3), 4),
     f3(R(2), 6)});

inline constexpr NodeLayout kLayout7 =
    makeLayout({Step(I::FourBytes), Step(I::NodeRef), Step(I::NodeRef), Step(I::Tail)},
               {f2(H(17), 1), f2(H(20, 2), 2), f2(H(16), 4)});

inline constexpr NodeLayout kValueLayout = [] {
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

inline constexpr NodeLayout kLayout10 = makeLayout(
    {Step(I::SubRecordList).ifEqual(H(24), 0), Step(I::InputRef).ifEqual(H(24), 1), Step(I::Tail),
     Step(I::OperandOrRef).mode(H(25, 2))},
    {f2(H(18, 2), 1), f2(H(20, 2), 3), f3(H(16), 3), f3(H(24), 4), f3(R(3), 5), f3(H(17), 7)});

inline constexpr NodeLayout kLayout12 = makeLayout({Step(I::Tail), Step(I::Generic).mode(H(24, 2))},
                                                   {f2(R(1), 0), f2(H(17), 2), f2(H(20, 2), 3), f3(H(16), 7)});

inline constexpr NodeLayout kLayout14 = makeLayout(
    {Step(I::Word).since(9), Step(I::NodeRef), Step(I::NodeRef), Step(I::TailWithPair),
     Step(I::Quad16).ifNotEqual(H(28), 0), Step(I::Scalar).mode(H(29, 2)), Step(I::Function).ifEqual(W(0, 2), 2)},
    {lead(W(0, 2), 0), f2(H(24, 2), 0), f2(H(20, 2), 2), f2(H(16), 4), f3(R(5), 0), f3(H(18, 2), 2),
     f3(H(26, 2), 4), f3(H(28), 6), f3(H(17), 7)},
    functionFlagWhen(H(29, 3), 2, withLead()));

inline constexpr NodeLayout kLayout16 = makeLayout(
    {Step(I::Word), Step(I::NodeRef), Step(I::NodeRef), Step(I::TailWithPair), Step(I::Quad16).ifNotEqual(W(0), 0),
     Step(I::Scalar).mode(W(1, 2)), Step(I::Scalar).mode(W(3, 2)), Step(I::Generic).mode(W(5, 2)),
     Step(I::Generic).mode(W(7, 2))},
    {lead(W(7, 2), 0), lead(W(5, 2), 2), lead(W(3, 2), 4), lead(W(1, 2), 6), f2(H(24, 2), 0), f2(H(20, 2), 2),
     f2(H(16), 4), f3(H(18, 2), 2), f3(H(26, 2), 4), f3(W(0), 6), f3(H(17), 7)},
    functionFlagWhen(W(1, 2), 2));

inline constexpr NodeLayout kLayout18 = makeLayout(
    {Step(I::Word), Step(I::NodeRef), Step(I::NodeRef), Step(I::TailWithPair), Step(I::Scalar).mode(W(0, 2)),
     Step(I::Scalar).mode(W(2, 2))},
    {f2(H(26, 2), 0), f2(H(17), 2), f2(H(24, 2), 3), f3(H(16), 0), f3(R(5), 1), f3(R(4), 3), f3(H(20), 5),
     f3(H(21), 6), f3(H(19), 7)},
    functionFlagWhen(W(0, 2), 2));

inline constexpr NodeLayout kLayout20 = makeLayout(
    {Step(I::NodeRef), Step(I::TailWithPair), Step(I::Scalar).mode(H(28, 2))},
    {f2(H(26, 2), 0), f2(H(17), 2), f2(H(24, 2), 3), f3(H(20, 2), 0), f3(H(16), 2), f3(R(2), 3), f3(H(18), 6),
     f3(H(19), 7)});

inline constexpr NodeLayout kLayout22 = makeLayout(
    {Step(I::Word), Step(I::NodeRef), Step(I::TailWithPair), Step(I::Scalar).mode(W(0, 2)),
     Step(I::Scalar).mode(W(2, 2))},
    {f2(H(26, 2), 0), f2(H(17), 2), f2(H(24, 2), 3), f3(H(16), 0), f3(H(19), 1), f3(R(4), 2), f3(R(3), 4),
     f3(H(20), 6), f3(H(21), 7)});

inline constexpr NodeLayout kLayout24 = makeLayout(
    {Step(I::Word), Step(I::NodeRef), Step(I::NodeRef), Step(I::TailWithPair), Step(I::Quad16).ifNotEqual(W(0), 0),
     Step(I::ScalarOrDefault).mode(W(1, 2)).orDefault(kF32Ten), Step(I::Scalar).mode(W(3, 2)),
     Step(I::Function).ifEqual(W(5, 2), 2), Step(I::Scalar).mode(W(7, 2)).ifNotEqual(W(7, 2), 0)},
    {lead(W(5, 2), 0), lead(W(7, 2), 2), f2(H(24, 2), 0), f2(H(20, 2), 2), f2(H(16), 4), f3(R(6), 0),
     f3(R(5), 2).as(T::AtLeast2), f3(H(19), 3), f3(H(26, 2), 4), f3(W(0), 6), f3(H(17), 7)},
    functionFlagWhen(W(1, 2), 2));

inline constexpr NodeLayout kLayout26 = makeLayout(
    {Step(I::NodeRef), Step(I::TailWithPair), Step(I::Scalar).mode(H(28, 2)), Step(I::Function).ifEqual(H(30, 2), 2)},
    {lead(H(30, 2), 0), f2(H(24, 2), 0), f2(H(20, 2), 2), f2(H(16), 4), f3(R(2), 1), f3(H(18, 2), 3),
     f3(H(26, 2), 5), f3(H(17), 7)});

inline constexpr NodeLayout kLayout29 = makeLayout(
    {Step(I::NodeRef), Step(I::Tail), Step(I::Scalar).mode(H(24, 2)), Step(I::Scalar).mode(H(26, 2)),
     Step(I::Scalar).mode(H(28, 2))},
    {f2(H(18, 2), 0), f2(H(20, 2), 2), f2(H(16), 4), f3(R(2), 5), f3(R(3), 3), f3(R(4), 1), f3(H(17), 7)});

inline constexpr NodeLayout kLayout30 = makeLayout(
    {Step(I::Word), Step(I::NodeRef), Step(I::Tail), Step(I::GenericOrDefault).mode(W(0, 2)).orDefault(kF32Zero),
     Step(I::GenericOrDefault).mode(W(2, 2)).orDefault(kF32One), Step(I::Generic).mode(W(4, 2)),
     Step(I::Generic).mode(W(6, 2)), Step(I::Generic).mode(W(8, 2))},
    {lead(alwaysOne(), 0), f2(R(3), 0).as(T::AtLeast2), f2(H(17), 1), f2(H(20, 2), 2), f2(H(16), 4),
     f3(W(10), 0).as(T::IsZero), f3(R(7), 1), f3(R(6), 3), f3(R(5), 5), f3(R(4), 7).as(T::AtLeast2)});

inline constexpr NodeLayout kBitmapLayout = [] {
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

inline constexpr NodeLayout kLayout34 = makeLayout(
    {Step(I::Word), Step(I::Word), Step(I::CountedWords).ifEqual(W(1), 0), Step(I::InputRef).ifEqual(W(1), 1),
     Step(I::SharedRecord).ifEqual(W(0), 0), Step(I::InputRef).ifEqual(W(0), 1), Step(I::Tail),
     Step(I::OperandOrRef).mode(W(2, 2)), Step(I::Generic).mode(W(4, 2)), Step(I::Colour).mode(W(10, 2)),
     Step(I::Pair).mode(W(6, 2)), Step(I::Scalar).mode(W(8, 2)), Step(I::Function).ifEqual(W(12, 2), 3)},
    {lead(H(24, 2), 0), lead(W(0, 2), 2), lead(W(12, 2), 4), lead(W(8, 2), 6), lead(B(0, 16), 16), f2(H(16), 0),
     f2(H(17), 1), f2(H(20, 2), 3), f3(R(10), 0), f3(R(9), 2), f3(R(8), 4), f3(R(7), 6)});

inline constexpr NodeLayout kLayout37 = makeLayout(
    {Step(I::Word), Step(I::NodeRef), Step(I::TailWithPair), Step(I::Scalar).mode(W(0, 2)),
     Step(I::Function).ifEqual(W(2, 2), 2), Step(I::Function).ifEqual(W(4, 2), 2)},
    {lead(W(4, 2), 0).versions(5, 255), lead(alwaysOne(), 0).versions(0, 5), f2(H(24, 2), 0), f2(H(20, 2), 2),
     f2(H(16), 4), f3(W(2, 2), 0).as(T::Plus1), f3(R(3), 2), f3(H(26, 2), 4), f3(H(17), 6), f3(H(19), 7)});

inline constexpr NodeLayout kLayout38 = makeLayout(
    {Step(I::NodeRef), Step(I::NodeRef), Step(I::Tail), Step(I::Scalar).mode(H(25, 2))},
    {f2(H(18, 2), 0), f2(H(20, 2), 2), f2(H(16), 4), f3(H(27), 3), f3(R(3), 4), f3(H(24), 6), f3(H(17), 7)});

inline constexpr NodeLayout kFunctionLayout = [] {
  LayoutOptions o;
  o.handler = NodeHandler::FunctionNode;
  return makeLayout({Step(I::Word), Step(I::ReferenceWords).mode(W(0, 16)), Step(I::Tail), Step(I::ProgramOffset)},
                    {f2(D(kDerivedSlotsInUse), 0), f2(D(kDerivedPrefixFunction), 1), f2(H(20, 2), 2), f2(H(16), 4),
                     f3(W(16, 3), 5)},
                    o);
}();

inline constexpr NodeLayout kLayout42 = makeLayout(
    {Step(I::Word), Step(I::NodeRef), Step(I::NodeRef).ifNotEqual(W(0), 0), Step(I::TailWithPair),
     Step(I::Scalar).mode(W(2, 2)), Step(I::Function).ifEqual(W(4, 3), 7)},
    {lead(W(4, 3), 0), f2(H(24, 2), 0), f2(H(20, 2), 2), f2(H(16), 4), f3(R(4), 0), f3(W(0), 2), f3(W(1), 3),
     f3(H(26, 2), 4), f3(H(17), 7)});

inline constexpr NodeLayout kLayout44 =
    makeLayout({Step(I::NodeRef), Step(I::U32), Step(I::WordArray), Step(I::Tail)},
               {f2(H(18, 2), 0), f2(H(20, 2), 2), f2(H(16), 4), f3(H(25), 5), f3(H(24), 6), f3(H(17), 7)});

inline constexpr NodeLayout kDefaultLayout = [] {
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

inline constexpr OpcodeLayouts kOpcodeLayouts = buildOpcodeLayouts();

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

inline constexpr std::array<ItemShape, static_cast<std::size_t>(NodeItem::Count)> kItemShapes = [] {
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

[[gnu::always_inline]] inline std::uint32_t readUnit(BinaryCursor& cursor, std::uint8_t unitBytes) {
  if (unitBytes == 4) return readCursorU32(cursor);
  if (unitBytes == 2) return readCursorU16(cursor);
  return readCursorU8(cursor);
}

// Reads an item's fields; a field that does not fit reads as 0 and is not counted.
[[gnu::always_inline]] inline void fillItem(NodeItemRead& read, BinaryCursor& cursor, NodeItem item,
                                            std::uint8_t step, std::uint32_t rawMode) {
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

// Reads an item into the node's next item; a node past its last item still reads the fields but keeps none.
// Inlined into every compiled step, where the item and its shape are usually constants.
[[gnu::always_inline]] inline void readItem(DecodedNode& node, BinaryCursor& cursor, NodeItem item,
                                            std::uint8_t step, std::uint32_t rawMode) {
  if (node.itemCount >= kMaxNodeItems) {
    NodeItemRead spare;
    fillItem(spare, cursor, item, step, rawMode);
    return;
  }
  fillItem(node.items[node.itemCount++], cursor, item, step, rawMode);
}

// Generic operands become the concrete operand their opcode and mode select.
inline NodeItem resolveOperand(NodeItem item, std::uint8_t opcode, std::uint32_t rawMode) {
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

// A walk hands each item it meets to a sink, before it is read: the item kind as a constant where the layout
// fixes it (else AnyItem), the kind, the node, the body cursor at the item, its step and its mode field. The
// sink reads the item's fields from the cursor.
template <NodeItem K>
using ItemKind = std::integral_constant<NodeItem, K>;
struct AnyItem {};

// Whether an item kind is settled by the layout alone (generic operands are resolved per node).
constexpr bool fixedItemKind(NodeItem item) {
  return item != NodeItem::Generic && item != NodeItem::OperandOrRef && item != NodeItem::ScalarOrDefault &&
         item != NodeItem::GenericOrDefault;
}

// The decoder's sink: every item is kept in the node.
struct KeepItems {
  template <class Kind>
  [[gnu::always_inline]] void operator()(Kind, NodeItem item, DecodedNode& node, BinaryCursor& cursor,
                                         std::uint8_t step, std::uint32_t rawMode) const {
    readItem(node, cursor, item, step, rawMode);
  }
};

template <NodeItem K, class OnItem>
[[gnu::always_inline]] inline void readTailItem(DecodedNode& node, BinaryCursor& cursor, std::uint32_t rawMode,
                                                OnItem& onItem) {
  onItem(ItemKind<K>{}, K, node, cursor, kTailStep, rawMode);
}

template <bool WithPair, class OnItem>
[[gnu::always_inline]] inline void readTail(DecodedNode& node, BinaryCursor& cursor, OnItem& onItem) {
  const std::uint32_t prefix = node_header::kPrefixMode.of(node.header);
  if (prefix == 1) readTailItem<NodeItem::PrefixLiteral>(node, cursor, 1, onItem);
  if (prefix == 2) readTailItem<NodeItem::PrefixProgram>(node, cursor, 1, onItem);
  if (node_header::kTailFunction.of(node.header)) readTailItem<NodeItem::TailFunction>(node, cursor, 2, onItem);
  if (node_header::kTailQuad.of(node.header)) readTailItem<NodeItem::Quad16>(node, cursor, 1, onItem);
  if constexpr (WithPair) readTailItem<NodeItem::Pair>(node, cursor, extractBits(node.header, 26, 2), onItem);
}

// ---- compiled passes -------------------------------------------------------------------------------------------
// Each layout gets its own decode and flag pass, with its steps and rules as constants: what a step tests and
// which source a rule reads is settled when the library is built, not looked up for every node.

template <NodeField F>
std::uint32_t fieldValue(const DecodedNode& node, const std::array<std::uint8_t, kMaxLayoutSteps>* results = nullptr) {
  if constexpr (F.source == FieldSource::Header) return extractBits(node.header, F.lo, F.width);
  if constexpr (F.source == FieldSource::Word) return extractBits(node.words[0], F.lo, F.width);
  if constexpr (F.source == FieldSource::Word2) return extractBits(node.words[1], F.lo, F.width);
  if constexpr (F.source == FieldSource::Derived) return node.derived[F.lo & 3];
  if constexpr (F.source == FieldSource::One) return 1;
  if constexpr (F.source == FieldSource::Result && F.lo < kMaxLayoutSteps)
    if (results != nullptr) return (*results)[F.lo];
  return 0;
}

// One step: hands its items to onItem, if the step exists for this node.
template <const NodeLayout& L, unsigned I, class OnItem>
[[gnu::always_inline]] inline void decodeStep(DecodedNode& node, BinaryCursor& body, unsigned& wordsRead,
                                              OnItem& onItem) {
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
    readTail<step.item == NodeItem::TailWithPair>(node, body, onItem);
  } else if constexpr (step.item == NodeItem::ReferenceWords) {
    node.referenceCount = rawMode;
    const std::uint64_t bytes = std::min<std::uint64_t>(static_cast<std::uint64_t>(rawMode) * 4, body.remaining);
    node.references = {body.ptr, bytes};
    body.ptr += bytes;
    body.remaining -= bytes;
  } else if constexpr (fixedItemKind(step.item)) {
    onItem(ItemKind<step.item>{}, step.item, node, body, static_cast<std::uint8_t>(I), rawMode);
  } else {
    onItem(AnyItem{}, resolveOperand(step.item, node.opcode, rawMode), node, body, static_cast<std::uint8_t>(I),
           rawMode);
  }
}

// The whole body, step by step; derived values are settled after each body word and at the end.
template <const NodeLayout& L, class OnItem>
[[gnu::always_inline]] inline void walkLayout(DecodedNode& node, BinaryCursor& body, OnItem& onItem) {
  unsigned wordsRead = 0;
  [&]<unsigned... I>(std::integer_sequence<unsigned, I...>) {
    (decodeStep<L, I>(node, body, wordsRead, onItem), ...);
  }(std::make_integer_sequence<unsigned, L.stepCount>{});
  if constexpr (L.derive != nullptr) L.derive(node);
}

template <const NodeLayout& L>
void decodeSteps(DecodedNode& node, BinaryCursor& body) {
  KeepItems keep;
  walkLayout<L>(node, body, keep);
}

template <const NodeLayout& L, unsigned I>
[[gnu::always_inline]] inline void applyFlagRule(const DecodedNode& node,
                                                 const std::array<std::uint8_t, kMaxLayoutSteps>& results,
                                                 std::uint32_t (&out)[3]) {
  constexpr FlagRule rule = L.rules[I];
  if constexpr (rule.minVersion != 0 || rule.endVersion != 255)
    if (node.formatVersion < rule.minVersion || node.formatVersion >= rule.endVersion) return;
  std::uint32_t v = fieldValue<rule.from>(node, &results);
  if constexpr (rule.transform == FlagTransform::NonZero) v = v != 0;
  if constexpr (rule.transform == FlagTransform::IsZero) v = v == 0;
  if constexpr (rule.transform == FlagTransform::AtLeast2) v = v >= 2;
  if constexpr (rule.transform == FlagTransform::Min11) v = std::min<std::uint32_t>(v, 11);
  if constexpr (rule.transform == FlagTransform::Plus1) v = v + 1;
  if constexpr (rule.transform == FlagTransform::IsThree) v = v == 3;
  out[static_cast<unsigned>(rule.target)] |= v << rule.bit;
}

template <const NodeLayout& L>
[[gnu::always_inline]] inline NodeFlagBytes layoutFlags(const DecodedNode& node,
                                                        const std::array<std::uint8_t, kMaxLayoutSteps>& results) {
  // Whole words while the rules run: byte stores read back as a word would stall the return.
  std::uint32_t out[3] = {0, 0, 0};
  [&]<unsigned... I>(std::integer_sequence<unsigned, I...>) {
    (applyFlagRule<L, I>(node, results, out), ...);
  }(std::make_integer_sequence<unsigned, L.ruleCount>{});
  return NodeFlagBytes{static_cast<std::uint8_t>(out[0]), static_cast<std::uint8_t>(out[1]), out[2]};
}

// Whether the node's leading operand is a function, by the layout's own field.
template <const NodeLayout& L>
bool layoutFunctionFlag(const DecodedNode& node, const std::array<std::uint8_t, kMaxLayoutSteps>& results) {
  if constexpr (!L.hasFunctionFlag) return false;
  return fieldValue<L.functionFlagField>(node, &results) == L.functionFlagValue;
}

// The opcode's output opcode, with the layout as a constant.
template <const NodeLayout& L>
constexpr std::uint8_t layoutOutputOpcode(std::uint8_t opcode) {
  if constexpr (L.outputOpcodeEven == kSameOpcode) return opcode;
  return static_cast<std::uint8_t>(L.outputOpcodeEven | (opcode & 1));
}

// A table by opcode, the tail-only default last: each opcode's entry is make.template operator()<L>() for the
// layout the opcode table names.
template <class Make>
constexpr auto tableByOpcode(Make make) {
  using Entry = decltype(make.template operator()<kDefaultLayout>());
  std::array<Entry, kNodeOpcodeCount + 1> t{};
  auto fill = [&]<const NodeLayout& L>() {
    const Entry entry = make.template operator()<L>();
    for (unsigned op = 0; op <= kNodeOpcodeCount; ++op)
      if ((op < kNodeOpcodeCount ? kOpcodeLayouts.byOpcode[op] : &kDefaultLayout) == &L) t[op] = entry;
  };
  [&]<const NodeLayout&... Layouts>() { (fill.template operator()<Layouts>(), ...); }
      .template operator()<kRecordArrayLayout, kBlendLayout, kLayout4, kLayout6, kLayout7, kValueLayout, kLayout10,
                           kLayout12, kLayout14, kLayout16, kLayout18, kLayout20, kLayout22, kLayout24, kLayout26,
                           kLayout29, kLayout30, kBitmapLayout, kLayout34, kLayout37, kLayout38, kFunctionLayout,
                           kLayout42, kLayout44, kDefaultLayout>();
  return t;
}

// The table index of an opcode: every opcode above the table's shares the default's entry.
constexpr unsigned layoutIndex(std::uint8_t opcode) { return std::min<unsigned>(opcode, kNodeOpcodeCount); }

}  // namespace talvex::node_layouts
