// Per-target capability words of every IR opcode, and the register counts.
#pragma once

#include <cstdint>

#include "base/target_settings.h"

namespace talvex {

enum class CodegenTarget : std::uint32_t { X86, Arm64, Dxbc, Glsl, Metal, Spirv };

// Capability bits.
inline constexpr std::uint32_t kCapReadsA = 0x2;
inline constexpr std::uint32_t kCapReadsB = 0x4;
inline constexpr std::uint32_t kCapReadsC = 0x8;
inline constexpr std::uint32_t kCapValue = 0x10;
inline constexpr std::uint32_t kCapTwoAddress = 0x20;
inline constexpr std::uint32_t kCapMemoryA = 0x40;
inline constexpr std::uint32_t kCapMemoryB = 0x80;
inline constexpr std::uint32_t kCapCommutative = 0x100;
inline constexpr std::uint32_t kCapScalarForm = 0x200;
inline constexpr std::uint32_t kCapUnsupported = 0x400;
inline constexpr std::uint32_t kCapFolded = 0x800;
inline constexpr std::uint32_t kCapSideEffect = 0x1000;
inline constexpr std::uint32_t kCapSse41 = 0x10000;

inline constexpr std::uint32_t kCapabilityWords = 76;

struct CapabilityRow {
  std::uint32_t x86;
  std::uint32_t arm64;
  std::uint32_t dxbc;
  std::uint32_t shader;  // GLSL, Metal and SPIR-V share their words
};

// x86 imin and imax have no one-lane form (a one-lane constant operand would be read 16 bytes wide), so
// they do not claim 0x200. Words 73 to 75 are 0.
inline constexpr CapabilityRow kCapabilityTable[kCapabilityWords] = {
    {0x10,    0x10,   0x810,  0x810 },  // 0 zero
    {0x10,    0x10,   0x810,  0x810 },  // 1 allOnes
    {0x10,    0x10,   0x10,   0x10  },  // 2 load
    {0x1002,  0x1002, 0x1002, 0x1002},  // 3 store
    {0x12,    0x12,   0x12,   0x400 },  // 4 copy
    {0x12,    0x12,   0x400,  0x400 },  // 5 copyLane0
    {0xb6,    0x16,   0x400,  0x400 },  // 6 interleaveLow64
    {0xb6,    0x16,   0x400,  0x400 },  // 7 interleaveHigh64
    {0xb6,    0x16,   0x16,   0x16  },  // 8 interleaveLow32
    {0xb6,    0x16,   0x16,   0x400 },  // 9 interleaveHigh32
    {0xb6,    0x16,   0x400,  0x400 },  // 10 interleaveLow16
    {0xb6,    0x16,   0x400,  0x400 },  // 11 interleaveHigh16
    {0xb6,    0x16,   0x400,  0x400 },  // 12 interleaveLow8
    {0xb6,    0x16,   0x400,  0x400 },  // 13 interleaveHigh8
    {0x52,    0x12,   0x812,  0x812 },  // 14 swizzle
    {0xb6,    0x16,   0x16,   0x400 },  // 15 deinterleaveEven
    {0xb6,    0x16,   0x16,   0x400 },  // 16 deinterleaveOdd
    {0x32,    0x12,   0x12,   0x12  },  // 17 shiftLeft
    {0x32,    0x12,   0x12,   0x400 },  // 18 shiftRightArithmetic
    {0x32,    0x12,   0x12,   0x12  },  // 19 shiftRightLogical
    {0xb6,    0x16,   0x400,  0x400 },  // 20 shiftLeftByLane0
    {0xb6,    0x400,  0x400,  0x400 },  // 21 shiftRightArithmeticByLane0
    {0xb6,    0x400,  0x400,  0x400 },  // 22 shiftRightLogicalByLane0
    {0x1b6,   0x16,   0x116,  0x116 },  // 23 and
    {0xb6,    0x16,   0x400,  0x16  },  // 24 andNot
    {0x1b6,   0x16,   0x116,  0x116 },  // 25 or
    {0x1b6,   0x16,   0x116,  0x116 },  // 26 xor
    {0x400,   0x12,   0x12,   0x12  },  // 27 not
    {0x400,   0x1e,   0x1e,   0x1e  },  // 28 select
    {0x52,    0x12,   0x12,   0x12  },  // 29 intToFloat
    {0x52,    0x12,   0x12,   0x12  },  // 30 floatToInt
    {0x400,   0x400,  0x400,  0x12  },  // 31 floatBitsToUint
    {0x400,   0x400,  0x400,  0x12  },  // 32 uintBitsToFloat
    {0x3b6,   0x16,   0x116,  0x116 },  // 33 fadd
    {0x2b6,   0x16,   0x16,   0x16  },  // 34 fsub
    {0x3b6,   0x16,   0x116,  0x116 },  // 35 fmul
    {0x2b6,   0x16,   0x16,   0x16  },  // 36 fdiv
    {0x252,   0x12,   0x400,  0x400 },  // 37 reciprocalEstimate
    {0x400,   0x400,  0x400,  0x12  },  // 38 ln
    {0x400,   0x400,  0x12,   0x12  },  // 39 log2
    {0x400,   0x400,  0x12,   0x12  },  // 40 exp2
    {0x400,   0x400,  0x12,   0x12  },  // 41 sin
    {0x400,   0x400,  0x12,   0x12  },  // 42 cos
    {0x400,   0x400,  0x400,  0x400 },  // 43 atan2
    {0x400,   0x12,   0x812,  0x12  },  // 44 abs
    {0x400,   0x12,   0x812,  0x12  },  // 45 negate
    {0x1b6,   0x16,   0x116,  0x116 },  // 46 iadd
    {0xb6,    0x16,   0x400,  0x16  },  // 47 isub
    {0x1b6,   0x16,   0x400,  0x400 },  // 48 umulWide
    {0x101b6, 0x16,   0x116,  0x116 },  // 49 imul
    {0x3b6,   0x16,   0x116,  0x116 },  // 50 feq
    {0x3b6,   0x16,   0x116,  0x116 },  // 51 fne
    {0x2b6,   0x16,   0x16,   0x16  },  // 52 flt
    {0x2b6,   0x16,   0x16,   0x16  },  // 53 fle
    {0x2b6,   0x16,   0x16,   0x16  },  // 54 fge
    {0x2b6,   0x16,   0x16,   0x16  },  // 55 fgt
    {0x1b6,   0x16,   0x116,  0x116 },  // 56 ieq
    {0x10252, 0x12,   0x12,   0x12  },  // 57 ceil
    {0x10252, 0x12,   0x12,   0x12  },  // 58 floor
    {0x10252, 0x12,   0x12,   0x12  },  // 59 round
    {0x10252, 0x12,   0x12,   0x12  },  // 60 trunc
    {0x252,   0x12,   0x12,   0x12  },  // 61 rsqrt
    {0x3b6,   0x16,   0x116,  0x116 },  // 62 min
    {0x3b6,   0x16,   0x116,  0x116 },  // 63 max
    {0x101b6, 0x16,   0x400,  0x400 },  // 64 imin
    {0x101b6, 0x16,   0x400,  0x400 },  // 65 imax
    {0x1000,  0x1000, 0x400,  0x400 },  // 66 selectImage
    {0x12,    0x12,   0x400,  0x400 },  // 67 fetchImage
    {0x400,   0x400,  0x12,   0x12  },  // 68 sampleTexture
    {0x252,   0x12,   0x12,   0x12  },  // 69 sqrt
    {0x1000,  0x1000, 0x1000, 0x1000},  // 70 loop
    {0x1000,  0x1000, 0x1000, 0x1000},  // 71 endLoop
    {0x1002,  0x1002, 0x1002, 0x1002},  // 72 breakIf
    {0, 0, 0, 0},  // 73
    {0, 0, 0, 0},  // 74
    {0, 0, 0, 0},  // 75
};

// Opcodes outside the table read as unsupported.
constexpr std::uint32_t capability(CodegenTarget target, std::uint32_t op) {
  if (op >= kCapabilityWords) return kCapUnsupported;
  const CapabilityRow& row = kCapabilityTable[op];
  switch (target) {
    case CodegenTarget::X86: return row.x86;
    case CodegenTarget::Arm64: return row.arm64;
    case CodegenTarget::Dxbc: return row.dxbc;
    default: return row.shader;
  }
}

// isaLevel matters on x86 only.
constexpr bool isOpSupported(CodegenTarget target, std::uint32_t op, std::uint32_t isaLevel) {
  std::uint32_t word = capability(target, op);
  if (word & kCapUnsupported) return false;
  if (target == CodegenTarget::X86 && (word & kCapSse41) && !allowsSse41(isaLevel)) return false;
  return true;
}

// isaLevel bit 0 is the 64-bit argument convention on x86.
constexpr std::uint32_t registerCount(CodegenTarget target, std::uint32_t isaLevel) {
  switch (target) {
    case CodegenTarget::X86: return (isaLevel & 1) ? 16 : 8;
    case CodegenTarget::Arm64: return 32;
    case CodegenTarget::Dxbc: return 4096;
    default: return 65536;
  }
}

constexpr std::uint32_t capabilityX86(std::uint32_t op) { return capability(CodegenTarget::X86, op); }
constexpr std::uint32_t capabilityArm64(std::uint32_t op) { return capability(CodegenTarget::Arm64, op); }
constexpr std::uint32_t capabilityDxbc(std::uint32_t op) { return capability(CodegenTarget::Dxbc, op); }
constexpr std::uint32_t capabilityGlsl(std::uint32_t op) { return capability(CodegenTarget::Glsl, op); }
constexpr std::uint32_t capabilityMetal(std::uint32_t op) { return capability(CodegenTarget::Metal, op); }
constexpr std::uint32_t capabilitySpirv(std::uint32_t op) { return capability(CodegenTarget::Spirv, op); }
constexpr bool isOpSupportedX86(std::uint32_t op, std::uint32_t isaLevel) {
  return isOpSupported(CodegenTarget::X86, op, isaLevel);
}
constexpr bool isOpSupportedArm64(std::uint32_t op) { return isOpSupported(CodegenTarget::Arm64, op, 0); }
constexpr bool isOpSupportedDxbc(std::uint32_t op) { return isOpSupported(CodegenTarget::Dxbc, op, 0); }
constexpr bool isOpSupportedGlsl(std::uint32_t op) { return isOpSupported(CodegenTarget::Glsl, op, 0); }
constexpr bool isOpSupportedMetal(std::uint32_t op) { return isOpSupported(CodegenTarget::Metal, op, 0); }
constexpr bool isOpSupportedSpirv(std::uint32_t op) { return isOpSupported(CodegenTarget::Spirv, op, 0); }
constexpr std::uint32_t registerCountX86(std::uint32_t isaLevel) { return registerCount(CodegenTarget::X86, isaLevel); }
constexpr std::uint32_t registerCountArm64() { return registerCount(CodegenTarget::Arm64, 0); }
constexpr std::uint32_t registerCountDxbc() { return registerCount(CodegenTarget::Dxbc, 0); }
constexpr std::uint32_t registerCountGlsl() { return registerCount(CodegenTarget::Glsl, 0); }
constexpr std::uint32_t registerCountMetal() { return registerCount(CodegenTarget::Metal, 0); }
constexpr std::uint32_t registerCountSpirv() { return registerCount(CodegenTarget::Spirv, 0); }

}  // namespace talvex
