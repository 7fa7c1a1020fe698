// Small shader programs built record by record for the shader writer tests: inputs are file-0 uniforms
// whose values go with the program, so the same records run on every target's harness.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <functional>

#include "codegen/binding_tables.h"
#include "support/gl_harness.h"
#include "support/shader_ir_builder.h"

namespace talvex::testing {

constexpr std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
// Sample record flags: linear filtering, clamp-to-edge addressing.
inline constexpr std::uint32_t kLinear = 1u << 20;
inline constexpr std::uint32_t kClamp = 1u << 21;

// A program under construction: inputs are file-0 uniforms, one slot per value.
struct Program {
  ShaderIrBuilder b;
  GlRunInput input;
  std::uint32_t nextSlot = 1;

  std::uint32_t inWord(std::uint32_t word, std::uint32_t base, std::uint32_t flag) {
    if (nextSlot == 8) ++nextSlot;  // slot 8 is the texture coordinate
    const std::uint32_t s = nextSlot++;
    b.markSlot(0, s, 1, base, kSlotRead);
    input.values[{BindingSource::File0, s}] = {word, 0, 0, 0};
    return b.load(kAccessSlotFile0, s * 4, 1, flag);
  }
  std::uint32_t in(float v) { return inWord(bits(v), kShaderBaseFloat, kFloat); }
  std::uint32_t inUint(std::uint32_t w) { return inWord(w, kShaderBaseUint, kUint); }
  std::uint32_t one() { return b.constant(kAccessSimdTable, 5, 1); }
  std::uint32_t asFloat(std::uint32_t u, std::uint32_t lanes = 1) { return b.op(kIrUintBitsToFloat, lanes, kFloat, u); }
  std::uint32_t truth(std::uint32_t c) { return b.op(kIrSelect, 1, kFloat, c, one(), b.zero()); }
  std::uint32_t f(std::uint32_t op, std::uint32_t a, std::uint32_t bb = kNone) { return b.op(op, 1, kFloat, a, bb); }
  std::uint32_t u(std::uint32_t op, std::uint32_t a, std::uint32_t bb = kNone, std::uint32_t imm = 0) {
    return b.op(op, 1, kUint, a, bb, kNone, imm);
  }
  std::uint32_t cmp(std::uint32_t op, std::uint32_t a, std::uint32_t bb) { return b.op(op, 1, kBool, a, bb); }
};

// A four-lane float uniform of the given lanes in a slot of file 0.
inline std::uint32_t vectorInput(Program& p, std::array<float, 4> v, std::uint32_t slot = 1) {
  p.b.markSlot(0, slot, 4, kShaderBaseFloat, kSlotRead);
  p.input.values[{BindingSource::File0, slot}] = {bits(v[0]), bits(v[1]), bits(v[2]), bits(v[3])};
  return p.b.load(kAccessSlotFile0, slot * 4, 4, kFloat);
}

// A 2x2 colour image: texel (x, y) holds 1 + 4 (x + 2y) and the three numbers after it.
inline GlImage colourImage() {
  GlImage image;
  image.width = 2;
  image.height = 2;
  for (float t = 0; t < 4; ++t) {
    for (float k = 0; k < 4; ++k) image.texels.push_back(1 + 4 * t + k);
  }
  return image;
}

// Loops as the generator writes them: counters and the accumulator live in file-3 variables, and each
// pass decrements its counter and leaves when it reaches 0.
inline void counted(Program& p, std::uint32_t counterSlot, float count, std::uint32_t end,
                    const std::function<void()>& body) {
  p.b.store(kAccessSlotFile3, counterSlot * 4, p.b.floats({count}), 1);
  p.b.loop(end);
  body();
  const std::uint32_t c = p.b.op(kIrFsub, 1, kFloat, p.b.load(kAccessSlotFile3, counterSlot * 4, 1, kFloat), p.one());
  p.b.store(kAccessSlotFile3, counterSlot * 4, c, 1);
  p.b.breakIf(p.cmp(kIrFeq, c, p.b.zero()), end);
  p.b.endLoop(end);
}

}  // namespace talvex::testing
