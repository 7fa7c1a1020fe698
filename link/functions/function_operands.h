// Embedded functions of nodes and value records, compiled for the link's engine through the link's function
// cache: host machine code appended to the code block when the link may produce it, function bytecode in a
// block of its own otherwise. The operand written is the function's code offset or a reference to its block.
#pragma once

#include <cstdint>

#include "codegen/code_generator.h"
#include "codegen/function_compiler.h"
#include "intake/binary_cursor.h"
#include "link/functions/function_cache.h"
#include "link/import/builder_records.h"

namespace talvex {

struct BufferView;
struct HostGeneratorFactory;
struct LinkBuilder;
struct RelinkContext;

// What the compilers of one function ask of the link: renamed and constant inputs, the access list, file-1
// variable slots, the node's images. Host code generators get it as their builder context.
class LinkFunctionHost final : public FunctionCompilerHost {
 public:
  LinkFunctionHost(RelinkContext& context, AccessList& access) : context_(context), access_(access) {}
  std::uint32_t renameInputUid(std::uint32_t uid) override;
  const std::uint32_t* constantInput(std::uint32_t uid) override;
  void recordInputRead(std::uint32_t uid) override;
  std::uint32_t allocateVariableSlot(bool isSet, std::uint32_t local) override;
  Image sampleImage(std::uint32_t imageNumber) override;
  bool outputFlag() override;

  RelinkContext& context() { return context_; }

 private:
  RelinkContext& context_;
  AccessList& access_;
};

// The two host generators of one compilation, built on the caller's stack.
struct HostGeneratorPair {
  HostGeneratorPair(RelinkContext& context, AccessList& access);
  HostGeneratorPair(const HostGeneratorPair&) = delete;
  HostGeneratorPair& operator=(const HostGeneratorPair&) = delete;
  ~HostGeneratorPair();

  LinkFunctionHost host;
  std::uint32_t sse41 = 0;  // 1 when isaLevel allows SSE4.1
  std::uint32_t row = 0;    // isaLevel & 0xFF, the calling convention
  const HostGeneratorFactory* factory = nullptr;
  CodeGenerator* x86 = nullptr;
  CodeGenerator* arm64 = nullptr;
  CodeGenerator* selected = nullptr;  // none when this build has no generator for the engine's host
  std::uint32_t rawPrefix = 0;
};

// Constructs both generators, selects the one of the engine's host and compiles the node's pending prefix
// into it (consuming the prefix). Returns whether a generator was selected.
bool buildHostCodeGenerators(HostGeneratorPair& pair, bool rawPrefix);
// Finishes the selected generator into the code block, pads the block to 16 and returns the offset where the
// function starts.
std::uint32_t finishHostCode(HostGeneratorPair& pair);

// Fill the entry's block and index. Both count in the seam's compile counter.
void jitCompileFunction(RelinkContext& context, FunctionCacheEntry& entry, const Program& program,
                        std::uint32_t selector);
void compileFunctionNoJit(RelinkContext& context, FunctionCacheEntry& entry, const Program& program);

// Reads a u32 data offset and writes the function reference; returns the code 2, or 0 when nothing was
// written (no compiler for the engine).
std::uint8_t translateFunctionOperand(RelinkContext& context, FunctionResult& result, BufferView& view,
                                      BinaryCursor& cursor, std::uint32_t selector);
// The same for a function that returns value; consumes the node's pending prefix.
std::uint8_t translateConstantOperand(RelinkContext& context, BufferView& view, float value, std::uint32_t selector);

}  // namespace talvex
