// The GLSL writer: the allocated IR of one pixel function as a GLSL 3.30 fragment shader in a shader blob.
#pragma once

#include <cstdint>

#include "codegen/ir.h"
#include "writers/shader_text.h"

namespace talvex {

struct BufferView;

// The GLSL type names, register and uniform naming and the statement form of every opcode.
extern const ShaderDialect kGlslDialect;

// The prologue and the head of main, as every GLSL shader carries them.
inline constexpr std::string_view kGlslPrologue =
    "#version 330\n#extension GL_ARB_gpu_shader5 : enable\nin vec2 uv0;\nprecise out vec4 ocolor0;\n";
inline constexpr std::string_view kGlslMainHead = "void main(){\nvec2 uv1=uv0+vec2(256.0);uv1=uv1-vec2(256.0);\n";

// Built on the code generator's stack for one function; keeps nothing once destroyed.
struct GlslEmitter {
  ShaderTextWriter text;  // view, module, counts, uniform bases, output write mask
  std::uint32_t targetWord = 0;
  GeneratorSummary summary;
  std::uint32_t usesSeed = 0;
  bool begun = false;  // a blob was started in the view
};

// Fills the emitter, finalizes the slot tables and writes everything up to the register declarations.
// FormatLimit (nothing written) when the shader needs more registers, uniforms or textures than
// four-digit names tell apart; the function must then fail to link.
ShaderWriteStatus initGlslEmitter(GlslEmitter& emitter, std::uint32_t targetWord, BufferView& view,
                                  const GeneratorSummary& summary, IrModule& module);
void beginGlslShader(GlslEmitter& emitter);
// One record that is not dead.
void emitGlslRecord(GlslEmitter& emitter, const IrInstruction& record);
void finishGlslShader(GlslEmitter& emitter);
// Finishes the blob, cuts the constant pool back to the function's base (the shader carries its
// constants) and returns how the shader came out: anything but Ok means the blob must not be used.
ShaderWriteStatus destroyGlslEmitter(GlslEmitter& emitter);

// The writer as finishCode drives it. A move never reaches it (GPU allocation records none); one that
// did would have no form and fail the shader.
class GlslRecordWriter final : public IrRecordSink {
 public:
  explicit GlslRecordWriter(GlslEmitter& emitter) : emitter_(emitter) {}
  void writeRecord(const IrInstruction& record, std::uint32_t index) override;

 private:
  GlslEmitter& emitter_;
};

// The statement printer under its GLSL names.
inline void printGlslDestination(GlslEmitter& e, const IrInstruction& r, std::uint32_t base) {
  printShaderDestination(e.text, r, base);
}
inline void printGlslOperand(GlslEmitter& e, const IrInstruction& r, std::uint32_t k, std::uint32_t base,
                             std::uint32_t lanes, std::uint32_t swizzle) {
  printShaderOperand(e.text, r, k, base, lanes, swizzle);
}
inline void printGlslLoad(GlslEmitter& e, const IrInstruction& load, std::uint32_t base, std::uint32_t lanes,
                          std::uint32_t swizzle) {
  printShaderLoad(e.text, load, base, lanes, swizzle);
}
inline void printGlslStore(GlslEmitter& e, const IrInstruction& r) { printShaderStore(e.text, r); }
inline void printGlslVectorLiteral(GlslEmitter& e, std::uint32_t base, std::uint32_t lanes,
                                   const std::uint32_t* words) {
  printShaderVectorLiteral(e.text, base, lanes, words);
}
inline void printGlslZeroConstant(GlslEmitter& e, std::uint32_t base, std::uint32_t lanes) {
  printShaderZeroConstant(e.text, base, lanes);
}
inline void printGlslHexUint(GlslEmitter& e, std::uint32_t word) { printShaderHexUint(e.text, word); }
inline void printGlslSwizzle(GlslEmitter& e, std::uint32_t swizzle, std::uint32_t lanes) {
  printShaderSwizzle(e.text, swizzle, lanes);
}
inline void printGlslRegisterName(GlslEmitter& e, std::uint32_t base, std::uint32_t reg) {
  printShaderRegisterName(e.text, base, reg);
}

}  // namespace talvex
