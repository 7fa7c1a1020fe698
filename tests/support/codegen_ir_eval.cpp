/*
 * Interprets a recorded stream of IR instructions on four 32-bit lanes per register, as a plain
 * model to compare other results with. evaluateIr replays a module into a recording and hands it
 * to runRecords, which builds a Runner. The Runner first pairs loops, ends and breaks, then steps
 * through the records, with registers, spill slots and outputs of its own. Slot files and the seed
 * live in the caller's environment, so stores change it for whoever reads it afterwards.
 */
#include "support/codegen_ir_eval.h"

#include <bit>
#include <cstring>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "codegen/random_constant_table.h"
#include "codegen/simd_constant_table.h"

namespace talvex::testing {
namespace {

using Lanes = std::array<std::uint32_t, 4>;

float f(std::uint32_t b) { return std::bit_cast<float>(b); }
std::uint32_t u(float x) { return std::bit_cast<std::uint32_t>(x); }
std::uint32_t mask(bool b) { return b ? ~0u : 0u; }

// The lower bound is the next float below -2^31, so -2^31 itself still converts. NaN fails both
// comparisons and takes the out-of-range result, which also keeps the cast defined.
std::uint32_t floatToInt(float x) {
  if (!(x > -2147483904.0f && x < 2147483648.0f)) return 0x80000000u;  // out of range, as x86 gives
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(x));
}

// Meant for one run: registers, spill slots, outputs and the selected texture are not reset
// between calls. The entries, module and environment are held by reference and must outlive it,
// while the options are copied.
class Runner {
 public:
  Runner(const std::vector<RecordingSink::Entry>& entries, const IrModule& module, EvalEnvironment& env,
         const IrEvalOptions& options)
      : e_(entries), module_(module), env_(env), options_(options) {
    match();
  }

  // Moves a record index forward by one unless a loop end or a taken break redirects it. Each
  // record counts as a step, loop markers too, and stepCap is what ends a loop whose break never
  // holds. A capped run still returns the outputs stored so far, with steps one above the cap.
  IrEvalResult run() {
    IrEvalResult result;
    std::size_t pc = 0;
    while (pc < e_.size()) {
      if (++result.steps > env_.stepCap) {
        result.capped = true;
        break;
      }
      const IrInstruction& r = e_[pc].record;
      std::size_t next = pc + 1;
      switch (r.opcode) {
        case kIrLoop:
          break;
        case kIrEndLoop:
          // Goes to the record after the loop marker, which does nothing itself. An end without a
          // partner falls through.
          if (partner_[pc] != kNone) next = partner_[pc] + 1;
          break;
        case kIrBreakIf:
          // Only lane 0 decides, and any nonzero bits count as true, so a float -0 would break
          // too.
          if (operand(r, 0)[0] != 0 && partner_[pc] != kNone) next = partner_[pc] + 1;
          break;
        case kIrStore:
          store(r);
          break;
        case kIrSelectImage:
          // Stays in force for later fetches and descriptor loads until another select record
          // runs.
          currentTexture_ = r.immediate;
          break;
        default:
          // A result without a destination is not computed at all. This also keeps kNone out of
          // regs_, so that reading it gives zeros.
          if (r.destination != kNone) regs_[r.destination] = compute(r);
          break;
      }
      pc = next;
    }
    result.output = output_;
    return result;
  }

 private:
  // endLoop -> its loop, breakIf -> the endLoop of the enclosing loop it names.
  void match() {
    // Pairs by nesting: an end closes the innermost open loop. Breaks are matched to a loop by its
    // immediate, so one may leave several levels at once. Partners left at kNone make run fall
    // through.
    partner_.assign(e_.size(), kNone);
    std::vector<std::size_t> open;
    std::vector<std::size_t> breaks;
    std::vector<std::size_t> breakDepth;
    for (std::size_t i = 0; i < e_.size(); ++i) {
      const IrInstruction& r = e_[i].record;
      if (r.opcode == kIrLoop) {
        open.push_back(i);
      } else if (r.opcode == kIrEndLoop && !open.empty()) {
        std::size_t loop = open.back();
        open.pop_back();
        partner_[i] = static_cast<std::uint32_t>(loop);
        endOf_[loop] = i;
      } else if (r.opcode == kIrBreakIf) {
        // The innermost open loop with the named immediate; resolved once its end is known.
        for (std::size_t k = open.size(); k-- > 0;) {
          if (e_[open[k]].record.immediate == r.immediate) {
            pendingBreak_.push_back({i, open[k]});
            break;
          }
        }
      }
    }
    // A second pass, because a break comes before the end it jumps to and that index is not known
    // when the break is seen.
    for (auto [b, loop] : pendingBreak_) {
      auto it = endOf_.find(loop);
      if (it != endOf_.end()) partner_[b] = static_cast<std::uint32_t>(it->second);
    }
  }

  // A register not yet written reads as zeros, and looking it up does not create it.
  Lanes reg(std::uint32_t r) {
    auto it = regs_.find(r);
    return it == regs_.end() ? Lanes{0, 0, 0, 0} : it->second;
  }

  // The low two bits are added as a lane offset to the word index held above them: 22 gives 5 + 2
  // = 7.
  std::uint32_t slotWord(std::uint32_t immediate) const { return (immediate >> 2) + (immediate & 3); }

  Lanes load(const IrInstruction& r) {
    Lanes out{0, 0, 0, 0};
    std::uint32_t kind = r.flags & kIrFlagKindMask;
    // Lanes beyond the count stay zero, except for the sources that fill all four and for
    // single-lane loads, which are repeated below.
    std::uint32_t n = std::min<std::uint32_t>(r.lanes, 4);
    switch (kind) {
      case kAccessOutput:
        for (std::uint32_t j = 0; j < n; ++j) out[j] = r.immediate + j < 16 ? output_[r.immediate + j] : 0;
        break;
      case kAccessSpill:
        // The same map that operand reads for locations past the register count, so a spill store
        // with immediate 3 is seen by an operand at registerCount + 3.
        out = spill_[r.immediate];
        break;
      case kAccessSimdTable:
        if (r.immediate < kSimdConstantRows) {
          for (std::uint32_t j = 0; j < 4; ++j) out[j] = kSimdConstantTable[r.immediate].lanes[j];
        }
        break;
      case kAccessPool:
        if (r.immediate < module_.pool.size()) {
          const IrConstant& c = module_.pool[r.immediate];
          if (options_.poolThroughBuffer) {
            // The buffer holds n lanes from the constant's offset; narrower loads repeat them.
            for (std::uint32_t j = 0; j < 4; ++j) {
              // With two lanes at offset 6 the words read are 6, 7, 6, 7. A read past the buffer
              // gives a fixed nonzero word, so that it does not pass for a zero constant.
              std::uint32_t at = c.instruction + (j % n);
              out[j] = at < module_.constantBuffer.size() ? module_.constantBuffer[at] : 0xDEADBEEFu;
            }
          } else {
            for (std::uint32_t j = 0; j < 4; ++j) out[j] = c.lanes[j];
          }
        }
        break;
      case kAccessSlotFile0:
      case kAccessSlotFile1:
      case kAccessSlotFile2:
      case kAccessSlotFile3: {
        // File 0 is told apart by name, while files 1 to 3 are counted from the kind of file 1, so
        // those three kinds must stay consecutive.
        std::uint32_t file = kind == kAccessSlotFile0 ? 0 : kind - kAccessSlotFile1 + 1;
        for (std::uint32_t j = 0; j < n; ++j) out[j] = readSlot(env_, file, slotWord(r.immediate) + j);
        break;
      }
      case kAccessKeyed: {
        auto it = env_.inputs.find(r.immediate);
        // The keyed input supplies one component, chosen by flag bits 8 and 9; an unknown uid
        // reads as zero.
        if (it != env_.inputs.end()) out[0] = it->second[(r.flags >> 8) & 3];
        break;
      }
      case kAccessSeed:
        out[0] = env_.seed;
        break;
      case kAccessRandomTable:
        if (r.immediate < kRandomConstantWords) out = {kRandomConstantTable[r.immediate], kRandomConstantTable[r.immediate],
                                                       kRandomConstantTable[r.immediate], kRandomConstantTable[r.immediate]};
        break;
      case kAccessTextureByte: {
        const EvalTexture* t = texture();
        for (std::uint32_t j = 0; j < n && t; ++j) {
          // The immediate is a byte offset and each lane takes the next four bytes. At offset 56
          // lanes 0 and 1 are read, while lanes 2 and 3 would pass the 64 bytes and stay zero.
          std::uint64_t at = static_cast<std::uint64_t>(r.immediate) + 4 * j;
          if (at + 4 <= t->descriptor.size()) std::memcpy(&out[j], t->descriptor.data() + at, 4);
        }
        break;
      }
      default:
        break;
    }
    // A single-lane load fills the whole register, also when its source, such as a pool constant,
    // held four different lanes.
    if (n == 1) out = {out[0], out[0], out[0], out[0]};
    return out;
  }

  // Writes operand 0 to the place the flag kind names. Outputs and slots take only the counted
  // lanes, and outputs past word 15 are dropped.
  void store(const IrInstruction& r) {
    Lanes v = operand(r, 0);
    std::uint32_t kind = r.flags & kIrFlagKindMask;
    std::uint32_t n = std::min<std::uint32_t>(r.lanes, 4);
    switch (kind) {
      case kAccessOutput:
        for (std::uint32_t j = 0; j < n; ++j) {
          if (r.immediate + j < 16) output_[r.immediate + j] = v[j];
        }
        break;
      case kAccessSpill:
        // All four lanes are kept whatever the lane count, so a reload gets the whole register
        // back.
        spill_[r.immediate] = v;
        break;
      case kAccessSlotFile0:
      case kAccessSlotFile1:
      case kAccessSlotFile2:
      case kAccessSlotFile3: {
        std::uint32_t file = kind == kAccessSlotFile0 ? 0 : kind - kAccessSlotFile1 + 1;
        for (std::uint32_t j = 0; j < n; ++j) writeSlot(env_, file, slotWord(r.immediate) + j, v[j]);
        break;
      }
      case kAccessSeed:
        env_.seed = v[0];
        break;
      default:
        break;
    }
  }

  const EvalTexture* texture() const {
    return currentTexture_ < env_.textures.size() ? &env_.textures[currentTexture_] : nullptr;
  }

  // One texel element: the element index in the lane the immediate names, its size in the low byte; bytes
  // past the texture read as zero.
  Lanes fetch(const IrInstruction& r, const Lanes& a) {
    Lanes out{0, 0, 0, 0};
    const EvalTexture* t = texture();
    const std::uint32_t size = r.immediate & 0xFF;
    if (!t || (size != 1 && size != 2 && size != 4 && size != 8 && size != 16)) return out;
    // With size 4 and index 5 in the named lane, bytes 20 to 23 are read into lane 0. The 64-bit
    // product keeps a large index from wrapping back into the texture.
    const std::uint64_t at = static_cast<std::uint64_t>(a[(r.immediate >> 8) & 3]) * size;
    std::uint8_t bytes[16] = {};
    for (std::uint32_t k = 0; k < size; ++k) bytes[k] = at + k < t->texels.size() ? t->texels[at + k] : 0;
    std::memcpy(out.data(), bytes, 16);
    return out;
  }

  // Interleaves the low halves of a and b in elements of the given bytes.
  static Lanes interleaveLow(const Lanes& a, const Lanes& b, std::uint32_t elementBytes) {
    std::uint8_t x[16], y[16], z[16];
    std::memcpy(x, a.data(), 16);
    std::memcpy(y, b.data(), 16);
    // Eight bytes come from each input. With two-byte elements that is four rounds, giving a0 b0
    // a1 b1 a2 b2 a3 b3.
    for (std::uint32_t e = 0; e < 8 / elementBytes; ++e) {
      std::memcpy(z + 2 * e * elementBytes, x + e * elementBytes, elementBytes);
      std::memcpy(z + (2 * e + 1) * elementBytes, y + e * elementBytes, elementBytes);
    }
    Lanes out;
    std::memcpy(out.data(), z, 16);
    return out;
  }
  static Lanes interleaveHigh(const Lanes& a, const Lanes& b, std::uint32_t elementBytes) {
    // Moves the high halves down so that the low version can do the work; the zeros are never
    // read.
    return interleaveLow(Lanes{a[2], a[3], 0, 0}, Lanes{b[2], b[3], 0, 0}, elementBytes);
  }

  // Finds the value of operand k. Without a register count the location is simply a register. With
  // one, a missing location means the operand was folded into its user, and a location at or past
  // the count is a spill slot: with 16 registers, location 18 is slot 2.
  Lanes operand(const IrInstruction& r, std::uint32_t k) {
    const std::uint32_t loc = r.operandRegisters[k];
    if (options_.registerCount != 0xFFFFFFFFu) {
      if (loc == kNone && r.operands[k] < module_.instructions.size()) {
        const IrInstruction& folded = module_.instructions[r.operands[k]];
        // A folded load runs here, at its use, so it sees slots and seed as they are now and not
        // as they were at the load's place in the module.
        if (folded.opcode == kIrLoad) return load(folded);
        if (folded.opcode == kIrAllOnes) return {~0u, ~0u, ~0u, ~0u};
        return {0, 0, 0, 0};
      }
      if (loc != kNone && loc >= options_.registerCount) {
        auto it = spill_.find(loc - options_.registerCount);
        return it == spill_.end() ? Lanes{0, 0, 0, 0} : it->second;
      }
    }
    return reg(loc);
  }

  Lanes compute(const IrInstruction& r) {
    // All three are read whatever the opcode needs; an operand with neither a location nor a valid
    // instruction gives zeros.
    Lanes a = operand(r, 0), b = operand(r, 1), c = operand(r, 2);
    Lanes out{0, 0, 0, 0};
    // Works on all four lanes regardless of the record's lane count, so unused lanes hold results
    // too, such as NaN from 0 / 0.
    auto each = [&](auto fn) {
      for (std::uint32_t j = 0; j < 4; ++j) out[j] = fn(a[j], b[j], c[j]);
    };
    // Lanes are stored as bits, so float operations convert on the way in and out. One-operand
    // functions ignore the second value.
    auto fl = [&](auto fn) { each([&](std::uint32_t x, std::uint32_t y, std::uint32_t) { return u(fn(f(x), f(y))); }); };
    auto cmp = [&](auto fn) { each([&](std::uint32_t x, std::uint32_t y, std::uint32_t) { return mask(fn(f(x), f(y))); }); };
    // Masked to 0 to 31, because shifting a 32-bit value by 32 or more is undefined.
    std::uint32_t s = r.immediate & 31;
    switch (r.opcode) {
      case kIrZero: break;
      case kIrAllOnes: out = {~0u, ~0u, ~0u, ~0u}; break;
      case kIrLoad: out = load(r); break;
      case kIrCopy: out = a; break;
      // Starts from the destination's old value, since run replaces the whole register and lanes 1
      // to 3 must survive.
      case kIrCopyLane0: out = reg(r.destination); out[0] = a[0]; break;
      case kIrInterleaveLow64: out = {a[0], a[1], b[0], b[1]}; break;
      case kIrInterleaveHigh64: out = {a[2], a[3], b[2], b[3]}; break;
      case kIrInterleaveLow32: out = {a[0], b[0], a[1], b[1]}; break;
      case kIrInterleaveHigh32: out = {a[2], b[2], a[3], b[3]}; break;
      case kIrDeinterleaveEven: out = {a[0], a[2], b[0], b[2]}; break;
      case kIrDeinterleaveOdd: out = {a[1], a[3], b[1], b[3]}; break;
      case kIrSwizzle:
        // Two bits per result lane name the source lane: 0x1B picks lanes 3, 2, 1, 0 and so
        // reverses the order.
        for (std::uint32_t j = 0; j < 4; ++j) out[j] = a[(r.immediate >> (2 * j)) & 3];
        break;
      case kIrShiftLeft: each([&](std::uint32_t x, std::uint32_t, std::uint32_t) { return x << s; }); break;
      case kIrShiftRightArithmetic:
        each([&](std::uint32_t x, std::uint32_t, std::uint32_t) {
          return static_cast<std::uint32_t>(static_cast<std::int32_t>(x) >> s);
        });
        break;
      case kIrShiftRightLogical: each([&](std::uint32_t x, std::uint32_t, std::uint32_t) { return x >> s; }); break;
      case kIrAnd: each([](std::uint32_t x, std::uint32_t y, std::uint32_t) { return x & y; }); break;
      case kIrAndNot: each([](std::uint32_t x, std::uint32_t y, std::uint32_t) { return ~x & y; }); break;
      case kIrOr: each([](std::uint32_t x, std::uint32_t y, std::uint32_t) { return x | y; }); break;
      case kIrXor: each([](std::uint32_t x, std::uint32_t y, std::uint32_t) { return x ^ y; }); break;
      case kIrNot: each([](std::uint32_t x, std::uint32_t, std::uint32_t) { return ~x; }); break;
      // Selects bit by bit: an all-ones mask takes the second operand and a zero mask the third. A
      // mask with other values would mix the two, so comparisons return full masks.
      case kIrSelect: each([](std::uint32_t m, std::uint32_t x, std::uint32_t y) { return (m & x) | (~m & y); }); break;
      case kIrIntToFloat:
        each([](std::uint32_t x, std::uint32_t, std::uint32_t) { return u(static_cast<float>(static_cast<std::int32_t>(x))); });
        break;
      case kIrFloatToInt: each([](std::uint32_t x, std::uint32_t, std::uint32_t) { return floatToInt(f(x)); }); break;
      case kIrFloatBitsToUint:
      case kIrUintBitsToFloat: out = a; break;
      case kIrFadd: fl([](float x, float y) { return x + y; }); break;
      case kIrFsub: fl([](float x, float y) { return x - y; }); break;
      case kIrFmul: fl([](float x, float y) { return x * y; }); break;
      case kIrFdiv: fl([](float x, float y) { return x / y; }); break;
      // Computed as a full division, so it is closer than a hardware estimate would be.
      case kIrReciprocalEstimate: fl([](float x, float) { return 1.0f / x; }); break;
      case kIrLn: fl([](float x, float) { return std::log(x); }); break;
      case kIrLog2: fl([](float x, float) { return std::log2(x); }); break;
      case kIrExp2: fl([](float x, float) { return std::exp2(x); }); break;
      case kIrSin: fl([](float x, float) { return std::sin(x); }); break;
      case kIrCos: fl([](float x, float) { return std::cos(x); }); break;
      // The first operand is x and the second y, the reverse of the argument order of std::atan2.
      case kIrAtan2: fl([](float x, float y) { return std::atan2(y, x); }); break;
      case kIrAbs: fl([](float x, float) { return std::fabs(x); }); break;
      case kIrNegate: fl([](float x, float) { return -x; }); break;
      case kIrIadd: each([](std::uint32_t x, std::uint32_t y, std::uint32_t) { return x + y; }); break;
      case kIrIsub: each([](std::uint32_t x, std::uint32_t y, std::uint32_t) { return x - y; }); break;
      case kIrImul: each([](std::uint32_t x, std::uint32_t y, std::uint32_t) { return x * y; }); break;
      case kIrFeq: cmp([](float x, float y) { return x == y; }); break;
      case kIrFne: cmp([](float x, float y) { return x != y; }); break;
      case kIrFlt: cmp([](float x, float y) { return x < y; }); break;
      case kIrFle: cmp([](float x, float y) { return x <= y; }); break;
      case kIrFge:
        // The negated form is true when either side is NaN, while the plain comparison is false.
        if (options_.sseNanRules) cmp([](float x, float y) { return !(x < y); });
        else cmp([](float x, float y) { return x >= y; });
        break;
      case kIrFgt:
        if (options_.sseNanRules) cmp([](float x, float y) { return !(x <= y); });
        else cmp([](float x, float y) { return x > y; });
        break;
      case kIrIeq: each([](std::uint32_t x, std::uint32_t y, std::uint32_t) { return mask(x == y); }); break;
      case kIrCeil: fl([](float x, float) { return std::ceil(x); }); break;
      case kIrFloor: fl([](float x, float) { return std::floor(x); }); break;
      // Uses the current rounding mode, by default halves to even, so 2.5 gives 2 and 3.5 gives 4.
      case kIrRound: fl([](float x, float) { return std::nearbyint(x); }); break;
      case kIrTrunc: fl([](float x, float) { return std::trunc(x); }); break;
      case kIrRsqrt: fl([](float x, float) { return 1.0f / std::sqrt(x); }); break;
      case kIrMin:
        // The SSE form returns the second operand whenever the comparison fails: for 2 and NaN it
        // gives NaN, where fmin gives 2. Operand order therefore matters here and in the maximum.
        if (options_.sseNanRules) fl([](float x, float y) { return x < y ? x : y; });
        else fl([](float x, float y) { return std::fmin(x, y); });
        break;
      case kIrMax:
        if (options_.sseNanRules) fl([](float x, float y) { return x > y ? x : y; });
        else fl([](float x, float y) { return std::fmax(x, y); });
        break;
      case kIrImin:
        each([](std::uint32_t x, std::uint32_t y, std::uint32_t) {
          return static_cast<std::int32_t>(x) < static_cast<std::int32_t>(y) ? x : y;
        });
        break;
      case kIrImax:
        each([](std::uint32_t x, std::uint32_t y, std::uint32_t) {
          return static_cast<std::int32_t>(x) > static_cast<std::int32_t>(y) ? x : y;
        });
        break;
      case kIrInterleaveLow16: out = interleaveLow(a, b, 2); break;
      case kIrInterleaveHigh16: out = interleaveHigh(a, b, 2); break;
      case kIrInterleaveLow8: out = interleaveLow(a, b, 1); break;
      case kIrInterleaveHigh8: out = interleaveHigh(a, b, 1); break;
      case kIrShiftLeftByLane0:
      case kIrShiftRightArithmeticByLane0:
      case kIrShiftRightLogicalByLane0: {
        // The count is the low 64 bits of b; counts past 31 clear the lanes (or fill them with the sign).
        const std::uint64_t count = b[0] | (static_cast<std::uint64_t>(b[1]) << 32);
        for (std::uint32_t j = 0; j < 4; ++j) {
          const auto sx = static_cast<std::int32_t>(a[j]);
          if (r.opcode == kIrShiftLeftByLane0) out[j] = count > 31 ? 0 : a[j] << count;
          if (r.opcode == kIrShiftRightLogicalByLane0) out[j] = count > 31 ? 0 : a[j] >> count;
          if (r.opcode == kIrShiftRightArithmeticByLane0) {
            // Shifting by 31 leaves only copies of the sign bit, the same result as any larger
            // count.
            out[j] = static_cast<std::uint32_t>(count > 31 ? (sx >> 31) : (sx >> count));
          }
        }
        break;
      }
      case kIrUmulWide:
        // Multiplies lanes 0 and 2 only, each product filling two lanes with the low word first.
        // 0x80000000 times 4 gives 0 in lane 0 and 2 in lane 1.
        for (std::uint32_t j = 0; j < 4; j += 2) {
          const std::uint64_t p = static_cast<std::uint64_t>(a[j]) * b[j];
          out[j] = static_cast<std::uint32_t>(p);
          out[j + 1] = static_cast<std::uint32_t>(p >> 32);
        }
        break;
      case kIrFetchImage: out = fetch(r, a); break;
      case kIrSampleTexture: {
        // Moves flag bits 20 and 21 to mode bits 0 and 1, which sampleTestImage reads as filtering
        // and clamping.
        std::uint32_t mode = ((r.flags >> 20) & 1) | (((r.flags >> 21) & 1) << 1);
        auto s4 = sampleTestImage(r.immediate, mode, f(a[0]), f(a[1]));
        for (std::uint32_t j = 0; j < 4; ++j) out[j] = u(s4[j]);
        break;
      }
      case kIrSqrt: fl([](float x, float) { return std::sqrt(x); }); break;
      default:  // opcodes outside what generators emit for these tests
        // The zero result still goes to the destination and overwrites what was there.
        break;
    }
    return out;
  }

  const std::vector<RecordingSink::Entry>& e_;
  const IrModule& module_;
  EvalEnvironment& env_;
  IrEvalOptions options_;
  // One index per record, with kNone where a record has no jump target.
  std::vector<std::uint32_t> partner_;
  std::unordered_map<std::size_t, std::size_t> endOf_;
  std::vector<std::pair<std::size_t, std::size_t>> pendingBreak_;
  std::unordered_map<std::uint32_t, Lanes> regs_;
  std::unordered_map<std::uint32_t, Lanes> spill_;
  std::array<std::uint32_t, 16> output_{};
  // Lies past any real texture list, so reads before the first select find no texture and give
  // zeros.
  std::uint32_t currentTexture_ = 0xFFFFFFFFu;
};

}  // namespace

// The environment is changed in place; pass a copy where the starting state is needed again.
IrEvalResult runRecords(const std::vector<RecordingSink::Entry>& entries, const IrModule& module,
                        EvalEnvironment& env, const IrEvalOptions& options) {
  return Runner(entries, module, env, options).run();
}

IrEvalResult evaluateIr(const IrModule& module, std::uint32_t registerCount, EvalEnvironment& env,
                        const IrEvalOptions& options) {
  RecordingSink sink;
  replayInstructions(module, registerCount, sink);
  IrEvalOptions withCount = options;
  // The count used for the replay must also guide operand lookup, or spill locations would be read
  // as registers. Values from 0xFFFFFFF0 up leave the count given in the options as it is.
  if (registerCount < 0xFFFFFFF0u) withCount.registerCount = registerCount;
  return runRecords(sink.entries, module, env, withCount);
}

}  // namespace talvex::testing
