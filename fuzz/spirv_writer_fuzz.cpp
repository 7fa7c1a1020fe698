// Bytes steer a well-formed, register-assigned record sequence of one pixel function: slots of every kind,
// float, uint and bool values read at any base, textures, variables and nested loops with breaks. The
// SPIR-V writer must write it, and the module must pass the validator for Vulkan 1.1.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <spirv-tools/libspirv.h>

#include "support/spirv_ir_builder.h"

namespace {

using namespace talvex;
using namespace talvex::testing;

// Turns input bytes into bounded choices that drive an IR builder, then validates the module it
// writes. RecordScript keeps the values produced so far and the keys of the open loops, and each
// step picks operands from those values and usually adds a new one. Once the input or the step
// limit runs out, the remaining loops are closed and an output is written before the blob is
// built. Reads past the end give zero, so a step cut short still completes.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  // A bound of zero returns 0 without consuming input, which avoids a division by zero. One byte
  // is read per choice, so results above 255 cannot occur.
  std::uint32_t next(std::uint32_t n) { return n == 0 ? 0 : (at_ < size_ ? data_[at_++] : 0) % n; }
  // The first byte ends up highest: 3F 80 00 00 becomes 0x3F800000, which is 1.0 as a float.
  std::uint32_t word() {
    std::uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w = w << 8 | next(256);
    return w;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

struct Value {
  SpirvOperand operand;
  std::uint32_t base;  // kF, kU or kB
  std::uint32_t lanes;
};

// Indexed by type code minus one: 1 is float, 2 is uint and 3 is bool. The variable tables and the
// argument and keyed cases use the same codes.
constexpr std::uint32_t kBases[3] = {kF, kU, kB};

struct RecordScript {
  SpirvIrBuilder b;
  Bytes in;
  std::vector<Value> values;
  std::vector<std::uint32_t> loops;
  std::uint32_t nextKey = 1;
  bool sampled = false;
  // Variable s has s + 1 lanes. The constructor declares all four, and the read and write steps
  // take their lane and base from these tables, so accesses match the declarations.
  std::uint32_t variableLanes[4] = {1, 2, 3, 4};
  std::uint32_t variableBase[4] = {1, 1, 2, 3};

  // The first value is added here so that pick always has something to choose from.
  RecordScript(const std::uint8_t* data, std::size_t size) : in(data, size) {
    for (std::uint32_t s = 0; s < 4; ++s) b.declareVariable3(s, variableLanes[s], variableBase[s]);
    values.push_back({b.coordinate(0), kF, 1});
  }

  // Counts back from the newest value, so a zero byte, or exhausted input, picks the latest one.
  // As a choice is one byte, only the newest 256 values can be reached.
  Value pick() { return values[values.size() - 1 - in.next(static_cast<std::uint32_t>(values.size()))]; }
  // Makes four attempts at the wanted base and then settles for any value, so callers cannot
  // assume the operand's base matches.
  Value pickOf(std::uint32_t base) {
    for (int tries = 0; tries < 4; ++tries) {
      const Value v = pick();
      if (v.base == base) return v;
    }
    return pick();  // another base: the writer converts
  }
  void add(SpirvOperand o, std::uint32_t base, std::uint32_t lanes = 1) { values.push_back({o, base, lanes}); }

  void step() {
    switch (in.next(22)) {
      case 0: add(b.coordinate(in.next(2)), kF); break;
      case 1: add(b.constantBits(in.word(), kF), kF); break;
      case 2: {
        const std::uint32_t base = kBases[in.next(2)];
        add(b.folded(kIrLoad, 1, base, in.next(58), kAccessSimdTable), base);
        break;
      }
      case 3: {
        std::uint32_t slot = in.next(15);
        // Slot 8 is replaced by 15, so the slots used are 0 to 7 and 9 to 15.
        if (slot == 8) slot = 15;
        const std::uint32_t lanes = 1 + in.next(4);
        const std::uint32_t code = 1 + in.next(3);
        add(b.argument(slot, in.next(lanes), lanes, code), kBases[code - 1]);
        break;
      }
      case 4: {
        const std::uint32_t code = 1 + in.next(3);
        // Bool values are restricted to a single lane here.
        const std::uint32_t lanes = code == 3 ? 1 : 1 + in.next(4);
        add(b.keyed(1 + in.next(40), in.next(lanes), lanes, code), kBases[code - 1]);
        break;
      }
      case 5: add(b.seed(in.next(2) ? 4 : 1), kU, 1); break;
      case 6: {
        static constexpr std::uint32_t ops[] = {kIrFadd, kIrFsub, kIrFmul, kIrFdiv, kIrMin, kIrMax};
        const Value a = pickOf(kF);
        const Value c = pickOf(kF);
        // Operands of different widths are combined as one lane: 4 and 4 give 4, but 4 and 2 give
        // 1.
        const std::uint32_t lanes = a.lanes == c.lanes ? a.lanes : 1;
        add(b.op(ops[in.next(6)], lanes, kF, a.operand, c.operand), kF, lanes);
        break;
      }
      case 7: {
        static constexpr std::uint32_t ops[] = {kIrSin,  kIrCos,   kIrFloor, kIrCeil,  kIrRound, kIrTrunc,
                                                kIrSqrt, kIrRsqrt, kIrAbs,   kIrNegate, kIrExp2, kIrLog2, kIrLn};
        const Value a = pickOf(kF);
        add(b.op(ops[in.next(13)], a.lanes, kF, a.operand), kF, a.lanes);
        break;
      }
      case 8: {
        if (in.next(4) == 0) {
          add(b.op(kIrIeq, 1, kB, pickOf(kU).operand, pickOf(kU).operand), kB);
        } else {
          // Relies on six consecutive comparison opcodes starting at kIrFeq, so reordering them
          // would change what this emits.
          add(b.op(kIrFeq + in.next(6), 1, kB, pickOf(kF).operand, pickOf(kF).operand), kB);
        }
        break;
      }
      case 9: {
        const std::uint32_t which = in.next(5);
        if (which < 3) {
          static constexpr std::uint32_t ops[] = {kIrIadd, kIrIsub, kIrImul};
          add(b.op(ops[which], 1, kU, pickOf(kU).operand, pickOf(kU).operand), kU);
        } else {
          // The shift count stays within 0 to 31, since SPIR-V leaves the result undefined for
          // shifts by the operand width or more.
          add(b.op(which == 3 ? kIrShiftLeft : kIrShiftRightLogical, 1, kU, pickOf(kU).operand, {}, {}, in.next(32)), kU);
        }
        break;
      }
      case 10: {
        // The three tables are read with one index: entry 2 takes a float and yields a uint.
        static constexpr std::uint32_t ops[] = {kIrIntToFloat, kIrFloatToInt, kIrFloatBitsToUint, kIrUintBitsToFloat};
        static constexpr std::uint32_t from[] = {kU, kF, kF, kU};
        static constexpr std::uint32_t to[] = {kF, kU, kU, kF};
        const std::uint32_t k = in.next(4);
        add(b.op(ops[k], 1, to[k], pickOf(from[k]).operand), to[k]);
        break;
      }
      case 11: {
        static constexpr std::uint32_t ops[] = {kIrAnd, kIrOr, kIrXor, kIrAndNot, kIrNot};
        const std::uint32_t base = in.next(2) ? kB : kU;
        const std::uint32_t k = in.next(5);
        // Index 4 is kIrNot, which takes one operand, so the second is left empty.
        add(b.op(ops[k], 1, base, pickOf(base).operand, k == 4 ? SpirvOperand{} : pickOf(base).operand), base);
        break;
      }
      case 12: {
        const Value cond = pick();  // any base: a float or uint condition is converted
        const std::uint32_t base = kBases[in.next(3)];
        add(b.op(kIrSelect, 1, base, cond.operand, pickOf(base).operand, pickOf(base).operand), base);
        break;
      }
      case 13: {
        const std::uint32_t lanes = in.next(2) ? 2 : 4;
        add(b.op(kIrInterleaveLow32, lanes, kF, pickOf(kF).operand, pickOf(kF).operand), kF, lanes);
        break;
      }
      case 14: {
        // The coordinates are packed into two lanes just for this sample and are not added to the
        // pool.
        const SpirvOperand uv = b.op(kIrInterleaveLow32, 2, kF, pickOf(kF).operand, pickOf(kF).operand);
        add(b.sample(in.next(3), uv, in.next(4)), kF, 4);
        sampled = true;
        break;
      }
      case 15: {
        const Value a = pick();
        // Bools and folded operands are not swizzled, so the step ends without a record.
        if (a.base == kB || a.operand.folded) break;
        add(b.folded(kIrSwizzle, 1, a.base, in.next(256), 0, a.operand), a.base);
        break;
      }
      case 16: b.output(in.next(4), pickOf(kF).operand); break;
      case 17: {
        const std::uint32_t s = in.next(4);
        const std::uint32_t base = kBases[variableBase[s] - 1];
        b.writeVariable3(s, in.next(variableLanes[s]), pickOf(base).operand, base);
        break;
      }
      case 18: {
        const std::uint32_t s = in.next(4);
        const std::uint32_t base = kBases[variableBase[s] - 1];
        add(b.readVariable3(s, in.next(variableLanes[s]), base), base);
        break;
      }
      case 19:
        // Nesting stops at three loops. Each loop gets a fresh key, and breaks and ends use the
        // innermost one, so loops close in the reverse of the order they opened.
        if (loops.size() < 3) {
          loops.push_back(nextKey);
          b.loop(nextKey++);
        }
        break;
      case 20:
        if (!loops.empty()) b.breakIf(pick().operand, loops.back());
        break;
      case 21:
        if (!loops.empty()) {
          b.endLoop(loops.back());
          loops.pop_back();
        }
        break;
      default: {
        const std::uint32_t base = kBases[in.next(3)];
        add(b.folded(in.next(2) ? kIrZero : kIrAllOnes, 4, base), base);
        break;
      }
    }
  }
};

spv_context validatorContext() {
  // Created on the first call and reused for every later input.
  static spv_context context = spvContextCreate(SPV_ENV_VULKAN_1_1);
  return context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RecordScript p(data, size);
  for (std::uint32_t n = 0; n < 300 && !p.in.empty(); ++n) p.step();
  while (!p.loops.empty()) {
    // Each loop still open gets a break whose condition is all ones, so it has an exit before it
    // is ended, innermost first.
    p.b.breakIf(p.b.folded(kIrAllOnes, 1, kB), p.loops.back());
    p.b.endLoop(p.loops.back());
    p.loops.pop_back();
  }
  p.b.output(0, p.pickOf(kF).operand);
  const SpirvBlob blob = p.b.write();
  // The steps build only well-formed sequences, so a refusal counts as a failure rather than an
  // uninteresting input.
  if (blob.status != SpirvStatus::Ok) {
    std::fprintf(stderr, "a well-formed sequence was refused: status %u\n", static_cast<unsigned>(blob.status));
    __builtin_trap();
  }
  // The module: blob bytes [60, 60 + word 56).
  std::uint32_t moduleBytes = 0;
  // Guards the read of the module size at byte 56, which ends at byte 60.
  if (blob.bytes.size() < 60) __builtin_trap();
  std::memcpy(&moduleBytes, blob.bytes.data() + 56, 4);
  // The sum is widened to size_t so that a large module size cannot wrap in 32 bits and pass the
  // check.
  if (moduleBytes % 4 != 0 || 60 + static_cast<std::size_t>(moduleBytes) > blob.bytes.size()) __builtin_trap();
  std::vector<std::uint32_t> words(moduleBytes / 4);
  std::memcpy(words.data(), blob.bytes.data() + 60, moduleBytes);
  spv_const_binary_t binary{words.data(), words.size()};
  spv_diagnostic diagnostic = nullptr;
  if (spvValidate(validatorContext(), &binary, &diagnostic) != SPV_SUCCESS) {
    std::fprintf(stderr, "invalid module: %s\n", diagnostic ? diagnostic->error : "");
    spvDiagnosticDestroy(diagnostic);
    __builtin_trap();
  }
  spvDiagnosticDestroy(diagnostic);
  return 0;
}
