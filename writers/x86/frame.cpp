#include "writers/x86/frame.h"

#include <algorithm>

#include "writers/x86/registers.h"

namespace talvex {
namespace {

constexpr std::uint32_t kFirstSavedXmm = 6;

// 32-bit save area, from the spill bytes up.
constexpr std::int32_t kSaved32Esp = 0;
constexpr std::int32_t kSaved32Ebx = 4;
constexpr std::int32_t kSaved32Esi = 8;
constexpr std::int32_t kSaved32Edi = 12;
constexpr std::int32_t kSaved32Ebp = 16;

std::uint32_t savedXmmEnd(const X64Frame& frame) {
  if (frame.row != kX64WindowsRow || frame.registersUsed <= kFirstSavedXmm) return kFirstSavedXmm;
  return std::min(frame.registersUsed, xmmCountX64(frame.row));
}

std::int32_t at(std::uint32_t bytes, std::int32_t offset) { return static_cast<std::int32_t>(bytes) + offset; }

void loadColumnPointers(X64Code& code, const X64Frame& frame) {
  const std::uint32_t row = frame.row;
  const bool is64 = is64BitX64(row);
  const std::uint8_t args = abiRegisterX64(row, kX64ColArguments);
  if (frame.featureFlags & kX64FeatureConstantBuffer) {
    loadX64RegIndirect(code, is64, abiRegisterX64(row, kX64ColConstantBuffer), args);
  }
  if (usesX64SlotData(frame.featureFlags)) {
    encodeX64LoadReg(code, is64, abiRegisterX64(row, kX64ColSlotData), args, is64 ? 8 : 4);
  }
  reloadX64SamplerPointer(code, frame);
}

}  // namespace

X64Frame layoutX64Frame(std::uint32_t row, std::uint32_t registersUsed, std::uint32_t featureFlags) noexcept {
  X64Frame frame;
  frame.row = row & 3;
  frame.registersUsed = registersUsed;
  frame.featureFlags = featureFlags;
  const std::uint32_t xmm = xmmCountX64(frame.row);
  frame.spillBytes = registersUsed > xmm ? 16 * (registersUsed - xmm) : 0;
  frame.xmmSaveBytes = 16 * (savedXmmEnd(frame) - kFirstSavedXmm);
  if (is64BitX64(frame.row)) {
    // The saved RBP takes a 16-byte cell so that the frame keeps RSP 16-aligned.
    std::uint32_t bytes = frame.spillBytes + frame.xmmSaveBytes + (usesX64Scratch(featureFlags) ? 16 : 0);
    frame.frameBytes = bytes ? bytes + 8 : 0;
  } else {
    // 15 bytes of slack for aligning ESP down to 16 below the caller's frame.
    frame.frameBytes = frame.spillBytes + (usesX64Scratch(featureFlags) ? 32 : 16) + 15;
  }
  return frame;
}

std::uint32_t saveRestoreX64Xmm(X64Code& code, const X64Frame& frame, X64XmmSave mode) noexcept {
  const std::uint32_t end = savedXmmEnd(frame);
  const std::uint8_t opcode = mode == X64XmmSave::Store ? 0x7F : 0x6F;  // MOVDQA m, x / MOVDQA x, m
  for (std::uint32_t k = kFirstSavedXmm; k < end; ++k) {
    const std::int32_t disp = at(frame.spillBytes, static_cast<std::int32_t>(16 * (k - kFirstSavedXmm)));
    encodeX64Sse66(code, makeX64BaseOperand(k, kX64Rsp, disp), opcode);
  }
  return 16 * (end - kFirstSavedXmm);
}

void writeX64Prologue(X64Code& code, const X64Frame& frame) noexcept {
  const std::int32_t spill = static_cast<std::int32_t>(frame.spillBytes);
  const std::int32_t frameBytes = static_cast<std::int32_t>(frame.frameBytes);
  if (is64BitX64(frame.row)) {
    if (frame.frameBytes != 0) {
      encodeX64AddImm(code, true, kX64Rsp, -frameBytes);
      const std::uint32_t saved = saveRestoreX64Xmm(code, frame, X64XmmSave::Store);
      if (usesX64Scratch(frame.featureFlags)) storeX64Reg(code, true, kX64Rbp, at(frame.spillBytes, static_cast<std::int32_t>(saved)));
    }
  } else {
    encodeX64MovReg(code, false, kX64Rax, kX64Rsp);
    encodeX64AddImm(code, false, kX64Rsp, -frameBytes);
    encodeX64AluImm(code, kX64AluAnd, false, kX64Rsp, -16);
    storeX64Reg(code, false, kX64Rax, spill + kSaved32Esp);
    if (usesX64SlotData(frame.featureFlags)) storeX64Reg(code, false, kX64Rbx, spill + kSaved32Ebx);
    if (usesX64Scratch(frame.featureFlags)) {
      storeX64Reg(code, false, kX64Rsi, spill + kSaved32Esi);
      storeX64Reg(code, false, kX64Rdi, spill + kSaved32Edi);
      storeX64Reg(code, false, kX64Rbp, spill + kSaved32Ebp);
    }
  }
  loadColumnPointers(code, frame);
}

void writeX64Epilogue(X64Code& code, const X64Frame& frame) noexcept {
  const std::int32_t spill = static_cast<std::int32_t>(frame.spillBytes);
  if (is64BitX64(frame.row)) {
    if (frame.frameBytes != 0) {
      const std::uint32_t saved = saveRestoreX64Xmm(code, frame, X64XmmSave::Reload);
      if (usesX64Scratch(frame.featureFlags)) {
        loadX64RegFromStack(code, true, kX64Rbp, at(frame.spillBytes, static_cast<std::int32_t>(saved)));
      }
      encodeX64AddImm(code, true, kX64Rsp, static_cast<std::int32_t>(frame.frameBytes));
    }
  } else {
    if (usesX64Scratch(frame.featureFlags)) {
      loadX64RegFromStack(code, false, kX64Rdi, spill + kSaved32Edi);
      loadX64RegFromStack(code, false, kX64Rbp, spill + kSaved32Ebp);
      loadX64RegFromStack(code, false, kX64Rsi, spill + kSaved32Esi);
    }
    if (usesX64SlotData(frame.featureFlags)) loadX64RegFromStack(code, false, kX64Rbx, spill + kSaved32Ebx);
    loadX64RegFromStack(code, false, kX64Rsp, spill + kSaved32Esp);
  }
  encodeX64Ret(code);
}

bool reloadX64SamplerPointer(X64Code& code, const X64Frame& frame) noexcept {
  if ((frame.featureFlags & kX64FeatureSamplers) == 0) return false;
  encodeX64LoadReg(code, is64BitX64(frame.row), abiRegisterX64(frame.row, kX64ColTexture),
                   abiRegisterX64(frame.row, kX64ColSlotData), 56);
  return true;
}

}  // namespace talvex
