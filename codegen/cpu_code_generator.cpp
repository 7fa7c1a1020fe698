/*
 * Emits the IR that both CPU targets share: tangents, polar pairs, input conversions and image
 * sampling done in plain arithmetic on texel memory. Sampling runs from sampleTexture, which
 * selects the image, through softwareImageSample, which turns a coordinate into texel indices, to
 * softwareLoadTexel, once per tap. Questions about inputs, textures and variable slots go to the
 * link when there is one; without it, local fallbacks answer. The only state added here is the
 * list of local textures, which restartCpuGenerator empties together with the base generator's
 * state.
 */
#include "codegen/cpu_code_generator.h"

#include "codegen/lowering_idioms.h"

namespace talvex {
namespace {

// Descriptor bytes the software sampler reads.
constexpr std::uint32_t kDescriptorScale = 16;
// Linear sampling reads four lanes here, matched against (x0, y0, x1, y1), so lanes 2 and 3 have
// to repeat the x and y limits of lanes 0 and 1.
constexpr std::uint32_t kDescriptorLimits = 32;
constexpr std::uint32_t kDescriptorShift = 48;

// Rows of the sampler.
constexpr std::uint32_t kRowInv255 = 8;
constexpr std::uint32_t kRowInv65535 = 9;
constexpr std::uint32_t kRowInv32767 = 10;
// The x masks must be zero in the y lanes and the y masks in the x lanes, because the sampler ORs
// neighbouring lanes together to form an index.
constexpr std::uint32_t kRowTileX = 52;      // x & 3
constexpr std::uint32_t kRowTileY = 53;      // y & 15
constexpr std::uint32_t kRowTileXHigh = 54;  // x & ~3
constexpr std::uint32_t kRowTileYHigh = 55;  // y & ~15

}  // namespace

CpuCodeGenerator::CpuCodeGenerator(IrModule& module, GeneratorContext context, const CpuTargetForms& forms,
                                   std::uint32_t isaLevel, std::uint32_t engineId)
    : CodeGenerator(module, context, forms.target, isaLevel), forms_(forms), engineId_(engineId), link_(context.link) {}

// Texture numbers start again from 0 after this; the forms, the engine and the link stay as
// constructed.
void CpuCodeGenerator::restartCpuGenerator() {
  summary_ = {};
  resetGenerator();
  restartLowering();
  localTextures_.clear();
}

std::uint32_t CpuCodeGenerator::textureCount() const {
  return link_ ? link_->textureCount() : static_cast<std::uint32_t>(localTextures_.size());
}

// Without a link, the number is the reference's position in localTextures_, so a repeated
// reference gets its first number back and entries must not be reordered.
std::uint32_t CpuCodeGenerator::textureNumberOf(std::uint32_t referenceIndex) {
  if (link_) return link_->textureNumber(referenceIndex);
  for (std::uint32_t t = 0; t < localTextures_.size(); ++t) {
    if (localTextures_[t] == referenceIndex) return t;
  }
  localTextures_.push_back(referenceIndex);
  return static_cast<std::uint32_t>(localTextures_.size() - 1);
}

std::uint32_t CpuCodeGenerator::allocateVariableSlot(bool isSet, std::uint32_t local) {
  return link_ ? link_->allocateVariableSlot(isSet, local) : local;
}

// File 1 asks for a slot for the exact lane, then returns the base of lane 0, so that callers can
// add the lane: lane 2 in slot 7 gives 5. File 3 is offset by the resource counter.
std::uint32_t CpuCodeGenerator::variableSlot(std::uint32_t file, std::uint32_t local, std::uint32_t lane,
                                             bool isSet) {
  if (file == 3) return local + resourceCounter();
  if (file == 1) {
    const std::uint32_t slot = allocateVariableSlot(isSet, local + lane);
    // No slot left: none, which every slot access refuses (the limit is already marked).
    return slot == kNone ? kNone : slot - lane;
  }
  return local;
}

// Swizzle 0 copies x into both lanes, so the pair holds cosine in lane 0 and sine in lane 1; their
// quotient is the tangent.
std::uint32_t CpuCodeGenerator::lowerTan(std::uint32_t x) {
  std::uint32_t v = lowerSinCosPair(emitUnary2(*this, kIrSwizzle, x, 0));
  return emitBinary(kIrFdiv, extractLane1(*this, v), v, 0, 0);
}

// When both lanes are needed, the first one lowered computes the pair and keeps it in node.result,
// and the other only extracts its lane. When one is needed, a single sine or cosine is emitted and
// nothing is cached.
std::uint32_t CpuCodeGenerator::lowerFromPolar(std::uint32_t component) {
  FrameRecords& frame = module_.frame;
  const FrameComponent comp = frame.components[component];
  FrameNode& node = frame.nodes[comp.owner];
  const std::uint32_t word = node.result;
  if (word != kNone) return comp.lane == 0 ? word : extractLane1(*this, word);
  const std::uint32_t c0 = node.firstComponent;
  const std::uint32_t r = inputValue(c0, 0);
  const std::uint32_t t = inputValue(c0, 1);
  const bool both = node.lanes >= 2 && (frame.components[c0].flags & kComponentNeeded) &&
                    (frame.components[c0 + 1].flags & kComponentNeeded);
  if (both) {
    std::uint32_t sc = lowerSinCosPair(emitUnary2(*this, kIrSwizzle, t, 0x50));
    std::uint32_t w = emit(kIrFmul, 2, sc, emitUnary2(*this, kIrSwizzle, r, 0x50), kNone, 0, 0);
    node.result = w;
    return comp.lane == 0 ? w : extractLane1(*this, w);
  }
  return emitBinary(kIrFmul, lowerSinCos(comp.lane == 0 ? 0 : 1, t), r, 0, 0);
}

std::uint32_t CpuCodeGenerator::imageHeaderOf(std::uint32_t reference) {
  return link_ ? link_->imageHeaderWord(reference) : 0;
}

// Rewrites uid to its renamed input, also for the caller. A constant returns before
// recordInputRead, so only inputs really read at run time are recorded.
const std::uint32_t* CpuCodeGenerator::resolveInput(std::uint32_t& uid) {
  if (!link_) return nullptr;
  uid = link_->renamedInputUid(uid);
  if (const std::uint32_t* value = link_->constantInput(uid)) return value;
  link_->recordInputRead(uid);
  return nullptr;
}

std::uint32_t CpuCodeGenerator::convertInput(std::uint32_t v, std::uint32_t type) {
  if (type == kTypeBool) {
    // Any non-zero word is true: all bits set.
    return emitBinary(kIrIeq, emitBinary(kIrIeq, v, zeroConstant(), 0, 0), zeroConstant(), 0, 0);
  }
  // In integer mode integers keep their bits; otherwise later arithmetic expects floats.
  if (isIntegerValueTypeCode(type) && !module_.integerMode) {
    v = type == kTypeUint ? emitUintToFloat(v) : emitUnary(kIrIntToFloat, v, 0, 0);
  }
  return v;
}

// ---- image sampling ----

// In software, from the texel memory the descriptor of the texture points at.
std::uint32_t CpuCodeGenerator::sampleTexture(std::uint32_t coordinate, std::uint32_t texture, std::uint32_t header,
                                              bool linear, bool clamp) {
  // The selection has to come first: the descriptor loads and fetches that follow carry no texture
  // number.
  summary_.featureFlags |= kFeatureSlots;
  emit(kIrSelectImage, 1, kNone, kNone, kNone, texture, 0);
  return softwareImageSample(coordinate, (header & 1) != 0, texelClassOf(engineId_, header), linear, clamp);
}

std::uint32_t CpuCodeGenerator::softwareImageSample(std::uint32_t coordinate, bool colour,
                                                       std::uint32_t channelClass, bool linear, bool clamp) {
  auto descriptor = [&](std::uint32_t byte, std::uint32_t lanes) {
    return emit(kIrLoad, lanes, kNone, kNone, kNone, byte, kAccessTextureByte | kIrFlagConstant);
  };
  auto b4 = [&](std::uint32_t op, std::uint32_t a, std::uint32_t b) { return emitBinary4(op, a, b, 0, 0); };
  auto u4 = [&](std::uint32_t op, std::uint32_t a, std::uint32_t imm) { return emitUnary4(op, a, imm, 0); };
  auto row = [&](std::uint32_t r) { return tableConstant4(r); };

  std::uint32_t p = b4(kIrFmul, coordinate, descriptor(kDescriptorScale, 2));
  // Moves texel centres onto whole numbers: p = 2.25 becomes 1.75, which is texel 1 with weight
  // 0.75 towards texel 2.
  if (linear) p = b4(kIrFsub, p, row(kRowHalf));
  // Truncation, one less where the sign bit is set.
  std::uint32_t i = b4(kIrIadd, u4(kIrFloatToInt, p, 0), u4(kIrShiftRightArithmetic, p, 31));
  std::uint32_t f = kNone;
  if (linear) {
    // An exact negative whole number still blends correctly: p = -2 gives i = -3 and f = 1, so all
    // the weight falls on texel -2.
    f = b4(kIrFsub, p, u4(kIrIntToFloat, i, 0));
    // Subtracting all ones, which is -1, adds 1 to each lane.
    i = b4(kIrInterleaveLow64, i, b4(kIrIsub, i, allOnesConstant()));  // (x0, y0, x0 + 1, y0 + 1)
  }
  const std::uint32_t limits = descriptor(kDescriptorLimits, linear ? 4 : 2);
  if (clamp) {
    if (isOpSupported(target_, kIrImin, isaLevel_)) {
      i = b4(kIrImin, b4(kIrImax, i, zeroConstant()), limits);
    } else {
      // Without an integer minimum, the clamp goes through floats and back.
      i = u4(kIrFloatToInt,
             b4(kIrMin, b4(kIrMax, u4(kIrIntToFloat, i, 0), zeroConstant()), u4(kIrIntToFloat, limits, 0)), 0);
    }
  }
  // For a limit of the form 2^n - 1 this wraps: with 7, -1 becomes 7 and 8 becomes 0. An index
  // already clamped to 0..7 passes unchanged.
  i = b4(kIrAnd, i, limits);
  std::uint32_t index;
  if (isCpuEngine(engineId_)) {
    // Tiles of 4 x 16 texels: (x & 3) | ((y & 15) << 2) | ((x & ~3) << 4) | ((y & ~15) << shift).
    std::uint32_t a = b4(kIrOr, b4(kIrOr, b4(kIrAnd, i, row(kRowTileX)), u4(kIrShiftLeft, b4(kIrAnd, i, row(kRowTileY)), 2)),
                         u4(kIrShiftLeft, b4(kIrAnd, i, row(kRowTileXHigh)), 4));
    std::uint32_t b = b4(kIrShiftLeftByLane0, b4(kIrAnd, i, row(kRowTileYHigh)), descriptor(kDescriptorShift, 2));
    std::uint32_t v = b4(kIrOr, a, b);
    // 0x39 rotates the lanes down by one, giving x0|y0, y0|x1, x1|y1 and y1|x0, the tap order used
    // below.
    index = b4(kIrOr, v, u4(kIrSwizzle, v, 0x39));
  } else {
    std::uint32_t v = b4(kIrShiftLeftByLane0, i, descriptor(kDescriptorShift, 2));
    // Rows are linear here: x | (y << shift). The swizzles line up (x0, x1, x1, x0) with (y0, y0,
    // y1, y1) for the same tap order.
    index = linear ? b4(kIrOr, u4(kIrSwizzle, i, 0x28), u4(kIrSwizzle, v, 0xF5)) : b4(kIrOr, i, u4(kIrSwizzle, v, 1));
  }
  std::uint32_t result = softwareLoadTexel(index, 0, colour, channelClass);
  if (linear) {
    // Taps (x0, y0), (x1, y0), (x1, y1), (x0, y1) in index lanes 0 to 3.
    const std::uint32_t t1 = softwareLoadTexel(index, 1, colour, channelClass);
    const std::uint32_t t2 = softwareLoadTexel(index, 2, colour, channelClass);
    const std::uint32_t t3 = softwareLoadTexel(index, 3, colour, channelClass);
    // A colour texel needs the x weight in all four channels; a single channel uses lane 0 of f as
    // it is.
    const std::uint32_t fx = colour ? u4(kIrSwizzle, f, 0) : f;
    const std::uint32_t fy = u4(kIrSwizzle, f, 0x55);
    const std::uint32_t gx = b4(kIrFsub, row(kRowOne), fx);
    const std::uint32_t top = b4(kIrFadd, b4(kIrFmul, result, gx), b4(kIrFmul, t1, fx));
    // Tap 3 is the left texel of the lower row and tap 2 the right one, hence the reversed order.
    const std::uint32_t bottom = b4(kIrFadd, b4(kIrFmul, t3, gx), b4(kIrFmul, t2, fx));
    result = b4(kIrFadd, b4(kIrFmul, top, b4(kIrFsub, row(kRowOne), fy)), b4(kIrFmul, bottom, fy));
  }
  if (channelClass == kTexelFloat) return result;
  const std::uint32_t scale = channelClass == kTexel8Bit ? kRowInv255 : isCpuEngine(engineId_) ? kRowInv32767 : kRowInv65535;
  return b4(kIrFmul, result, row(scale));
}

std::uint32_t CpuCodeGenerator::softwareLoadTexel(std::uint32_t indices, std::uint32_t lane, bool colour,
                                                     std::uint32_t channelClass) {
  const std::uint32_t width = colour ? 4 : 1;
  // Bytes per texel: 16-bit colour is 4 << 1 = 8, one float channel is 1 << 2 = 4.
  const std::uint32_t size = (colour ? 4u : 1u) << channelClass;
  std::uint32_t v;
  if (forms_.texelFetch == TexelFetchForm::LaneInImmediate) {
    // Lane 3 of an 8-byte texel is encoded as 0x308.
    v = emit(kIrFetchImage, width, indices, kNone, kNone, (lane << 8) | size, 0);
  } else {
    // The writer fetches the element whose index is in lane 0.
    const std::uint32_t k = lane == 0 ? indices : emitUnary4(kIrSwizzle, indices, lane, 0);
    v = emit(kIrFetchImage, width, k, kNone, kNone, size, 0);
  }
  if (channelClass == kTexelFloat) return v;
  // Interleaving with zero widens unsigned channels: 8-bit colour takes both steps to reach 32
  // bits, 16-bit colour only the second. This must precede the integer conversion.
  if (colour && channelClass == kTexel8Bit) v = emitBinary4(kIrInterleaveLow8, v, zeroConstant(), 0, 0);
  if (colour) v = emitBinary4(kIrInterleaveLow16, v, zeroConstant(), 0, 0);
  v = emit(kIrIntToFloat, width, v, kNone, kNone, 0, 0);
  // The OpenGL engines keep 8-bit colour texels with red and blue exchanged.
  if (colour && channelClass == kTexel8Bit && (engineId_ == 12 || engineId_ == 15)) v = emitUnary4(kIrSwizzle, v, 0xC6, 0);
  return v;
}

}  // namespace talvex
