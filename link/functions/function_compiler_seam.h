// Where node and value re-encoding hand embedded functions to be compiled: through the link's function cache
// with the generator of the engine's target, or function bytecode where the engine may not run generated
// code. Outside a link, or for a target this build has no generator for, a function consumes its u32 offset
// and writes nothing. Tests stand in for the compilers by overriding the entries.
#pragma once

#include <cstdint>

#include "intake/binary_cursor.h"
#include "link/functions/code_generators.h"
#include "link/import/builder_records.h"

namespace talvex {

struct BufferView;
struct RelinkContext;

class FunctionCompilerSeam {
 public:
  FunctionCompilerSeam() = default;
  FunctionCompilerSeam(const FunctionCompilerSeam&) = delete;
  FunctionCompilerSeam& operator=(const FunctionCompilerSeam&) = delete;
  virtual ~FunctionCompilerSeam();

  // Reads the u32 data offset of a program from the cursor and writes the function reference into the view.
  // Returns the code the flag bytes record: 2 when a reference was written, 0 when nothing was.
  virtual std::uint8_t translateFunctionOperand(RelinkContext& context, FunctionResult& result, BufferView& view,
                                                BinaryCursor& cursor, std::uint32_t selector);
  // Writes the reference of a function returning value; consumes the node's pending prefix. Code as above.
  virtual std::uint8_t translateConstantOperand(RelinkContext& context, BufferView& view, float value,
                                                std::uint32_t selector);
  // The pixel function of a function node on an engine with a GPU generator: reads the program's u32 offset
  // and writes a block reference to the compiled shader. Code as above.
  virtual std::uint8_t compilePixelFunction(RelinkContext& context, BufferView& view, BinaryCursor& cursor);

  // The code generators by target; none means the build's own.
  const GeneratorTable* generators = nullptr;
  // Functions compiled so far (generated code and function bytecode).
  std::uint64_t compileCount = 0;

  const GeneratorTable& generatorTable() const { return generators ? *generators : builtInGenerators(); }
};

}  // namespace talvex
