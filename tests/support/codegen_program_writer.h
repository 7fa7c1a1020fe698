// Builds program bytecode for tests, instruction by instruction, at a chosen offset from the image start.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "codegen/program.h"

namespace talvex::testing {

inline constexpr std::uint32_t kNo = 0xFFFFFFFFu;  // an absent operand

std::uint32_t floatBits(float f);
float bitsFloat(std::uint32_t bits);

class ProgramWriter {
 public:
  // Each returns the new instruction's index.
  std::uint32_t constant(std::uint32_t type, std::initializer_list<std::uint32_t> laneWords);
  std::uint32_t constantF(float value);
  std::uint32_t constantV(std::initializer_list<float> lanes);  // float vector, type by lane count
  std::uint32_t boolean(bool value);
  std::uint32_t input(std::uint32_t type, std::uint32_t parameter);
  std::uint32_t inputByUid(std::uint32_t type, std::uint32_t uid);
  std::uint32_t getVariable(std::uint32_t file, std::uint32_t type, std::uint32_t variable);
  std::uint32_t setVariable(std::uint32_t file, std::uint32_t type, std::uint32_t value, std::uint32_t variable);
  std::uint32_t shuffle(std::uint32_t type, std::uint32_t x, std::uint32_t pattern);
  std::uint32_t loop(std::uint32_t type, std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t limit);
  std::uint32_t sample(std::uint32_t kind, std::uint32_t type, std::uint32_t coordinate, std::uint32_t image,
                       int mode = -1);
  // The generic layout: up to four operands (more are written as they come, which a decoder refuses).
  std::uint32_t op(std::uint32_t kind, std::uint32_t type, std::initializer_list<std::uint32_t> operands);
  std::uint32_t op(std::uint32_t kind, std::uint32_t type, const std::vector<std::uint32_t>& operands);
  // A head word and body words exactly as given (the body length is the head's).
  std::uint32_t raw(std::uint16_t head, std::initializer_list<std::uint16_t> body);

  std::uint32_t size() const { return static_cast<std::uint32_t>(items_.size()); }
  // The bytes of the program placed at imageOffset; count overrides the instruction count when set.
  std::vector<std::uint8_t> bytes(std::uint32_t imageOffset = 0, std::int64_t count = -1) const;
  Program decode(std::uint32_t imageOffset = 0) const;

 private:
  struct Item {
    std::uint32_t kind = 0;
    std::uint32_t type = 0;
    std::vector<std::uint32_t> operands;
    std::vector<std::uint32_t> words;  // words written after a pad4 (kinds 0, 2, 11)
    std::vector<std::uint16_t> params;  // u16 fields after the operands
    bool padded = false;
    bool isRaw = false;
    std::uint16_t rawHead = 0;
    std::vector<std::uint16_t> rawBody;
  };
  std::uint32_t add(Item item);
  std::vector<Item> items_;
};

// A chain of counted loops (limit 2), each accumulating 0.5 into a file-1 variable from the previous loop's
// result.
ProgramWriter chainedLoops(std::uint32_t count);

Program decodeBytes(const std::vector<std::uint8_t>& bytes, std::uint32_t imageOffset = 0);

// The program a link reads at `offset` of a data chunk (the chunk at a multiple of 4 in its image): it reads
// through the chunk's end, so a program cut short takes its missing fields from the bytes behind it.
Program decodeInChunk(const std::vector<std::uint8_t>& chunk, std::uint32_t offset);

}  // namespace talvex::testing
