// Assemblies whose last node is a function node (opcode 40, selector 0) with a pixel function that names
// the image nodes before it, and the shader blob a link on a GPU engine gives that node.
#pragma once

#include <array>
#include <bit>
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

// Two colour images; the tail samples both at (0.25, 0.25), the pixel function the second at (0.75, 0.25)
// with nearest repeat, giving texel 1 of that image.
AssemblyLayout twoTextureTailAssembly();

// A keyed input of the assembly and the words its slot holds when the shader runs.
struct KeyedInput {
  std::uint32_t uid = 0;
  std::uint32_t type = kTypeFloat;
  std::array<std::uint32_t, 4> words{};
};

// The assembly with the keyed inputs declared, each with its words as its default.
AssemblyLayout pixelFunctionAssembly(const testing::ProgramWriter& program, const std::vector<KeyedInput>& inputs,
                                     const std::vector<Bytes>& images = {});

// A keyed float input, so that the shader computes what a constant would let the compiler fold.
inline std::uint32_t keyedFloat(testing::ProgramWriter& w, std::uint32_t uid) {
  return w.inputByUid(kTypeFloat, uid);
}
inline KeyedInput floatInput(std::uint32_t uid, float v) { return {uid, kTypeFloat, {std::bit_cast<std::uint32_t>(v), 0, 0, 0}}; }

// The program's assembly with words of all ones where the program starts: counts and lengths far past the
// chunk, which the decoder cannot read.
AssemblyLayout damagedPixelFunctionAssembly(const testing::ProgramWriter& program);

// File-1 variables: set to v, and variable += 1.
std::uint32_t setTo(testing::ProgramWriter& w, std::uint32_t variable, float v);
std::uint32_t addOne(testing::ProgramWriter& w, std::uint32_t variable);

// n four-lane values of keyed input 60, each read by two chains: the second starts from the first's sum
// of every lane and reads them in reverse, so every lane of every value is live at once.
void manyLiveValues(testing::ProgramWriter& w, std::uint32_t n);

// The host's link fails on the format limit with its message.
void expectFormatLimit(TestHost& host);

struct LinkedShader {
  LinkResult link;
  bool found = false;  // the function node refers to a blob whose framing holds together
  testing::ShaderBlob blob;
};

// Links the host's handle and reads the blob of the last node (whose body starts with the tail function's
// reference when it has one). In the image the binding words hold final slot numbers, so every word reads
// as slot-file-0 word of that slot. A Metal blob has no sampler words after its binding table.
LinkedShader linkShader(TestHost& host, bool tailFunction = false, bool samplerWords = true);

// The run input of a linked blob: each keyed input's words at the slot the link gave it.
testing::GlRunInput linkedRunInput(const LinkedShader& shader, const std::vector<KeyedInput>& inputs);

// Runs the blob with the slots' words (keyed inputs and variables by their final slot).
testing::GlRunResult runLinkedShader(const testing::ShaderBlob& blob,
                                     const std::vector<std::pair<std::uint32_t, std::array<std::uint32_t, 4>>>& slots,
                                     const std::vector<testing::GlImage>& images = {}, float u = 0.0f, float v = 0.0f,
                                     std::uint32_t seed = 0);

}  // namespace talvex::fixture
