/*
 * Lowers pixel function operations to GPU shader IR and assigns registers to the finished records.
 * Some lowerings go through the target's idiom table, the others take one form for the GPU
 * targets, and samples and inputs also leave flags in summary_ and module_. The derived finishCode
 * calls prepareFinishGpu first, which allocates registers in one forward pass and completes
 * summary_, and only then starts its writer. Textures and variable slots are numbered by link_
 * when there is one and locally otherwise.
 */
#include "codegen/gpu/gpu_code_generator.h"

#include <algorithm>
#include <functional>

#include "codegen/gpu/lowering_idioms.h"
#include "output/checks.h"
#include "writers/shader_text.h"

namespace talvex {
namespace {

// Marks a free register in spillOwners, which otherwise holds the register's count of values still
// using it.
constexpr std::uint32_t kFree = kNone;

// Texture flag bits a sample sets.
constexpr std::uint32_t kTextureNearest = 0x2;
constexpr std::uint32_t kTextureLinear = 0x4;
constexpr std::uint32_t kTextureRepeat = 0x8;
constexpr std::uint32_t kTextureClamp = 0x10;
constexpr std::uint32_t kTextureGrey = 0x20;

// A folded record gets no register of its own. Constant loads fold whatever the target's
// capability bits say.
bool isFoldedRecord(const IrInstruction& r, std::uint32_t cap) {
  return (cap & kCapFolded) != 0 || (r.opcode == kIrLoad && (r.flags & kIrFlagConstant) != 0);
}

// Drops one use. The register goes back to the heap only at zero, so a value and a folded record
// sharing its register must both be released first.
void releaseRegister(GpuAllocationState& s, std::uint32_t reg) {
  auto& uses = s.module->spillOwners;
  if (reg >= uses.size() || uses[reg] == kFree) return;
  if (--uses[reg] != 0) return;
  uses[reg] = kFree;
  s.freeRegisters.push_back(reg);
  std::push_heap(s.freeRegisters.begin(), s.freeRegisters.end(), std::greater<>());
}

// The outermost open loop that started after record d, or none: a value defined before it and read in it
// must outlive the loop's last pass.
std::uint32_t holdingLoop(const GpuAllocationState& s, std::uint32_t d) {
  // loopStarts ascends, since loops are pushed in record order. With open loops started at 4 and
  // 9, a value from record 2 gives index 0, one from record 6 gives index 1, and one from record
  // 12 gives none.
  const auto it = std::upper_bound(s.loopStarts.begin(), s.loopStarts.end(), d);
  return it == s.loopStarts.end() ? kNone : static_cast<std::uint32_t>(it - s.loopStarts.begin());
}

void releaseOperand(GpuAllocationState& s, std::uint32_t operand) {
  // Clearing the location makes a second release of the same operand do nothing.
  IrInstruction& o = s.module->instructions[operand];
  const std::uint32_t reg = o.location;
  o.location = kNone;
  if (reg == kNone) return;
  const std::uint32_t loop = holdingLoop(s, operand);
  if (loop != kNone) {
    // Freeing it now would let a later record of the loop body overwrite a value that the next
    // pass reads again.
    s.heldRegisters[loop].push_back(reg);
    return;
  }
  releaseRegister(s, reg);
}

}  // namespace

// Hands out the lowest free register with a use count of 1, or a new one when none is free. With
// registers 0 to 3 and 1 and 3 free, it returns 1 and leaves lowestFree at 3. registersUsed grows
// only with new registers, so it ends as the peak.
std::uint32_t nextFreeSpillSlotGpu(GpuAllocationState& s) {
  auto& uses = s.module->spillOwners;
  std::uint32_t reg;
  if (!s.freeRegisters.empty()) {
    std::pop_heap(s.freeRegisters.begin(), s.freeRegisters.end(), std::greater<>());
    reg = s.freeRegisters.back();
    s.freeRegisters.pop_back();
  } else {
    reg = static_cast<std::uint32_t>(uses.size());
    uses.push_back(kFree);
    s.registersUsed = std::max(s.registersUsed, reg + 1);
  }
  uses[reg] = 1;
  s.lowestFree = s.freeRegisters.empty() ? static_cast<std::uint32_t>(uses.size()) : s.freeRegisters.front();
  return reg;
}

// Walks the records once in order, relying on their firstUser, lastUser and nextUser links being
// complete. It starts from empty state, so it can run again on the same module.
void allocateRegistersGpu(GpuAllocationState& s) {
  IrModule& m = *s.module;
  m.moves.clear();
  m.spillOwners.clear();
  s.freeRegisters.clear();
  s.loopStarts.clear();
  s.heldRegisters.clear();
  s.lowestFree = 0;
  s.registersUsed = 0;
  const CodegenTarget target = s.target->target;
  for (std::uint32_t i = 0; i < m.instructions.size(); ++i) {
    IrInstruction& r = m.instructions[i];
    if (r.opcode == kIrLoad && r.lastUser == kNone) {
      r.flags |= kIrFlagDead;
      continue;
    }
    const std::uint32_t cap = capability(target, r.opcode);
    // orderKey names the next reader: the first user here, then moved on by each record that reads
    // the value.
    r.orderKey = r.firstUser;
    const bool folded = isFoldedRecord(r, cap);
    if (folded) {
      r.flags |= kIrFlagDead;
      if ((cap & kCapReadsA) == 0 || r.operands[0] == kNone) {
        r.location = kNone;
        continue;
      }
      // A folded record writes nothing and shares its operand's register, so that register gains a
      // use. This must precede the releases below: if a negate is the last reader of a value in
      // register 0, the count goes 1, 2, 1, and the register stays taken until the negate's own
      // last user.
      r.destination = kNone;
      r.location = m.instructions[r.operands[0]].location;
      if (r.location != kNone) ++m.spillOwners[r.location];
    }
    for (std::uint32_t k = 0; k < 3; ++k) {
      if ((cap & (kCapReadsA << k)) == 0 || r.operands[k] == kNone) continue;
      IrInstruction& o = m.instructions[r.operands[k]];
      o.orderKey = r.nextUser[k];
      // Bits 0x1000, 0x2000 and 0x4000 tell that operand 0, 1 or 2 is a folded record.
      if (o.flags & kIrFlagDead) r.flags |= 0x1000u << k;
      r.operandRegisters[k] = o.location;
    }
    // Releases come after all operand registers are noted and before the result gets its own, so a
    // result can reuse an operand's register: when an add is the last reader of registers 0 and 1
    // and no loop holds them, its result goes to 0.
    for (std::uint32_t k = 0; k < 3; ++k) {
      const std::uint32_t a = r.operands[k];
      if ((cap & (kCapReadsA << k)) == 0 || a == kNone || r.nextUser[k] != kNone) continue;
      // An operand that appears twice, as in x * x, is released at its first position only.
      if ((k >= 1 && a == r.operands[0]) || (k == 2 && a == r.operands[1])) continue;
      releaseOperand(s, a);
    }
    // loopStarts and heldRegisters are parallel stacks and must be pushed and popped together.
    if (r.opcode == kIrLoop) {
      s.loopStarts.push_back(i);
      s.heldRegisters.emplace_back();
    } else if (r.opcode == kIrEndLoop) {
      TALVEX_CHECK(!s.loopStarts.empty(), "loop end without its loop");
      if (!s.loopStarts.empty()) {
        // Operands released by the loop end itself are already in this list, as the operand step
        // ran before.
        for (std::uint32_t reg : s.heldRegisters.back()) releaseRegister(s, reg);
        s.heldRegisters.pop_back();
        s.loopStarts.pop_back();
      }
    }
    if (!folded) {
      r.destination = (cap & kCapValue) != 0 ? nextFreeSpillSlotGpu(s) : kNone;
      r.location = r.destination;
    }
  }
}

GpuCodeGenerator::GpuCodeGenerator(IrModule& module, GeneratorContext context, const GpuTarget& target,
                                   std::uint32_t engineId)
    : CodeGenerator(module, context, target.target, 0, LoopCounterForm::Integer),
      gpu_(target),
      engineId_(engineId),
      link_(context.link) {
  // allocation_ keeps the addresses of module_ and gpu_, which must stay valid for each later
  // allocation.
  breakLeavesInnermost_ = true;
  allocation_.module = &module_;
  allocation_.target = &gpu_;
}

// Clears what the last finish left, including the failed and faulted flags, so an earlier failure
// does not stick to the next function. Local texture numbers start again at 0.
void GpuCodeGenerator::restartGeneratorGpu() {
  summary_ = {};
  allocation_.lowestFree = 0;
  resetGenerator();
  restartLowering();
  localTextures_.clear();
  faulted_ = false;
  failed_ = false;
}

// Must run before a writer is initialised, since the writer is handed the summary_ filled in here.
void GpuCodeGenerator::prepareFinishGpu() {
  if (finished_) restartGeneratorGpu();
  allocateRegistersGpu(allocation_);
  summary_.registersUsed = allocation_.registersUsed;
  summary_.textureCount = textureCount();
  // The node binds its texture list whatever this function samples of it.
  module_.textureFlags.resize(summary_.textureCount, 0);
  // What the shader declares follows the records.
  summary_.featureFlags &= ~kFeatureSeed;
  // The seed flag is rebuilt from the loads that still have a user, so a seed load whose users are
  // gone does not count.
  for (const IrInstruction& r : module_.instructions) {
    if (r.opcode == kIrLoad && r.lastUser != kNone && (r.flags & kIrFlagKindMask) == kAccessSeed)
      summary_.featureFlags |= kFeatureSeed;
  }
}

// Only raises flags; setting finished_ makes the next prepareFinishGpu restart the generator.
void GpuCodeGenerator::settleShaderStatusGpu(ShaderWriteStatus status) {
  if (status == ShaderWriteStatus::FormatLimit) failed_ = true;
  if (status == ShaderWriteStatus::InternalFault) faulted_ = true;
  finished_ = true;
}

std::uint32_t GpuCodeGenerator::textureCount() const {
  return link_ ? link_->textureCount() : static_cast<std::uint32_t>(localTextures_.size());
}

std::uint32_t GpuCodeGenerator::allocateVariableSlot(bool isSet, std::uint32_t local) {
  return link_ ? link_->allocateVariableSlot(isSet, local) : local;
}

// ---- the GPU forms of the shared lowering ----

std::uint32_t GpuCodeGenerator::lowerSelect(std::uint32_t mask, std::uint32_t a, std::uint32_t b, std::uint32_t type) {
  // Calls through gpu_.idioms pick the target's own sequence; direct GlslIdioms and emit calls do
  // not depend on the target.
  return gpu_.idioms->select(*this, mask, a, b, valueTypeFlagsGpu(type));
}
std::uint32_t GpuCodeGenerator::lowerNot(std::uint32_t x) { return GlslIdioms::notValue(*this, x); }
std::uint32_t GpuCodeGenerator::lowerNegate(std::uint32_t x) { return GlslIdioms::negate(*this, x); }
std::uint32_t GpuCodeGenerator::lowerAbs(std::uint32_t x) { return GlslIdioms::abs(*this, x); }
std::uint32_t GpuCodeGenerator::lowerFloor(std::uint32_t x) { return GlslIdioms::floor(*this, x); }
std::uint32_t GpuCodeGenerator::lowerTrunc(std::uint32_t x) { return GlslIdioms::trunc(*this, x); }
std::uint32_t GpuCodeGenerator::lowerCeil(std::uint32_t x) { return emitUnary(kIrCeil, x, 0, 0); }
std::uint32_t GpuCodeGenerator::lowerSinCos(std::uint32_t mode, std::uint32_t x) {
  return emitUnary(mode != 0 ? kIrSin : kIrCos, x, 0, 0);
}
std::uint32_t GpuCodeGenerator::lowerTan(std::uint32_t x) {
  return emitBinary(kIrFdiv, emitUnary(kIrSin, x, 0, 0), emitUnary(kIrCos, x, 0, 0), 0, 0);
}
std::uint32_t GpuCodeGenerator::lowerFromPolar(std::uint32_t component) {
  const FrameRecords& frame = module_.frame;
  const FrameComponent& comp = frame.components[component];
  // Both lanes read the inputs of the owner's first component: input 0 is the radius, input 1 the
  // angle. Lane 0 is cosine times radius, the other sine times radius, so radius 2 at angle 0
  // gives 2 and 0.
  const std::uint32_t c0 = frame.nodes[comp.owner].firstComponent;
  const std::uint32_t t = inputValue(c0, 1);
  return emitBinary(kIrFmul, lowerSinCos(comp.lane == 0 ? 0 : 1, t), inputValue(c0, 0), 0, 0);
}
std::uint32_t GpuCodeGenerator::lowerLog(std::uint32_t x) { return gpu_.idioms->log(*this, x); }
std::uint32_t GpuCodeGenerator::lowerLog2(std::uint32_t x) { return emitUnary(kIrLog2, x, 0, 0); }
std::uint32_t GpuCodeGenerator::lowerExp(std::uint32_t x, std::uint32_t type) {
  return gpu_.idioms->exp(*this, x, valueTypeFlagsGpu(type));
}
std::uint32_t GpuCodeGenerator::lowerExp2(std::uint32_t x) { return GlslIdioms::exp2(*this, x); }
std::uint32_t GpuCodeGenerator::lowerPow(std::uint32_t a, std::uint32_t b, std::uint32_t type) {
  return gpu_.idioms->pow(*this, a, b, valueTypeFlagsGpu(type));
}
std::uint32_t GpuCodeGenerator::lowerModulo(std::uint32_t a, std::uint32_t b, bool integer) {
  return lowerModuloGlsl(*this, a, b, integer);
}
std::uint32_t GpuCodeGenerator::lowerAtan2(std::uint32_t a, std::uint32_t b) { return lowerAtan2Glsl(*this, a, b); }
std::uint32_t GpuCodeGenerator::lowerRandom(std::uint32_t component, std::uint32_t scale) {
  return gpu_.idioms->random(*this, component, scale);
}
std::uint32_t GpuCodeGenerator::lowerVariableGet(const Instruction& ins, std::uint32_t component, std::uint32_t file) {
  summary_.featureFlags |= kFeatureSlots;
  return gpu_.idioms->variableGet(*this, ins, component, file);
}
std::uint32_t GpuCodeGenerator::lowerVariableSet(const Instruction& ins, std::uint32_t component, std::uint32_t file) {
  summary_.featureFlags |= kFeatureSlots;
  return gpu_.idioms->variableSet(*this, ins, component, file);
}

// ---- samples, inputs and slots ----

// The hardware samples; the writer reads the texture's flag word for its mode and channel weights.
std::uint32_t GpuCodeGenerator::sampleTexture(std::uint32_t coordinate, std::uint32_t texture, std::uint32_t header,
                                              bool linear, bool clamp) {
  auto& flags = module_.textureFlags;
  if (flags.size() <= texture) flags.resize(std::size_t{texture} + 1, 0);
  // Flags add up over all samples of a texture, so one sampled both nearest and linear carries
  // both bits. A linear, clamped sample with header bit 0 clear adds 0x4, 0x10 and 0x20, or 0x34.
  flags[texture] |= (linear ? kTextureLinear : kTextureNearest) | (clamp ? kTextureClamp : kTextureRepeat) |
                    ((header & 1) == 0 ? kTextureGrey : 0);
  // The mode index is 0 for nearest repeat, 1 for linear repeat, 2 for nearest clamp and 3 for
  // linear clamp.
  summary_.featureFlags |= kFeatureSamplerModeFirst << ((linear ? 1 : 0) + (clamp ? 2 : 0));
  return emit(kIrSampleTexture, 4, coordinate, kNone, kNone, texture,
              (clamp ? 1u << 21 : 0) | (linear ? 1u << 20 : 0) | kIrFlagFloat);
}

std::uint32_t GpuCodeGenerator::imageHeaderOf(std::uint32_t reference) {
  return link_ ? link_->imageHeaderWord(reference) : 0;
}

std::uint32_t GpuCodeGenerator::textureNumberOf(std::uint32_t reference) {
  if (link_) return link_->textureNumber(reference);
  // Without a link, numbers follow first use, and a repeated reference gets its earlier number
  // back.
  const auto it = std::find(localTextures_.begin(), localTextures_.end(), reference);
  if (it != localTextures_.end()) return static_cast<std::uint32_t>(it - localTextures_.begin());
  localTextures_.push_back(reference);
  return static_cast<std::uint32_t>(localTextures_.size() - 1);
}

// Returns the value of an input the link knows as constant, or null when it must be read at run
// time. uid is replaced by its renamed form in both cases, and only a run-time read is recorded
// with the link.
const std::uint32_t* GpuCodeGenerator::resolveInput(std::uint32_t& uid) {
  summary_.featureFlags |= kFeatureSlots;
  if (!link_) return nullptr;
  uid = link_->renamedInputUid(uid);
  if (const std::uint32_t* value = link_->constantInput(uid)) return value;
  link_->recordInputRead(uid);
  return nullptr;
}

// Integer inputs become the floats a pixel function carries: signed types through int, type 2 unsigned;
// a bool input takes the target's form of truth.
std::uint32_t GpuCodeGenerator::convertInput(std::uint32_t v, std::uint32_t type) {
  // Tested before integerMode, so a bool input is converted in that mode too, while integers pass
  // through unchanged.
  if (type == kTypeBool) return gpu_.idioms->boolInput(*this, v);
  if (!isIntegerValueTypeCode(type) || module_.integerMode) return v;
  return type == kTypeUint ? emitUintToFloat(v) : emitUnary(kIrIntToFloat, v, 0, 0);
}

void GpuCodeGenerator::markSlot(std::uint32_t file, std::uint32_t slot, std::uint32_t lanes, std::uint32_t base,
                                std::uint32_t use) {
  GlslIdiomPolicy::markSlot(*this, file, slot, lanes, base, use);
}

void GpuCodeGenerator::noteKeyedSlot(std::uint32_t uid, std::uint32_t lanes, std::uint32_t base) {
  addKeyedSlot(module_.bindings, uid, lanes, base);
}

}  // namespace talvex
