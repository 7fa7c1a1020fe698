// Hand-built, already allocated IR record sequences for the shader writers, and the blobs they write.
// Every value gets a register of its own unless the test names one; constants, constant-source loads and
// swizzles are folded into their users as the GPU allocation leaves them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codegen/ir.h"
#include "output/fixup.h"
#include "writers/shader_text.h"

namespace talvex::testing {

inline constexpr std::uint32_t kFloat = kIrFlagFloat;
inline constexpr std::uint32_t kUint = kIrFlagUint;
inline constexpr std::uint32_t kBool = kIrFlagBool;

class ShaderIrBuilder {
 public:
  ShaderIrBuilder();

  IrModule& module() { return module_; }
  GeneratorSummary& summary() { return summary_; }

  // A value in a register: reg ~0 takes the next fresh one.
  std::uint32_t op(std::uint32_t opcode, std::uint32_t lanes, std::uint32_t flags, std::uint32_t a = kNone,
                   std::uint32_t b = kNone, std::uint32_t c = kNone, std::uint32_t immediate = 0,
                   std::uint32_t reg = kNone);
  // A load into a register (uniforms, variables, seed).
  std::uint32_t load(std::uint32_t kind, std::uint32_t immediate, std::uint32_t lanes, std::uint32_t flags);
  // Folded records, printed inside their users.
  std::uint32_t zero(std::uint32_t lanes = 1) { return folded(kIrZero, lanes); }
  std::uint32_t allOnes(std::uint32_t lanes = 1) { return folded(kIrAllOnes, lanes); }
  std::uint32_t constant(std::uint32_t kind, std::uint32_t immediate, std::uint32_t lanes, std::uint32_t flags = 0);
  std::uint32_t poolConstant(std::vector<std::uint32_t> lanes);
  std::uint32_t floats(std::vector<float> lanes);  // a pool constant of these floats
  std::uint32_t swizzle(std::uint32_t a, std::uint32_t immediate, std::uint32_t lanes = 4);
  // Statements without a value.
  void store(std::uint32_t kind, std::uint32_t immediate, std::uint32_t a, std::uint32_t lanes);
  void output(std::uint32_t a, std::uint32_t lanes = 4, std::uint32_t first = 0) {
    store(kAccessOutput, first, a, lanes);
  }
  void loop(std::uint32_t end);
  void endLoop(std::uint32_t end);
  void breakIf(std::uint32_t condition, std::uint32_t end);

  // Slot tables as the generator records them.
  void markSlot(std::uint32_t file, std::uint32_t slot, std::uint32_t lanes, std::uint32_t base,
                std::uint16_t flags);
  void addKeyed(std::uint32_t key, std::uint32_t lanes, std::uint32_t base);
  void addTexture(std::uint32_t flags);

  std::uint32_t registersUsed() const { return nextRegister_; }

 private:
  std::uint32_t append(IrInstruction r);
  std::uint32_t folded(std::uint32_t opcode, std::uint32_t lanes);
  void foldOperands(IrInstruction& r);

  IrModule module_;
  GeneratorSummary summary_;
  std::uint32_t nextRegister_ = 0;
};

// A shader blob as its fields read.
struct ShaderBlob {
  ShaderWriteStatus status = ShaderWriteStatus::Ok;
  std::vector<std::uint8_t> bytes;
  std::vector<Fixup> fixups;
  std::uint32_t usesSeed = 0;
  std::uint32_t uniformCount = 0;
  std::uint32_t textureCount = 0;
  std::uint32_t bodySize = 0;
  std::string text;         // the body
  std::uint32_t padded = 0;  // end of the padding
  std::uint32_t tableOffset = 0;
  std::vector<std::uint32_t> samplerWords;
};

// Runs the GLSL writer over the builder's records (summary registers from the builder unless set) and
// reads the blob back; the binding table is taken as uniformCount words.
ShaderBlob writeGlslBlob(ShaderIrBuilder& builder);
// The same through the Metal writer; a Metal blob has no sampler words.
ShaderBlob writeMetalBlob(ShaderIrBuilder& builder);
// Reads a blob's fields; false when the framing does not hold together.
bool readShaderBlob(ShaderBlob& blob, std::uint32_t tableWords, bool samplerWords);

}  // namespace talvex::testing
