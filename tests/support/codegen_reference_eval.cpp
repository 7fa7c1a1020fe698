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
    done_.assign(n, false);
    bodyStart_.assign(n, kNone);
    for (const LoopPair& pair : program.loops) {
      if (pair.bodyStart < n && pair.loopIndex < n) bodyStart_[pair.loopIndex] = pair.bodyStart;
    }
  }

  ReferenceResult run() {
    ReferenceResult result;
    auto n = static_cast<std::uint32_t>(p_.instructions.size());
    if (n == 0) {  // an empty program is the constant 0.0
      result.lanes = {0};
      return result;
    }
    const Instruction& root = p_.instructions[n - 1];
    // A result without lanes needs nothing, so nothing runs.
    if (valueTypeComponentCount(root.type) > 0) demand(n - 1, 0);
    for (std::uint32_t j = 0; j < valueTypeComponentCount(root.type); ++j) result.lanes.push_back(values_[n - 1][j]);
    result.capped = capped_;
    return result;
  }

 private:
  static constexpr std::uint32_t kDepthCap = 20000;

  // Computes instruction i once (once per pass inside a loop) after the operands it needs: a select only
  // the sides its condition takes, a loop its passes.
  void demand(std::uint32_t i, std::uint32_t depth) {
    if (i == kNone || i >= done_.size() || done_[i] || stopped_) return;
    if (++steps_ > env_.stepCap || depth > kDepthCap) {
      capped_ = stopped_ = true;
      return;
    }
    const Instruction& ins = p_.instructions[i];
    const std::uint32_t count = std::min<std::uint32_t>(ins.operandCount, 4);
    if (ins.kind == kKindSelect && count == 3) {
      demand(ins.operands[0], depth + 1);
      bool anyTrue = false, anyFalse = false;
      for (std::uint32_t j = 0; j < lanesOf(i); ++j) (truthy(lane(ins.operands[0], j)) ? anyTrue : anyFalse) = true;
      if (anyTrue) demand(ins.operands[1], depth + 1);
      if (anyFalse) demand(ins.operands[2], depth + 1);
    } else if (ins.kind == kKindLoop) {
      runLoop(i, depth);
    } else {
      for (std::uint32_t k = 0; k < count; ++k) demand(ins.operands[k], depth + 1);
    }
    if (stopped_) return;
    if (ins.kind != kKindLoop) evalInstruction(i);
    done_[i] = true;
  }

  // Each pass computes its body afresh: the break condition first, leaving when it holds, then the
  // result. The loop's value is the result of the last pass that computed it, 0 when none did.
  void runLoop(std::uint32_t e, std::uint32_t depth) {
    const Instruction& loop = p_.instructions[e];
    const std::uint32_t count = std::min<std::uint32_t>(loop.operandCount, 4);
    const std::uint32_t a = count > 0 ? loop.operands[0] : kNone;
    const std::uint32_t b = count > 1 ? loop.operands[1] : kNone;
    const std::uint32_t c = count > 2 ? loop.operands[2] : kNone;
    const std::uint32_t limit = loop.words[0];
    const std::uint32_t start = bodyStart_[e] == kNone ? e : bodyStart_[e];
    demand(a, depth + 1);
    std::array<std::uint32_t, 4> kept{0, 0, 0, 0};
    for (std::uint32_t passes = 0; !stopped_;) {
      for (std::uint32_t k = start; k < e; ++k) done_[k] = false;
      if (b != kNone) {
        demand(b, depth + 1);
        if (stopped_ || truthy(values_[b][0])) break;
      }
      demand(c, depth + 1);
      for (std::uint32_t j = 0; j < 4; ++j) kept[j] = j < lanesOf(e) ? lane(c, j) : 0u;
      ++passes;
      if (limit != 0 && passes >= limit) break;
      if (limit == 0 && passes >= env_.passCap) {
        capped_ = true;
        break;
      }
    }
    values_[e] = kept;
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
  std::vector<bool> done_;
  std::vector<std::uint32_t> bodyStart_;  // by loop instruction
  std::uint64_t steps_ = 0;
  bool capped_ = false;
  bool stopped_ = false;  // the step or depth cap ended the run
};

}  // namespace

ReferenceResult evaluateReference(const Program& program, EvalEnvironment& env) {
  return Reference(program, env).run();
}

}  // namespace talvex::testing
