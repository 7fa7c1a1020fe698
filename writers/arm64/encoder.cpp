/*
 * Builds AArch64 instruction words by OR-ing register and immediate fields into fixed base words
 * and appending them to the caller's sink. Stack adjustments, wide constants and SIMD transfers
 * all pass through the same append step, so the sink's size is also the index of the next word. An
 * encoder that returns false has appended nothing, which leaves the sink usable.
 */
#include "writers/arm64/encoder.h"


#include "output/checks.h"

namespace talvex {
namespace {

constexpr std::uint32_t kAddImm = 0x91000000;
constexpr std::uint32_t kSubImm = 0xD1000000;
constexpr std::uint32_t kImmShift12 = 0x00400000;

// SIMD transfers by access size (S, D, Q): the scaled unsigned-offset form and the [base, W2, UXTW] form.
struct TransferForm {
  std::uint32_t storeScaled, loadScaled, storeRegister, loadRegister;
};
// The register forms already carry register 2 in their Rm field and apply no shift, so X2 holds a
// plain byte offset whatever the access size.
constexpr std::array<TransferForm, 3> kTransferForms = {{
    {0xBD000000, 0xBD400000, 0xBC224800, 0xBC624800},
    {0xFD000000, 0xFD400000, 0xFC224800, 0xFC624800},
    {0x3D800000, 0x3DC00000, 0x3CA24800, 0x3CE24800},
}};

const TransferForm& transferForm(std::uint32_t bytes) {
  TALVEX_CHECK(bytes == 4 || bytes == 8 || bytes == 16, "AArch64 SIMD transfer of an odd size");
  return kTransferForms[bytes == 4 ? 0 : bytes == 8 ? 1 : 2];
}

bool addSub(A64Code& code, std::uint32_t base, std::uint32_t reg, std::uint64_t imm) {
  if (imm >= kA64ImmediateLimit) return false;
  const std::uint32_t regs = a64Fields(reg, reg, 0);
  const auto value = static_cast<std::uint32_t>(imm);
  if (value < 4096) {
    putA64Word(code, base | value << 10 | regs);
    return true;
  }
  // The high part goes first: 0x12345 becomes #0x12, LSL #12, then #0x345. The limit check above
  // keeps the high part within its 12 bits.
  putA64Word(code, base | kImmShift12 | (value >> 12) << 10 | regs);
  putA64Word(code, base | (value & 0xFFF) << 10 | regs);
  return true;
}

}  // namespace

void putA64Word(A64Code& code, std::uint32_t word) noexcept {
  TALVEX_CHECK(code.size < kA64CodeCapacity, "AArch64 code sink overflow");
  if (code.size < kA64CodeCapacity) code.words[code.size++] = word;
}

void putA64Fixup(A64Code& code, std::uint32_t kind, std::uint64_t value) noexcept {
  TALVEX_CHECK(code.fixupCount < kA64CodeFixups, "AArch64 code sink fixup overflow");
  // The fixup takes the current size as its index, so it must be recorded immediately before the
  // word it patches.
  if (code.fixupCount < kA64CodeFixups) code.fixups[code.fixupCount++] = A64CodeFixup{code.size, kind, value};
}

bool encodeA64AddImm(A64Code& code, std::uint32_t reg, std::uint64_t imm) noexcept {
  return addSub(code, kAddImm, reg, imm);
}

bool encodeA64SubImm(A64Code& code, std::uint32_t reg, std::uint64_t imm) noexcept {
  return addSub(code, kSubImm, reg, imm);
}

bool encodeA64MoveWide(A64Code& code, std::uint32_t reg, std::uint64_t value) noexcept {
  if (value > 0xFFFFFFFFu) return false;
  putA64Word(code, kA64Movz | static_cast<std::uint32_t>(value & 0xFFFF) << 5 | (reg & 31));
  // MOVZ clears the upper bits, so a value up to 0xFFFF needs no second word; 0x12340 takes MOVZ
  // #0x2340, then MOVK #1.
  if (value > 0xFFFF) putA64Word(code, kA64Movk16 | static_cast<std::uint32_t>(value >> 16) << 5 | (reg & 31));
  return true;
}

bool encodeA64SimdTransfer(A64Code& code, bool store, std::uint32_t bytes, std::uint32_t vt, std::uint32_t base,
                           std::uint64_t offset) noexcept {
  const TransferForm& form = transferForm(bytes);
  // A 16-byte access at offset 32 encodes 2 and reaches up to 65520; offset 8 is not a multiple of
  // 16 and goes through X2.
  if (offset % bytes == 0 && offset / bytes < 4096) {
    const auto scaled = static_cast<std::uint32_t>(offset / bytes);
    putA64Word(code, (store ? form.storeScaled : form.loadScaled) | scaled << 10 | a64Fields(vt, base, 0));
    return true;
  }
  // This overwrites X2, so the base must be another register.
  if (!encodeA64MoveWide(code, kA64Offset, offset)) return false;
  putA64Word(code, (store ? form.storeRegister : form.loadRegister) | a64Fields(vt, base, 0));
  return true;
}

void encodeA64PatchedTransfer(A64Code& code, bool store, std::uint32_t bytes, std::uint32_t vt,
                              std::uint32_t base, std::uint32_t fixupKind, std::uint64_t fixupValue,
                              std::uint32_t field) noexcept {
  const TransferForm& form = transferForm(bytes);
  putA64Fixup(code, fixupKind, fixupValue);
  // Always a single MOVZ, even for a small field, so the patched word has a fixed place and shape;
  // only 16 bits of the field are kept.
  putA64Word(code, kA64Movz | (field & 0xFFFF) << 5 | kA64Offset);
  putA64Word(code, (store ? form.storeRegister : form.loadRegister) | a64Fields(vt, base, 0));
}

}  // namespace talvex
