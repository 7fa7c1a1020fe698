// Embedded functions of nodes and value records, compiled for the link's engine through the link's function
// cache: host machine code appended to the code block when the link may produce it, function bytecode in a
// block of its own otherwise. The operand written is the function's code offset or a reference to its block.
#pragma once

#include <cstdint>

#include "codegen/code_generator.h"
#include "codegen/link_queries.h"
#include "intake/binary_cursor.h"
#include "link/functions/function_cache.h"
#include "link/import/builder_records.h"

namespace talvex {

struct BufferView;
struct GeneratorMaker;
struct LinkBuilder;
struct RelinkContext;

// The link's answers to the compilers of one function, for the node being re-encoded, with the function's
// access list; the same for function bytecode and every code generator.
class LinkFunctionQueries final : public LinkQueries {
 public:
  LinkFunctionQueries(RelinkContext& context, AccessList& access) : context_(context), access_(access) {}
  std::uint32_t renamedInputUid(std::uint32_t uid) override;
  const std::uint32_t* constantInput(std::uint32_t uid) override;
  void recordInputRead(std::uint32_t uid) override;
  std::uint32_t allocateVariableSlot(bool isSet, std::uint32_t local) override;
  std::uint32_t imageHeaderWord(std::uint32_t referenceIndex) override;
  std::uint32_t textureNumber(std::uint32_t referenceIndex) override;
  std::uint32_t textureCount() const override;
  bool outputFlag() override;

  RelinkContext& context() { return context_; }

 private:
  RelinkContext& context_;
  AccessList& access_;
};

// The host code generator of one compilation, built on the caller's stack.
struct HostGenerator {
  HostGenerator(RelinkContext& context, AccessList& access);
  HostGenerator(const HostGenerator&) = delete;
  HostGenerator& operator=(const HostGenerator&) = delete;
  ~HostGenerator();

  LinkFunctionQueries host;
  const GeneratorMaker* maker = nullptr;
  CodeGenerator* selected = nullptr;  // none when this build has no generator for the engine's host
};

// Constructs the generator of the engine's host target and compiles the node's pending prefix into it
// (consuming the prefix). Returns whether there was a generator.
bool buildHostCodeGenerators(HostGenerator& pair, bool rawPrefix);
// Finishes the selected generator into the code block, pads the block to 16 and returns the offset where the
// function starts.
std::uint32_t finishHostCode(HostGenerator& pair);

// Fill the entry's block and index. Both count in the seam's compile counter.
void jitCompileFunction(RelinkContext& context, FunctionCacheEntry& entry, const Program& program,
                        std::uint32_t selector);
void compileFunctionNoJit(RelinkContext& context, FunctionCacheEntry& entry, const Program& program);

// Reads the pixel function's u32 data offset, compiles it with the engine's GPU generator into a data block
// of its own and writes a reference to the block. False (only the offset read) when there is no generator.
bool compileGpuPixelFunction(RelinkContext& context, BufferView& view, BinaryCursor& cursor);

// Reads a u32 data offset and writes the function reference; returns the code 2, or 0 when nothing was
// written (no compiler for the engine).
std::uint8_t translateFunctionOperand(RelinkContext& context, FunctionResult& result, BufferView& view,
                                      BinaryCursor& cursor, std::uint32_t selector);
// The same for a function that returns value; consumes the node's pending prefix.
std::uint8_t translateConstantOperand(RelinkContext& context, BufferView& view, float value, std::uint32_t selector);

}  // namespace talvex
