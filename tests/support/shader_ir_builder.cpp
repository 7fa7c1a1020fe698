/*
 * Assembles IR modules by hand and runs them through the GLSL or Metal writer. Calls append
 * records to one module and return record numbers, which later calls take as operands; registers
 * are handed out along the way. Dead records, such as constants and swizzles, stay in the module
 * but are not emitted, and their users carry flags saying which operands are folded. writeBlob
 * then drives a writer over the live records and readShaderBlob splits the resulting bytes into
 * fields.
 */
#include "support/shader_ir_builder.h"

#include <bit>
#include <cstring>

#include "codegen/binding_tables.h"
#include "output/buffer_view.h"
#include "support/x86_code_block.h"
#include "writers/glsl/glsl_emitter.h"
#include "writers/metal/metal_emitter.h"
#include "writers/shader_blob.h"

namespace talvex::testing {

ShaderIrBuilder::ShaderIrBuilder() { resetFunctionState(module_); }

// emit() is not given the registers, so they are filled in on the placed record afterwards. The
// reference is taken only after emit(), since growing the vector could move the records.
std::uint32_t ShaderIrBuilder::append(IrInstruction r) {
  const std::uint32_t n = emit(module_, r.opcode, r.lanes, r.operands[0], r.operands[1], r.operands[2], r.immediate,
                               r.flags);
  IrInstruction& placed = module_.instructions[n];
  placed.destination = r.destination;
  placed.location = r.destination;
  for (std::uint32_t k = 0; k < 3; ++k) placed.operandRegisters[k] = r.operandRegisters[k];
  return n;
}

// Copies each operand's register and marks dead operands: a dead operand 1 sets 0x2000. Call it
// once the operands are set and before append(), because it reads records already in the module.
void ShaderIrBuilder::foldOperands(IrInstruction& r) {
  for (std::uint32_t k = 0; k < 3; ++k) {
    const std::uint32_t o = r.operands[k];
    if (o == kNone) continue;
    const IrInstruction& q = module_.instructions[o];
    if (q.flags & kIrFlagDead) r.flags |= 0x1000u << k;
    r.operandRegisters[k] = q.location;
  }
}

std::uint32_t ShaderIrBuilder::op(std::uint32_t opcode, std::uint32_t lanes, std::uint32_t flags, std::uint32_t a,
                                  std::uint32_t b, std::uint32_t c, std::uint32_t immediate, std::uint32_t reg) {
  IrInstruction r;
  r.opcode = opcode;
  r.lanes = lanes;
  r.operands[0] = a;
  r.operands[1] = b;
  r.operands[2] = c;
  r.immediate = immediate;
  r.flags = flags;
  foldOperands(r);
  if (reg == kNone) reg = nextRegister_;
  // An explicit register above the counter moves it on: register 7 with the counter at 3 makes the
  // next one 8. A lower register is reused and the counter stays.
  if (reg >= nextRegister_) nextRegister_ = reg + 1;
  r.destination = reg;
  return append(r);
}

std::uint32_t ShaderIrBuilder::load(std::uint32_t kind, std::uint32_t immediate, std::uint32_t lanes,
                                    std::uint32_t flags) {
  return op(kIrLoad, lanes, flags | kind, kNone, kNone, kNone, immediate);
}

std::uint32_t ShaderIrBuilder::constant(std::uint32_t kind, std::uint32_t immediate, std::uint32_t lanes,
                                        std::uint32_t flags) {
  IrInstruction r;
  r.opcode = kIrLoad;
  r.lanes = lanes;
  r.immediate = immediate;
  // Being dead, the record is skipped by writeBlob and reaches the output only through the
  // operands that refer to it.
  r.flags = flags | kind | kIrFlagConstant | kIrFlagDead;
  return append(r);
}

std::uint32_t ShaderIrBuilder::folded(std::uint32_t opcode, std::uint32_t lanes) {
  IrInstruction r;
  r.opcode = opcode;
  r.lanes = lanes;
  r.flags = kIrFlagDead;
  return append(r);
}

std::uint32_t ShaderIrBuilder::poolConstant(std::vector<std::uint32_t> lanes) {
  IrConstant c;
  // Short lists repeat: {9} becomes 9, 9, 9, 9 and {1, 2} becomes 1, 2, 1, 2, while width keeps
  // the original count. The list needs one to four entries; an empty one would divide by zero.
  for (std::uint32_t j = 0; j < 4; ++j) c.lanes[j] = lanes[j % lanes.size()];
  c.width = static_cast<std::uint32_t>(lanes.size());
  c.widestUse = c.width;
  const auto index = static_cast<std::uint32_t>(module_.pool.size());
  // This is the number of the record that constant() appends below, so nothing may be appended in
  // between.
  c.instruction = static_cast<std::uint32_t>(module_.instructions.size());
  module_.pool.push_back(c);
  return constant(kAccessPool, index, c.width);
}

std::uint32_t ShaderIrBuilder::floats(std::vector<float> lanes) {
  std::vector<std::uint32_t> words;
  for (float f : lanes) words.push_back(std::bit_cast<std::uint32_t>(f));
  return poolConstant(words);
}

std::uint32_t ShaderIrBuilder::swizzle(std::uint32_t a, std::uint32_t immediate, std::uint32_t lanes) {
  IrInstruction r;
  r.opcode = kIrSwizzle;
  r.lanes = lanes;
  r.operands[0] = a;
  r.immediate = immediate;
  foldOperands(r);
  r.flags |= kIrFlagDead;
  r.destination = kNone;
  const std::uint32_t n = append(r);
  // append() has set the location to kNone along with the destination. Forwarding the source's
  // location lets a chain of swizzles still lead to the register at its start.
  module_.instructions[n].location = module_.instructions[a].location;
  return n;
}

void ShaderIrBuilder::store(std::uint32_t kind, std::uint32_t immediate, std::uint32_t a, std::uint32_t lanes) {
  IrInstruction r;
  r.opcode = kIrStore;
  r.lanes = lanes;
  r.operands[0] = a;
  r.immediate = immediate;
  r.flags = kind;
  foldOperands(r);
  append(r);
}

// The end value ties a loop to its breakIf() and endLoop() calls, which have to pass the same
// number.
void ShaderIrBuilder::loop(std::uint32_t end) {
  IrInstruction r;
  r.opcode = kIrLoop;
  r.immediate = end;
  append(r);
}

void ShaderIrBuilder::endLoop(std::uint32_t end) {
  IrInstruction r;
  r.opcode = kIrEndLoop;
  r.immediate = end;
  append(r);
}

void ShaderIrBuilder::breakIf(std::uint32_t condition, std::uint32_t end) {
  IrInstruction r;
  r.opcode = kIrBreakIf;
  r.operands[0] = condition;
  r.immediate = end;
  // The condition may be a dead constant such as allOnes(), so it needs the fold flag as well.
  foldOperands(r);
  append(r);
}

void ShaderIrBuilder::markSlot(std::uint32_t file, std::uint32_t slot, std::uint32_t lanes, std::uint32_t base,
                               std::uint16_t flags) {
  // The qualified name is needed: inside the class, plain markSlot would find this member instead
  // of the free function.
  talvex::markSlot(module_.bindings, file, slot, lanes, base, flags);
}

void ShaderIrBuilder::addKeyed(std::uint32_t key, std::uint32_t lanes, std::uint32_t base) {
  addKeyedSlot(module_.bindings, key, lanes, base);
}

void ShaderIrBuilder::addTexture(std::uint32_t flags) {
  module_.textureFlags.push_back(flags);
  // Keeps the summary's count in step with the module's list, as the writer receives both.
  summary_.textureCount = static_cast<std::uint32_t>(module_.textureFlags.size());
}

namespace {

std::uint32_t word(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t w = 0;
  std::memcpy(&w, b.data() + at, 4);
  return w;
}

}  // namespace

// Returns false for a short or wrongly sized blob. On a size mismatch the header fields are
// already filled in, but text, padded and samplerWords are untouched.
bool readShaderBlob(ShaderBlob& blob, std::uint32_t tableWords, bool samplerWords) {
  const auto& b = blob.bytes;
  if (b.size() < kShaderBlobHeaderSize) return false;
  blob.usesSeed = word(b, 0);
  blob.uniformCount = word(b, 4);
  blob.textureCount = word(b, 8);
  blob.bodySize = word(b, kShaderBlobSizeOffset);
  // 64-bit arithmetic keeps a huge bodySize from wrapping round to a total that happens to match.
  // The exact size test then comes before any copying of the text.
  const std::uint64_t end = std::uint64_t{kShaderBlobHeaderSize} + blob.bodySize;
  const std::uint64_t padded = (end + 4) & ~std::uint64_t{3};
  const std::uint64_t total = padded + 4ull * tableWords + (samplerWords ? 4ull * blob.textureCount : 0);
  if (total != b.size()) return false;
  blob.text.assign(b.begin() + kShaderBlobHeaderSize, b.begin() + static_cast<std::ptrdiff_t>(end));
  blob.padded = static_cast<std::uint32_t>(padded);
  blob.tableOffset = blob.padded;
  blob.samplerWords.clear();
  if (samplerWords) {
    for (std::uint32_t t = 0; t < blob.textureCount; ++t) {
      blob.samplerWords.push_back(word(b, padded + 4ull * tableWords + 4ull * t));
    }
  }
  return true;
}

// Drives one writer (its init, record and destroy routines) over the builder's records.
template <class Emitter, class Init, class Emit, class Destroy>
ShaderBlob writeBlob(ShaderIrBuilder& builder, Init init, Emit emitRecord, Destroy destroy, bool samplerWords) {
  // A copy, so filling in a missing register count does not change the builder's own summary.
  GeneratorSummary summary = builder.summary();
  if (summary.registersUsed == 0) summary.registersUsed = builder.registersUsed();
  X86CodeBlock block;
  Emitter emitter;
  ShaderBlob blob;
  blob.status = init(emitter, 0, block.view, summary, builder.module());
  for (const IrInstruction& r : builder.module().instructions) {
    if ((r.flags & kIrFlagDead) == 0) emitRecord(emitter, r);
  }
  // Runs even when init failed, and the bytes are collected only after it. An earlier failure
  // status is kept over the one returned here.
  const ShaderWriteStatus finished = destroy(emitter);
  if (blob.status == ShaderWriteStatus::Ok) blob.status = finished;
  blob.bytes = block.bytes();
  blob.fixups.assign(block.block.fixups.begin(), block.block.fixups.end());
  // The table length comes from the header's uniform count, so the blob is parsed by its own
  // claim; checkShaderBlobFraming takes the length from its caller instead.
  if (!blob.bytes.empty()) readShaderBlob(blob, word(blob.bytes, 4), samplerWords);
  return blob;
}

ShaderBlob writeGlslBlob(ShaderIrBuilder& builder) {
  // GLSL blobs end with one sampler word per texture; the Metal ones below are read without them.
  return writeBlob<GlslEmitter>(builder, initGlslEmitter, emitGlslRecord, destroyGlslEmitter, true);
}

ShaderBlob writeMetalBlob(ShaderIrBuilder& builder) {
  return writeBlob<MetalEmitter>(builder, initMetalEmitter, emitMetalRecord, destroyMetalEmitter, false);
}

}  // namespace talvex::testing
