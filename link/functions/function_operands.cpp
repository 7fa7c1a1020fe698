#include "link/functions/function_operands.h"

#include "codegen/function_bytecode.h"
#include "codegen/function_compiler.h"
#include "codegen/gpu/gpu_code_generator.h"

#include <algorithm>
#include <bit>

#include "base/engine_table.h"
#include "base/link_message.h"
#include "link/functions/code_generators.h"
#include "link/functions/function_compiler_seam.h"
#include "link/functions/variable_access.h"
#include "link/import/link_builder.h"
#include "link/import/node_reencoder.h"
#include "output/block_pool.h"
#include "output/buffer_view.h"

namespace talvex {
namespace {

constexpr std::uint32_t kLastSlot = 0xFFFF;

FunctionCompilerSeam& seamOf(RelinkContext& context) { return *context.link->seams.functions; }

// The maker of the engine's host code generator; its make is none when this build has none.
const GeneratorMaker& hostMakerOf(RelinkContext& context) {
  return makerOf(seamOf(context).generatorTable(), hostTargetOf(context.builder->settings->engineId));
}

// The program in a span of the data chunk; 4-byte alignment inside it counts from its address, as the
// image sits at a multiple of 4.
Program decodeSpan(const LinkBuilder& builder, BinaryCursor span) {
  Program program = initProgram(builder.settings);
  ProgramReader reader{span.ptr, span.ptr ? span.remaining : 0, std::bit_cast<std::uintptr_t>(span.ptr)};
  decodeProgram(program, reader);
  return program;
}

void writeReference(BufferView& view, const FunctionCacheEntry& entry) {
  ensureViewCapacity(view, 4);
  if (entry.index != kNoneIndex)
    appendU32(view, entry.index);
  else
    emitBlockReference(view, entry.block);
}

bool canCompile(RelinkContext& context) {
  LinkBuilder* builder = context.builder;
  if (builder == nullptr || builder->settings == nullptr) return false;
  if (builder->settings->hasJit == 0) return true;
  return hostMakerOf(context).make != nullptr;
}

// Compiles into the entry with the engine's compiler.
void compileInto(RelinkContext& context, FunctionCacheEntry& entry, const Program& program, std::uint32_t selector) {
  if (context.builder->settings->hasJit)
    jitCompileFunction(context, entry, program, selector);
  else
    compileFunctionNoJit(context, entry, program);
}

// Looks the key up, compiles on a miss (programs that sample images are compiled for this use only), replays
// the access list on the node and writes the reference.
std::uint8_t translateKeyed(RelinkContext& context, FunctionResult& result, BufferView& view,
                            const FunctionCacheKey& key, BinaryCursor span, bool constant, float value,
                            std::uint32_t selector) {
  LinkBuilder& builder = *context.builder;
  auto [it, inserted] = builder.functionCache.try_emplace(key);
  FunctionCacheEntry* entry = &it->second;
  FunctionCacheEntry local;
  if (!inserted && entry->block != nullptr) {
    // The cached function already holds the prefix: the key includes it.
    clearPendingPrefix(context);
  } else {
    Program program = initProgram(builder.settings);
    if (constant)
      appendFloatConstant(program, value);
    else
      program = decodeSpan(builder, span);
    if (!constant && program.samplesImage) {
      builder.functionCache.erase(it);
      entry = &local;
    }
    compileInto(context, *entry, program, selector);
  }
  recordAccessList(context, entry->access);
  if (entry->block == nullptr) return 0;
  writeReference(view, *entry);
  result = {entry->block, entry->index};
  return 2;
}

}  // namespace

// ---- the compilers' view of the link --------------------------------------------------------------------------

std::uint32_t LinkFunctionQueries::renamedInputUid(std::uint32_t uid) { return lookupRenamedUid(context_, uid); }

const std::uint32_t* LinkFunctionQueries::constantInput(std::uint32_t uid) {
  return resolveInputUse(context_, uid);
}

void LinkFunctionQueries::recordInputRead(std::uint32_t uid) {
  if (access_.inputUids.empty() || access_.inputUids.back() != uid) access_.inputUids.push_back(uid);
}

std::uint32_t LinkFunctionQueries::allocateVariableSlot(bool isSet, std::uint32_t local) {
  LinkBuilder& builder = *context_.builder;
  if (local > kLastSlot) {
    builder.slotCounts.limitExceeded = true;
    return kNone;
  }
  const std::uint32_t slot =
      talvex::allocateVariableSlot(builder, access_, isSet ? 1 : 0, static_cast<std::uint16_t>(local));
  if (std::uint64_t{slot} + 1 > kLastSlot) {
    builder.slotCounts.limitExceeded = true;
    return kNone;
  }
  return slot;
}

std::uint32_t LinkFunctionQueries::imageHeaderWord(std::uint32_t referenceIndex) {
  if (referenceIndex >= context_.referenceCount || context_.builder == nullptr) return 0;
  const NodeRecord* record = resolveNodeReference(context_, referenceIndex);
  return record != nullptr ? record->header : 0;
}

std::uint32_t LinkFunctionQueries::textureNumber(std::uint32_t referenceIndex) {
  // An index outside the node's reference table is an unknown image: no slot is taken.
  if (context_.denseMap == nullptr || referenceIndex >= context_.referenceCount) return kNone;
  // The node's sampled references are listed in this order after its body, so the numbers are the
  // dense indices of the reference slots.
  const std::uint32_t number = denseIndexOf(*context_.denseMap, referenceIndex);
  return number == kNoneIndex ? kNone : number;
}

std::uint32_t LinkFunctionQueries::textureCount() const {
  return context_.denseMap ? static_cast<std::uint32_t>(context_.denseMap->slotsInOrder.size()) : 0;
}

bool LinkFunctionQueries::outputFlag() { return context_.prefixFlag != 0; }

// ---- host code ------------------------------------------------------------------------------------------------

HostGenerator::HostGenerator(RelinkContext& context, AccessList& access) : host(context, access) {}

HostGenerator::~HostGenerator() {
  if (selected != nullptr) maker->destroy(selected);
}

bool buildHostCodeGenerators(HostGenerator& pair, bool rawPrefix) {
  RelinkContext& context = pair.host.context();
  LinkBuilder& builder = *context.builder;
  const TargetSettings& settings = *builder.settings;
  pair.maker = &hostMakerOf(context);
  if (pair.maker->make == nullptr) return false;
  pair.selected = pair.maker->make(builder.module, GeneratorContext{&pair.host, &builder.slotCounts},
                                   settings.isaLevel, settings.engineId);
  if (!hasPendingPrefix(context)) return true;
  const bool literalOrProgram = context.prefixLiteral != 0 || context.prefixProgram.ptr != nullptr;
  const bool raw = !(literalOrProgram && context.prefixFlag == 0 && rawPrefix);
  if (context.prefixProgram.ptr == nullptr) {
    pair.selected->emitConstantOutput(context.prefixLiteral, raw);
  } else {
    const Program prefix = decodeSpan(builder, context.prefixProgram);
    pair.selected->compileOutput(prefix, raw);
  }
  clearPendingPrefix(context);
  return true;
}

std::uint32_t finishHostCode(HostGenerator& pair) {
  LinkBuilder& builder = *pair.host.context().builder;
  BufferView& code = builder.codeView;
  const auto offset = static_cast<std::uint32_t>(code.pos);
  pair.selected->finishCode(code);
  // Every function starts at a multiple of 16.
  ensureViewCapacity(code, 16);
  while (code.pos % 16 != 0) appendU8(code, 0);
  syncCodeBlockSize(builder);
  if (pair.selected->failed()) builder.slotCounts.limitExceeded = true;
  return offset;
}

void jitCompileFunction(RelinkContext& context, FunctionCacheEntry& entry, const Program& program,
                        std::uint32_t selector) {
  HostGenerator pair(context, entry.access);
  if (!buildHostCodeGenerators(pair, selector >= 2)) return;
  ++seamOf(context).compileCount;
  pair.selected->compileGraph(program, selector, 0);
  entry.block = context.builder->codeBlock;
  entry.index = finishHostCode(pair);
}

void compileFunctionNoJit(RelinkContext& context, FunctionCacheEntry& entry, const Program& program) {
  LinkBuilder& builder = *context.builder;
  ++seamOf(context).compileCount;
  DataBlock& block = *allocBlock(builder.pool, 4);
  BufferView view;
  attachBufferView(view, block, builder.dataWriter);
  LinkFunctionQueries host(context, entry.access);
  FunctionCompiler compiler(host, builder.slotCounts);
  if (context.prefixProgram.ptr != nullptr) {
    compiler.compileFunction(view, decodeSpan(builder, context.prefixProgram), true);
  } else if (hasPendingPrefix(context)) {
    ensureViewCapacity(view, 12);
    appendU32(view, bytecode::kPush);
    appendU32(view, context.prefixLiteral);
    appendU32(view, context.prefixFlag ? bytecode::kOutputEndFlagged : bytecode::kOutputEnd);
  }
  clearPendingPrefix(context);
  compiler.compileFunction(view, program, false);
  detachBufferView(view);
  entry.block = &block;
  entry.index = kNoneIndex;
}

// ---- pixel functions -------------------------------------------------------------------------------------------

namespace {

// One shader in a block of its own; false when the writer refused it.
bool compileShaderBlock(RelinkContext& context, const GeneratorMaker& maker, const Program& program,
                        DataBlock*& out) {
  LinkBuilder& builder = *context.builder;
  const TargetSettings& settings = *builder.settings;
  AccessList access;
  LinkFunctionQueries queries(context, access);
  struct Owned {
    const GeneratorMaker& maker;
    CodeGenerator* generator;
    ~Owned() { maker.destroy(generator); }
  } owned{maker, maker.make(builder.module, GeneratorContext{&queries, &builder.slotCounts}, settings.isaLevel,
                            settings.engineId)};
  CodeGenerator& generator = *owned.generator;
  generator.compileGraph(program, 1, 0);
  DataBlock& block = *allocBlock(builder.pool, 4);
  BufferView view;
  attachBufferView(view, block, builder.dataWriter);
  generator.finishCode(view);
  detachBufferView(view);
  const auto* gpu = dynamic_cast<const GpuCodeGenerator*>(&generator);
  if (gpu != nullptr && gpu->faulted()) return false;
  if (generator.failed()) builder.slotCounts.limitExceeded = true;
  recordAccessList(context, access);
  out = &block;
  return true;
}

}  // namespace

bool compileGpuPixelFunction(RelinkContext& context, BufferView& view, BinaryCursor& cursor) {
  const BinaryCursor span = dataSpanAt(context.data, readCursorU32(cursor));
  LinkBuilder* builder = context.builder;
  if (builder == nullptr || builder->settings == nullptr) return false;
  const GeneratorMaker& maker =
      makerOf(seamOf(context).generatorTable(), pixelTargetOf(builder->settings->engineId));
  if (maker.make == nullptr) return false;
  ++seamOf(context).compileCount;
  DataBlock* block = nullptr;
  // A function the writer has no sound text for becomes the constant 0.
  if (!compileShaderBlock(context, maker, decodeSpan(*builder, span), block))
    compileShaderBlock(context, maker, initProgram(builder->settings), block);
  ensureViewCapacity(view, 4);
  emitBlockReference(view, block);
  return true;
}

// ---- operands -------------------------------------------------------------------------------------------------

std::uint8_t translateFunctionOperand(RelinkContext& context, FunctionResult& result, BufferView& view,
                                      BinaryCursor& cursor, std::uint32_t selector) {
  const BinaryCursor span = dataSpanAt(context.data, readCursorU32(cursor));
  result = {};
  if (!canCompile(context)) {
    clearPendingPrefix(context);
    return 0;
  }
  FunctionCacheKey key = makeFunctionCacheKey(context, selector);
  setKeyProgram(key, span, context.uidRenames);
  return translateKeyed(context, result, view, key, span, false, 0.0f, selector);
}

std::uint8_t translateConstantOperand(RelinkContext& context, BufferView& view, float value,
                                      std::uint32_t selector) {
  if (!canCompile(context)) {
    clearPendingPrefix(context);
    return 0;
  }
  FunctionCacheKey key = makeFunctionCacheKey(context, selector);
  setKeyConstant(key, std::bit_cast<std::uint32_t>(value));
  FunctionResult ignored;
  return translateKeyed(context, ignored, view, key, {}, true, value, selector);
}

}  // namespace talvex
