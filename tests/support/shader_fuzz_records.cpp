/*
 * Turns arbitrary bytes into a shader IR program and checks the layout of the blob a writer makes
 * from one. buildFuzzShader declares inputs, fills a pool of typed values, then lets each further
 * step append a record whose operands come from that pool, so operands exist and have the right
 * base type. checkShaderBlobFraming parses a finished blob again and compares sizes, padding, hash
 * and text balance. Failures go through fuzzCheck, which aborts so that a fuzzer sees a crash.
 */
#include "support/shader_fuzz_records.h"

#include <xxhash.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "codegen/binding_tables.h"
#include "writers/shader_blob.h"

namespace talvex::testing {

namespace {

// Input cursor that yields 0 once the data runs out, so a record begun on the last byte can still
// be completed.
struct Bytes {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  std::uint32_t next() { return at < size ? data[at++] : 0; }
  bool more() const { return at < size; }
};

// Record numbers that later records may use as operands, grouped by type: 1 float, 2 uint, 3 bool,
// with index 0 left empty. pick() takes a byte modulo the group's size, so with three floats byte
// 7 gives index 1. The group must not be empty, or the modulo divides by zero.
struct Values {
  std::vector<std::uint32_t> byBase[4];  // records of float, uint, bool values (index by base)
  std::uint32_t pick(Bytes& in, std::uint32_t base) const {
    const auto& v = byBase[base];
    return v[in.next() % v.size()];
  }
};

// buildFuzzShader indexes these tables with literal moduli (7, 13, 7, 6 and 4). Adding or removing
// an entry means changing the matching modulus, or entries go unused or are read past the end.
constexpr std::uint32_t kFloatOps[] = {kIrFadd, kIrFsub, kIrFmul, kIrFdiv, kIrMin, kIrMax, kIrAtan2};
constexpr std::uint32_t kFloatUnary[] = {kIrLn,   kIrLog2,  kIrExp2,  kIrSin,   kIrCos,   kIrAbs, kIrNegate,
                                         kIrCeil, kIrFloor, kIrRound, kIrTrunc, kIrRsqrt, kIrSqrt};
constexpr std::uint32_t kUintOps[] = {kIrIadd, kIrIsub, kIrImul, kIrAnd, kIrOr, kIrXor, kIrAndNot};
constexpr std::uint32_t kCompares[] = {kIrFeq, kIrFne, kIrFlt, kIrFle, kIrFge, kIrFgt};
constexpr std::uint32_t kBoolOps[] = {kIrAnd, kIrOr, kIrXor, kIrAndNot};

// Copies the bytes because the offset need not be aligned for a 32-bit read; the caller keeps at +
// 4 within the vector.
std::uint32_t word(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t w = 0;
  std::memcpy(&w, b.data() + at, 4);
  return w;
}

}  // namespace

// An explicit abort still works in builds where assert is compiled out.
void fuzzCheck(bool ok) {
  if (!ok) std::abort();
}

// The meaning of an input depends on the number and order of next() calls, so changing either
// makes saved inputs build different shaders.
FuzzShader buildFuzzShader(const std::uint8_t* data, std::size_t size, ShaderIrBuilder& b) {
  Bytes in{data, size};
  Values v;
  const std::uint32_t setup = in.next();
  const bool seed = setup & 1;
  if (seed) b.summary().featureFlags |= kFeatureSeed;
  // Setup byte 0x05, for example, has bit 0 set for the seed and (5 >> 1) & 3 = 2 textures.
  const std::uint32_t textures = (setup >> 1) & 3;
  for (std::uint32_t t = 0; t < textures; ++t) b.addTexture(in.next() & 0x3E);
  // Inputs: file-0 uniforms, a keyed slot, file-1 and file-2 uniforms, file-3 variables.
  b.markSlot(0, 1, 4, kShaderBaseFloat, kSlotRead);
  b.markSlot(0, 2, 1, kShaderBaseUint, kSlotRead);
  b.addKeyed(0x4000 + (in.next() & 3), 4, kShaderBaseFloat);
  b.markSlot(1, in.next() & 7, 1, kShaderBaseFloat, kSlotRead);
  b.markSlot(2, 0, 1, kShaderBaseFloat, kSlotWritten | kSlotRead);
  b.markSlot(3, 0, 1, kShaderBaseFloat, kSlotWritten | kSlotRead);
  b.markSlot(3, 1, 1, kShaderBaseUint, kSlotWritten | kSlotRead);
  v.byBase[kShaderBaseFloat].push_back(b.load(kAccessSlotFile0, 4 + (in.next() & 3), 1, kFloat));
  v.byBase[kShaderBaseFloat].push_back(b.floats({1.5f, -0.0f, 0.25f, 2.0f}));
  v.byBase[kShaderBaseFloat].push_back(b.load(kAccessSlotFile0, 32 + (in.next() & 1), 1, kFloat));
  v.byBase[kShaderBaseUint].push_back(b.load(kAccessSlotFile0, 8, 1, kUint));
  v.byBase[kShaderBaseUint].push_back(b.constant(kAccessRandomTable, in.next() % 24, 1, kUint));
  // Needs the floats pushed above, and makes the bool group non-empty before any select, break or
  // bool operation picks from it.
  v.byBase[kShaderBaseBool].push_back(b.op(kIrFlt, 1, kBool, v.pick(in, 1), v.pick(in, 1)));
  if (seed) v.byBase[kShaderBaseUint].push_back(b.load(kAccessSeed, 0, 1, kUint));
  const std::uint32_t keyed = b.module().bindings.keyed[0].key;
  std::vector<std::uint32_t> loops;
  // Loop ids count down, 999 first. With at most 400 steps they stay at 600 or above, so no two
  // loops share an id.
  std::uint32_t loopEnd = 1000;
  for (std::uint32_t count = 0; count < 400 && in.more(); ++count) {
    const std::uint32_t choice = in.next() % 20;
    // One or four lanes. Operands are picked by type alone, so their width may differ from the
    // result's.
    const std::uint32_t lanes = 1 + (in.next() & 1) * 3;
    std::uint32_t r = kNone;
    std::uint32_t base = kShaderBaseFloat;
    switch (choice) {
      case 0:
      case 1:
        r = b.op(kFloatOps[in.next() % 7], lanes, kFloat, v.pick(in, 1), v.pick(in, 1));
        break;
      case 2:
        r = b.op(kFloatUnary[in.next() % 13], lanes, kFloat, v.pick(in, 1));
        break;
      case 3:
        base = 2;
        r = b.op(kUintOps[in.next() % 7], lanes, kUint, v.pick(in, 2), v.pick(in, 2));
        break;
      case 4:
        base = 2;
        // Relies on the opcode numbering: the second shift is two past kIrShiftLeft. The count is
        // masked to 31 because GLSL leaves shifts of 32 or more undefined.
        r = b.op(kIrShiftLeft + 2 * (in.next() & 1), lanes, kUint, v.pick(in, 2), kNone, kNone, in.next() & 31);
        break;
      case 5:
        base = 3;
        r = b.op(kCompares[in.next() % 6], lanes, kBool, v.pick(in, 1), v.pick(in, 1));
        break;
      case 6:
        base = 3;
        r = b.op(kBoolOps[in.next() % 4], lanes, kBool, v.pick(in, 3), v.pick(in, 3));
        break;
      case 7:
        base = 3;
        r = b.op(kIrNot, lanes, kBool, v.pick(in, 3));
        break;
      case 8: {
        base = 1 + in.next() % 3;
        const std::uint32_t flag = base == 1 ? kFloat : base == 2 ? kUint : kBool;
        r = b.op(kIrSelect, lanes, flag, v.pick(in, 3), v.pick(in, base), v.pick(in, base));
        break;
      }
      case 9:
        r = b.op(kIrIntToFloat, lanes, kFloat, v.pick(in, 2));
        break;
      case 10:
        base = 2;
        // Also relies on numbering: the opcode right after kIrFloatToInt is taken as another float
        // to uint form.
        r = b.op(kIrFloatToInt + (in.next() & 1), lanes, kUint, v.pick(in, 1));
        break;
      case 11:
        r = b.op(kIrUintBitsToFloat, lanes, kFloat, v.pick(in, 2));
        break;
      case 12:
        r = b.swizzle(v.pick(in, 1), in.next(), lanes);
        break;
      case 13: {
        const std::uint32_t kind = in.next() % 3;
        if (kind == 0) r = b.constant(kAccessSimdTable, in.next() % 58, lanes);
        if (kind == 1) r = b.constant(kAccessKeyed, keyed, lanes, kFloat | ((in.next() & 3) << 8));
        if (kind == 2) r = b.load(kAccessSlotFile3, 0, 1, kFloat);
        break;
      }
      case 14: {
        // Without a texture the modulo below would divide by zero.
        if (textures == 0) continue;
        const std::uint32_t coordinate = b.op(kIrInterleaveLow32, 2, kFloat, v.pick(in, 1), v.pick(in, 1));
        const std::uint32_t mode = in.next() & 3;
        // Mode 2, for example, raises 0x4000 in the summary and stores 2 << 20 in the record, so
        // the two must use the same mode.
        b.summary().featureFlags |= 0x1000u << mode;
        r = b.op(kIrSampleTexture, 4, kFloat | (mode << 20), coordinate, kNone, kNone, in.next() % textures);
        break;
      }
      case 15: {
        const std::uint32_t k = in.next() & 3;
        // Keeps k + n within four lanes: k = 3 allows one lane, k = 1 allows one to three.
        const std::uint32_t n = 1 + in.next() % (4 - k);
        b.output(v.pick(in, 1), n, k);
        // Steps that make no value use continue, so kNone is not pushed into the pool as an
        // operand.
        continue;
      }
      case 16: {
        const std::uint32_t which = in.next() % 3;
        if (which == 0) b.store(kAccessSlotFile3, 0, v.pick(in, 1), 1);
        if (which == 1) b.store(kAccessSlotFile3, 4, v.pick(in, 2), 1);
        if (which == 2) b.store(kAccessSlotFile2, 0, v.pick(in, 1), 1);
        continue;
      }
      case 17:
        // Nesting stops at eight; a further loop step is skipped.
        if (loops.size() < 8) {
          loops.push_back(--loopEnd);
          b.loop(loops.back());
          b.summary().featureFlags |= kFeatureLoop;
        }
        continue;
      case 18:
        if (!loops.empty()) b.breakIf(v.pick(in, 3), loops.back());
        continue;
      default:
        if (!loops.empty()) {
          b.endLoop(loops.back());
          loops.pop_back();
        }
        continue;
    }
    v.byBase[base].push_back(r);
  }
  // Every loop leaves at its first test, so the shader ends.
  while (!loops.empty()) {
    b.breakIf(b.allOnes(), loops.back());
    b.endLoop(loops.back());
    loops.pop_back();
  }
  b.output(v.pick(in, 1), 4);
  return {seed, textures};
}

void checkShaderBlobFraming(const ShaderBlob& blob, std::uint32_t tableWords, bool samplerWords) {
  const auto& bytes = blob.bytes;
  fuzzCheck(bytes.size() >= kShaderBlobHeaderSize);
  // Parsing fills in fields, so it works on a copy and leaves the caller's blob alone.
  ShaderBlob read = blob;
  fuzzCheck(readShaderBlob(read, tableWords, samplerWords));
  const std::uint32_t end = kShaderBlobHeaderSize + read.bodySize;
  // Padding is never empty: an end at 45 pads to 48, and one at 48 pads to 52, so a zero byte
  // follows the text.
  fuzzCheck(read.padded > end && read.padded - end <= 4 && read.padded % 4 == 0);
  for (std::uint32_t k = end; k < read.padded; ++k) fuzzCheck(bytes[k] == 0);
  const XXH128_hash_t h = XXH3_128bits(bytes.data() + kShaderBlobHeaderSize, read.padded - kShaderBlobHeaderSize);
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  std::memcpy(&low, bytes.data() + 12, 8);
  std::memcpy(&high, bytes.data() + 20, 8);
  fuzzCheck(low == h.low64 && high == h.high64);
  // The mask ignores the low four bits, so the whole range 0xBADF00D0 to 0xBADF00DF counts as a
  // leftover placeholder.
  for (std::size_t at = read.padded; at + 4 <= bytes.size(); at += 4) {
    fuzzCheck((word(bytes, at) & 0xFFFFFFF0u) != 0xBADF00D0u);
  }
  int braces = 0;
  int parentheses = 0;
  for (char c : read.text) {
    braces += c == '{' ? 1 : c == '}' ? -1 : 0;
    parentheses += c == '(' ? 1 : c == ')' ? -1 : 0;
    // Checked at every character, so "}{" fails even though its totals balance.
    fuzzCheck(braces >= 0 && parentheses >= 0);
  }
  fuzzCheck(braces == 0 && parentheses == 0);
}

}  // namespace talvex::testing
