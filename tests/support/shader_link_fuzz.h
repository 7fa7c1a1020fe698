// The link fuzzers of the shader targets: the input becomes the pixel function of one function node
// (opcode 40, selector 0) that names a grey and a colour image node, linked on the target's engine. Link
// must succeed (a program that does not decode is the constant 0; only a slot or register past the
// format's limits fails it, with its message), the image must pass the independent reader, and the
// node's shader blob must hold together: header counts, body size, one to four zero pad bytes, the
// content hash, the binding table (and, where the target has them, one sampler word per texture) inside
// the image, no placeholder word left, a text body whose braces balance, and the target's own checks. The
// handle then links a known-good function, so a bad input never leaves it unusable.
#pragma once

#include <xxhash.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "codegen/slot_counts.h"
#include "support/assembly_writer.h"
#include "support/codegen_program_writer.h"
#include "support/fuzz_link.h"
#include "support/fuzz_seeds.h"
#include "support/linked_image_reader.h"
#include "talvex_linker.h"
#include "writers/shader_blob.h"

namespace talvex::fixture {

// What tells one shader target's link fuzzer from another's: its engine, whether sampler words follow the
// binding table, and the checks of its own body framing (blob at the blob's first byte, body end). A
// binary body has no braces to balance. A target whose blob is not a shader blob of the shared framing
// checks it whole instead (image, the node's offset).
struct ShaderLinkFuzzTarget {
  std::uint32_t engine = 0;
  bool samplerWords = true;
  void (*checkBody)(const std::uint8_t* blob, std::uint64_t end) = nullptr;
  bool textBody = true;
  void (*checkWholeBlob)(const Bytes& image, std::uint32_t nodeOffset) = nullptr;
};

namespace shader_link_fuzz {

using fixture::Bytes;
using fixture::check;
using testing::ProgramWriter;

constexpr std::uint32_t kImages = 2;
// The two leaves, then the function node's header, reference count, references and program offset.
constexpr std::uint32_t kProgramAt = 4 * kImages + 4 * (3 + kImages);

inline std::uint32_t u32At(const std::uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24); }

// A grey and a colour leaf, then the function node; the program follows its offset word.
inline Bytes pixelAssembly(const std::uint8_t* program, std::size_t size) {
  fixture::AssemblyLayout layout;
  for (std::uint32_t opcode : {12u, 13u}) {
    Bytes leaf;
    fixture::appendU32(leaf, opcode | 3u << 8 | 3u << 12);
    layout.nodes.push_back(leaf);
  }
  Bytes node;
  fixture::appendU32(node, 40);
  fixture::appendU32(node, kImages);
  for (std::uint32_t i = 0; i < kImages; ++i) fixture::appendU32(node, i);
  fixture::appendU32(node, kProgramAt);
  node.insert(node.end(), program, program + size);
  while (node.size() % 4) node.push_back(0);
  layout.nodes.push_back(node);
  layout.outputUids = {1};
  layout.outputDescriptors = {0x17};
  layout.outputNodes = {kImages};
  return fixture::writeAssembly(layout);
}

// Checks the blob the function node refers to.
inline void checkBlob(const ShaderLinkFuzzTarget& target, const Bytes& image, std::uint32_t nodeOffset) {
  check(std::uint64_t{nodeOffset} + 8 <= image.size(), "node inside the image");
  const std::uint64_t at = u32At(image.data() + nodeOffset + 4);
  check(at % 4 == 0 && at + kShaderBlobHeaderSize <= image.size(), "blob header inside the image");
  const std::uint8_t* blob = image.data() + at;
  for (std::uint32_t w = 0; w < 8; ++w) {
    for (std::uint32_t placeholder : kShaderBlobPlaceholders)
      check(u32At(blob + 4 * w) != placeholder, "placeholder word " + std::to_string(w));
  }
  const std::uint32_t usesSeed = u32At(blob);
  const std::uint32_t uniforms = u32At(blob + 4);
  const std::uint32_t textures = u32At(blob + 8);
  const std::uint64_t body = u32At(blob + kShaderBlobSizeOffset);
  check(usesSeed <= 1, "seed flag");
  check(textures <= kImages, "no more textures than the node names");
  const std::uint64_t end = kShaderBlobHeaderSize + body;
  const std::uint64_t padded = (end + 4) & ~std::uint64_t{3};
  const std::uint64_t samplers = target.samplerWords ? textures : 0;
  check(at + padded + 4ull * uniforms + 4ull * samplers <= image.size(), "blob inside the image");
  for (std::uint64_t k = end; k < padded; ++k) check(blob[k] == 0, "zero padding");
  const XXH128_hash_t hash = XXH3_128bits(blob + kShaderBlobHeaderSize, padded - kShaderBlobHeaderSize);
  check(u32At(blob + 12) == static_cast<std::uint32_t>(hash.low64) &&
            u32At(blob + 16) == static_cast<std::uint32_t>(hash.low64 >> 32) &&
            u32At(blob + 20) == static_cast<std::uint32_t>(hash.high64) &&
            u32At(blob + 24) == static_cast<std::uint32_t>(hash.high64 >> 32),
        "content hash");
  for (std::uint32_t t = 0; t < samplers; ++t)
    check(u32At(blob + padded + 4ull * uniforms + 4ull * t) <= 0x1F, "sampler word");
  long depth = 0;
  for (std::uint64_t k = kShaderBlobHeaderSize; target.textBody && k < end; ++k) {
    depth += blob[k] == '{' ? 1 : blob[k] == '}' ? -1 : 0;
    check(depth >= 0, "a brace closed before it opened");
  }
  check(depth == 0, "braces balance");
  if (target.checkBody != nullptr) target.checkBody(blob, end);
}

// The image's pixel function blob must hold together too.
inline FuzzLinked link(const ShaderLinkFuzzTarget& target, LinkerHandle* handle, const Bytes& assembly) {
  FuzzLinked r = fuzzLink(handle, assembly);
  if (r.status == LinkerStatus_Ok) {
    check(r.image.nodes.size() == kImages + 1, "every node placed");
    if (target.checkWholeBlob != nullptr) {
      target.checkWholeBlob(r.bytes, r.image.nodes.back().offset);
    } else {
      checkBlob(target, r.bytes, r.image.nodes.back().offset);
    }
  }
  return r;
}

inline ProgramWriter goodProgram() {
  ProgramWriter p;
  p.op(kKindAdd, kTypeFloat, {p.inputByUid(kTypeFloat, 70), p.constantF(0.5f)});
  return p;
}

inline std::vector<Bytes> seeds() {
  std::vector<ProgramWriter> programs;
  programs.push_back(goodProgram());
  {
    ProgramWriter p;
    const std::uint32_t xy = p.input(kTypeFloat2, 8);
    p.op(kKindAdd, kTypeFloat4, {p.sample(kKindSampleImageAt, kTypeFloat4, xy, 1, 1),
                                 p.sample(kKindSampleImage, kTypeFloat4, xy, 0, 2)});
    programs.push_back(p);
  }
  {
    ProgramWriter p;
    const std::uint32_t x = p.inputByUid(kTypeFloat, 70);
    const std::uint32_t c = p.op(kKindLess, kTypeBool, {x, p.constantF(1.0f)});
    const std::uint32_t g = p.getVariable(1, kTypeFloat, 0);
    const std::uint32_t s = p.setVariable(1, kTypeFloat, p.op(kKindAdd, kTypeFloat, {g, p.constantF(1.0f)}), 0);
    p.op(kKindSelect, kTypeFloat, {c, p.loop(kTypeFloat, testing::kNo, testing::kNo, s, 3),
                                   p.op(kKindRandom, kTypeFloat, {x})});
    programs.push_back(p);
  }
  {
    ProgramWriter p;
    p.op(kKindPow, kTypeFloat, {p.inputByUid(kTypeInt, 71), p.op(kKindAtan2, kTypeFloat, {p.input(kTypeFloat2, 1)})});
    programs.push_back(p);
  }
  std::vector<Bytes> out;
  for (const ProgramWriter& p : programs) out.push_back(p.bytes(kProgramAt));
  return out;
}

}  // namespace shader_link_fuzz

// One fuzz input: the pixel function linked on the target's engine, then a known-good one on the same
// handle.
inline int runShaderLinkFuzz(const ShaderLinkFuzzTarget& target, const std::uint8_t* data, std::size_t size) {
  using namespace shader_link_fuzz;
  LinkerContext* context = nullptr;
  check(talvexLinkerContextInit(&context, 0x00010000, target.engine) == 0, "context");
  fuzzMessages().clear();
  talvexLinkerContextSetCallback(context, LinkerCallback_Message, reinterpret_cast<LinkerCallback>(&recordFuzzMessage));
  LinkerHandle* handle = nullptr;
  check(talvexLinkerHandleInit(&handle, context) == 0, "handle");

  const FuzzLinked first = link(target, handle, pixelAssembly(data, size));
  const bool refused =
      first.status == LinkerStatus_LinkFailed && fuzzMessages().find(kFormatLimitText) != std::string::npos;
  check(first.status == LinkerStatus_Ok || refused, "Link of a pixel function: status " + std::to_string(first.status));

  const std::vector<std::uint8_t> good = goodProgram().bytes(kProgramAt);
  const FuzzLinked again = link(target, handle, pixelAssembly(good.data(), good.size()));
  check(again.status == LinkerStatus_Ok, "Link after a fuzzed function: status " + std::to_string(again.status));

  check(talvexLinkerHandleRelease(handle) == 0, "release");
  check(talvexLinkerContextRelease(context) == 0, "context release");
  return 0;
}

}  // namespace talvex::fixture
