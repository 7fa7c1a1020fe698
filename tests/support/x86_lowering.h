// Lowering programs with the x86 code generator for tests: a link stand-in that answers the generator's
// queries from tables, and runs of the lowered IR through the IR evaluator, before allocation (each record
// its own register) or after it (the allocator's registers, spill slots and moves).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "codegen/link_queries.h"
#include "codegen/ir.h"
#include "codegen/program.h"
#include "codegen/x86/code_generator.h"
#include "support/codegen_eval_env.h"
#include "support/codegen_ir_eval.h"
#include "support/x86_code_block.h"
#include "support/x86_runner.h"

namespace talvex::testing {

class TestHostLink final : public LinkQueries {
 public:
  std::uint32_t renamedInputUid(std::uint32_t uid) override;
  const std::uint32_t* constantInput(std::uint32_t uid) override;
  void recordInputRead(std::uint32_t uid) override;
  std::uint32_t allocateVariableSlot(bool isSet, std::uint32_t local) override;
  std::uint32_t imageHeaderWord(std::uint32_t referenceIndex) override;
  std::uint32_t textureNumber(std::uint32_t referenceIndex) override;
  std::uint32_t textureCount() const override { return static_cast<std::uint32_t>(textures.size()); }
  bool outputFlag() override { return false; }

  std::map<std::uint32_t, std::uint32_t> renames;
  std::map<std::uint32_t, std::array<std::uint32_t, 4>> constants;
  std::map<std::uint32_t, std::uint32_t> headers;  // reference index -> image header word
  std::uint32_t file1Base = 0;
  std::vector<std::uint32_t> textures;  // reference indices by texture number
  std::vector<std::uint32_t> reads;     // the access list's input uids
  std::vector<std::pair<bool, std::uint32_t>> variables;
};

struct X86LoweringOptions {
  std::uint32_t isaLevel = 0x101;
  std::uint32_t engineId = 19;
  std::uint32_t selector = 1;
  std::uint32_t laneOffset = 0;
  TestHostLink* link = nullptr;
};

// Lowers one program into module (as one more function of a link) with compileGraph.
void lowerX86(IrModule& module, const Program& program, const X86LoweringOptions& options = {});

struct X86IrRun {
  std::array<std::uint32_t, 16> output{};
  EvalEnvironment env;  // after the run
  bool capped = false;
};

// The module's records as lowered, each with a register of its own (compared with x86 code under
// options.sseNanRules).
X86IrRun runLoweredIr(const IrModule& module, EvalEnvironment env, const IrEvalOptions& options = {});
// The records after x86 register allocation for the row's register count, moves replayed.
X86IrRun runAllocatedIr(IrModule& module, std::uint32_t row, EvalEnvironment env, const IrEvalOptions& options = {});

// Where the test link puts the slot files of the slot data (word offsets); keyed inputs get four words
// each from keyedBase, in the order the code first names them.
struct X86TestSlotLayout {
  std::uint32_t keyedBase = 16, file1 = 64, file2 = 160, file3 = 192, words = 320;
};

struct X86CodeRun {
  bool ok = false;
  std::string fault;
  std::array<std::uint32_t, 16> output{};
  std::uint32_t seed = 0;
  std::vector<std::uint32_t> files[4];  // slot files 1 to 3 after the run, as the layout places them
  std::vector<std::uint8_t> code;
  GeneratorSummary summary;
};

// Finishes the generator's function into a code block, lays out the module's constant buffer, links the
// slot and constant fixups and runs the code on the generator's row: natively where the host can, else in
// the emulator. The module must not be lowered into afterwards (the layout rewrites the pool).
X86CodeRun runX86Code(IrModule& module, X86CodeGenerator& g, const EvalEnvironment& env, std::uint32_t misalign = 0,
                      const X86TestSlotLayout& layout = {});

struct X86RunOptions {
  std::uint32_t misalign = 0;
  X86TestSlotLayout layout;
  // When given, the slot files are sized by these counts (as a link sizes them) and the layout's offsets
  // are ignored.
  const SlotCounts* counts = nullptr;
  bool emulate = false;  // unicorn even where the host could run the row
  std::uint64_t instructionLimit = 1000000;
  X86CallPath path = X86CallPath::Sentinels;  // row 3 natively: also through an ms_abi function pointer
};
X86CodeRun runX86Code(IrModule& module, X86CodeGenerator& g, const EvalEnvironment& env, const X86RunOptions& options);

// The machine a finished code block runs on: an x86 row in its mode, or AArch64 in the emulator.
struct CodeMachine {
  X86RunMode mode = X86RunMode::Emulated64;
  std::uint32_t row = 3;
  bool aarch64 = false;
};
// What runX86Code does after finishCode, for a block of either CPU target.
X86CodeRun runCodeBlock(IrModule& module, const X86CodeBlock& block, const GeneratorSummary& summary,
                        const EvalEnvironment& env, const X86RunOptions& options, const CodeMachine& machine);

// Counts of records by opcode, and of loads and stores by kind.
std::uint32_t countOpcode(const IrModule& module, std::uint32_t op);
std::uint32_t countAccess(const IrModule& module, std::uint32_t op, std::uint32_t kind);

}  // namespace talvex::testing
