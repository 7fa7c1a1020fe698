/*
 * Turns the allocated IR of one pixel function into Metal Shading Language text inside a shader
 * blob. initMetalEmitter resets the sampler numbers, prepares the shared text writer and writes
 * the sub-header, samplers, texture and uniform structures and the head of the function. Records
 * then pass through emitMetalRecord to the shared printer, which finds its names and forms in
 * kMetalDialect and calls back for samples. The sampler numbers chosen at the start are read again
 * by each sample, and the uniform structure's size grows as members are declared.
 * destroyMetalEmitter closes the function, completes the blob and returns the collected status.
 */
#include "writers/metal/metal_emitter.h"

#include <algorithm>
#include <array>

#include "output/buffer_view.h"
#include "writers/shader_blob.h"

namespace talvex {

namespace {

void printMetalSample(ShaderTextWriter& w, const IrInstruction& record);

// Bool values live in uint registers. Relational operators give bool vectors, which convert to 0 and 1;
// bool vector logic tests each lane against 0 first, so a bool uniform of any non-zero word reads true.
// Vector selects go through select(), which keeps the chosen value's bits.
constexpr std::array<ShaderForm, kIrOpcodeCount> makeMetalForms() {
  std::array<ShaderForm, kIrOpcodeCount> f = sharedShaderForms();
  auto binaryFloat = [&](std::uint32_t op, std::string_view p) { f[op] = sameForm(kDestFloat, p); };
  auto logic = [&](std::uint32_t op, std::string_view scalarBool, std::string_view vectorBool, std::string_view uint,
                   std::string_view floatBits) { f[op] = logicForm(scalarBool, vectorBool, uint, floatBits); };
  auto compare = [&](std::uint32_t op, std::string_view scalar, std::string_view vector) {
    f[op] = scalarOrVectorForm(kDestBool, scalar, vector);
  };
  // Two two-lane halves make four lanes, so three lanes are cut from a four-lane vector.
  f[kIrInterleaveLow32] = sameForm(kDestRecord, "%Tw($ath,$bth)%z");
  // Testing against 0 before combining matters for words other than 0 and 1: lanes 2 and 4 are
  // both true, yet 2&4 is 0, while the two tests give 1&1 = 1.
  logic(kIrAnd, "$atn&&$btn", "%U!($atn!=0u)&%U!($btn!=0u)", "$atn&$btn",
        "as_type<%F!>(as_type<%U!>($afn)&as_type<%U!>($bfn))");
  logic(kIrAndNot, "(!$atn)&&$btn", "%U!($atn==0u)&%U!($btn!=0u)", "(~$atn)&$btn",
        "as_type<%F!>((~as_type<%U!>($afn))&as_type<%U!>($bfn))");
  logic(kIrOr, "$atn||$btn", "%U!($atn!=0u)|%U!($btn!=0u)", "$atn|$btn",
        "as_type<%F!>(as_type<%U!>($afn)|as_type<%U!>($bfn))");
  logic(kIrXor, "($atn||$btn)&&!($atn&&$btn)", "%U!($atn!=0u)^%U!($btn!=0u)", "$aun^$bun",
        "as_type<%F!>(as_type<%U!>($afn)^as_type<%U!>($bfn))");
  logic(kIrNot, "!$atn", "%U!($atn==0u)", "~$atn", "as_type<%F!>(~as_type<%U!>($afn))");
  // select takes the value for false first and the value for true second, the reverse of the ?:
  // order.
  f[kIrSelect] = {kDestRecord,
                  {"$abn?$btn:$ctn", "select($ctn,$btn,$abn!=0u)", "$abn?$btn:$ctn", "select($ctn,$btn,$abn!=0u)",
                   "$abn?$btn:$ctn", "select($cfn,$bfn,$abn!=0u)"}};
  // A bit cast names a type of the operand's size.
  f[kIrFloatBitsToUint] = scalarOrVectorForm(kDestUint, "as_type<uint>($afn)", "as_type<%U!>($afn)");
  f[kIrUintBitsToFloat] = scalarOrVectorForm(kDestFloat, "as_type<float>($aun)", "as_type<%F!>($aun)");
  // atan2 takes y first, which is the record's second operand.
  binaryFloat(kIrAtan2, "atan2($bfn,$afn)");
  compare(kIrFeq, "$afn==$bfn", "%T!($afn==$bfn)");
  compare(kIrFne, "$afn!=$bfn", "%T!($afn!=$bfn)");
  compare(kIrFlt, "$afn<$bfn", "%T!($afn<$bfn)");
  compare(kIrFle, "$afn<=$bfn", "%T!($afn<=$bfn)");
  compare(kIrFge, "$afn>=$bfn", "%T!($afn>=$bfn)");
  compare(kIrFgt, "$afn>$bfn", "%T!($afn>$bfn)");
  compare(kIrIeq, "$aun==$bun", "%T!($aun==$bun)");
  binaryFloat(kIrRound, "round($afn)");
  binaryFloat(kIrRsqrt, "rsqrt($afn)");
  // The prologue sets safe math mode; the fast:: prefix asks for the fast variant of these two
  // calls regardless.
  binaryFloat(kIrMin, "fast::min($afn,$bfn)");
  binaryFloat(kIrMax, "fast::max($afn,$bfn)");
  return f;
}

constexpr std::array<ShaderForm, kIrOpcodeCount> kMetalForms = makeMetalForms();

// The constant sampler of each mode, after its name.
constexpr std::string_view kSamplerModeText[4] = {
    "(address::repeat       , filter::nearest);\n",
    "(address::repeat       , filter::linear );\n",
    "(address::clamp_to_edge, filter::nearest);\n",
    "(address::clamp_to_edge, filter::linear );\n",
};

// Declarations and uses of textures and samplers both print their numbers here, so the two
// spellings agree.
void printNamed(ShaderTextWriter& w, std::string_view prefix, std::uint32_t number) {
  printShaderText(w, prefix);
  printShaderHexDigits(w, number);
}

// The texture's own sampler state comes from the constant sampler of the record's mode; there is no
// channel-weight, nearest or clamp emulation.
void printMetalSample(ShaderTextWriter& w, const IrInstruction& record) {
  const std::uint32_t t = record.immediate;
  // Bit 0 of the mode picks linear and bit 1 clamp, the order of kSamplerModeText: mode 2 is
  // clamped nearest.
  const std::uint32_t mode = (record.flags >> kSampleModeShift) & 3;
  const std::uint32_t sampler = w.modeSamplers != nullptr ? w.modeSamplers[mode] : kMetalNoSampler;
  // A mode the summary did not announce has no declared sampler, so it fails like a texture number
  // out of range; the zero keeps the expression complete.
  if (t >= w.textureCount || sampler == kMetalNoSampler) {
    w.status = ShaderWriteStatus::InternalFault;
    printShaderZeroConstant(w, kShaderBaseFloat, record.lanes);
    return;
  }
  printNamed(w, "d.t", t);
  printNamed(w, ".sample(s", sampler);
  printShaderText(w, ",");
  printShaderOperand(w, record, 0, kShaderBaseFloat, 2, kIdentitySwizzle);
  printShaderText(w, ")");
  if (record.lanes < 4) printShaderSwizzle(w, kIdentitySwizzle, record.lanes);
}

// The used slots of a file that are still bound, by dense index.
void declareSlotMembers(MetalEmitter& e, const SlotTable& table, std::uint32_t uniformBase) {
  // Members are laid out in dense-index order, whatever the slot order, because each member's
  // offset depends on those before it. The list starts out null so that gaps show.
  CodegenVector<const SlotEntry*> byIndex(table.used, nullptr);
  for (const SlotEntry& s : table.entries) {
    // An entry whose index lies at or past the used count is passed over.
    if (slotInUse(s) && s.denseIndex < byIndex.size()) byIndex[s.denseIndex] = &s;
  }
  for (std::uint32_t k = 0; k < byIndex.size(); ++k) {
    // An index no slot claims would move the members after it, so it fails the shader; the loop
    // goes on with the rest.
    if (byIndex[k] == nullptr) {
      e.text.status = ShaderWriteStatus::InternalFault;
      continue;
    }
    declareMetalUniform(e, byIndex[k]->baseCode, byIndex[k]->lanes, e.text.uniformBase[uniformBase] + k);
  }
}

// Overwrites a word already in the blob by moving the write position back, then restores it so
// that appending continues at the end.
void writeSubHeaderWord(BufferView& view, std::uint64_t at, std::uint32_t word) {
  const std::uint64_t pos = view.pos;
  view.pos = at;
  appendU32(view, word);
  view.pos = pos;
}

}  // namespace

// Names here must match the text around them: "o.o0" is the local o of the body head, and "u." and
// "(u.useed)" go through the parameter u that beginMetalShader adds. The bool row names uint
// types, so bool members also take four bytes a lane.
const ShaderDialect kMetalDialect = {
    {"error ", "error ", "error ", "error ", "error ", "error ", "float ", "float2", "float3", "float4",
     "error ", "uint  ", "uint2 ", "uint3 ", "uint4 ", "error ", "uint  ", "uint2 ", "uint3 ", "uint4 "},
    {"error", "int", "int2", "int3", "int4"},
    "o.o0",
    "u.",
    "(u.useed)",
    "as_type<float>(",
    "uv1",
    kMetalForms.data(),
    printMetalSample,
    true,
};

ShaderWriteStatus initMetalEmitter(MetalEmitter& e, std::uint32_t targetWord, BufferView& view,
                                   const GeneratorSummary& summary, IrModule& module) {
  e.targetWord = targetWord;
  e.summary = summary;
  e.usesSeed = (summary.featureFlags & kFeatureSeed) != 0 ? 1 : 0;
  e.begun = false;
  e.uniformStructureSize = 0;
  std::fill(std::begin(e.samplerNumbers), std::end(e.samplerNumbers), kMetalNoSampler);
  // The writer points into the emitter itself, so the emitter must stay at its address while
  // records are printed.
  e.text.modeSamplers = e.samplerNumbers;
  if (beginShaderText(e.text, view, module, kMetalDialect, summary) != ShaderWriteStatus::Ok) return e.text.status;
  // Set only once the writer has started; otherwise records are dropped and no blob is finished.
  e.begun = true;
  beginMetalShader(e);
  return e.text.status;
}

void beginMetalShader(MetalEmitter& e) {
  ShaderTextWriter& w = e.text;
  BufferView& view = *w.view;
  beginShaderBlob(view, {e.usesSeed, w.uniformBase[kUniformCount], w.textureCount});
  ensureViewCapacity(view, kMetalSubHeaderSize);
  appendU32(view, kMetalTag);
  // Holds the place of the uniform structure's size, which is known only after its members are
  // declared. It sits at 36: 32 header bytes plus the 4-byte tag. Without a structure it stays 0.
  appendU32(view, 0);
  appendU32(view, w.textureCount);
  printShaderText(w, kMetalPrologue);
  std::uint32_t number = 0;
  // Only announced modes get a sampler, and they are numbered without gaps: with modes 1 and 3
  // set, mode 1 gets number 0, mode 3 gets number 1, and the others keep kMetalNoSampler.
  for (std::uint32_t mode = 0; mode < 4; ++mode) {
    if ((e.summary.featureFlags >> (kFeatureSamplerModeShift + mode) & 1) == 0) continue;
    e.samplerNumbers[mode] = number;
    printNamed(w, "constexpr sampler s", number++);
    printShaderText(w, kSamplerModeText[mode]);
  }
  // The structure _d and the parameter d depend on the same texture count, since the parameter
  // names the type.
  if (w.textureCount > 0) {
    printShaderText(w, "struct _d {\n");
    for (std::uint32_t t = 0; t < w.textureCount; ++t) {
      printNamed(w, "texture2d<float> t", t);
      printShaderText(w, " [[id(");
      printShaderHexUint(w, t);
      printShaderText(w, ")]];\n");
    }
    printShaderText(w, "};\n");
  }
  declareMetalUniformTable(e);
  printShaderText(w, kMetalFunctionHead);
  if (w.textureCount > 0) printShaderText(w, ",constant _d& d [[buffer(0)]]");
  // Must be the same condition as the early return in declareMetalUniformTable, or the parameter
  // would name a structure that was not declared. The buffer index stays 1 even without textures.
  if (e.usesSeed || w.uniformBase[kUniformCount] > 0) printShaderText(w, ",constant _u& u [[buffer(1)]]");
  printShaderText(w, kMetalBodyHead);
  declareMetalTemporaries(e);
}

void declareMetalTemporaries(MetalEmitter& e) { declareShaderRegisters(e.text); }

void declareMetalUniformTable(MetalEmitter& e) {
  ShaderTextWriter& w = e.text;
  const BindingTables& tables = w.module->bindings;
  e.uniformStructureSize = 0;
  if (!e.usesSeed && w.uniformBase[kUniformCount] == 0) return;
  printShaderText(w, "struct _u {\n");
  // The seed comes first, at offset 0, so the next member is placed from byte 4.
  if (e.usesSeed) {
    printShaderText(w, "uint useed;\n");
    e.uniformStructureSize = 4;
  }
  // The order of these calls fixes the byte offsets of the members; changing it moves the data
  // each name reads.
  declareSlotMembers(e, tables.files[0], kUniformFile0);
  for (std::uint32_t p = 0; p < tables.keyed.size(); ++p) {
    const KeyedSlot& k = tables.keyed[p];
    declareMetalUniform(e, k.baseCode, k.lanes, w.uniformBase[kUniformKeyed] + p);
  }
  declareSlotMembers(e, tables.files[1], kUniformFile1);
  declareSlotMembers(e, tables.files[2], kUniformFile2);
  printShaderText(w, "};\n");
  writeSubHeaderWord(*w.view, kMetalUniformSizeOffset, e.uniformStructureSize);
}

// Calls must come in member order, because the running size places the next member. After the
// 4-byte seed, three lanes start at 16 and end at 32; two lanes then end at 40, and one more lane
// ends at 44.
void declareMetalUniform(MetalEmitter& e, std::uint32_t base, std::uint32_t lanes, std::uint32_t number) {
  ShaderTextWriter& w = e.text;
  // Keeps the printed type and the size in step: a lane count of 0 is declared as one lane, and
  // one above 4 as four.
  lanes = std::clamp<std::uint32_t>(lanes, 1, 4);
  printShaderTypeName(w, base, lanes);
  printNamed(w, " u", number);
  printShaderText(w, ";\n");
  e.uniformStructureSize = metalMemberOffset(e.uniformStructureSize, lanes) + metalMemberSize(lanes);
}

void emitMetalRecord(MetalEmitter& e, const IrInstruction& record) {
  if (e.begun) emitShaderRecord(e.text, record);
}

void finishMetalShader(MetalEmitter& e) {
  ShaderTextWriter& w = e.text;
  endShaderText(w);
  printShaderText(w, "\nreturn o;\n}\n");
  // No sampler words follow the binding tables, since the samplers are constants in the shader
  // text.
  finishShaderBlob(*w.view, w.module->bindings, nullptr, 0, 0);
}

ShaderWriteStatus destroyMetalEmitter(MetalEmitter& e) {
  // The blob is finished at most once, as begun is cleared right after. Pool and stack are reset
  // even if the start failed, as long as a module was attached.
  if (e.begun) finishMetalShader(e);
  e.begun = false;
  if (e.text.module != nullptr) {
    cutPoolToBase(*e.text.module);
    e.text.module->stack.clear();
  }
  return e.text.status;
}

void MetalRecordWriter::writeRecord(const IrInstruction& record, std::uint32_t) { emitMetalRecord(emitter_, record); }

}  // namespace talvex
