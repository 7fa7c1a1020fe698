// An interpreter of function bytecode written from the format alone (it shares no code with the compiler),
// with the checks an engine would need: it refuses stack underflow, jumps that leave the function or land
// inside a unit, a final depth other than the result's lanes, unresolved jump fixups and slots outside the
// image's counts. Meanings the format leaves open follow the reference evaluator: random values are 0,
// images are its test image, transcendentals use its formulas, and integer inputs convert by their type.
// A loop's value: when 48 is reached, the entries the pass pushed are kept as the loop's value and dropped
// from the stack; 49 pushes the kept entries (zeros when no pass reached 48), and a break leaves only from
// the depth at which the pass began.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "output/fixup.h"

namespace talvex::testing {

struct BytecodeImage {
  bool fourChannel = true;  // the image record's flag bit 0
  std::uint32_t image = 0;  // the test image's number
  std::uint32_t clamp = 0;  // addressing (bit 1 of the test image's mode)
};

struct BytecodeEnvironment {
  std::array<std::uint32_t, 16> arguments{};                     // slot file 0
  std::map<std::uint32_t, std::array<std::uint32_t, 4>> inputs;  // keyed inputs by uid
  std::map<std::uint32_t, std::uint32_t> inputTypes;            // value type of an input read with 40
  std::vector<std::uint32_t> files[4];                           // words of files 1-3, temporaries in 3
  std::uint32_t counts[4] = {16, 0, 0, 0};                       // slots the image gives each file
  std::vector<BytecodeImage> images;                              // by dense image number
  // The four channels of image at (x, y); mode bit 0 linear filtering, bit 1 clamp-to-edge. None: zeros.
  std::function<std::array<float, 4>(std::uint32_t image, std::uint32_t mode, float x, float y)> sample;
  // After layout every slot operand is final: slot s of the image's one slot space (file 0, the keyed slots,
  // files 1 to 3). flatTypes gives the value type of a keyed slot read with 40.
  bool flat = false;
  std::vector<std::uint32_t> slots;
  std::map<std::uint32_t, std::uint32_t> flatTypes;
  std::uint32_t passCap = 64;          // passes of a loop without limit
  std::uint64_t stepCap = 1u << 22;    // units run before giving up
};

struct BytecodeOutputPart {
  std::uint16_t end = 0;  // 38 or 39
  std::vector<std::uint32_t> entries;
};

struct BytecodeRun {
  bool ok = false;
  std::string error;
  std::vector<std::uint32_t> result;     // the lanes left by the value function, lane 0 first
  std::vector<BytecodeOutputPart> parts;  // output parts closed by 38 or 39
  bool usesRandom = false;                // began with 37
  std::uint64_t steps = 0;
};

// Runs the bytecode of one block: its bytes and its fixup list (slot operands of kinds 3 to 6 are resolved
// from the environment; kind 3 names an input uid with the lane as operand). resultLanes is the depth the
// final 0 must find; a function that ends with 38 or 39 has no result.
BytecodeRun runFunctionBytecode(const std::uint8_t* bytes, std::uint64_t size, const FixupList& fixups,
                                BytecodeEnvironment& env, std::uint32_t resultLanes);

// The bytes of a function in a laid-out image: its units up to and including its final 0 (0 when none).
std::uint64_t bytecodeLength(const std::uint8_t* bytes, std::uint64_t size);

// The units of a block as u32 words (for comparing emitted code).
std::vector<std::uint32_t> bytecodeWords(const std::uint8_t* bytes, std::uint64_t size);

}  // namespace talvex::testing
