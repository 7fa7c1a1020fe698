#include "support/codegen_reference_eval.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace talvex::testing {
namespace {

float asFloat(std::uint32_t bits) { return std::bit_cast<float>(bits); }
std::uint32_t asBits(float f) { return std::bit_cast<std::uint32_t>(f); }
std::uint32_t truth(bool b) { return b ? asBits(1.0f) : 0u; }
bool truthy(std::uint32_t bits) { return asFloat(bits) != 0.0f; }

class Reference {
 public:
  Reference(const Program& program, EvalEnvironment& env) : p_(program), env_(env) {
    auto n = program.instructions.size();
    values_.assign(n, {0, 0, 0, 0});
    reached_.assign(n, false);
    rangesAt_.assign(n, {});
    for (const LoopPair& pair : program.loops) {
      if (pair.bodyStart < n && pair.loopIndex < n) rangesAt_[pair.bodyStart].push_back(pair.loopIndex);
    }
    for (auto& ends : rangesAt_) std::sort(ends.rbegin(), ends.rend());  // outermost first
  }

  ReferenceResult run() {
    ReferenceResult result;
    auto n = static_cast<std::uint32_t>(p_.instructions.size());
    if (n == 0) {  // an empty program is the constant 0.0
      result.lanes = {0};
      return result;
    }
    markReached(n - 1);
    evalRange(0, n - 1, kNone);
    const Instruction& root = p_.instructions[n - 1];
    for (std::uint32_t j = 0; j < valueTypeComponentCount(root.type); ++j) result.lanes.push_back(values_[n - 1][j]);
    result.capped = capped_;
    return result;
  }

 private:
  void markReached(std::uint32_t root) {
    std::vector<std::uint32_t> stack{root};
    reached_[root] = true;
    while (!stack.empty()) {
      const Instruction& ins = p_.instructions[stack.back()];
      stack.pop_back();
      for (std::uint32_t k = 0; k < ins.operandCount; ++k) {
        std::uint32_t o = ins.operands[k];
        if (o != kNone && !reached_[o]) {
          reached_[o] = true;
          stack.push_back(o);
        }
      }
    }
  }

  // Runs lo..hi; ranges starting inside it open there, except the range being run itself (skip).
  void evalRange(std::uint32_t lo, std::uint32_t hi, std::uint32_t skip) {
    for (std::uint32_t i = lo; i <= hi && i != kNone;) {
      std::uint32_t end = kNone;
      for (std::uint32_t e : rangesAt_[i]) {
        if (e <= hi && e != skip && reached_[e]) {
          end = e;
          break;
        }
      }
      if (end != kNone) {
        runLoop(i, end);
        i = end + 1;
        continue;
      }
      if (reached_[i]) evalInstruction(i);
      ++i;
    }
  }

  void runLoop(std::uint32_t start, std::uint32_t end) {
    const Instruction& loop = p_.instructions[end];
    std::uint32_t limit = loop.words[0];
    std::uint32_t b = loop.operands[1];
    for (std::uint32_t passes = 1;; ++passes) {
      if (end > start) evalRange(start, end - 1, end);
      evalInstruction(end);
      if (b != kNone && truthy(values_[b][0])) break;
      if (limit != 0 && passes >= limit) break;
      if (limit == 0 && passes >= env_.passCap) {
        capped_ = true;
        break;
      }
    }
  }

  std::uint32_t lanesOf(std::uint32_t i) const {
    return i == kNone ? 0 : valueTypeComponentCount(p_.instructions[i].type);
  }
  // Lane j of operand o, 0 where it has none.
  std::uint32_t lane(std::uint32_t o, std::uint32_t j) const {
    return (o != kNone && j < lanesOf(o)) ? values_[o][j] : 0u;
  }
  float flane(std::uint32_t o, std::uint32_t j) const { return asFloat(lane(o, j)); }

  std::uint32_t constantLane(const Instruction& ins, std::uint32_t j) const {
    std::uint32_t w = ins.words[j];
    if (ins.type == kTypeUint) return asBits(static_cast<float>(w));
    if (isIntegerValueTypeCode(ins.type)) return asBits(static_cast<float>(static_cast<std::int32_t>(w)));
    return w;  // floats, and bools already stored as 1.0 or 0
  }

  void evalInstruction(std::uint32_t i) {
    const Instruction& ins = p_.instructions[i];
    std::uint32_t n = lanesOf(i);
    const std::uint32_t* op = ins.operands;
    std::uint32_t count = std::min<std::uint32_t>(ins.operandCount, 4);
    bool integer = isIntegerValueTypeCode(ins.type);
    std::array<std::uint32_t, 4> out{0, 0, 0, 0};
    auto unary = [&](auto f) {
      for (std::uint32_t j = 0; j < n; ++j) out[j] = asBits(f(flane(op[0], j)));
    };
    auto binary = [&](auto f) {
      for (std::uint32_t j = 0; j < n; ++j) out[j] = asBits(f(flane(op[0], j), flane(op[1], j)));
    };
    auto compare = [&](auto f) {
      for (std::uint32_t j = 0; j < n; ++j) out[j] = truth(f(flane(op[0], j), flane(op[1], j)));
    };
    switch (ins.kind) {
      case kKindConstant:
        for (std::uint32_t j = 0; j < n; ++j) out[j] = constantLane(ins, j);
        break;
      case kKindInput:
      case kKindInputByUid: {
        std::uint32_t p = ins.words[0];
        if (ins.kind == kKindInput && p != 0) {
          for (std::uint32_t j = 0; j < n; ++j) out[j] = readSlot(env_, 0, p + j);
        } else {
          std::uint32_t uid = ins.kind == kKindInput ? 0x80000000u : p;
          auto it = env_.inputs.find(uid);
          for (std::uint32_t j = 0; j < n && it != env_.inputs.end(); ++j) out[j] = it->second[j];
        }
        break;
      }
      case kKindGetVariable1:
      case kKindGetVariable2:
      case kKindGetVariable3:
        for (std::uint32_t j = 0; j < n; ++j) out[j] = readSlot(env_, ins.kind - kKindGetVariable1 + 1, ins.words[0] + j);
        break;
      case kKindSetVariable1:
      case kKindSetVariable2:
      case kKindSetVariable3:
        for (std::uint32_t j = 0; j < n; ++j) {
          out[j] = lane(op[0], j);
          writeSlot(env_, ins.kind - kKindSetVariable1 + 1, ins.words[0] + j, out[j]);
        }
        break;
      case kKindSelect:
        for (std::uint32_t j = 0; j < n; ++j) out[j] = truthy(lane(op[0], j)) ? lane(op[1], j) : lane(op[2], j);
        break;
      case kKindLoop:
        for (std::uint32_t j = 0; j < n; ++j) out[j] = lane(op[2], j);
        break;
      case kKindSequence:
        for (std::uint32_t j = 0; j < n && count > 0; ++j) out[j] = lane(op[count - 1], j);
        break;
      case kKindConvert13:
      case kKindConvert14:
      case kKindConvert15: {
        std::vector<std::uint32_t> all;
        for (std::uint32_t k = 0; k < count; ++k) {
          for (std::uint32_t j = 0; j < lanesOf(op[k]); ++j) all.push_back(lane(op[k], j));
        }
        for (std::uint32_t j = 0; j < n && j < all.size(); ++j) out[j] = all[j];
        break;
      }
      case kKindShuffle:
        for (std::uint32_t j = 0; j < n; ++j) out[j] = lane(op[0], (ins.words[0] >> (2 * j)) & 3);
        break;
      case kKindToInteger:
        unary([&](float x) { return integer ? std::floor(x) : x; });
        break;
      case kKindAdd: binary([](float a, float b) { return a + b; }); break;
      case kKindSubtract: binary([](float a, float b) { return a - b; }); break;
      case kKindMultiply:
        // A narrower operand supplies its last lane.
        for (std::uint32_t j = 0; j < n; ++j) {
          std::uint32_t la = lanesOf(op[0]), lb = lanesOf(op[1]);
          float a = la ? flane(op[0], std::min(j, la - 1)) : 0.0f;
          float b = lb ? flane(op[1], std::min(j, lb - 1)) : 0.0f;
          out[j] = asBits(a * b);
        }
        break;
      case kKindDivide:
        binary([&](float a, float b) { return integer ? std::trunc(a / b) : a / b; });
        break;
      case kKindModulo:
        binary([&](float a, float b) {
          float t = a - std::floor(a / b) * b;
          if (t == b) t = 0.0f;  // an inexact quotient can leave b itself
          return integer ? std::trunc(t) : t;
        });
        break;
      case kKindNegate: unary([](float x) { return -x; }); break;
      case kKindDot: {
        if (n == 0) break;
        float acc = 0.0f;
        if (count >= 2) {
          for (std::uint32_t k = 0; k < lanesOf(op[0]); ++k) {
            float prod = flane(op[0], k) * flane(op[1], k);
            acc = k == 0 ? prod : acc + prod;
          }
        }
        out[0] = asBits(acc);
        break;
      }
      case kKindAnd:
        for (std::uint32_t j = 0; j < n; ++j) out[j] = truth(truthy(lane(op[0], j)) && truthy(lane(op[1], j)));
        break;
      case kKindOr:
        for (std::uint32_t j = 0; j < n; ++j) out[j] = truth(truthy(lane(op[0], j)) || truthy(lane(op[1], j)));
        break;
      case kKindNot:
        for (std::uint32_t j = 0; j < n; ++j) out[j] = truth(!truthy(lane(op[0], j)));
        break;
      case kKindEqual: compare([](float a, float b) { return a == b; }); break;
      case kKindNotEqual: compare([](float a, float b) { return a != b; }); break;
      case kKindGreater: compare([](float a, float b) { return a > b; }); break;
      case kKindGreaterEqual: compare([](float a, float b) { return a >= b; }); break;
      case kKindLess: compare([](float a, float b) { return a < b; }); break;
      case kKindLessEqual: compare([](float a, float b) { return a <= b; }); break;
      case kKindAbs: unary([](float x) { return std::fabs(x); }); break;
      case kKindFloor: unary([](float x) { return std::floor(x); }); break;
      case kKindCeil: unary([](float x) { return std::ceil(x); }); break;
      case kKindCos: unary([](float x) { return std::cos(x); }); break;
      case kKindSin: unary([](float x) { return std::sin(x); }); break;
      case kKindSqrt: unary([](float x) { return std::sqrt(std::fmax(x, 0.0f)); }); break;
      case kKindLog: unary([](float x) { return std::log(x); }); break;
      case kKindExp: unary([](float x) { return std::exp(x); }); break;
      case kKindExp2: unary([](float x) { return std::exp2(x); }); break;
      case kKindTan: unary([](float x) { return std::sin(x) / std::cos(x); }); break;
      case kKindAtan2:
        if (n > 0) out[0] = asBits(std::atan2(flane(op[0], 1), flane(op[0], 0)));
        break;
      case kKindFromPolar: {
        float r = flane(op[0], 0), t = flane(op[1], 0);
        for (std::uint32_t j = 0; j < n; ++j) out[j] = asBits(j == 0 ? std::cos(t) * r : std::sin(t) * r);
        break;
      }
      case kKindLerp:
        for (std::uint32_t j = 0; j < n; ++j) {
          float a = flane(op[0], j), b = flane(op[1], j), t = flane(op[2], 0);
          out[j] = asBits((b - a) * t + a);
        }
        break;
      case kKindMin: binary([](float a, float b) { return std::fmin(a, b); }); break;
      case kKindMax: binary([](float a, float b) { return std::fmax(a, b); }); break;
      case kKindSampleImage:
      case kKindSampleImageAt: {
        auto s = sampleTestImage(ins.words[0], ins.words[1], flane(op[0], 0), flane(op[0], 1));
        if (ins.kind == kKindSampleImageAt || n == 4) {
          for (std::uint32_t j = 0; j < n; ++j) out[j] = asBits(s[j]);
        } else {
          // The mean of the colour channels, by thirds.
          float mean = (s[0] + (s[2] + s[1])) * std::bit_cast<float>(0x3EAAAAABu);
          for (std::uint32_t j = 0; j < n; ++j) out[j] = asBits(mean);
        }
        break;
      }
      case kKindLog2: unary([](float x) { return std::log2(x); }); break;
      case kKindPow: binary([](float a, float b) { return std::pow(a, b); }); break;
      default:  // none10, none25, random and the reserved kinds: 0 of their type
        break;
    }
    values_[i] = out;
  }

  const Program& p_;
  EvalEnvironment& env_;
  std::vector<std::array<std::uint32_t, 4>> values_;
  std::vector<bool> reached_;
  std::vector<std::vector<std::uint32_t>> rangesAt_;
  bool capped_ = false;
};

}  // namespace

ReferenceResult evaluateReference(const Program& program, EvalEnvironment& env) {
  return Reference(program, env).run();
}

}  // namespace talvex::testing
