// Reads a SPIR-V shader blob back: blob and sub-header words, the module's instructions with their result
// ids, decorations and names, and the block each instruction of the function sits in. Bounds-checked:
// a malformed module reads as far as it is whole and says so.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace talvex::testing {

struct SpirvInstructionView {
  std::uint32_t opcode = 0;
  std::vector<std::uint32_t> operands;  // the words after the head
  std::uint32_t block = 0;              // label id of the block it is in (0 outside the function)
};

struct SpirvModuleView {
  bool whole = false;  // every instruction's word count fitted
  std::uint32_t blobWords[8] = {};   // usesSeed, uniformCount, textureCount, hash x4, bodySize
  std::uint32_t subHeader[7] = {};   // tag, uniform size, textures, 0x4444, 1, 0, module size
  std::vector<std::uint32_t> words;  // the module, from the magic on
  std::vector<std::uint8_t> afterModule;  // the bytes behind OpFunctionEnd up to the body's end
  std::vector<std::uint8_t> tail;         // padding, binding tables and sampler words
  std::vector<SpirvInstructionView> instructions;

  std::uint32_t bound() const { return words.size() > 3 ? words[3] : 0; }
  std::size_t count(std::uint32_t opcode) const;
  // Instructions of an opcode, in order.
  std::vector<const SpirvInstructionView*> all(std::uint32_t opcode) const;
  // The instruction defining id (result id at operand 1 for typed results, 0 for types and labels).
  const SpirvInstructionView* definition(std::uint32_t id) const;
  // Decoration words (after the decoration number) of id.
  std::vector<std::uint32_t> decoration(std::uint32_t id, std::uint32_t decoration) const;
  std::map<std::uint32_t, std::uint32_t> memberOffsets(std::uint32_t structId) const;
  std::string name(std::uint32_t id) const;
  // The id of the uint or float OpConstant with these bits, 0 when none.
  std::uint32_t constant(std::uint32_t typeId, std::uint32_t bits) const;
  // The last words of the blob: sampler words.
  std::vector<std::uint32_t> lastWords(std::size_t n) const;
};

SpirvModuleView readSpirvBlob(const std::vector<std::uint8_t>& blob);
// The literal string starting at operand index first.
std::string spirvString(const std::vector<std::uint32_t>& operands, std::size_t first);

// Runs spirv-val --target-env vulkan1.1 on the module; empty when it passes, else its message and the
// disassembly.
std::string validateSpirv(const std::vector<std::uint32_t>& words);

}  // namespace talvex::testing
