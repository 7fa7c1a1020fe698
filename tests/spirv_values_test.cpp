// What SPIR-V shaders compute, drawn on lavapipe and compared with values worked out by hand.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "support/spirv_ir_builder.h"
#include "support/spirv_reader.h"
#include "support/vulkan_harness.h"

namespace talvex::testing {
namespace {

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

class SpirvValues : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!vulkanAvailable(&why)) GTEST_SKIP() << why;
  }

  // Writes, validates and draws; the four lanes of the pixel.
  static std::array<float, 4> draw(SpirvIrBuilder& b, const VulkanDraw& input = {}) {
    const SpirvBlob blob = b.write();
    EXPECT_EQ(blob.status, SpirvStatus::Ok);
    const SpirvModuleView v = readSpirvBlob(blob.bytes);
    EXPECT_EQ(validateSpirv(v.words), "");
    const VulkanPixel p = drawSpirvPixel(v, input);
    EXPECT_EQ(p.error, "");
    return {p.rgba[0], p.rgba[1], p.rgba[2], p.rgba[3]};
  }
};

using Pixel = std::array<float, 4>;

VulkanDraw at(float u, float v) {
  VulkanDraw d;
  d.u = u;
  d.v = v;
  return d;
}

TEST_F(SpirvValues, CoordinateAndConstantsReachTheOutput) {
  SpirvIrBuilder b;
  b.output(0, b.coordinate(0));
  b.output(1, b.coordinate(1));
  b.output(2, b.constant(0.5f));
  b.output(3, b.op(kIrFadd, 1, kF, b.coordinate(0), b.coordinate(1)));
  EXPECT_EQ(draw(b, at(0.25f, 0.625f)), (Pixel{0.25f, 0.625f, 0.5f, 0.875f}));
}

TEST_F(SpirvValues, OnlyXStoredFillsEveryLane) {
  SpirvIrBuilder b;
  b.output(0, b.op(kIrFmul, 1, kF, b.coordinate(0), b.constant(4.0f)));
  EXPECT_EQ(draw(b, at(0.375f, 0.0f)), (Pixel{1.5f, 1.5f, 1.5f, 1.5f}));
}

// Slot values in member order: argument slots, keyed inputs by key, the seed first.
TEST_F(SpirvValues, InputsOfEveryKind) {
  SpirvIrBuilder b;
  const SpirvOperand arg = b.argument(2, 1, 3, 1);           // lane 1 of a three-lane argument
  const SpirvOperand key = b.keyed(7, 2, 4, 1);              // lane 2 of a four-lane input
  const SpirvOperand flag = b.keyed(9, 0, 1, 3);             // a bool input
  const SpirvOperand seed = b.op(kIrUintBitsToFloat, 1, kF, b.seed(1));
  b.output(0, arg);
  b.output(1, key);
  b.output(2, b.op(kIrSelect, 1, kF, flag, b.constant(5.0f), b.constant(6.0f)));
  b.output(3, seed);
  VulkanDraw input;
  input.uniforms = {{1, {bits(3.14159274f)}},
                    {3, {bits(1.5f), bits(2.5f), bits(3.5f)}},
                    {4, {bits(10.0f), bits(20.0f), bits(30.0f), bits(40.0f)}},
                    {1, {1}}};
  EXPECT_EQ(draw(b, input), (Pixel{2.5f, 30.0f, 5.0f, 3.14159274f}));
}

// intToFloat and floatToInt are the signed conversions.
TEST_F(SpirvValues, IntegerConversionsAreSigned) {
  SpirvIrBuilder b;
  const SpirvOperand minus7 = b.keyed(1, 0, 1, 2);
  b.output(0, b.op(kIrIntToFloat, 1, kF, minus7));
  // -7 / 2 toward zero is -3.
  const SpirvOperand half = b.op(kIrFdiv, 1, kF, b.op(kIrIntToFloat, 1, kF, minus7), b.constant(2.0f));
  b.output(1, b.op(kIrIntToFloat, 1, kF, b.op(kIrFloatToInt, 1, kU, half)));
  VulkanDraw input;
  input.uniforms = {{1, {0xFFFFFFF9u}}};
  const Pixel p = draw(b, input);
  EXPECT_EQ(p[0], -7.0f);
  EXPECT_EQ(p[1], -3.0f);
}

TEST_F(SpirvValues, NotEqualHoldsForNaN) {
  SpirvIrBuilder b;
  const SpirvOperand nan = b.constantBits(0x7FC00000u, kF);
  const SpirvOperand one = b.constant(1.0f);
  b.output(0, b.op(kIrSelect, 1, kF, b.op(kIrFne, 1, kB, nan, one), one, b.constant(0.0f)));
  b.output(1, b.op(kIrSelect, 1, kF, b.op(kIrFne, 1, kB, nan, nan), one, b.constant(0.0f)));
  b.output(2, b.op(kIrSelect, 1, kF, b.op(kIrFeq, 1, kB, nan, nan), one, b.constant(0.0f)));
  b.output(3, b.op(kIrSelect, 1, kF, b.op(kIrFne, 1, kB, one, one), one, b.constant(0.0f)));
  EXPECT_EQ(draw(b), (Pixel{1.0f, 1.0f, 0.0f, 0.0f}));
}

// A register read at another base than it holds is converted: non-zero bits are true, a bool is a mask.
TEST_F(SpirvValues, ReadsAtAnotherBaseConvert) {
  struct Row {
    float u;
    float picked;
    float flagBit;
  };
  for (const Row& row : {Row{0.5f, 7.0f, 1.0f}, Row{0.0f, 9.0f, 0.0f}}) {
    SpirvIrBuilder b;
    b.declareVariable3(0, 1, 1);
    // 3u: 1.5 or 0.0, a float used as a condition.
    const SpirvOperand condition = b.op(kIrFmul, 1, kF, b.coordinate(0), b.constant(3.0f));
    b.output(0, b.op(kIrSelect, 1, kF, condition, b.constant(7.0f), b.constant(9.0f)));
    // A bool into a float variable, read back as uint: all bits or none.
    b.writeVariable3(0, 0, b.op(kIrFlt, 1, kB, b.constant(0.25f), b.coordinate(0)), kF);
    const SpirvOperand mask = b.readVariable3(0, 0, kU);
    b.output(1, b.op(kIrUintBitsToFloat, 1, kF, b.op(kIrAnd, 1, kU, mask, b.constantBits(0x3F800000u, kU))));
    const Pixel p = draw(b, at(row.u, 0.0f));
    EXPECT_EQ(p[0], row.picked) << row.u;
    EXPECT_EQ(p[1], row.flagBit) << row.u;
  }
}

TEST_F(SpirvValues, UnwrittenVariableReadsZero) {
  SpirvIrBuilder b;
  b.declareVariable3(0, 1, 1);
  b.output(0, b.op(kIrFadd, 1, kF, b.readVariable3(0, 0, kF), b.constant(0.5f)));
  EXPECT_EQ(draw(b), (Pixel{0.5f, 0.5f, 0.5f, 0.5f}));
}

// Counted loops: each pass tests the break first; c counts the passes.
void countedLoop(SpirvIrBuilder& b, std::uint32_t key, std::uint32_t counterSlot, float count) {
  const SpirvOperand c = b.readVariable3(counterSlot, 0, kF);
  b.breakIf(b.op(kIrFge, 1, kB, c, b.constant(count)), key);
  b.writeVariable3(counterSlot, 0, b.op(kIrFadd, 1, kF, b.readVariable3(counterSlot, 0, kF), b.constant(1.0f)), kF);
}

TEST_F(SpirvValues, LoopCountsAndNesting) {
  struct Row {
    float outer;
    float inner;  // 0: no inner loop
    float expected;
  };
  // The accumulator starts at 2 before the loops and gains 1 a pass of the innermost loop.
  const Row rows[] = {{3, 0, 5}, {0, 0, 2}, {2, 3, 8}, {3, 0.5f, 5}};
  for (const Row& row : rows) {
    SpirvIrBuilder b;
    b.declareVariable3(0, 1, 1);  // accumulator
    b.declareVariable3(1, 1, 1);  // outer counter
    b.declareVariable3(2, 1, 1);  // inner counter
    b.writeVariable3(0, 0, b.constant(2.0f), kF);
    b.loop(10);
    countedLoop(b, 10, 1, row.outer);
    if (row.inner != 0) {
      b.writeVariable3(2, 0, b.constant(0.0f), kF);
      b.loop(20);
      countedLoop(b, 20, 2, row.inner);
    }
    b.writeVariable3(0, 0, b.op(kIrFadd, 1, kF, b.readVariable3(0, 0, kF), b.constant(1.0f)), kF);
    if (row.inner != 0) b.endLoop(20);
    b.endLoop(10);
    b.output(0, b.readVariable3(0, 0, kF));
    EXPECT_EQ(draw(b)[0], row.expected) << row.outer << " x " << row.inner;
  }
}

// Chained loops each running once add their count to one accumulator. Seventy validate; lavapipe
// (Mesa 22.3) stalls compiling sixteen or more such loops in sequence, so the draw takes twelve.
TEST_F(SpirvValues, ChainedLoops) {
  for (std::uint32_t loops : {12u, 70u}) {
    SpirvIrBuilder b;
    b.declareVariable3(0, 1, 1);
    b.declareVariable3(1, 1, 1);
    for (std::uint32_t k = 0; k < loops; ++k) {
      b.writeVariable3(1, 0, b.constant(0.0f), kF);
      b.loop(100 + k);
      countedLoop(b, 100 + k, 1, 1.0f);
      b.writeVariable3(0, 0, b.op(kIrFadd, 1, kF, b.readVariable3(0, 0, kF), b.constant(1.0f)), kF);
      b.endLoop(100 + k);
    }
    b.output(0, b.readVariable3(0, 0, kF));
    if (loops > 12) {
      const SpirvBlob blob = b.write();
      const SpirvModuleView v = readSpirvBlob(blob.bytes);
      EXPECT_EQ(v.count(246), loops);
      EXPECT_EQ(validateSpirv(v.words), "");
      continue;
    }
    EXPECT_EQ(draw(b)[0], static_cast<float>(loops));
  }
}

// v, two lanes in slot 0, is (1, 1); slot 1 counts.
void twoLaneVariable(SpirvIrBuilder& b) {
  b.declareVariable3(0, 2, 1);
  b.declareVariable3(1, 1, 1);
  b.writeVariable3(0, 0, b.constant(1.0f), kF);
  b.writeVariable3(0, 1, b.constant(1.0f), kF);
}

// A two-lane variable: lane writes keep the other lane, across passes and across a break.
TEST_F(SpirvValues, LaneStoresIntoATwoLaneVariable) {
  {
    // Three passes of v = (v.x + 1, v.y * 2): (4, 8).
    SpirvIrBuilder b;
    twoLaneVariable(b);
    b.loop(1);
    countedLoop(b, 1, 1, 3.0f);
    b.writeVariable3(0, 0, b.op(kIrFadd, 1, kF, b.readVariable3(0, 0, kF), b.constant(1.0f)), kF);
    b.writeVariable3(0, 1, b.op(kIrFmul, 1, kF, b.readVariable3(0, 1, kF), b.constant(2.0f)), kF);
    b.endLoop(1);
    b.output(0, b.readVariable3(0, 0, kF));
    b.output(1, b.readVariable3(0, 1, kF));
    const Pixel p = draw(b);
    EXPECT_EQ(p[0], 4.0f);
    EXPECT_EQ(p[1], 8.0f);
  }
  {
    // Lane 0 before the break, lane 1 after it; the third pass leaves at the break: (4, 4).
    SpirvIrBuilder b;
    twoLaneVariable(b);
    b.loop(1);
    b.writeVariable3(0, 0, b.op(kIrFadd, 1, kF, b.readVariable3(0, 0, kF), b.constant(1.0f)), kF);
    b.breakIf(b.op(kIrFge, 1, kB, b.readVariable3(1, 0, kF), b.constant(2.0f)), 1);
    b.writeVariable3(0, 1, b.op(kIrFmul, 1, kF, b.readVariable3(0, 1, kF), b.constant(2.0f)), kF);
    b.writeVariable3(1, 0, b.op(kIrFadd, 1, kF, b.readVariable3(1, 0, kF), b.constant(1.0f)), kF);
    b.endLoop(1);
    b.output(0, b.readVariable3(0, 0, kF));
    b.output(1, b.readVariable3(0, 1, kF));
    const Pixel p = draw(b);
    EXPECT_EQ(p[0], 4.0f);
    EXPECT_EQ(p[1], 4.0f);
  }
}

// The output colour written inside a loop that leaves at a break keeps the last pass's lanes.
TEST_F(SpirvValues, OutputWrittenInsideALoopWithABreak) {
  SpirvIrBuilder b;
  b.declareVariable3(0, 1, 1);
  b.loop(4);
  countedLoop(b, 4, 0, 5.0f);
  const SpirvOperand c = b.readVariable3(0, 0, kF);
  b.output(0, c);
  b.output(1, b.op(kIrFmul, 1, kF, c, b.constant(10.0f)));
  b.breakIf(b.op(kIrFge, 1, kB, c, b.constant(2.0f)), 4);
  b.endLoop(4);
  EXPECT_EQ(draw(b), (Pixel{2.0f, 20.0f, 0.0f, 0.0f}));
}

// File 2: a written slot is a variable, a read-only one a uniform.
TEST_F(SpirvValues, SlotFileTwoVariablesAndUniforms) {
  SpirvIrBuilder b;
  b.declareVariable2(0, 1, 1, true);
  b.declareVariable2(1, 1, 1, false);
  b.writeVariable2(0, 0, b.op(kIrFmul, 1, kF, b.readVariable2(1, 0, kF), b.constant(2.0f)), kF);
  b.output(0, b.readVariable2(0, 0, kF));
  b.output(1, b.readVariable2(1, 0, kF));
  VulkanDraw input;
  input.uniforms = {{1, {bits(1.25f)}}};
  const Pixel p = draw(b, input);
  EXPECT_EQ(p[0], 2.5f);
  EXPECT_EQ(p[1], 1.25f);
}

// Sampling: texel centres of a 2x1 image sit at u = 0.25 and 0.75.
TEST_F(SpirvValues, SamplingModes) {
  VulkanTexture colour;
  colour.width = 2;
  colour.texels = {255, 0, 0, 255, 0, 0, 255, 51};  // red, then blue with alpha 0.2
  VulkanTexture grey;
  grey.width = 2;
  grey.grey = true;
  grey.texels = {0, 255};
  struct Row {
    std::uint32_t mode;  // linear + 2 x clamp-to-edge
    float u;
    bool grey;
    Pixel expected;
  };
  const Row rows[] = {
      {0, 0.2f, false, {1, 0, 0, 1}},        // nearest, texel 0
      {0, 1.8f, false, {0, 0, 1, 0.2f}},     // repeat: 0.8, texel 1
      {0, -0.4f, false, {0, 0, 1, 0.2f}},    // repeat: 0.6, texel 1
      {2, -0.4f, false, {1, 0, 0, 1}},       // clamp: texel 0
      {3, 0.5f, false, {0.5f, 0, 0.5f, 0.6f}},  // linear half-way
      {3, 1.5f, false, {0, 0, 1, 0.2f}},     // clamp past the edge
      {1, 0.0f, false, {0.5f, 0, 0.5f, 0.6f}},  // repeat linear at the seam mixes both
      {0, 0.8f, true, {1, 0, 0, 1}},         // grey: one channel
  };
  for (const Row& row : rows) {
    SpirvIrBuilder b;
    const SpirvOperand uv = b.op(kIrInterleaveLow32, 2, kF, b.coordinate(0), b.coordinate(1));
    const SpirvOperand s = b.sample(0, uv, row.mode);
    for (std::uint32_t lane = 0; lane < 4; ++lane) {
      b.output(lane, b.folded(kIrSwizzle, 1, kF, lane * 0x55, 0, s));
    }
    VulkanDraw input{row.u, 0.5f, {}, {row.grey ? grey : colour}};
    const Pixel p = draw(b, input);
    for (std::uint32_t j = 0; j < 4; ++j) EXPECT_NEAR(p[j], row.expected[j], 1.0f / 255) << row.mode << " " << row.u;
  }
}

TEST_F(SpirvValues, OneImageInTwoModesAndThreeTextures) {
  VulkanTexture a{2, 1, false, {255, 0, 0, 255, 0, 255, 0, 255}};
  VulkanTexture c{1, 1, false, {0, 0, 255, 255}};
  SpirvIrBuilder b;
  const SpirvOperand uv = b.op(kIrInterleaveLow32, 2, kF, b.coordinate(0), b.coordinate(1));
  const SpirvOperand nearest = b.sample(0, uv, 0);
  const SpirvOperand linear = b.sample(0, uv, 3);
  const SpirvOperand second = b.sample(1, uv, 0);
  const SpirvOperand third = b.sample(2, uv, 2);
  auto lane = [&](SpirvOperand v, std::uint32_t j) { return b.folded(kIrSwizzle, 1, kF, j * 0x55, 0, v); };
  b.output(0, lane(nearest, 0));
  b.output(1, lane(linear, 1));
  b.output(2, lane(second, 0));
  b.output(3, lane(third, 2));
  // u = 0.625: nearest takes texel 1 (green, red 0); linear weighs texel 1 by 0.75; texture 2 is blue.
  const Pixel p = draw(b, {0.625f, 0.5f, {}, {a, a, c}});
  EXPECT_NEAR(p[0], 0.0f, 1.0f / 255);
  EXPECT_NEAR(p[1], 0.75f, 1.0f / 255);
  EXPECT_NEAR(p[2], 0.0f, 1.0f / 255);
  EXPECT_NEAR(p[3], 1.0f, 1.0f / 255);
}

}  // namespace
}  // namespace talvex::testing
