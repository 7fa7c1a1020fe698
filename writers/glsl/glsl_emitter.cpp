/*
 * Turns the allocated IR of one pixel function into GLSL text inside a shader blob.
 * initGlslEmitter prepares the shared text writer and, if that succeeds, writes the blob header,
 * the declarations and the head of main. Records then go through emitGlslRecord to the shared
 * statement printer, and destroyGlslEmitter closes main and completes the blob. The printer is
 * steered by kGlslDialect, which supplies the type names, the form of each opcode and the sampling
 * callback. Failures travel in the writer's status, and begun decides whether records and the
 * finish write anything.
 */
#include "writers/glsl/glsl_emitter.h"

#include <array>

#include "output/buffer_view.h"
#include "writers/shader_blob.h"

namespace talvex {

namespace {

void printGlslSample(ShaderTextWriter& w, const IrInstruction& record);

// Bool vectors have no logical operators in GLSL: they go through uint vectors. Float logic works on the
// bits. A vector select picks with mix's bool form, which keeps the chosen value's bits (a mix by 0.0
// and 1.0 turns -0.0 into 0.0 and an infinite other side into NaN).
constexpr std::array<ShaderForm, kIrOpcodeCount> makeGlslForms() {
  // The shared forms are the starting point; an opcode not replaced below keeps its shared form.
  // In the patterns $a, $b and $c stand for the record's operands, and %T, %U and %F for type
  // names.
  std::array<ShaderForm, kIrOpcodeCount> f = sharedShaderForms();
  auto binaryFloat = [&](std::uint32_t op, std::string_view p) { f[op] = sameForm(kDestFloat, p); };
  auto logic = [&](std::uint32_t op, std::string_view scalarBool, std::string_view vectorBool, std::string_view uint,
                   std::string_view floatBits) { f[op] = logicForm(scalarBool, vectorBool, uint, floatBits); };
  auto compare = [&](std::uint32_t op, std::string_view scalar, std::string_view vector) {
    f[op] = scalarOrVectorForm(kDestBool, scalar, vector);
  };
  f[kIrInterleaveLow32] = sameForm(kDestRecord, "%T!($ath,$bth)%z");
  logic(kIrAnd, "$atn&&$btn", "%T!(%U!($atn)&%U!($btn))", "$atn&$btn",
        "uintBitsToFloat(floatBitsToUint($afn)&floatBitsToUint($bfn))");
  // Only the first operand is inverted: binary 1100 and 1010 give 0010.
  logic(kIrAndNot, "(!$atn)&&$btn", "%T!((~%U!($atn))&%U!($btn))", "(~$atn)&$btn",
        "uintBitsToFloat((~floatBitsToUint($afn))&floatBitsToUint($bfn))");
  logic(kIrOr, "$atn||$btn", "%T!(%U!($atn)|%U!($btn))", "$atn|$btn",
        "uintBitsToFloat(floatBitsToUint($afn)|floatBitsToUint($bfn))");
  logic(kIrXor, "($atn||$btn)&&!($atn&&$btn)", "%T!(%U!($atn)^%U!($btn))", "$aun^$bun",
        "uintBitsToFloat(floatBitsToUint($afn)^floatBitsToUint($bfn))");
  logic(kIrNot, "!$atn", "not($atn)", "~$atn", "uintBitsToFloat(~floatBitsToUint($afn))");
  // The uint vector form scales the difference by a condition of 0 or 1. With b = 2 and c = 5,
  // 1*(2-5)+5 wraps modulo 2^32 back to 2, and a condition of 0 leaves 5.
  f[kIrSelect] = {kDestRecord,
                  {"$abn?$btn:$ctn", "%T!((%U!($abn)&%U!($btn))|((~%U!($abn))&%U!($ctn)))", "$abn?$btn:$ctn",
                   "%U!($abn)*($btn-$ctn)+$ctn", "$abn?$btn:$ctn", "mix($cfn,$bfn,$abn)"}};
  f[kIrFloatBitsToUint] = sameForm(kDestUint, "floatBitsToUint($afn)");
  f[kIrUintBitsToFloat] = sameForm(kDestFloat, "uintBitsToFloat($aun)");
  // atan takes y before x, so the record's second operand is y and its first is x.
  binaryFloat(kIrAtan2, "atan($bfn,$afn)");
  // Relational operators compare scalars only; vectors compare lane by lane through the functions.
  compare(kIrFeq, "$afn==$bfn", "equal($afn,$bfn)");
  compare(kIrFne, "$afn!=$bfn", "notEqual($afn,$bfn)");
  compare(kIrFlt, "$afn<$bfn", "lessThan($afn,$bfn)");
  compare(kIrFle, "$afn<=$bfn", "lessThanEqual($afn,$bfn)");
  compare(kIrFge, "$afn>=$bfn", "greaterThanEqual($afn,$bfn)");
  compare(kIrFgt, "$afn>$bfn", "greaterThan($afn,$bfn)");
  compare(kIrIeq, "$aun==$bun", "equal($aun,$bun)");
  // Halves go up: 2.5 gives 3 and -2.5 gives -2.
  binaryFloat(kIrRound, "floor($afn+%F?(0.5))");
  binaryFloat(kIrRsqrt, "inversesqrt($afn)");
  binaryFloat(kIrMin, "min($afn,$bfn)");
  binaryFloat(kIrMax, "max($afn,$bfn)");
  return f;
}

// Indexed by opcode. kGlslDialect keeps a bare pointer to this data, so the table needs static
// storage.
constexpr std::array<ShaderForm, kIrOpcodeCount> kGlslForms = makeGlslForms();

// A texture past the end of the flag list has no flags, so it gets neither helper uniforms nor
// emulation. finishShaderBlob applies the same rule to the sampler words.
std::uint32_t textureFlag(const ShaderTextWriter& w, std::uint32_t t) {
  const auto& flags = w.module->textureFlags;
  return t < flags.size() ? flags[t] : 0;
}

// The letter may be the tail of a longer text, such as "texture(s", so a call and the name it
// opens with print together.
void printTextureName(ShaderTextWriter& w, std::string_view letter, std::uint32_t t) {
  printShaderText(w, letter);
  printShaderHexDigits(w, t);
}

// Channel weights reduce a grey image's sample; a texture sampled both nearest and linear is bound
// linear and emulates nearest at texel centres; one sampled both repeat and clamped is bound repeat and
// keeps clamped coordinates half a texel inside.
void printGlslSample(ShaderTextWriter& w, const IrInstruction& record) {
  const std::uint32_t t = record.immediate;
  // A texture number out of range still prints a zero of the record's width, so the expression has
  // a value, while the status marks the shader as failed.
  if (t >= w.textureCount) {
    w.status = ShaderWriteStatus::InternalFault;
    printShaderZeroConstant(w, kShaderBaseFloat, record.lanes);
    return;
  }
  const std::uint32_t f = textureFlag(w, t);
  // In the flag word bits 1 and 2 stand for nearest and linear, bits 3 and 4 for repeat and clamp,
  // as samplerWord lays them out. Emulation needs both bits of a pair and a record that wants the
  // mode not bound. beginGlslShader declares the z uniform under the same pair tests; if the two
  // drift apart, the text names an undeclared uniform.
  const bool nearest = (record.flags & (1u << 20)) == 0 && (f & 0x6) == 0x6;
  const bool clamp = (record.flags & (1u << 21)) != 0 && (f & 0x18) == 0x18;
  // Both branches open two parentheses, so one closing text at the end fits either. The dot
  // product is a single number, which vec4 spreads over four lanes.
  if (f & 0x20) {
    printTextureName(w, "vec4(dot(g", t);
    printShaderText(w, ",");
  } else {
    printShaderText(w, "((");
  }
  printTextureName(w, "texture(s", t);
  printShaderText(w, ",");
  // With .xy at 256 and .zw at 1/256, a coordinate of 0.3 becomes floor(76.8) + 0.5 = 76.5, and
  // 76.5/256 is the centre of texel 76.
  if (nearest) {
    printTextureName(w, "z", t);
    printShaderText(w, ".zw*(floor(");
  }
  // The clamp sits inside the floor, so a coordinate is limited before it is snapped. With .zw at
  // 1/256 the limits are 1/512 and 1 - 1/512.
  if (clamp) {
    printShaderText(w, "clamp(");
    printShaderOperand(w, record, 0, kShaderBaseFloat, 2, kIdentitySwizzle);
    printTextureName(w, ",z", t);
    printTextureName(w, ".zw*vec2(0.5,0.5),vec2(1.0,1.0)-z", t);
    printShaderText(w, ".zw*vec2(0.5,0.5))");
  } else {
    printShaderOperand(w, record, 0, kShaderBaseFloat, 2, kIdentitySwizzle);
  }
  if (nearest) {
    printTextureName(w, "*z", t);
    printShaderText(w, ".xy)+vec2(0.5))");
  }
  printShaderText(w, ")))");
  if (record.lanes < 4) printShaderSwizzle(w, kIdentitySwizzle, record.lanes);
}

void printUniformDeclaration(ShaderTextWriter& w, std::uint32_t base, std::uint32_t lanes, std::string_view letter,
                             std::uint32_t number) {
  printShaderText(w, "uniform ");
  printShaderTypeName(w, base, lanes);
  printShaderText(w, " ");
  printTextureName(w, letter, number);
  printShaderText(w, ";\n");
}

// The used slots of a file that are still bound, in slot order.
void declareSlotUniforms(ShaderTextWriter& w, const SlotTable& table, std::uint32_t uniformBase) {
  for (const SlotEntry& e : table.entries) {
    // Names come from the dense index, not from a running count, so a skipped slot does not shift
    // the others: base 3 and index 2 give uniform number 5.
    if (!slotInUse(e) || e.flags == kSlotDirect) continue;
    printUniformDeclaration(w, e.baseCode, e.lanes, "u", w.uniformBase[uniformBase] + e.denseIndex);
  }
}

}  // namespace

// The type names form rows of five, one row per base and one column per lane count from 0 to 4;
// column 0 and the whole first row hold "error".
const ShaderDialect kGlslDialect = {
    {"error", "error", "error", "error", "error", "error", "float", " vec2", " vec3", " vec4",
     "error", " uint", "uvec2", "uvec3", "uvec4", "error", " bool", "bvec2", "bvec3", "bvec4"},
    {"error", "  int", "ivec2", "ivec3", "ivec4"},
    "ocolor0",
    "",
    "(useed)",
    "uintBitsToFloat(",
    "uv1",
    kGlslForms.data(),
    printGlslSample,
    false,
};

ShaderWriteStatus initGlslEmitter(GlslEmitter& e, std::uint32_t targetWord, BufferView& view,
                                  const GeneratorSummary& summary, IrModule& module) {
  e.targetWord = targetWord;
  e.summary = summary;
  e.usesSeed = (summary.featureFlags & kFeatureSeed) != 0 ? 1 : 0;
  e.begun = false;
  // On failure begun stays false, so later records and the finish leave the view alone.
  if (beginShaderText(e.text, view, module, kGlslDialect, summary) != ShaderWriteStatus::Ok) return e.text.status;
  e.begun = true;
  beginGlslShader(e);
  return e.text.status;
}

void beginGlslShader(GlslEmitter& e) {
  ShaderTextWriter& w = e.text;
  const BindingTables& tables = w.module->bindings;
  // The header carries the final counts, so beginShaderText must already have filled uniformBase,
  // whose kUniformCount entry is the total.
  beginShaderBlob(*w.view, {e.usesSeed, w.uniformBase[kUniformCount], w.textureCount});
  // GLSL wants the version directive ahead of all declarations, so the prologue opens the body.
  printShaderText(w, kGlslPrologue);
  for (std::uint32_t t = 0; t < w.textureCount; ++t) {
    printShaderText(w, "uniform sampler2D ");
    printTextureName(w, "s", t);
    printShaderText(w, ";\n");
  }
  for (std::uint32_t t = 0; t < w.textureCount; ++t) {
    const std::uint32_t f = textureFlag(w, t);
    if (f & 0x20) printUniformDeclaration(w, kShaderBaseFloat, 4, "g", t);
    if ((f & 0x6) == 0x6 || (f & 0x18) == 0x18) printUniformDeclaration(w, kShaderBaseFloat, 4, "z", t);
  }
  if (e.usesSeed) printShaderText(w, "uniform uint useed;\n");
  declareSlotUniforms(w, tables.files[0], kUniformFile0);
  for (std::uint32_t p = 0; p < tables.keyed.size(); ++p) {
    const KeyedSlot& k = tables.keyed[p];
    printUniformDeclaration(w, k.baseCode, k.lanes, "u", w.uniformBase[kUniformKeyed] + p);
  }
  declareSlotUniforms(w, tables.files[1], kUniformFile1);
  declareSlotUniforms(w, tables.files[2], kUniformFile2);
  printShaderText(w, kGlslMainHead);
  declareShaderRegisters(w);
}

void emitGlslRecord(GlslEmitter& e, const IrInstruction& record) {
  if (e.begun) emitShaderRecord(e.text, record);
}

void finishGlslShader(GlslEmitter& e) {
  ShaderTextWriter& w = e.text;
  endShaderText(w);
  printShaderText(w, "\n}\n");
  const auto& flags = w.module->textureFlags;
  // Writes one sampler word per texture, even where the flag list is shorter.
  finishShaderBlob(*w.view, w.module->bindings, flags.data(), static_cast<std::uint32_t>(flags.size()),
                   w.textureCount);
}

ShaderWriteStatus destroyGlslEmitter(GlslEmitter& e) {
  // Clearing begun keeps a second call from finishing the blob again. The pool and stack are reset
  // even after a failed start, provided a module was attached.
  if (e.begun) finishGlslShader(e);
  e.begun = false;
  if (e.text.module != nullptr) {
    cutPoolToBase(*e.text.module);
    e.text.module->stack.clear();
  }
  return e.text.status;
}

void GlslRecordWriter::writeRecord(const IrInstruction& record, std::uint32_t) { emitGlslRecord(emitter_, record); }

}  // namespace talvex
