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

// The 32-bit patterns of the polynomials' constants.
constexpr std::uint32_t kLog2E = 0x3FB8AA3B, kLn2High = 0x3F317200, kLn2Low = 0x35BFBE8E;
constexpr std::uint32_t kExpTerms[] = {0x3EFFFFFD, 0x3E2AAB20, 0x3D2A9D49, 0x3C09475D, 0x3AAAF7B5, 0x39907835};
constexpr std::uint32_t kAtanTerms[] = {0x3F805198, 0xBC4ADFF8, 0xBEB1D302, 0x3E1206C8};
constexpr std::uint32_t kPi = 0x40490FDB, kHalfPi = 0x3FC90FDB;

float pick(bool c, float a, float b) { return c ? a : b; }

// How far a function's result may lie from the exact one.
float boundOf(std::uint32_t kind, float x, float r) {
  const float big = std::fmax(1.0f, std::fabs(r));
  switch (kind) {
    case kKindSin: case kKindCos:
      return 1e-6f * std::fmax(1.0f, std::fabs(x) / 100.0f);
    case kKindTan: return 1e-6f * (1.0f + r * r);
    case kKindLog: case kKindLog2: return 2e-7f * big;
    case kKindExp2: return 1e-6f * std::fabs(r);
    case kKindExp: return 2e-7f * std::fabs(r);
    case kKindPow: return 4e-6f * std::fabs(r);
    case kKindAtan2: return 3e-4f;
    case kKindFromPolar: return 1e-6f * std::fmax(1.0f, std::fabs(x));
    default: return 0.0f;
  }
}

}  // namespace

float shaderExpPolynomial(float x) {
  const float n = std::floor(x * asFloat(kLog2E));
  const float r = (x - n * asFloat(kLn2High)) - n * asFloat(kLn2Low);
  float p = asFloat(kExpTerms[5]);
  for (int k = 4; k >= 0; --k) p = r * p + asFloat(kExpTerms[k]);
  for (int k = 0; k < 2; ++k) p = r * p + 1.0f;
  const float b = n + 127.0f;
  // 2^n from its exponent field; the selects below cover b outside (0, 255).
  const std::uint32_t bits = (0.0f < b && b < 255.0f) ? static_cast<std::uint32_t>(static_cast<std::int32_t>(b)) << 23 : 0;
  float y = asFloat(bits) * p;
  y = pick(0.0f < b, y, 0.0f);
  return pick(127.0f < n, asFloat(0x7F800000u), y);
}

float shaderAtan2Polynomial(float a, float b) {
  const bool c = std::fabs(a) < std::fabs(b);
  const float m1 = 0.0f - 1.0f;
  float off = pick(c, asFloat(kHalfPi), asFloat(kPi)) * pick(b < 0.0f, m1, 1.0f);
  off = pick(a < 0.0f || c, off, 0.0f);
  const float den = pick(c, b, a);
  const float num = pick(c, a * m1, b);
  const bool nz = den != 0.0f;
  const float t = num / den;
  const float u = std::fabs(t);
  const float u2 = u * u;
  const float p = ((u * asFloat(kAtanTerms[0]) + u2 * asFloat(kAtanTerms[1])) + (u * u2) * asFloat(kAtanTerms[2])) +
                  (u2 * u2) * asFloat(kAtanTerms[3]);
  const float s = pick(0.0f < t, p, p * m1);
  return pick(nz, s + off, 0.0f);
}

namespace {

class Reference {
 public:
  Reference(const Program& program, EvalEnvironment& env, const ReferenceOptions& options)
      : p_(program), env_(env), options_(options) {
    auto n = program.instructions.size();
    values_.assign(n, {0, 0, 0, 0});
    evaluations_.assign(n, 0);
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
    // A function the targets approximate: its exact result, moved by its bound when perturbing.
    auto approximated = [&](auto f) {
      for (std::uint32_t j = 0; j < n; ++j) {
        const float x = flane(op[0], j);
        out[j] = asBits(moved(i, j, f(x), boundOf(ins.kind, x, f(x))));
      }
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
      case kKindCos: approximated([](float x) { return std::cos(x); }); break;
      case kKindSin: approximated([](float x) { return std::sin(x); }); break;
      case kKindSqrt: unary([](float x) { return std::sqrt(std::fmax(x, 0.0f)); }); break;
      case kKindLog: approximated([](float x) { return std::log(x); }); break;
      case kKindExp:
        if (options_.shaderPolynomials) {
          unary(shaderExpPolynomial);
        } else {
          approximated([](float x) { return std::exp(x); });
        }
        break;
      case kKindExp2: approximated([](float x) { return std::exp2(x); }); break;
      case kKindTan: approximated([](float x) { return std::sin(x) / std::cos(x); }); break;
      case kKindAtan2:
        if (n == 0) break;
        if (options_.shaderPolynomials) {
          out[0] = asBits(shaderAtan2Polynomial(flane(op[0], 0), flane(op[0], 1)));
        } else {
          const float r = std::atan2(flane(op[0], 1), flane(op[0], 0));
          out[0] = asBits(moved(i, 0, r, boundOf(kKindAtan2, 0.0f, r)));
        }
        break;
      case kKindFromPolar: {
        float r = flane(op[0], 0), t = flane(op[1], 0);
        for (std::uint32_t j = 0; j < n; ++j) {
          const float v = j == 0 ? std::cos(t) * r : std::sin(t) * r;
          out[j] = asBits(moved(i, j, v, boundOf(kKindFromPolar, r, v)));
        }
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
        ReferenceSample sample;
        if (options_.sample) {
          sample = options_.sample(ins.words[0], ins.words[1], flane(op[0], 0), flane(op[0], 1));
        } else {
          sample.channels = sampleTestImage(ins.words[0], ins.words[1], flane(op[0], 0), flane(op[0], 1));
        }
        auto& s = sample.channels;
        for (std::uint32_t j = 0; j < 4; ++j) s[j] = moved(i, j, s[j], sample.bound);
        if (sample.grey) {
          // One channel: (g, g, g, 1) or g.
          for (std::uint32_t j = 0; j < n; ++j) out[j] = asBits((ins.kind == kKindSampleImageAt || n == 4) && j == 3 ? 1.0f : s[0]);
        } else if (ins.kind == kKindSampleImageAt || n == 4) {
          for (std::uint32_t j = 0; j < n; ++j) out[j] = asBits(s[j]);
        } else {
          // The mean of the colour channels, by thirds.
          float mean = (s[0] + (s[2] + s[1])) * std::bit_cast<float>(0x3EAAAAABu);
          for (std::uint32_t j = 0; j < n; ++j) out[j] = asBits(mean);
        }
        break;
      }
      case kKindLog2: approximated([](float x) { return std::log2(x); }); break;
      case kKindPow:
        for (std::uint32_t j = 0; j < n; ++j) {
          const float r = std::pow(flane(op[0], j), flane(op[1], j));
          out[j] = asBits(moved(i, j, r, boundOf(kKindPow, 0.0f, r)));
        }
        break;
      default:  // none10, none25, random and the reserved kinds: 0 of their type
        break;
    }
    values_[i] = out;
    ++evaluations_[i];
  }

  // r moved up or down by bound, as the perturbation seed's hash of (i, lane, evaluation) says.
  float moved(std::uint32_t i, std::uint32_t lane, float r, float bound) const {
    if (options_.perturbation == 0 || bound == 0.0f || !std::isfinite(r)) return r;
    std::uint32_t h = options_.perturbation * 0x9E3779B1u ^ (i * 0x85EBCA77u) ^ (lane * 0xC2B2AE3Du) ^ evaluations_[i] * 0x27D4EB2Fu;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 13;
    return (h & 1) ? r + bound : r - bound;
  }

  const Program& p_;
  EvalEnvironment& env_;
  const ReferenceOptions& options_;
  std::vector<std::uint32_t> evaluations_;  // by instruction: how often it ran
  std::vector<std::array<std::uint32_t, 4>> values_;
  std::vector<bool> done_;
  std::vector<std::uint32_t> bodyStart_;  // by loop instruction
  std::uint64_t steps_ = 0;
  bool capped_ = false;
  bool stopped_ = false;  // the step or depth cap ended the run
};

}  // namespace

ReferenceResult evaluateReference(const Program& program, EvalEnvironment& env) {
  return evaluateReference(program, env, ReferenceOptions{});
}

ReferenceResult evaluateReference(const Program& program, EvalEnvironment& env, const ReferenceOptions& options) {
  return Reference(program, env, options).run();
}

}  // namespace talvex::testing
