// Assemblies whose last node is a function node (opcode 40, selector 0) with a pixel function that names
// the image nodes before it, and the shader blob a link on a GPU engine gives that node.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "support/codegen_program_writer.h"
#include "support/gl_harness.h"
#include "support/link_fixtures.h"

namespace talvex::fixture {

// images: nodes placed first, reference word i of the function node naming node i; tail: the node's own
// function, compiled before the pixel function.
AssemblyLayout pixelFunctionAssembly(const testing::ProgramWriter& program, const std::vector<Bytes>& images = {},
                                     const testing::ProgramWriter* tail = nullptr);

// A keyed input of the assembly and the words its slot holds when the shader runs.
struct KeyedInput {
  std::uint32_t uid = 0;
  std::uint32_t type = kTypeFloat;
  std::array<std::uint32_t, 4> words{};
};

KeyedInput floatInput(std::uint32_t uid, float v);

// pixelFunctionAssembly with the keyed inputs declared, their words as defaults.
AssemblyLayout layoutOf(const testing::ProgramWriter& p, const std::vector<KeyedInput>& inputs,
                        const std::vector<Bytes>& images = {});

// File-1 variables: set to v, and variable += 1.
std::uint32_t setTo(testing::ProgramWriter& w, std::uint32_t variable, float v);
std::uint32_t addOne(testing::ProgramWriter& w, std::uint32_t variable);

struct LinkedShader {
  LinkResult link;
  bool found = false;  // the function node refers to a blob whose framing holds together
  testing::ShaderBlob blob;
};

// Links the host's handle and reads the blob of the last node (whose body starts with the tail function's
// reference when it has one). In the image the binding words hold final slot numbers, so every word reads
// as slot-file-0 word of that slot.
LinkedShader linkShader(TestHost& host, bool tailFunction = false);

// The final slot of each input the image lists, with its words.
std::vector<std::pair<std::uint32_t, std::array<std::uint32_t, 4>>> keyedSlots(const LinkedShader& s,
                                                                             const std::vector<KeyedInput>& inputs);

// Runs the blob with the slots' words (keyed inputs and variables by their final slot).
testing::GlRunResult runLinkedShader(const testing::ShaderBlob& blob,
                                     const std::vector<std::pair<std::uint32_t, std::array<std::uint32_t, 4>>>& slots,
                                     const std::vector<testing::GlImage>& images = {}, float u = 0.0f, float v = 0.0f,
                                     std::uint32_t seed = 0);

}  // namespace talvex::fixture
