#include "support/codegen_random_programs.h"

#include <algorithm>
#include <random>

namespace talvex::testing {
namespace {

struct Value {
  std::uint32_t index;
  std::uint32_t type;
  bool inexact;  // went through an approximated operation
};

constexpr float kNiceValues[] = {0.0f, 1.0f, -1.0f, 0.5f, 2.0f, 3.0f, -2.5f, 0.75f, 4.0f, 10.0f, -0.25f, 7.0f};

class Generator {
 public:
  Generator(std::uint32_t seed, const RandomProgramOptions& options) : rng_(seed), options_(options) {}

  RandomProgram run(std::uint32_t seed) {
    RandomProgram out;
    out.seed = seed;
    for (std::uint32_t k = 1; k < 16; ++k) out.env.arguments[k] = floatBits(nice());
    out.env.inputs[0x80000000u] = {floatBits(nice()), floatBits(nice()), floatBits(nice()), floatBits(nice())};
    out.env.inputs[500] = {floatBits(nice()), floatBits(nice()), floatBits(nice()), floatBits(nice())};
    for (std::uint32_t k = 0; k < 3; ++k) leaf(1 + k % 4);
    while (w_.size() < options_.instructions) step();
    // The root reaches most values: nested sequences, ending in a float value.
    std::uint32_t chain = kNo;
    std::size_t count = values_.size();
    for (std::size_t k = 0; k + 3 <= count; k += 3) {
      std::vector<std::uint32_t> ops;
      if (chain != kNo) ops.push_back(chain);
      for (std::size_t j = k; j < k + 3; ++j) ops.push_back(values_[j].index);
      chain = w_.op(kKindSequence, kTypeFloat, ops);
    }
    Value last = pickFloat(0);
    std::vector<std::uint32_t> tail;
    if (chain != kNo) tail.push_back(chain);
    tail.push_back(last.index);
    w_.op(kKindSequence, last.type, tail);
    out.tolerance = last.inexact ? 2e-5f : 0.0f;
    out.bytes = w_.bytes();
    return out;
  }

 private:
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }
  float nice() { return kNiceValues[below(sizeof(kNiceValues) / sizeof(kNiceValues[0]))]; }
  static std::uint32_t floatType(std::uint32_t lanes) { return lanes == 1 ? kTypeFloat : kTypeFloat2 + lanes - 2; }

  Value push(std::uint32_t index, std::uint32_t type, bool inexact) {
    Value v{index, type, inexact};
    values_.push_back(v);
    return v;
  }

  Value leaf(std::uint32_t lanes) {
    switch (below(6)) {
      case 0: {
        // Slot data words 14 and 15 hold the engine's texture descriptor pointer, not arguments: a read
        // ends at word 13.
        const std::uint32_t slot = std::min<std::uint32_t>(1 + below(12), 14 - lanes);
        return push(w_.input(floatType(lanes), slot), floatType(lanes), false);
      }
      case 1:
        return push(w_.inputByUid(floatType(lanes), below(2) ? 500 : 0x80000000u), floatType(lanes), false);
      case 2:
        return push(w_.constant(kTypeInt, {static_cast<std::uint32_t>(static_cast<std::int32_t>(below(17)) - 8)}),
                    kTypeInt, false);
      default: {
        if (lanes == 1) return push(w_.constantF(nice()), kTypeFloat, false);
        if (lanes == 2) return push(w_.constantV({nice(), nice()}), floatType(2), false);
        if (lanes == 3) return push(w_.constantV({nice(), nice(), nice()}), floatType(3), false);
        return push(w_.constantV({nice(), nice(), nice(), nice()}), floatType(4), false);
      }
    }
  }

  Value pick() { return values_[values_.size() - 1 - below(std::min<std::uint32_t>(12, static_cast<std::uint32_t>(values_.size())))]; }

  // A float-typed value (type 4 to 7, or an integer type) with the given lanes, 0 for any.
  Value pickFloat(std::uint32_t lanes, bool exactOnly = false) {
    for (int tries = 0; tries < 24; ++tries) {
      Value v = pick();
      if (v.type == kTypeBool) continue;
      if (exactOnly && v.inexact) continue;
      if (lanes == 0 || valueTypeComponentCount(v.type) == lanes) return v;
    }
    return leaf(lanes == 0 ? 1 : lanes);
  }

  Value pickBool() {
    for (int tries = 0; tries < 24; ++tries) {
      Value v = pick();
      if (v.type == kTypeBool) return v;
    }
    return compare();
  }

  Value compare() {
    Value a = pickFloat(1, true);
    Value b = pickFloat(1, true);
    std::uint32_t kind = kKindEqual + below(6);
    return push(w_.op(kind, kTypeBool, {a.index, b.index}), kTypeBool, false);
  }

  void step() {
    std::uint32_t roll = below(100);
    if (roll < 8) {
      leaf(1 + below(4));
    } else if (roll < 30) {  // exact binary arithmetic on equal lanes
      Value a = pickFloat(0, true);
      std::uint32_t n = valueTypeComponentCount(a.type);
      Value b = pickFloat(n, true);
      static constexpr std::uint32_t kinds[] = {kKindAdd, kKindSubtract, kKindMultiply, kKindMin, kKindMax,
                                                kKindDivide, kKindModulo};
      std::uint32_t kind = kinds[below(7)];
      std::uint32_t type = a.type;
      if (kind == kKindDivide || kind == kKindModulo) type = below(3) == 0 ? (n == 1 ? kTypeInt : kTypeInt2 + n - 2) : a.type;
      push(w_.op(kind, type, {a.index, b.index}), type, false);
    } else if (roll < 36) {  // a scalar operand of multiply is broadcast
      Value a = pickFloat(0, true);
      Value s = pickFloat(1, true);
      push(w_.op(kKindMultiply, a.type, {a.index, s.index}), a.type, false);
    } else if (roll < 48) {
      Value a = pickFloat(0, true);
      static constexpr std::uint32_t kinds[] = {kKindNegate, kKindAbs, kKindFloor, kKindCeil, kKindSqrt,
                                                kKindCos, kKindSin, kKindExp2, kKindLog2, kKindLog, kKindTan};
      std::uint32_t kind = kinds[below(options_.approximations ? 11 : 5)];
      std::uint32_t x = a.index;
      if (kind == kKindLog || kind == kKindLog2) {  // on |a| + 1, to keep most results finite
        std::uint32_t one = w_.constantF(1.0f);
        x = w_.op(kKindAdd, a.type, {w_.op(kKindAbs, a.type, {a.index}), one});
        if (valueTypeComponentCount(a.type) > 1) x = w_.op(kKindAbs, a.type, {a.index});
      }
      push(w_.op(kind, a.type, {x}), a.type, false);
    } else if (roll < 52 && !options_.approximations) {  // in place of exp and pow
      compare();
    } else if (roll < 52) {  // approximated where lowered: the result is compared with a tolerance
      Value a = pickFloat(1, true);
      if (below(2)) {
        Value clamped = push(w_.op(kKindMin, kTypeFloat, {a.index, w_.constantF(4.0f)}), kTypeFloat, false);
        push(w_.op(kKindExp, kTypeFloat, {clamped.index}), kTypeFloat, true);
      } else {
        std::uint32_t base = w_.constantF(below(2) ? 2.0f : 3.0f);
        Value e = push(w_.op(kKindMin, kTypeFloat, {a.index, w_.constantF(3.0f)}), kTypeFloat, false);
        push(w_.op(kKindPow, kTypeFloat, {base, e.index}), kTypeFloat, true);
      }
    } else if (roll < 58) {
      compare();
    } else if (roll < 62) {
      Value a = pickBool();
      Value b = pickBool();
      std::uint32_t kind = below(3);
      if (kind == 2) {
        push(w_.op(kKindNot, kTypeBool, {a.index}), kTypeBool, false);
      } else {
        push(w_.op(kind == 0 ? kKindAnd : kKindOr, kTypeBool, {a.index, b.index}), kTypeBool, false);
      }
    } else if (roll < 70) {
      Value c = pickBool();
      Value a = pickFloat(1);
      Value b = pickFloat(1, a.inexact);
      if (b.type != a.type) b = a;
      push(w_.op(kKindSelect, a.type, {c.index, a.index, b.index}), a.type, a.inexact || b.inexact);
    } else if (roll < 74) {
      Value a = pickFloat(0);
      std::uint32_t n = 1 + below(4);
      push(w_.shuffle(floatType(n), a.index, below(256)), floatType(n), a.inexact);
    } else if (roll < 78) {
      Value a = pickFloat(0), b = pickFloat(0);
      std::uint32_t n = 1 + below(4);
      push(w_.op(kKindConvert14 + below(2), floatType(n), {a.index, b.index}), floatType(n), a.inexact || b.inexact);
    } else if (roll < 81) {
      Value a = pickFloat(0, true);
      Value b = pickFloat(valueTypeComponentCount(a.type), true);
      push(w_.op(kKindDot, kTypeFloat, {a.index, b.index}), kTypeFloat, false);
    } else if (roll < 84) {
      Value a = pickFloat(0, true);
      std::uint32_t n = valueTypeComponentCount(a.type);
      Value b = pickFloat(n, true);
      Value t = pickFloat(1, true);
      push(w_.op(kKindLerp, a.type, {a.index, b.index, t.index}), a.type, false);
    } else if (roll < 87) {
      Value a = pickFloat(1, true);
      push(w_.op(kKindToInteger, kTypeInt, {a.index}), kTypeInt, false);
    } else if (roll < 90 && options_.samples) {
      Value c = pickFloat(2, true);
      std::uint32_t kind = below(2) ? kKindSampleImageAt : kKindSampleImage;
      std::uint32_t type = kind == kKindSampleImageAt ? floatType(1 + below(4)) : kTypeFloat;
      // Drawn in turn, as the compiler may evaluate a call's arguments in any order.
      const int mode = static_cast<int>(below(4));
      const std::uint32_t image = below(3);
      push(w_.sample(kind, type, c.index, image, mode), type, false);
    } else if (roll < 95 && !options_.approximations) {  // in place of atan2 and polar pairs
      Value a = pickFloat(1, true);
      push(w_.op(kKindFloor, a.type, {a.index}), a.type, false);
    } else if (roll < 93) {
      Value a = pickFloat(2, true);
      push(w_.op(kKindAtan2, kTypeFloat, {a.index}), kTypeFloat, false);
    } else if (roll < 95) {
      Value r = pickFloat(1, true), t = pickFloat(1, true);
      push(w_.op(kKindFromPolar, kTypeFloat2, {r.index, t.index}), kTypeFloat2, false);
    } else if (options_.loops) {
      loop();
    } else {
      leaf(1);
    }
  }

  // variable = start; loop { variable = f(variable) } with a limit and sometimes a break condition.
  void loop() {
    Value start = pickFloat(1, true);
    std::uint32_t variable = 4 * (nextVariable_++ % 64);
    std::uint32_t init = w_.setVariable(1, kTypeFloat, start.index, variable);
    std::uint32_t get = w_.getVariable(1, kTypeFloat, variable);
    std::uint32_t body = get;
    for (std::uint32_t k = 0, n = 1 + below(3); k < n; ++k) {
      std::uint32_t c = w_.constantF(nice());
      static constexpr std::uint32_t kinds[] = {kKindAdd, kKindSubtract, kKindMultiply, kKindMax, kKindMin};
      body = w_.op(kinds[below(5)], kTypeFloat, {body, c});
    }
    body = w_.op(kKindAdd, kTypeFloat, {body, w_.constantF(1.0f)});
    std::uint32_t set = w_.setVariable(1, kTypeFloat, body, variable);
    std::uint32_t b = testing::kNo;
    if (below(2)) b = w_.op(kKindGreaterEqual, kTypeBool, {set, w_.constantF(static_cast<float>(below(8)))});
    push(w_.loop(kTypeFloat, init, b, set, 1 + below(5)), kTypeFloat, false);
  }

  std::mt19937 rng_;
  RandomProgramOptions options_;
  ProgramWriter w_;
  std::vector<Value> values_;
  std::uint32_t nextVariable_ = 0;
};

}  // namespace

RandomProgram makeRandomProgram(std::uint32_t seed, const RandomProgramOptions& options) {
  return Generator(seed, options).run(seed);
}

namespace {
std::vector<RandomProgram> fixturesWith(RandomProgramOptions o) {
  std::vector<RandomProgram> out;
  for (std::uint32_t seed = 1; seed <= 64; ++seed) out.push_back(makeRandomProgram(seed, o));
  o.instructions = 400;
  for (std::uint32_t seed = 1001; seed <= 1016; ++seed) out.push_back(makeRandomProgram(seed, o));
  return out;
}
}  // namespace

std::vector<RandomProgram> agreementFixtures() { return fixturesWith({}); }

std::vector<RandomProgram> unsampledFixtures() {
  RandomProgramOptions o;
  o.samples = false;
  return fixturesWith(o);
}

std::vector<RandomProgram> exactFixtures() {
  RandomProgramOptions o;
  o.samples = false;
  o.approximations = false;
  return fixturesWith(o);
}

bool reachesSignedZeroAtan2(std::uint32_t seed) { return seed == 23 || seed == 1009; }

}  // namespace talvex::testing
