// Reads a DXBC blob back token by token, from the public tokenized program format alone: the blob and
// container sizes, the chunk table, the program chunk's declarations and instructions, every register an
// instruction names against what is declared, the checksum (with the second implementation) and leftover
// placeholder words.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace talvex::testing {

struct WalkedOperand {
  std::uint32_t type = 0;
  std::uint32_t components = 0;  // 0, 1 or 4
  std::uint32_t selectionMode = 0;
  std::uint32_t selection = 0;   // mask (mode 0) or swizzle byte (mode 1)
  std::uint32_t modifier = 0;    // the extended token, 0 when none
  std::vector<std::uint32_t> indices;
  std::vector<std::uint32_t> values;  // immediate lanes
};

struct WalkedInstruction {
  std::uint32_t opcode = 0;
  std::uint32_t testNonzero = 0;
  std::uint32_t length = 0;
  std::vector<WalkedOperand> operands;
};

struct DxbcWalk {
  std::vector<std::string> errors;  // empty when the blob is sound
  std::uint32_t blobFlags = 0;
  std::uint32_t constantCount = 0;
  std::uint32_t containerSize = 0;
  std::uint32_t temps = 0;
  std::uint32_t constantRegisters = 0;  // declared cb0 size
  std::vector<std::uint32_t> samplers;
  std::vector<std::uint32_t> textures;
  std::vector<WalkedInstruction> instructions;  // after the declarations, ret included
  std::vector<std::uint32_t> tail;              // the words after the container
  std::size_t programTokens = 0;
  bool ok() const { return errors.empty(); }
  std::string describe() const;
};

DxbcWalk walkDxbcBlob(const std::vector<std::uint8_t>& blob);

// Shader Model 4 opcode numbers the tests name.
namespace sm4 {
inline constexpr std::uint32_t kAdd = 0, kAnd = 1, kBreakc = 3, kDiv = 14, kEndLoop = 22, kEq = 24, kExp = 25,
                               kFtoi = 27, kGe = 29, kIadd = 30, kIeq = 32, kIshl = 41, kIshr = 42, kItof = 43,
                               kLog = 47, kLoop = 48, kLt = 49, kMin = 51, kMax = 52, kMov = 54, kMovc = 55,
                               kMul = 56, kNe = 57, kNot = 59, kOr = 60, kRet = 62, kRoundNe = 64, kRoundNi = 65,
                               kRoundPi = 66, kRoundZ = 67, kRsq = 68, kSample = 69, kSqrt = 75, kSincos = 77,
                               kUmul = 81, kUshr = 85, kXor = 87;
inline constexpr std::uint32_t kTemp = 0, kInput = 1, kOutput = 2, kImmediate = 4, kSampler = 6, kResource = 7,
                               kConstantBuffer = 8, kNull = 13;
}  // namespace sm4

}  // namespace talvex::testing
