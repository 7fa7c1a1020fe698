/*
 * Writes the framing of a pixel shader in two phases. writeDxbcFixedPart lays down headers,
 * signatures and declarations with placeholders for what is not known yet; the instructions are
 * appended after it, and sealDxbcContainer then ends the program, fills in the sizes and hashes
 * the result. The hash comes last because it covers the sizes. The fallback runs both phases
 * itself around a single mov.
 */
#include "writers/dxbc/container.h"

#include "output/buffer_view.h"
#include "writers/dxbc/checksum.h"
#include "writers/dxbc/tokens.h"

namespace talvex {
namespace {

constexpr std::uint32_t kMagic = 0x43425844;  // "DXBC"
constexpr std::uint32_t kInputSignature = 0x4E475349;   // "ISGN"
constexpr std::uint32_t kOutputSignature = 0x4E47534F;  // "OSGN"
constexpr std::uint32_t kProgramChunk = 0x52444853;     // "SHDR"
constexpr std::uint32_t kPixelShader40 = 0x00000040;
constexpr std::uint32_t kRet = 0x3E;
constexpr std::uint32_t kMov = 54;

// sealDxbcContainer overwrites all four; the blob head and the container header receive the same
// size.
constexpr std::uint32_t kBlobSizePlaceholder = 0xBADF00DF;
constexpr std::uint32_t kContainerSizePlaceholder = 0xBADF00D4;
constexpr std::uint32_t kChunkSizePlaceholder = 0xBADF00D5;
constexpr std::uint32_t kLengthPlaceholder = 0xBADF00D6;

// One signature element: 24 bytes of element, then its name padded with 0xAB to 12 bytes.
struct SignatureElement {
  std::uint32_t chunk;
  std::uint32_t mask;
  const char name[12];
};
constexpr SignatureElement kSignatures[2] = {
    {kInputSignature, 0x03, {'T', 'E', 'X', 'C', 'O', 'O', 'R', 'D', 0, '\xAB', '\xAB', '\xAB'}},
    {kOutputSignature, 0x0F, {'S', 'V', '_', 'T', 'a', 'r', 'g', 'e', 't', 0, '\xAB', '\xAB'}},
};

constexpr std::uint32_t kDeclareInput[] = {0x03001062, 0x00101032, 0x00000000};
constexpr std::uint32_t kDeclareOutput[] = {0x03000065, 0x001020F2, 0x00000000};

// Must match writeDxbcFixedPart word for word. The 200 are 12 bytes of blob head, 44 of container
// header, two signatures of 52, 16 of program head and 24 for the two declarations that are always
// present.
std::uint64_t fixedPartSize(const DxbcShaderShape& shape) {
  return 200 + (shape.temps ? 8 : 0) + (shape.constantRegisters ? 16 : 0) +
         12ull * dxbcSamplerCount(shape.blobFlags) + 16ull * shape.textures;
}

// Overwrites in place and leaves view.pos alone, so the four bytes must already have been written.
void patchU32(BufferView& view, std::uint64_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) view.data[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void appendWords(BufferView& view, const std::uint32_t* words, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) appendU32(view, words[i]);
}

}  // namespace

void writeDxbcFixedPart(BufferView& view, const DxbcShaderShape& shape) {
  ensureViewCapacity(view, fixedPartSize(shape));
  appendU32(view, shape.blobFlags);
  appendU32(view, shape.constantRegisters);
  appendU32(view, kBlobSizePlaceholder);

  appendU32(view, kMagic);
  // Holds the place of the 16 checksum bytes.
  for (std::uint32_t i = 0; i < 4; ++i) appendU32(view, 0xBADF00D0 + i);
  appendU32(view, 1);
  appendU32(view, kContainerSizePlaceholder);
  appendU32(view, 3);
  // Chunk offsets from the container's start: the header takes 44 bytes and each signature 8 + 44,
  // hence 44, 96 and 148.
  appendU32(view, 44);
  appendU32(view, 96);
  appendU32(view, 148);
  for (const SignatureElement& s : kSignatures) {
    appendU32(view, s.chunk);
    appendU32(view, 44);  // chunk data size
    appendU32(view, 1);   // elements
    appendU32(view, 8);   // element table offset
    appendU32(view, 32);  // name offset
    appendU32(view, 0);   // semantic index
    appendU32(view, 0);   // system value
    appendU32(view, 3);   // 32-bit float
    appendU32(view, 0);   // register
    appendU32(view, s.mask);
    appendBytes(view, reinterpret_cast<const std::uint8_t*>(s.name), sizeof s.name);
  }
  appendU32(view, kProgramChunk);
  appendU32(view, kChunkSizePlaceholder);
  appendU32(view, kPixelShader40);
  appendU32(view, kLengthPlaceholder);

  appendWords(view, kDeclareInput, 3);
  appendWords(view, kDeclareOutput, 3);
  // Left out entirely at zero, as fixedPartSize assumes.
  if (shape.constantRegisters) {
    const std::uint32_t words[] = {0x04000059, 0x00208E46, 0x00000000, shape.constantRegisters};
    appendWords(view, words, 4);
  }
  if (shape.temps) {
    appendU32(view, 0x02000068);
    appendU32(view, shape.temps);
  }
  for (std::uint32_t s = 0, n = dxbcSamplerCount(shape.blobFlags); s < n; ++s) {
    const std::uint32_t words[] = {0x0300005A, 0x00106000, s};
    appendWords(view, words, 3);
  }
  for (std::uint32_t t = 0; t < shape.textures; ++t) {
    const std::uint32_t words[] = {0x04001858, 0x00107000, t, 0x00005555};
    appendWords(view, words, 4);
  }
}

void sealDxbcContainer(BufferView& view, std::uint64_t blobStart) {
  // ret goes first because the sizes measured next include it.
  writeDxbcOpcodeToken(view, kRet);
  const std::uint64_t blobLength = view.pos - blobStart;
  const auto containerSize = static_cast<std::uint32_t>(blobLength - kDxbcContainerAt);
  const std::uint64_t container = blobStart + kDxbcContainerAt;
  patchU32(view, blobStart + kDxbcBlobContainerSizeAt, containerSize);
  patchU32(view, container + kDxbcContainerSizeAt, containerSize);
  // Counts the bytes after the size field, which ends 156 bytes into the container: a container of
  // 240 bytes has a chunk of 84, and the length field then holds 21 words.
  const std::uint32_t chunkSize = containerSize - static_cast<std::uint32_t>(kDxbcProgramChunkSizeAt + 4);
  patchU32(view, container + kDxbcProgramChunkSizeAt, chunkSize);
  patchU32(view, container + kDxbcProgramLengthAt, chunkSize / 4);
  // The hash skips the magic and the checksum's own bytes but covers the container size at 24 and
  // the chunk fields, so every patch has to come before it.
  const DxbcChecksum sum =
      computeDxbcChecksum(view.data + container + kDxbcHashedFrom, containerSize - kDxbcHashedFrom);
  for (std::size_t i = 0; i < sum.size(); ++i) view.data[container + kDxbcChecksumAt + i] = sum[i];
}

void writeDxbcFallbackShader(BufferView& view, std::uint64_t blobStart) {
  // Rewinding drops the failed program, and the empty shape declares no constants, temps, samplers
  // or textures.
  view.pos = blobStart;
  view.furthest = blobStart;
  writeDxbcFixedPart(view, DxbcShaderShape{});
  writeDxbcInstruction2(view, kMov, makeDxbcMaskOperand(kDxbcOutput, 0, 0x1), makeDxbcSplatOperand(0, 1));
  sealDxbcContainer(view, blobStart);
}

}  // namespace talvex
