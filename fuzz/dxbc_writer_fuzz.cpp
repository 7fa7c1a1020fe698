// Turns arbitrary bytes into a register-assigned IR record sequence the DXBC writer must express, writes
// it and reads the blob back: the token walk (sizes, lengths, declared registers) and the second checksum
// must hold. One damaged record now and then must give the fallback shader instead.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "support/dxbc_records.h"
#include "support/dxbc_token_walker.h"

namespace talvex {
namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// Reading past the end yields 0 instead of failing, so a step that runs out of input still
// finishes, on zeros. A draw takes a single byte: pick needs a nonzero n, and a range above 256
// reaches just its first 256 values.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint32_t next() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint32_t pick(std::uint32_t n) { return next() % n; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

constexpr std::uint32_t kUnary[] = {kIrCopy, kIrFloatToInt, kIrLog2,  kIrExp2,  kIrSin,   kIrCos,
                                    kIrCeil, kIrFloor,      kIrRound, kIrTrunc, kIrRsqrt, kIrSqrt};
constexpr std::uint32_t kIntegerUnary[] = {kIrNot, kIrIntToFloat};
constexpr std::uint32_t kBinary[] = {kIrFadd, kIrFsub, kIrFmul, kIrFdiv, kIrFeq, kIrFne, kIrFlt, kIrFle, kIrFge, kIrFgt,
                                     kIrMin, kIrMax, kIrInterleaveLow32, kIrInterleaveHigh32, kIrDeinterleaveEven,
                                     kIrDeinterleaveOdd};
constexpr std::uint32_t kIntegerBinary[] = {kIrAnd, kIrOr, kIrXor, kIrIadd, kIrImul, kIrIeq};
constexpr std::uint32_t kShifts[] = {kIrShiftLeft, kIrShiftRightArithmetic, kIrShiftRightLogical};

// Builds a record sequence that stays well formed unless damaged is set: operands come from
// earlier results or fresh leaves, and loops are tracked so that ends and breaks have an open
// loop.
struct Builder {
  testing::DxbcRecords r;
  // Record indices of results pushed by step, used to index r.module.instructions. Leaves and
  // folded modifiers are not added, so they are built anew for each use.
  std::vector<std::uint32_t> values;
  std::uint32_t loops = 0;
  // Set once an unsupported record has gone in; the entry point then expects InternalError instead
  // of Written.
  bool damaged = false;

  // Sign modifiers only where the instruction reads floats: elsewhere they would change the meaning.
  std::uint32_t operand(Bytes& in, bool modifiers = true) {
    // With no results yet there is nothing to refer to, so a leaf is built and no byte is spent on
    // the choice. Otherwise one draw in four still gives a leaf.
    if (values.empty() || in.pick(4) == 0) return leaf(in);
    std::uint32_t v = values[in.pick(static_cast<std::uint32_t>(values.size()))];
    // With modifiers the draw is 0 to 5: negate, absolute value, swizzle, or the plain value for 3
    // to 5. Without them it is 2 to 4, which skips both sign cases and leaves swizzle or the plain
    // value.
    switch (in.pick(modifiers ? 6 : 3) + (modifiers ? 0 : 2)) {
      case 0:
        // The negation takes its lane count from the record it wraps, not from the instruction
        // being built.
        return r.folded(kIrNegate, r.module.instructions[v].lanes, v);
      case 1:
        return r.folded(kIrAbs, r.module.instructions[v].lanes, v);
      case 2:
        return r.folded(kIrSwizzle, 1 + in.pick(4), v, in.next());
      default:
        return v;
    }
  }

  std::uint32_t leaf(Bytes& in) {
    const std::uint32_t lanes = 1 + in.pick(4);
    switch (in.pick(9)) {
      case 0:
        // The four words spread a byte differently, to reach both float and integer patterns: 0x3F
        // gives 0x3F3F3F3F, 0x3F000000 (0.5 as a float), 63, or 0x3F0000.
        return r.constant(lanes, in.next() * 0x01010101u, in.next() << 24, in.next(), in.next() << 16);
      case 1:
        return r.row(in.pick(58), lanes);
      case 2:
        return r.seed(lanes);
      case 3:
        return r.coordinate(1 + in.pick(2));
      case 4:
        return r.keyed(in.pick(8), lanes, 1 + in.pick(4), in.pick(4));
      case 5:
        return r.folded(in.pick(2) ? kIrZero : kIrAllOnes, 4);
      case 6:
        return r.folded(kIrLoad, lanes, kNone, in.pick(24), kAccessRandomTable | kIrFlagConstant);
      default: {
        const std::uint32_t file = in.pick(4);
        const std::uint32_t slot = file == 0 ? in.pick(16) : in.pick(6);
        // Slot 8 of file 0 is not requested through slot(); a two-lane coordinate takes its place.
        if (file == 0 && slot == 8) return r.coordinate(2);
        return r.slot(file, slot, in.pick(4), lanes, 1 + in.pick(4));
      }
    }
  }

  void step(Bytes& in) {
    const std::uint32_t lanes = 1 + in.pick(4);
    switch (in.pick(14)) {
      case 0:
        values.push_back(r.value(kUnary[in.pick(std::size(kUnary))], lanes, {operand(in)}));
        break;
      case 1:
        values.push_back(r.value(kIntegerUnary[in.pick(std::size(kIntegerUnary))], lanes, {operand(in, false)}));
        break;
      case 2:
      case 3: {
        // The first operand is drawn in its own statement, so its bytes are consumed before those
        // of the opcode, whatever order the compiler picks for call arguments.
        const std::uint32_t a = operand(in);
        values.push_back(r.value(kBinary[in.pick(std::size(kBinary))], lanes, {a, operand(in)}));
        break;
      }
      case 4:
      case 12: {
        const std::uint32_t a = operand(in, false);
        values.push_back(r.value(kIntegerBinary[in.pick(std::size(kIntegerBinary))], lanes, {a, operand(in, false)}));
        break;
      }
      case 5: {
        const std::uint32_t a = operand(in, false), b = operand(in);
        values.push_back(r.value(kIrSelect, lanes, {a, b, operand(in)}));
        break;
      }
      case 6:
        values.push_back(r.value(kShifts[in.pick(3)], lanes, {operand(in, false)}, in.pick(32)));
        break;
      case 7: {
        const std::uint32_t mode = in.pick(4);
        r.addFeature(0x1000u << mode);
        // The first four samples claim textures 0 to 3 in turn; later ones reuse one of those
        // four, so textureCount stops at 4.
        const std::uint32_t texture = r.summary.textureCount < 4 ? r.summary.textureCount++ : in.pick(4);
        // The two mode bits land in bits 20 and 21 of the flags, matching the feature bit added
        // above: mode 3 adds feature 0x8000 and passes 0x300000.
        values.push_back(r.value(kIrSampleTexture, lanes, {operand(in)}, texture, (mode & 1) << 20 | (mode >> 1) << 21));
        break;
      }
      case 8:
        if (in.pick(2)) {
          r.effect(kIrLoop, 1);
          ++loops;
        } else if (loops) {
          // An end is emitted just when a loop is open; with none open the step does nothing. This
          // keeps loops from going below zero.
          r.effect(kIrEndLoop, 1);
          --loops;
        }
        break;
      case 9:
        if (loops) r.effect(kIrBreakIf, 1, operand(in, false));
        break;
      case 10:
        r.storeVariable(1 + in.pick(3), in.pick(6), operand(in), lanes);
        break;
      default:
        // One draw in sixteen inserts kIrAndNot, the record the writer has to refuse. An input
        // that ends right before this draw reads 0 and also takes this path. The result is not
        // pushed to values, so no later record refers to it.
        if (in.pick(16) == 0) {
          damaged = true;
          r.value(kIrAndNot, lanes, {operand(in), operand(in)});
        } else {
          r.output(operand(in), lanes, in.pick(4));
        }
        break;
    }
  }
};

}  // namespace
}  // namespace talvex

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvex;
  Bytes in(data, size);
  Builder b;
  for (int steps = 0; !in.empty() && steps < 400; ++steps) b.step(in);
  // Input may end inside nested loops. They are closed before write, since an unclosed loop would
  // be a second kind of damage that the status check does not expect.
  while (b.loops) {
    b.r.effect(kIrEndLoop, 1);
    --b.loops;
  }
  const testing::DxbcBlob blob = b.r.write();
  require(blob.status == (b.damaged ? DxbcStatus::InternalError : DxbcStatus::Written));
  const testing::DxbcWalk walk = testing::walkDxbcBlob(blob.bytes);
  // The walk has to succeed for damaged sequences too, because the fallback shader is itself a
  // complete blob. It is then recognised by its two instructions and empty tail.
  require(walk.ok());
  if (b.damaged) require(walk.tail.empty() && walk.instructions.size() == 2);
  return 0;
}
