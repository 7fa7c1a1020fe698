// The Metal writer: the allocated IR of one pixel function as a Metal Shading Language fragment function
// in a shader blob, on the statement printer the GLSL writer uses, under Metal names and forms.
#pragma once

#include <cstdint>
#include <string_view>

#include "codegen/ir.h"
#include "writers/shader_text.h"

namespace talvex {

struct BufferView;

extern const ShaderDialect kMetalDialect;

// The body opens with a sub-header: the tag "SNYD", the uniform structure's byte size, the texture count.
inline constexpr std::uint32_t kMetalTag = 0x44594E53u;
inline constexpr std::uint32_t kMetalSubHeaderSize = 12;
inline constexpr std::uint32_t kMetalUniformSizeOffset = 36;  // in the blob

inline constexpr std::string_view kMetalPrologue =
    "#include <metal_stdlib>\nusing namespace metal;\n#pragma METAL fp math_mode(safe)\n"
    "#pragma METAL fp contract(off)\nstruct _i { float2 uv0 [[user(locn1)]]; };\n"
    "struct _o { float4 o0 [[color(0)]]; };\n";
inline constexpr std::string_view kMetalFunctionHead = "fragment _o main0(_i i [[stage_in]]";
inline constexpr std::string_view kMetalBodyHead =
    ") {\nstruct _o o={};\nfloat2 uv1=i.uv0+float2(256.0);uv1=uv1-float2(256.0);\n";

// A mode without a constant sampler of its own.
inline constexpr std::uint32_t kMetalNoSampler = 0xFFFFFFFFu;

// Built on the code generator's stack for one function; keeps nothing once destroyed.
struct MetalEmitter {
  ShaderTextWriter text;  // view, module, counts, uniform bases, output write mask
  std::uint32_t targetWord = 0;
  GeneratorSummary summary;
  std::uint32_t usesSeed = 0;
  bool begun = false;  // a blob was started in the view
  std::uint32_t uniformStructureSize = 0;
  std::uint32_t samplerNumbers[4] = {kMetalNoSampler, kMetalNoSampler, kMetalNoSampler, kMetalNoSampler};
};

// Fills the emitter, finalizes the slot tables and writes everything up to the register declarations.
// FormatLimit (nothing written) when the shader needs more registers, uniforms or textures than
// four-digit names tell apart; the function must then fail to link.
ShaderWriteStatus initMetalEmitter(MetalEmitter& emitter, std::uint32_t targetWord, BufferView& view,
                                   const GeneratorSummary& summary, IrModule& module);
void beginMetalShader(MetalEmitter& emitter);
// The register variables, one per register and base written.
void declareMetalTemporaries(MetalEmitter& emitter);
// The uniform structure, when the shader has one; its size goes into the sub-header.
void declareMetalUniformTable(MetalEmitter& emitter);
// One member of lanes lanes, placed after those before it: 4 bytes a lane, two lanes on 8 bytes, three
// or four on 16.
void declareMetalUniform(MetalEmitter& emitter, std::uint32_t base, std::uint32_t lanes, std::uint32_t number);
// One record that is not dead.
void emitMetalRecord(MetalEmitter& emitter, const IrInstruction& record);
void finishMetalShader(MetalEmitter& emitter);
// Finishes the blob, cuts the constant pool back to the function's base (the shader carries its
// constants) and returns how the shader came out: anything but Ok means the blob must not be used.
ShaderWriteStatus destroyMetalEmitter(MetalEmitter& emitter);

// The byte offset of a member of lanes lanes placed at a structure of size bytes, and the size after it.
constexpr std::uint32_t metalMemberOffset(std::uint32_t size, std::uint32_t lanes) {
  const std::uint32_t align = lanes >= 3 ? 16 : lanes == 2 ? 8 : 4;
  return (size + align - 1) & ~(align - 1);
}
constexpr std::uint32_t metalMemberSize(std::uint32_t lanes) { return lanes >= 3 ? 16 : 4 * lanes; }

// The writer as finishCode drives it; a move has no form and fails the shader.
class MetalRecordWriter final : public IrRecordSink {
 public:
  explicit MetalRecordWriter(MetalEmitter& emitter) : emitter_(emitter) {}
  void writeRecord(const IrInstruction& record, std::uint32_t index) override;

 private:
  MetalEmitter& emitter_;
};

// The statement printer under its Metal names.
inline void printMetalDestination(MetalEmitter& e, const IrInstruction& r, std::uint32_t base) {
  printShaderDestination(e.text, r, base);
}
inline void printMetalOperand(MetalEmitter& e, const IrInstruction& r, std::uint32_t k, std::uint32_t base,
                              std::uint32_t lanes, std::uint32_t swizzle) {
  printShaderOperand(e.text, r, k, base, lanes, swizzle);
}
inline void printMetalLoad(MetalEmitter& e, const IrInstruction& load, std::uint32_t base, std::uint32_t lanes,
                           std::uint32_t swizzle) {
  printShaderLoad(e.text, load, base, lanes, swizzle);
}
inline void printMetalStore(MetalEmitter& e, const IrInstruction& r) { printShaderStore(e.text, r); }
inline void printMetalVectorLiteral(MetalEmitter& e, std::uint32_t base, std::uint32_t lanes,
                                    const std::uint32_t* words) {
  printShaderVectorLiteral(e.text, base, lanes, words);
}
inline void printMetalZeroConstant(MetalEmitter& e, std::uint32_t base, std::uint32_t lanes) {
  printShaderZeroConstant(e.text, base, lanes);
}
inline void printMetalHexUint(MetalEmitter& e, std::uint32_t word) { printShaderHexUint(e.text, word); }
inline void printMetalSwizzle(MetalEmitter& e, std::uint32_t swizzle, std::uint32_t lanes) {
  printShaderSwizzle(e.text, swizzle, lanes);
}
inline void printMetalRegisterName(MetalEmitter& e, std::uint32_t base, std::uint32_t reg) {
  printShaderRegisterName(e.text, base, reg);
}

}  // namespace talvex
