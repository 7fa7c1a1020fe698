// What the Direct3D 11 link fuzzer checks in the blob a function node refers to, and the seeds it starts
// from; the replay test passes the same seeds through the consumers. The blob is the head (flags, constant
// register count, container size), the container and one binding word per constant register, the seed's
// first: the whole of it inside the image, a sound token walk (sizes, lengths, declared registers, the
// second checksum, no placeholder), flags of the seed and the four sampler modes only, one sampler per
// mode bit, cb0 as large as the table, and no more textures than the node names.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "support/dxbc_token_walker.h"
#include "support/shader_link_fuzz.h"

namespace talvex::fixture::dxbc_link_fuzz {

using shader_link_fuzz::kImages;
using shader_link_fuzz::u32At;

inline constexpr std::uint32_t kEngine = 11;
inline constexpr std::uint32_t kSeedEntry = 0x0001FFFFu;

// The blob of the node at nodeOffset ("" when sound); blob receives its bytes.
inline std::string linkedDxbcProblem(const Bytes& image, std::uint32_t nodeOffset, Bytes& blob) {
  if (std::uint64_t{nodeOffset} + 8 > image.size()) return "node outside the image";
  const std::uint64_t at = u32At(image.data() + nodeOffset + 4);
  if (at % 4 != 0 || at + 12 > image.size()) return "blob head outside the image";
  const std::uint8_t* head = image.data() + at;
  const std::uint32_t flags = u32At(head), count = u32At(head + 4), size = u32At(head + 8);
  const std::uint64_t total = 12ull + size + 4ull * count;
  if (total > image.size() - at) return "blob outside the image";
  blob.assign(head, head + total);
  const testing::DxbcWalk walk = testing::walkDxbcBlob(blob);
  if (!walk.ok()) return "token walk: " + walk.describe();
  if ((flags & ~0x1Fu) != 0) return "blob flags " + std::to_string(flags);
  if (walk.samplers.size() != static_cast<std::size_t>(std::popcount(flags & 15u))) return "a sampler per mode bit";
  if (walk.constantRegisters != count) return "cb0 is not as large as the binding table";
  if (walk.tail.size() != count) return "binding words";
  if ((flags & 16u) != 0 && (count == 0 || walk.tail[0] != kSeedEntry)) return "the seed entry";
  if (walk.textures.size() > kImages) return "more textures than the node names";
  return "";
}

inline void checkLinkedDxbc(const Bytes& image, std::uint32_t nodeOffset) {
  Bytes blob;
  const std::string problem = linkedDxbcProblem(image, nodeOffset, blob);
  check(problem.empty(), problem);
}

inline constexpr ShaderLinkFuzzTarget kTarget{.engine = kEngine, .samplerWords = false, .checkWholeBlob = checkLinkedDxbc};

// The shader targets' seeds, then what only this target treats apart: bool inputs, every sampler mode
// beside the seed, and a loop left by a break.
inline std::vector<Bytes> seeds() {
  using testing::ProgramWriter;
  std::vector<Bytes> out = shader_link_fuzz::seeds();
  std::vector<ProgramWriter> programs;
  {
    ProgramWriter p;
    const std::uint32_t both = p.op(kKindAnd, kTypeBool, {p.inputByUid(kTypeBool, 72), p.inputByUid(kTypeBool, 73)});
    p.op(kKindSelect, kTypeFloat, {p.op(kKindNot, kTypeBool, {both}), p.constantF(1.0f), p.constantF(2.0f)});
    programs.push_back(p);
  }
  {
    ProgramWriter p;
    const std::uint32_t xy = p.input(kTypeFloat2, 8);
    std::uint32_t sum = p.op(kKindRandom, kTypeFloat, {p.constantF(1.0f)});
    for (int mode = 0; mode < 4; ++mode)
      sum = p.op(kKindAdd, kTypeFloat4, {sum, p.sample(kKindSampleImage, kTypeFloat4, xy, mode & 1, mode)});
    programs.push_back(p);
  }
  {
    ProgramWriter p;
    const std::uint32_t g = p.getVariable(1, kTypeFloat, 0);
    const std::uint32_t stop = p.op(kKindGreaterEqual, kTypeBool, {g, p.inputByUid(kTypeFloat, 70)});
    const std::uint32_t s = p.setVariable(1, kTypeFloat, p.op(kKindAdd, kTypeFloat, {g, p.constantF(1.0f)}), 0);
    p.op(kKindMultiply, kTypeFloat, {p.loop(kTypeFloat, testing::kNo, stop, s, 9), p.input(kTypeFloat, 3)});
    programs.push_back(p);
  }
  for (const ProgramWriter& p : programs) out.push_back(p.bytes(shader_link_fuzz::kProgramAt));
  return out;
}

}  // namespace talvex::fixture::dxbc_link_fuzz
